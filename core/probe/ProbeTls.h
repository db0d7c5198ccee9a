// How a probe's TLS client names the server it expects, for every probe of both daemons: the
// one place where the server name (SNI) and the name the certificate must carry are set.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>

namespace vesk::probe {

// True when host is an IPv4 or IPv6 address literal (an IPv6 one without brackets).
bool isAddressLiteral(const std::string& host);

// Arms ssl, before its handshake, for the server host:
// - a DNS name is sent as the server name (SNI), and the certificate must carry it; a wildcard
//   there stands only for a whole left-most label ("*.example.test", never "w*.example.test");
// - an address literal is sent no server name (RFC 6066 has none for addresses), and the
//   certificate must carry that address.
// An error (the TLS library's, in Asio's SSL category) when ssl cannot be armed so, e.g. for a
// name longer than a server name may be: the caller must then end the exchange before its
// handshake, as going on would send a ClientHello without the name.
boost::system::error_code expectServerName(SSL* ssl, const std::string& host);

}  // namespace vesk::probe
