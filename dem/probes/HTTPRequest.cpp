/*
 * Carries one request from host name to closed connection. httpRequestEx resolves the host, puts
 * the resolved addresses through the gates the caller switched on, and passes that same list to
 * exchange, which connects, sends, reads and closes. The name is not looked up again in between,
 * so the connection goes to an address the gates have seen. A gate's refusal comes back as an
 * empty optional, while failures are thrown as system_error, labelled with the step where exchange
 * or the lookup failed. TLS streams share the one context of sharedTlsContext.
 */
#include "HTTPRequest.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DemLog.h"
#include "HostLookup.h"
#include "PrivateIP.h"
#include "ProbeConnect.h"
#include "ProbeHttp.h"

#ifndef VESK_DEM_TUNNEL_API_HOST
#error "VESK_DEM_TUNNEL_API_HOST names the in-tunnel API host (dem/probes/CMakeLists.txt)"
#endif

namespace vesk::dem {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

// The host's addresses within kHttpPhaseTimeout (the phase's timeout error after it), off the
// loop thread; a stop of the awaiting coroutine ends the wait at once (operation aborted).
asio::awaitable<tcp::resolver::results_type> resolveHost(std::string host, std::string service,
                                                         bool ipv4Only) {
  // An empty protocol leaves the address family open; tcp::v4() narrows the lookup to IPv4.
  auto lookup =
      lookUpHost<tcp>(std::move(host), std::move(service),
                      ipv4Only ? std::optional<tcp>(tcp::v4()) : std::nullopt, kHttpPhaseTimeout);
  HostLookup<tcp> found = co_await std::move(lookup);
  // Tested before the general case below, which would otherwise throw Asio's timed_out instead of
  // Beast's timeout code.
  if (found.error == asio::error::timed_out) {
    throw system_error(error_code(beast::error::timeout), "resolve");
  }
  if (found.error) throw system_error(found.error, "resolve");
  co_return std::move(found.endpoints);
}

// One internal address among several is enough to refuse the host, because exchange hands the
// whole list to the connect and any entry could be the one that answers. An empty list gives
// false.
bool anyInternal(const std::string& host, const tcp::resolver::results_type& endpoints) {
  for (const auto& entry : endpoints) {
    const asio::ip::address address = entry.endpoint().address();
    if (isInternalAddress(address)) {
      DEM_LOG(kMainLogger, debug, "{} resolves to the internal address {}: not asked", host,
              address.to_string());
      return true;
    }
  }
  return false;
}

// Chosen at compile time, since the two stream types are constructed differently and only the TLS
// one takes a context.
template <HttpTransport Transport>
using StreamOf =
    std::conditional_t<Transport == HttpTransport::tls, probe::TlsStream, probe::PlainStream>;

// ERR_get_error takes the oldest entry from the calling thread's OpenSSL error queue, so this has
// to be called on the same thread right after the failed call, before another OpenSSL call can
// change the queue.
[[noreturn]] void throwTlsError(const char* what) {
  throw system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                     what);
}

// The 11 is Beast's notation for HTTP/1.1. Target and query are simply joined: "/a" and "?b=1"
// give "/a?b=1", while a query without its "?" would run into the path.
template <HttpMethod Method>
http::request<http::string_body> buildRequest(const HttpRequestParams& params) {
  http::request<http::string_body> request(
      Method == HttpMethod::get ? http::verb::get : http::verb::post,
      params.target + params.query.value_or(""), 11);
  // Exactly these fields, in this order; Host never carries the port.
  request.set(http::field::host, params.host);
  request.set(http::field::user_agent, params.userAgent.value_or(std::string(kDefaultUserAgent)));
  // Content-Length is written by hand, as prepare_payload is not called. It is taken from the same
  // params.body that is then sent, so the two agree, and an empty body sends 0. A GET ignores body
  // and contentType.
  if constexpr (Method == HttpMethod::post) {
    request.set(http::field::content_type, params.contentType);
    request.set(http::field::content_length, std::to_string(params.body.size()));
    request.body() = params.body;
  }
  return request;
}

// The one source of both limits, used by the reader in exchange and by limitResponseParser, so a
// parser set up through the latter accepts the same sizes as a real exchange.
probe::ResponseLimits responseLimits() {
  probe::ResponseLimits limits;
  limits.headBytes = kResponseHeadLimit;
  limits.bodyBytes = kResponseBodyLimit;
  return limits;
}

// The handshake runs under what remains of the connect's deadline; the write and the read
// (with the TLS close) get one each. A TLS stream that ends without the close notification
// before the response is complete fails the exchange: only a finished response ends it so.
probe::ExchangeRules exchangeRules() {
  probe::ExchangeRules rules;
  rules.timeouts.write = kHttpPhaseTimeout;
  rules.timeouts.read = kHttpPhaseTimeout;
  return rules;
}

// The label becomes the prefix of the thrown error's text. exchange asks for it only after a
// failed step, so none shares the label of read merely to complete the switch.
const char* stepName(probe::ExchangeStep step) {
  switch (step) {
    case probe::ExchangeStep::tls:
      return "handshake";
    case probe::ExchangeStep::write:
      return "write";
    case probe::ExchangeStep::read:
    case probe::ExchangeStep::none:
      break;
  }
  return "read";
}

// params and endpoints are references held across several suspensions, so the caller must keep
// both alive until this coroutine has finished; httpRequestEx does so by awaiting it in its own
// frame.
template <HttpMethod Method, typename Stream>
asio::awaitable<ResponseEx> exchange(Stream& stream, const HttpRequestParams& params,
                                     const tcp::resolver::results_type& endpoints) {
  ResponseEx result;
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
  // The connect works on the TCP layer beneath any TLS; the handshake follows in probe::exchange
  // on the full stream. The deadline is one point in time for the whole address list, so many
  // addresses do not multiply the 10 s. The address reached is written to result.peer, which the
  // web probes use to judge where the destination lies.
  const error_code refused =
      co_await probe::connectWithin(beast::get_lowest_layer(stream), addresses,
                                    probe::Clock::now() + kHttpPhaseTimeout, &result.peer);
  if (refused) throw system_error(refused, "connect");

  // reader outlives the exchange because the finished message is still inside its parser and is
  // taken out below.
  probe::ResponseReader<http::dynamic_body> reader(responseLimits());
  const http::request<http::string_body> request = buildRequest<Method>(params);
  const probe::ExchangeOutcome outcome =
      co_await probe::exchange(stream, params.host, request, reader, exchangeRules());
  if (outcome.failed != probe::ExchangeStep::none) {
    // A stream that ended before the response was complete fails with the parser's verdict.
    throw system_error(outcome.endError ? outcome.endError : outcome.error,
                       stepName(outcome.failed));
  }
  result.receivedAt = outcome.receivedAt;
  // release() moves the message out of the parser, so it comes after the check for failure, when
  // the response is complete, and the parser's message must not be used afterwards.
  result.response = reader.parser().release();
  DEM_LOG(kMainLogger, debug, "Got result: {}", result.response.result_int());

  // Under what remains of the read deadline; it never fails the exchange.
  auto close = probe::closeStream(stream);
  const error_code closed = co_await std::move(close);
  // The response is already in result, so a failed close is worth a warning but does not cost the
  // caller the answer.
  if (!probe::isNormalClose(closed)) {
    DEM_LOG(kMainLogger, warn, "ssl async shutdown failed shutdown failed {}", closed.message());
  }
  co_return result;
}

}  // namespace

// To be called before parsing starts. The head limit is cast because Beast takes it as 32 bits; 8
// * 1024 = 8192 fits easily.
void limitResponseParser(ResponseParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(responseLimits().headBytes));
  parser.body_limit(responseLimits().bodyBytes);
}

// A function-local static is initialised once even when several threads arrive together. If the
// setup throws, the static stays unmade and the next call tries again.
ssl::context& sharedTlsContext() {
  static ssl::context context = [] {
    ssl::context made(ssl::context::tls_client);
    // TLS 1.2 at least; the maximum stays the library's, so a site that speaks only TLS 1.3 is
    // reached too.
    if (SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION) != 1) {
      throwTlsError("TLS versions");
    }
    made.set_options(ssl::context::no_compression);
    made.set_default_verify_paths();
    // Without this an OpenSSL client would complete the handshake even when the server's chain
    // fails verification. Only the chain is settled here: the context serves all hosts, so the
    // expected name cannot be part of it.
    made.set_verify_mode(ssl::verify_peer);
    return made;
  }();
  return context;
}

bool isResolvedIpInPrivateRange(const tcp::resolver::results_type& endpoints) {
  // No address and several addresses are both refused. With more than one, the connect could end
  // up at an address this check had not looked at.
  if (endpoints.size() != 1) {
    DEM_LOG(kMainLogger, err, "Invalid amount of IP addresses (expected 1, got {})",
            endpoints.size());
    return false;
  }
  const asio::ip::address address = endpoints.begin()->endpoint().address();
  // An IPv6 address is refused whatever its range, since false makes httpRequestEx give up the
  // request.
  if (!address.is_v4()) {
    DEM_LOG(kMainLogger, err, "Not an IPv4 address - skip isPrivateIP check");
    return false;
  }
  const std::string text = address.to_string();
  // The log names the in-tunnel API, whose resolution this gate exists for.
  DEM_LOG(kMainLogger, debug, "{} IP: ({})", VESK_DEM_TUNNEL_API_HOST, text);
  if (isPrivateIP(htonl(address.to_v4().to_uint()))) return true;
  DEM_LOG(kMainLogger, debug, "{} IP is not private ({})", VESK_DEM_TUNNEL_API_HOST, text);
  return false;
}

template <HttpMethod Method, HttpTransport Transport>
asio::awaitable<std::optional<ResponseEx>> httpRequestEx(const HttpRequestParams& params) {
  // A port given by the caller wins over the transport's default; the transport alone decides
  // whether TLS is used, so port 443 with plain stays plain.
  const std::uint16_t port =
      params.port.value_or(Transport == HttpTransport::tls ? kDefaultTlsPort : kDefaultPlainPort);
  DEM_LOG(kMainLogger, debug, "host: {}, target: {}{}", params.host, params.target,
          params.query.value_or(""));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto lookup = resolveHost(params.host, std::to_string(port), params.ipv4Only.value_or(false));
  const tcp::resolver::results_type endpoints = co_await std::move(lookup);
  // The gates run before a stream exists, so a refusal leaves no connection behind. An absent flag
  // counts as false and skips its gate. A host with one IPv4 and one IPv6 address yields two
  // endpoints and fails this gate unless ipv4Only narrows the lookup.
  if (params.checkPrivateIp.value_or(false) && !isResolvedIpInPrivateRange(endpoints)) {
    co_return std::nullopt;
  }
  // The caller says why it was refused.
  if (params.refuseOwnHost.value_or(false) && !allProbeable(endpoints)) co_return std::nullopt;
  if (params.refuseInternal.value_or(false) && anyInternal(params.host, endpoints)) {
    co_return std::nullopt;
  }

  std::optional<ResponseEx> result;
  // The stream lives inside its branch, so it is destroyed, and its socket with it, before the
  // result is returned, also when exchange throws.
  if constexpr (Transport == HttpTransport::tls) {
    StreamOf<Transport> stream(executor, sharedTlsContext());
    auto run = exchange<Method>(stream, params, endpoints);
    result = co_await std::move(run);
  } else {
    StreamOf<Transport> stream(executor);
    auto run = exchange<Method>(stream, params, endpoints);
    result = co_await std::move(run);
  }
  co_return result;
}

// Adds no checks of its own: a refusal stays an empty result and errors pass through. Receive time
// and server address are dropped.
template <HttpMethod Method, HttpTransport Transport>
asio::awaitable<std::optional<HttpResponse>> httpRequest(const HttpRequestParams& params) {
  auto timed = httpRequestEx<Method, Transport>(params);
  std::optional<ResponseEx> result = co_await std::move(timed);
  if (!result) co_return std::nullopt;
  co_return std::move(result->response);
}

// The template bodies are visible only in this source file, so other files can link only to the
// combinations instantiated here. A new method or transport needs its lines for both httpRequestEx
// and httpRequest, or its callers fail at link time.
template asio::awaitable<std::optional<ResponseEx>>
httpRequestEx<HttpMethod::get, HttpTransport::plain>(const HttpRequestParams&);
template asio::awaitable<std::optional<ResponseEx>>
httpRequestEx<HttpMethod::get, HttpTransport::tls>(const HttpRequestParams&);
template asio::awaitable<std::optional<ResponseEx>>
httpRequestEx<HttpMethod::post, HttpTransport::plain>(const HttpRequestParams&);
template asio::awaitable<std::optional<ResponseEx>>
httpRequestEx<HttpMethod::post, HttpTransport::tls>(const HttpRequestParams&);
template asio::awaitable<std::optional<HttpResponse>>
httpRequest<HttpMethod::get, HttpTransport::plain>(const HttpRequestParams&);
template asio::awaitable<std::optional<HttpResponse>>
httpRequest<HttpMethod::get, HttpTransport::tls>(const HttpRequestParams&);
template asio::awaitable<std::optional<HttpResponse>>
httpRequest<HttpMethod::post, HttpTransport::plain>(const HttpRequestParams&);
template asio::awaitable<std::optional<HttpResponse>>
httpRequest<HttpMethod::post, HttpTransport::tls>(const HttpRequestParams&);

}  // namespace vesk::dem
