/*
 * Sorts a host into address or DNS name by parsing it, then stores the matching identity check in
 * the connection's own verify parameters, which certificate verification consults later, during
 * the handshake.
 */
#include "ProbeTls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vesk::probe {

namespace {

// The error the TLS library left for the failed call; one that left none still fails.
boost::system::error_code tlsError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return boost::asio::error::invalid_argument;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

bool isAddressLiteral(const std::string& host) {
  boost::system::error_code notAnAddress;
  // This overload reports a DNS name through the error code, where the one without it would throw.
  boost::asio::ip::make_address(host, notAnAddress);
  return !notAnAddress;
}

boost::system::error_code expectServerName(SSL* ssl, const std::string& host) {
  // ERR_get_error returns the thread's oldest queued error, so a leftover from an earlier call
  // would otherwise be reported as this one's.
  ERR_clear_error();
  // Borrowed from ssl, which keeps ownership, so it is not freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddressLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return tlsError();
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return tlsError();
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return tlsError();
  return {};
}

}  // namespace vesk::probe
