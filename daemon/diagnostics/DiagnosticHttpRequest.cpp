// httpRequest: one HTTP/1.1 exchange on a private I/O context, through the probe core
// (core/probe). Phases run in a fixed order (URL, endpoints, connect, TLS, write, read, close)
// and the first failure ends the call with its text.
#include "DiagnosticHttpRequest.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "DiagnosticProbeUtils.h"
#include "ProbeConnect.h"
#include "ProbeHttp.h"
#include "ProbeResolver.h"

namespace vesk::diag {

namespace asio = boost::asio;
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

namespace {

// Status 0 means no response to the checks, so 000 to 099 is no answer they can read.
probe::ResponseLimits responseLimits(bool head) {
  probe::ResponseLimits limits;
  limits.headBytes = kProbeHeaderLimit;
  limits.bodyBytes = kProbeBodyLimit;
  limits.noBody = head;
  limits.minimumStatus = 100;
  return limits;
}

}  // namespace

struct ProbeResponseReader::State {
  explicit State(bool head) : reader(responseLimits(head)) {}
  probe::ResponseReader<http::string_body> reader;
};

ProbeResponseReader::ProbeResponseReader(bool head) : state_(std::make_unique<State>(head)) {}

ProbeResponseReader::~ProbeResponseReader() = default;

bool ProbeResponseReader::put(const char* data, size_t size, std::string* error) {
  if (const error_code broken = state_->reader.put(std::string_view(data, size))) {
    *error = broken.message();
    return false;
  }
  return true;
}

bool ProbeResponseReader::putEof(std::string* error) {
  if (const error_code cut = state_->reader.putEof()) {
    *error = cut.message();
    return false;
  }
  return true;
}

bool ProbeResponseReader::done() const { return state_->reader.done(); }

int32_t ProbeResponseReader::statusCode() const {
  const auto& parser = state_->reader.parser();
  return parser.is_header_done() ? static_cast<int32_t>(parser.get().result_int()) : 0;
}

std::string ProbeResponseReader::takeBody() {
  return std::move(state_->reader.parser().get().body());
}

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

// The handshake gets a time-out T of its own; one more T covers the request, the response and
// the closing exchange, so the read goes on under the write's expiry. A peer that closes
// without the TLS close notification ends the stream as surely as one that sends it, once the
// message it sent is complete.
probe::ExchangeRules exchangeRules(std::chrono::milliseconds phase) {
  probe::ExchangeRules rules;
  rules.timeouts.handshake = phase;
  rules.timeouts.write = phase;
  rules.truncationEndsStream = true;
  return rules;
}

const char* failureText(probe::ExchangeStep step) {
  switch (step) {
    case probe::ExchangeStep::tls:
      return "TLS handshake failed: ";
    case probe::ExchangeStep::write:
      return "HTTP write failed: ";
    case probe::ExchangeStep::read:
      return "HTTP read failed: ";
    case probe::ExchangeStep::none:
      break;
  }
  return "";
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
    probe::PlainStream stream(executor);
    if (const error_code failed = co_await connect(stream, endpoints)) {
      fail("connect failed: ", failed);
      co_return;
    }
    if (!url_.tls) {
      co_await exchange(stream);
      co_return;
    }

    // A context of the call's own, the library's default versions, the system's trust store.
    asio::ssl::context context(asio::ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) {
      fail("TLS handshake failed: ", ec);
      co_return;
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_client_cert_cb(context.native_handle(), onClientCertificateRequest);
    probe::TlsStream tls(std::move(stream), context);
    SSL* ssl = tls.native_handle();
    SSL_set_ex_data(ssl, certificateRequestIndex(), &response_.clientCertificateRequested);
    SSL_set_info_callback(ssl, onTlsInfo);
    co_await exchange(tls);
    SSL_set_ex_data(ssl, certificateRequestIndex(), nullptr);
  }

 private:
  void fail(const char* phase, const error_code& ec) { response_.error = phase + ec.message(); }

  // Without a source address every attempt shares one time-out; with one, each attempt gets a
  // time-out of its own on a socket bound there, the hook run on it first.
  asio::awaitable<error_code> connect(probe::PlainStream& stream,
                                      const std::vector<tcp::endpoint>& all) {
    if (!request_.sourceAddress || request_.sourceAddress->empty()) {
      co_return co_await probe::connectWithin(stream, all, probe::Clock::now() + phase_);
    }
    const std::string& text = *request_.sourceAddress;
    error_code unparsed;
    const asio::ip::address address = asio::ip::make_address(text, unparsed);
    if (unparsed) co_return asio::error::address_family_not_supported;
    const probe::SourceAddress source{address,
                                      [this, &text](int fd) { hook_.socketOptionHook(fd, text); }};
    co_return co_await probe::connectFrom(stream, all, source, phase_);
  }

  http::request<http::empty_body> message() const {
    const bool head = request_.method == HttpMethod::Head;
    http::request<http::empty_body> message(head ? http::verb::head : http::verb::get, url_.target,
                                            11);
    message.set(http::field::host, probeHostField(url_));
    message.set(http::field::user_agent, "vesk-sdp-client/");
    message.set(http::field::accept, "*/*");
    message.set(http::field::connection, "close");
    return message;
  }

  template <typename Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    probe::ResponseReader<http::string_body> reader(
        responseLimits(request_.method == HttpMethod::Head));
    const probe::ExchangeOutcome outcome =
        co_await probe::exchange(stream, url_.host, message(), reader, exchangeRules(phase_));
    if (outcome.failed != probe::ExchangeStep::none) {
      fail(failureText(outcome.failed), outcome.error);
      co_return;
    }
    response_.statusCode = static_cast<int32_t>(reader.parser().get().result_int());
    response_.body = std::move(reader.parser().get().body());
    // Within the expiry of the request and response; its outcome is of no interest.
    co_await probe::closeStream(stream);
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
