// One HTTP/1.1 exchange of the monitoring daemon (httpRequestEx): resolve the host, optionally
// refuse to go on unless it resolved to one private IPv4 address, open one connection (plain
// TCP, or TLS over it), send one request, read one response, close, hand the response back.
// No connection reuse, no redirects, no proxy, no retry. The web probes use the timed GET forms;
// the configuration fetch and the uploads use the response-only forms over TLS with the gate on.
//
// Every form is a coroutine on the awaiting coroutine's executor. An empty result means only
// that a gate refused the request (nothing was connected or sent); every other failure
// (resolution, connect, TLS, write, read, parse, a deadline, a cancellation) is thrown as a
// boost::system::system_error. Any HTTP status is a successful exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dem {

// What one exchange sends. The caller keeps it alive and unchanged until the exchange has
// completed; the exchange only reads it.
struct HttpRequestParams {
  // The name or address to resolve; also the Host header and, over TLS, the SNI name and the
  // name the server's certificate must carry.
  std::string host;
  // True: go on only if host resolved to exactly one IPv4 address, and that one private.
  std::optional<bool> checkPrivateIp;
  // True: resolve for IPv4 only.
  std::optional<bool> ipv4Only;
  std::string target;  // the request target (path), sent unchanged
  // Absent: "vesk dem http agent"; a present empty one is sent empty.
  std::optional<std::string> userAgent;
  std::string body;         // POST only
  std::string contentType;  // POST only, sent even when empty
  // Absent: 80 for plain TCP, 443 for TLS.
  std::optional<std::uint16_t> port;
  // Appended to target character for character (the caller writes the leading "?").
  std::optional<std::string> query;
  // True: go on only if no resolved address is internal (isInternalAddress): what a redirect
  // named must not lead the request onto this machine or its network.
  std::optional<bool> refuseInternal;
  // True: go on only if no resolved address is one of this machine's own (isProbeableAddress):
  // a probe's destination and every redirect it follows.
  std::optional<bool> refuseOwnHost;
};

using HttpResponse = boost::beast::http::response<boost::beast::http::dynamic_body>;

// The timed result.
// The members' moves can throw only for allocators that do not move along; std::allocator does.
// NOLINTNEXTLINE(bugprone-exception-escape): no throw with std::allocator (see above)
struct ResponseEx {
  HttpResponse response;
  // When the whole response had been read, before the connection was closed; always set.
  std::optional<std::chrono::steady_clock::time_point> receivedAt;
  // The server's address the exchange was connected to.
  boost::asio::ip::tcp::endpoint peer;
};

enum class HttpMethod { get, post };
enum class HttpTransport { plain, tls };

inline constexpr std::string_view kDefaultUserAgent = "vesk dem http agent";
inline constexpr std::uint16_t kDefaultPlainPort = 80;
inline constexpr std::uint16_t kDefaultTlsPort = 443;
// Each phase gets this long: the lookup, the connect (with the TLS handshake), the write and
// the read (with the TLS close).
inline constexpr std::chrono::seconds kHttpPhaseTimeout{10};
inline constexpr std::size_t kResponseHeadLimit = std::size_t{8} * 1024;
inline constexpr std::size_t kResponseBodyLimit = std::size_t{8} * 1024 * 1024;

// The timed forms the web probes use (GET plain and over TLS); POST and the other combinations
// exist as well.
template <HttpMethod Method, HttpTransport Transport>
boost::asio::awaitable<std::optional<ResponseEx>> httpRequestEx(const HttpRequestParams& params);

// The response-only forms (the configuration fetch: GET over TLS; the uploads: POST over TLS):
// the timed form's response without its time.
template <HttpMethod Method, HttpTransport Transport>
boost::asio::awaitable<std::optional<HttpResponse>> httpRequest(const HttpRequestParams& params);

// The private-address gate over the resolved endpoints: exactly one, IPv4 and isPrivateIP. Logs
// on "main" why it refuses.
bool isResolvedIpInPrivateRange(const boost::asio::ip::tcp::resolver::results_type& endpoints);

// The one TLS client context of the process, made on first use: TLS 1.2 at least (and up to
// what the library offers), no compression, the server's chain verified against the system's
// default trust store (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR move), no
// client certificate. Never changed after it is made.
boost::asio::ssl::context& sharedTlsContext();

// The parser every exchange reads its response with: the head and body limits above. Also what
// the response reader's fuzz target drives.
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::dynamic_body>;
void limitResponseParser(ResponseParser& parser);

}  // namespace vesk::dem
