/*
 * Measures one web destination per run: workImpl calls attempt for each sample, attempt sends a
 * chain of GETs through doRequest, and handleResponse reduces each response to its redirect,
 * receive time and server address. parseLocation turns a redirect into the next request, and that
 * request then serves as the base for the Location after it. Outcomes travel two ways: an empty
 * optional means a request was refused before anything was sent, while a failed exchange is thrown
 * up to workImpl, which counts it as lost.
 */
#include "HTTPBase.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <exception>
#include <utility>

#include "DemLog.h"
#include "PrivateIP.h"
#include "TaskHelpers.h"

namespace vesk::dem {

namespace {

using Clock = std::chrono::steady_clock;
using RequestTarget = HTTPProbeBase::RequestTarget;

// Spaces, control characters and DEL have no place in a URL; sent on, they would split or
// bend the request line.
bool hasForbiddenCharacter(std::string_view text) {
  // The cast to unsigned matters where char is signed: the byte 0xC3 would read as -61, pass the
  // test for <= 0x20 and be refused as if it were a control character.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The sizes are compared first because std::equal gets no end for b and would read past it if a
// were longer.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is defined only for unsigned char values and EOF, so a negative char
           // must be converted first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of an absolute reference ("http" of "http://..."), or empty for a relative one.
std::string_view schemeOf(std::string_view location) {
  const std::size_t colon = location.find(':');
  // A leading colon is ruled out here so that scheme.front() below is never called on an empty
  // view.
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = location.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return valid ? scheme : std::string_view{};
}

// '%' is not accepted, so a percent-encoded host is refused rather than decoded.
bool isHostNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// "user:password@host:port" into the request's host and port; the user information is dropped
// (it never reaches Host or SNI). False when no usable host or port is left.
bool readAuthority(std::string_view authority, RequestTarget& into) {
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {  // an IPv6 literal
    // For "[::1]:8080" close is 4, so host becomes "::1", rest ":8080" and port "8080". The
    // brackets are dropped because RequestTarget holds IPv6 literals without them.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
    // With an error code the parse reports a bad literal instead of throwing, which would make
    // workImpl count the attempt as lost; "[]" is refused here too.
    boost::system::error_code notIPv6;
    boost::asio::ip::make_address_v6(std::string(host), notIPv6);
    if (notIPv6) return false;
  } else {
    // Without a colon find gives npos and the whole authority is the host. A bare IPv6 address
    // such as "::1" has its first colon at 0, which leaves the host empty and is refused below.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), isHostNameCharacter)) return false;
  }
  if (host.empty()) return false;
  into.host = std::string(host);
  into.port.reset();  // the scheme's default
  // An empty port, as in "host:", counts as none and leaves the scheme's default.
  if (!port.empty()) {
    // Five digits at most keep std::stoi in range (99999 at the largest), so it cannot throw; the
    // limits of a real port are tested after it.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
    into.port = static_cast<std::uint16_t>(number);
  }
  return true;
}

// "//authority/path?query" (the scheme already known).
std::optional<RequestTarget> readNetworkPath(HttpTransport transport, std::string_view rest) {
  // The caller must have checked that rest starts with "//"; removing two characters from a
  // shorter view is undefined.
  rest.remove_prefix(2);
  // npos is the largest size_t, so min picks whichever delimiter comes first and stays npos when
  // there is neither. In "h?u=/x" the authority ends at the '?', not at the later slash.
  const std::size_t pathStart = std::min(rest.find('/'), rest.find('?'));
  RequestTarget next;
  next.transport = transport;
  if (!readAuthority(rest.substr(0, pathStart), next)) return std::nullopt;
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  // A request target must start with a slash: "//h?a=1" becomes "/?a=1", and "//h" becomes "/".
  next.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return next;
}

}  // namespace

HTTPProbeBase::HTTPProbeBase(DualContext& context, const InterfaceAddresses& interfaces,
                             ::proto::SyntheticProbingDestinations destination,
                             ResultCallback callback, HttpTransport transport,
                             std::string_view className)
    : ProbeBase(context, interfaces, std::move(destination), std::move(callback), 1, className),
      transport(transport) {}

void HTTPProbeBase::stopImpl() const {
  // The terminal cancellation that follows aborts the exchange in flight.
  DEM_LOG(kProbeLogger, debug, "Stopping {}", destination.ShortDebugString());
}

HTTPProbeBase::RequestTarget HTTPProbeBase::firstRequest() const {
  RequestTarget first;
  first.transport = transport;
  first.host = destination.host();
  // Port 0 (also what an absent port reads as) reaches nothing: the transport's own port then.
  const auto port = static_cast<std::uint16_t>(destination.dst_port_ho() & 0xFFFFU);
  // port stays absent otherwise, and httpRequestEx then picks 80 or 443 from the transport.
  if (port != 0) first.port = port;
  first.target = "/";
  return first;
}

HTTPProbeBase::RequestResult HTTPProbeBase::handleResponse(const ResponseEx& response) {
  RequestResult result;
  result.receivedAt = response.receivedAt;
  result.peer = response.peer.address();
  const unsigned status = response.response.result_int();
  // The branches differ only in what they log, except that a 3xx with a Location also sets
  // location, which is what makes attempt go on. A 404 or a 3xx without a Location ends the chain
  // as answered.
  if (status == 200) {
    DEM_LOG(kProbeLogger, debug, "HTTP status {}", status);
  } else if (status >= 300 && status <= 399) {
    const auto field = response.response.find(boost::beast::http::field::location);
    if (field != response.response.end() && !field->value().empty()) {
      // Copied because field->value() is a view into the response, which doRequest drops when it
      // returns.
      const std::string location(field->value());
      DEM_LOG(kProbeLogger, debug, "Redirecting to {}", location);
      result.location = location;
    }
  } else {
    DEM_LOG(kProbeLogger, debug, "Unexpected HTTP status {}", status);
  }
  return result;
}

std::optional<HTTPProbeBase::RequestTarget> HTTPProbeBase::parseLocation(
    const RequestTarget& from, std::string_view location) {
  if (location.empty() || hasForbiddenCharacter(location)) return std::nullopt;
  location = location.substr(0, location.find('#'));  // a fragment is never sent

  if (const std::string_view scheme = schemeOf(location); !scheme.empty()) {
    const std::string_view rest = location.substr(scheme.size() + 1);
    // A known scheme without an authority, such as "http:page", is refused rather than read as
    // relative.
    if (!rest.starts_with("//")) return std::nullopt;
    if (equalsIgnoringCase(scheme, "http")) return readNetworkPath(HttpTransport::plain, rest);
    if (equalsIgnoringCase(scheme, "https")) return readNetworkPath(HttpTransport::tls, rest);
    return std::nullopt;  // no web page of ours
  }
  if (location.starts_with("//")) return readNetworkPath(from.transport, location);

  // Starting from a copy keeps transport, host and port, so the cases below replace the target
  // alone.
  RequestTarget next = from;
  if (location.starts_with('/')) {
    next.target = std::string(location);
  } else {
    // Relative to the path of the request it answered: a query alone replaces the query, a
    // relative path the last segment.
    const std::string_view fromPath =
        std::string_view(from.target).substr(0, from.target.find('?'));
    // From "/a/b?x=1", "?y=2" gives "/a/b?y=2" and "c" gives "/a/c". If the path has no slash,
    // rfind gives npos, npos + 1 wraps to 0 and base is empty; the leading slash is then added
    // below.
    const std::string_view base =
        location.starts_with('?') ? fromPath : fromPath.substr(0, fromPath.rfind('/') + 1);
    next.target = std::string(base) + std::string(location);
    if (!next.target.starts_with('/')) next.target.insert(0, "/");
  }
  return next;
}

boost::asio::awaitable<std::optional<HTTPProbeBase::RequestResult>> HTTPProbeBase::doRequest(
    RequestTarget request, bool refuseInternal) const {
  // httpRequestEx takes params by reference, so they live in this coroutine's frame until the
  // exchange has been awaited to its end.
  HttpRequestParams params;
  params.host = request.host;
  params.target = request.target;
  params.port = request.port;
  params.refuseOwnHost = true;
  if (refuseInternal) params.refuseInternal = true;
  std::optional<ResponseEx> response;
  // The transport is a template argument of the exchange, so the runtime value has to choose
  // between two instantiations here.
  if (request.transport == HttpTransport::tls) {
    auto exchange = httpRequestEx<HttpMethod::get, HttpTransport::tls>(params);
    response = co_await std::move(exchange);
  } else {
    auto exchange = httpRequestEx<HttpMethod::get, HttpTransport::plain>(params);
    response = co_await std::move(exchange);
  }
  if (!response) co_return std::nullopt;
  co_return handleResponse(*response);
}

boost::asio::awaitable<std::optional<std::int64_t>> HTTPProbeBase::attempt() const {
  // Taken before the name lookup, so the lookup, the connect, any TLS handshake and the redirects
  // followed all count towards the time.
  const Clock::time_point start = Clock::now();
  RequestTarget request = firstRequest();
  auto first = doRequest(request, false);
  std::optional<RequestResult> result = co_await std::move(first);
  if (!result) co_return std::nullopt;  // the destination is this machine: not asked
  // A destination inside this machine's network may send the probe anywhere there; one outside
  // may not send it in.
  const bool destinationInternal = isInternalAddress(result->peer);
  // One attempt sends at most six requests, the first and five redirects. A Location in the sixth
  // response is left alone and the attempt still counts as answered. destinationInternal is
  // settled by the first response and holds for the whole chain.
  for (int redirects = 0; result->location && redirects < kMaxRedirects; ++redirects) {
    // A relative Location is resolved against the request it answered, which is why request is
    // replaced after each redirect followed.
    std::optional<RequestTarget> next = parseLocation(request, *result->location);
    if (!next) {
      DEM_LOG(kProbeLogger, debug, "Not following the redirect to {}", *result->location);
      break;
    }
    auto follow = doRequest(*next, !destinationInternal);
    std::optional<RequestResult> followed = co_await std::move(follow);
    if (!followed) {
      DEM_LOG(kProbeLogger, debug, "Not following the redirect to {}: {}", *result->location,
              destinationInternal ? "an address of this machine" : "an internal address");
      break;
    }
    // Replaced only once the redirect has been answered: until then result holds the last good
    // response, and the log lines above still read its Location.
    result = std::move(followed);
    request = std::move(*next);
  }
  // The end is when the last accepted response was read, so a redirect that was looked up and then
  // refused adds nothing.
  const Clock::time_point end = result->receivedAt.value_or(Clock::now());
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

boost::asio::awaitable<ProbeResult> HTTPProbeBase::workImpl() const {
  // Starting at the maximum also caps the result: a slower attempt reports max_operation_time, and
  // so does a run whose attempts were all lost.
  std::int64_t minimum = max_operation_time.count();
  std::uint8_t lost = 0;
  for (std::uint8_t i = 0; i < samplesPerRun; ++i) {
    if (state() != State::Running) co_return std::nullopt;
    try {
      auto timed = attempt();
      const std::optional<std::int64_t> elapsed = co_await std::move(timed);
      // A refused destination ends the run without a record; counted as a loss it would look like
      // a server that failed to answer.
      if (!elapsed) {
        refuseOwnHost();
        co_return std::nullopt;
      }
      minimum = std::min(minimum, *elapsed);
    } catch (const boost::system::system_error& e) {
      // The probe is being stopped: nothing to report.
      if (e.code() == boost::asio::error::operation_aborted) co_return std::nullopt;
      DEM_LOG(kProbeLogger, debug, "Request to {} failed: {}", destination.host(), e.what());
      ++lost;
    } catch (const std::exception& e) {
      DEM_LOG(kProbeLogger, debug, "Got Exeception: {}", e.what());
      ++lost;
    }
    // No pause follows the last sample, so the result is not held back.
    if (i + 1 < samplesPerRun) {
      auto pause = sleepFor(kAttemptPause);
      co_await std::move(pause);
    }
  }
  // A stop that arrived during the last attempt or pause discards the samples already taken.
  if (state() != State::Running) co_return std::nullopt;
  co_return toStat(destination, lost, samplesPerRun, static_cast<std::uint32_t>(minimum));
}

}  // namespace vesk::dem
