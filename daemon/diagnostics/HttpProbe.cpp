// httpRequest: one HTTP/1.1 exchange on a private I/O context. Phases run in a fixed order (URL,
// endpoints, connect, TLS, write, read, close) and the first failure ends the call with its text.
#include "HttpProbe.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "DiagnosticProbeUtils.h"
#include "ProbeResolver.h"

namespace vesk::diag {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// ---- URL ----

std::optional<ParsedUrl> parseProbeUrl(std::string_view url, std::string* error) {
  const size_t colon = url.find("://");
  if (url.size() < 3 || colon == std::string_view::npos) {
    *error = "URL is missing scheme";
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = std::string(url.substr(0, colon));
  if (parsed.scheme == "https") {
    parsed.tls = true;
  } else if (parsed.scheme != "http") {
    *error = "Unsupported URL scheme: " + parsed.scheme;
    return std::nullopt;
  }
  const std::string_view rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) {
    *error = "URL is missing host";
    return std::nullopt;
  }
  const size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    parsed.host = std::string(authority.substr(0, port_colon));
    parsed.port = std::string(authority.substr(port_colon + 1));
  } else {
    parsed.host = std::string(authority);
    parsed.port = parsed.tls ? "443" : "80";
  }
  if (parsed.host.empty() || parsed.port.empty()) {
    *error = "URL host or port is empty";
    return std::nullopt;
  }
  // The host and the target go into the request as written: a line break or a blank there would
  // let the URL add header fields or a second request.
  for (std::string_view part : {authority, std::string_view(parsed.target)}) {
    for (char c : part) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte == 0x7f) {
        *error = "URL contains a space or control character";
        return std::nullopt;
      }
    }
  }
  return parsed;
}

std::string probeHostField(const ParsedUrl& url) {
  if ((url.tls && url.port == "443") || (!url.tls && url.port == "80")) return url.host;
  return url.host + ":" + url.port;
}

// ---- response reader ----

struct ProbeResponseReader::State {
  http::response_parser<http::string_body> parser;
  std::string pending;  // bytes the parser has not taken yet
  bool failed = false;  // a message that broke stays broken

  bool fail(const std::string& text, std::string* error) {
    failed = true;
    *error = text;
    return false;
  }
};

ProbeResponseReader::ProbeResponseReader(bool head) : state_(std::make_unique<State>()) {
  state_->parser.header_limit(kProbeHeaderLimit);
  state_->parser.body_limit(kProbeBodyLimit);
  state_->parser.eager(true);
  if (head) state_->parser.skip(true);
}

ProbeResponseReader::~ProbeResponseReader() = default;

bool ProbeResponseReader::put(const char* data, size_t size, std::string* error) {
  auto& parser = state_->parser;
  if (state_->failed) return false;
  if (parser.is_done()) return true;
  std::string& pending = state_->pending;
  pending.append(data, size);
  while (!pending.empty() && !parser.is_done()) {
    beast::error_code ec;
    const size_t used = parser.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) return state_->fail(ec.message(), error);
    // Status 0 means no response to the checks, so 000 to 099 is no answer they can read.
    if (parser.is_header_done() && parser.get().result_int() < 100) {
      return state_->fail(beast::error_code(http::error::bad_status).message(), error);
    }
    if (used == 0) break;
  }
  return true;
}

bool ProbeResponseReader::putEof(std::string* error) {
  auto& parser = state_->parser;
  if (state_->failed) return false;
  if (parser.is_done()) return true;
  beast::error_code ec;
  parser.put_eof(ec);
  if (ec) return state_->fail(ec.message(), error);
  return parser.is_done();
}

bool ProbeResponseReader::done() const { return !state_->failed && state_->parser.is_done(); }

int32_t ProbeResponseReader::statusCode() const {
  return state_->parser.is_header_done() ? static_cast<int32_t>(state_->parser.get().result_int())
                                         : 0;
}

std::string ProbeResponseReader::takeBody() { return std::move(state_->parser.get().body()); }

// ---- the exchange ----

namespace {

// Where the TLS layer notes that the server asked for a client certificate.
int certificateRequestIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void noteCertificateRequest(const SSL* ssl) {
  auto* requested = static_cast<bool*>(SSL_get_ex_data(ssl, certificateRequestIndex()));
  if (requested != nullptr) *requested = true;
}

// The server's CertificateRequest reached us; we have no certificate to send.
int onClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
  noteCertificateRequest(ssl);
  return 0;
}

// Under TLS 1.3 the handshake completes before the server has looked at our (empty) certificate;
// its verdict arrives later as the alert certificate_required.
void onTlsInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0 && (ret & 0xff) == SSL_AD_CERTIFICATE_REQUIRED) {
    noteCertificateRequest(ssl);
  }
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class HttpExchange {
 public:
  HttpExchange(const ParsedUrl& url, const HttpRequest& request, const IDiagnosticProbeUtils& hook,
               HttpProbeResponse& response)
      : url_(url),
        request_(request),
        hook_(hook),
        response_(response),
        phase_(std::chrono::milliseconds(std::max<int64_t>(request.timeout, 1))) {}

  asio::awaitable<void> run(std::vector<tcp::endpoint> endpoints) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    if (!co_await connect(stream, endpoints)) co_return;
    if (!url_.tls) {
      if (co_await exchange(stream)) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      }
      co_return;
    }

    asio::ssl::context context(asio::ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) {
      fail("TLS handshake failed: ", ec);
      co_return;
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_client_cert_cb(context.native_handle(), onClientCertificateRequest);
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), context);
    SSL* ssl = tls.native_handle();
    SSL_set_ex_data(ssl, certificateRequestIndex(), &response_.clientCertificateRequested);
    SSL_set_info_callback(ssl, onTlsInfo);
    if (isIpLiteral(url_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      SSL_set1_host(ssl, url_.host.c_str());
    }
    beast::get_lowest_layer(tls).expires_after(phase_);
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail("TLS handshake failed: ", ec);
    } else if (co_await exchange(tls)) {
      co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    SSL_set_ex_data(ssl, certificateRequestIndex(), nullptr);
  }

 private:
  void fail(const char* phase, const error_code& ec) { response_.error = phase + ec.message(); }

  asio::awaitable<bool> connect(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& all) {
    error_code ec;
    if (!request_.sourceAddress || request_.sourceAddress->empty()) {
      // Every attempt shares one time-out.
      stream.expires_after(phase_);
      co_await stream.async_connect(all, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) fail("connect failed: ", ec);
      co_return !ec;
    }

    const std::string& source_text = *request_.sourceAddress;
    const asio::ip::address source = asio::ip::make_address(source_text, ec);
    if (ec) {
      fail("connect failed: ", asio::error::address_family_not_supported);
      co_return false;
    }
    error_code last = asio::error::address_family_not_supported;
    for (const tcp::endpoint& endpoint : all) {
      if (endpoint.address().is_v4() != source.is_v4()) continue;
      // Each attempt gets a time-out of its own.
      stream.expires_after(phase_);
      tcp::socket& socket = stream.socket();
      socket.open(endpoint.protocol(), ec);
      if (!ec) {
        hook_.socketOptionHook(socket.native_handle(), source_text);
        socket.bind(tcp::endpoint(source, 0), ec);
      }
      if (!ec) {
        co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_return true;
      last = ec;
      stream.close();
    }
    fail("connect failed: ", last);
    co_return false;
  }

  // Writes the request and reads the response; true when a complete response was read.
  template <typename Stream>
  asio::awaitable<bool> exchange(Stream& stream) {
    const bool head = request_.method == HttpMethod::Head;
    http::request<http::empty_body> message(head ? http::verb::head : http::verb::get, url_.target,
                                            11);
    message.set(http::field::host, probeHostField(url_));
    message.set(http::field::user_agent, "vesk-sdp-client/");
    message.set(http::field::accept, "*/*");
    message.set(http::field::connection, "close");

    // One expiry covers the request, the response and the closing exchange.
    beast::get_lowest_layer(stream).expires_after(phase_);
    error_code ec;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail("HTTP write failed: ", ec);
      co_return false;
    }

    ProbeResponseReader reader(head);
    std::vector<char> chunk(16384);
    std::string text;
    while (!reader.done()) {
      const size_t n = co_await stream.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0 && !reader.put(chunk.data(), n, &text)) {
        response_.error = "HTTP read failed: " + text;
        co_return false;
      }
      if (!ec || reader.done()) continue;
      // A peer that closes without the TLS close notification ends the stream as surely as one
      // that sends it, once the message it sent is complete.
      const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (ended && reader.putEof(&text)) break;
      response_.error = "HTTP read failed: " + ec.message();
      co_return false;
    }
    response_.statusCode = reader.statusCode();
    response_.body = reader.takeBody();
    co_return true;
  }

  const ParsedUrl& url_;
  const HttpRequest& request_;
  const IDiagnosticProbeUtils& hook_;
  HttpProbeResponse& response_;
  const std::chrono::milliseconds phase_;  // T, the time-out of each phase
};

// The endpoints of the request: the connect address with the URL's port, or the host looked up.
bool requestEndpoints(const ParsedUrl& url, const HttpRequest& request,
                      std::vector<tcp::endpoint>* endpoints, std::string* error) {
  if (request.connectAddress && !request.connectAddress->empty()) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(*request.connectAddress, ec);
    const bool digits =
        url.port.find_first_not_of("0123456789") == std::string::npos && url.port.size() <= 5;
    if (ec || !digits || std::stoul(url.port) > 65535) {
      *error = "DNS resolution failed: " + std::generic_category().message(EINVAL);
      return false;
    }
    endpoints->emplace_back(address, static_cast<uint16_t>(std::stoul(url.port)));
    return true;
  }
  // The lookup gets the phase time-out too: the resolver's own can run far longer.
  const ResolvedHost resolved = resolveHost(
      url.host, url.port, SOCK_STREAM, IPPROTO_TCP,
      deadlineAfter(std::chrono::steady_clock::now(), std::max<int64_t>(request.timeout, 1)));
  if (!resolved.ok) {
    *error = "DNS resolution failed: " + resolved.message;
    return false;
  }
  *endpoints = tcpEndpoints(resolved.addresses);
  return true;
}

}  // namespace

HttpProbeResponse DiagnosticProbeUtils::httpRequest(const HttpRequest& request) const {
  HttpProbeResponse response;
  const std::optional<ParsedUrl> url = parseProbeUrl(request.url, &response.error);
  if (!url) return response;
  std::vector<tcp::endpoint> endpoints;
  if (!requestEndpoints(*url, request, &endpoints, &response.error)) return response;

  asio::io_context io;
  HttpExchange exchange(*url, request, *this, response);
  std::exception_ptr failure;
  asio::co_spawn(io, exchange.run(std::move(endpoints)),
                 [&failure](std::exception_ptr e) { failure = std::move(e); });
  io.run();
  // Only something like an allocation failure gets here: network failures are texts.
  if (failure) std::rethrow_exception(failure);
  if (!response.error.empty()) {
    response.statusCode = 0;
    response.body.clear();
  }
  return response;
}

}  // namespace vesk::diag
