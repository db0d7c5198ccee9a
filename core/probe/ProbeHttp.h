// The HTTP/1.1 exchange of every web probe of both daemons, on Boost.Beast: over a stream the
// caller has connected (ProbeConnect.h), plain or TLS, the TLS handshake with the server's name
// armed (ProbeTls.h), one request written and one response read within the caller's limits;
// then the caller closes the connection (closeStream) once it has taken what it needs of the
// response. Each step runs within the caller's time-out; its failure comes back as the step and
// its error code, never as an exception, but for a stop of the awaiting coroutine before a step
// starts (operation aborted, thrown as Asio does for every awaited step). The callers keep their
// own texts, time-outs, trust stores and results.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ProbeConnect.h"

namespace vesk::probe {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// What a response may hold.
struct ResponseLimits {
  std::size_t headBytes = 8192;  // status line and header fields
  std::size_t bodyBytes = 1048576;
  // The answer to a HEAD request: no body is read, whatever the response announces.
  bool noBody = false;
  // A status below it breaks the message (bad_status).
  unsigned minimumStatus = 0;
};

// One response taken in as its bytes arrive, in pieces of any size, within its limits. A
// message that broke stays broken; bytes after a complete message are ignored.
template <typename Body>
class ResponseReader {
 public:
  using Parser = boost::beast::http::response_parser<Body>;

  explicit ResponseReader(const ResponseLimits& limits) : minimumStatus_(limits.minimumStatus) {
    parser_.header_limit(static_cast<std::uint32_t>(limits.headBytes));
    parser_.body_limit(limits.bodyBytes);
    parser_.eager(true);
    if (limits.noBody) parser_.skip(true);
  }

  // The next bytes of the stream: an error when they break the message or a limit.
  boost::system::error_code put(std::string_view bytes) {
    if (failure_ || parser_.is_done()) return failure_;
    pending_.append(bytes);
    while (!pending_.empty() && !parser_.is_done()) {
      boost::system::error_code error;
      const std::size_t used = parser_.put(boost::asio::buffer(pending_), error);
      pending_.erase(0, used);
      if (error == boost::beast::http::error::need_more) break;
      if (!error && parser_.is_header_done() && parser_.get().result_int() < minimumStatus_) {
        error = boost::beast::http::error::bad_status;
      }
      if (error) return failure_ = error;
      if (used == 0) break;
    }
    return {};
  }

  // The stream ended: no error when that completes the message (a body that runs to the end
  // of the stream); partial_message when it was cut short, end_of_stream when nothing came.
  boost::system::error_code putEof() {
    if (failure_ || parser_.is_done()) return failure_;
    if (!parser_.got_some()) return failure_ = boost::beast::http::error::end_of_stream;
    boost::system::error_code error;
    parser_.put_eof(error);
    if (!error && !parser_.is_done()) error = boost::beast::http::error::partial_message;
    return failure_ = error;
  }

  bool done() const { return !failure_ && parser_.is_done(); }
  Parser& parser() { return parser_; }
  const Parser& parser() const { return parser_; }

 private:
  Parser parser_;
  std::string pending_;  // bytes the parser has not taken yet
  boost::system::error_code failure_;
  unsigned minimumStatus_;
};

// Where an exchange ended.
enum class ExchangeStep { none, tls, write, read };

// The time-outs of the steps after the connect. An absent one leaves the step under the
// expiry set before it: the handshake under the connect's, the read (and the close) under the
// write's.
struct ExchangeTimeouts {
  std::optional<Clock::duration> handshake;
  std::optional<Clock::duration> write;
  std::optional<Clock::duration> read;
};

struct ExchangeRules {
  ExchangeTimeouts timeouts;
  // A TLS stream that ends without the close notification ends the response as a closed
  // connection does: complete when the parser says so.
  bool truncationEndsStream = false;
};

struct ExchangeOutcome {
  ExchangeStep failed = ExchangeStep::none;
  // The failed step's error (for the read, the stream's or the parser's).
  boost::system::error_code error;
  // The stream ended before the response was complete: the parser's verdict on that end.
  boost::system::error_code endError;
  // When the whole response had been read.
  std::optional<Clock::time_point> receivedAt;
};

// The TLS client handshake on a connected stream, with host armed as its server
// (expectServerName), under timeout or, when absent, the expiry set before it.
boost::asio::awaitable<boost::system::error_code> handshakeWith(
    TlsStream& stream, const std::string& host, std::optional<Clock::duration> timeout);

// Closes the connection after a response, under the expiry set before (the read's): a TLS close
// exchange, or a plain shutdown both ways (whose error is of no interest, so none is given). A
// stop that meets the close ends it like any other error. Never the exchange's failure: the
// response has been read.
boost::asio::awaitable<boost::system::error_code> closeStream(TlsStream& stream);
boost::asio::awaitable<boost::system::error_code> closeStream(PlainStream& stream);

// A close that ended as a finished connection does: the peer's close notification came, the
// connection ended, or it ended without the notification.
bool isNormalClose(const boost::system::error_code& error);

namespace detail {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

template <typename Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

inline void expireAfter(PlainStream& stream, std::optional<Clock::duration> timeout) {
  if (timeout) stream.expires_after(*timeout);
}

// True when error ends the stream: the connection's end, or a TLS end without the close
// notification where the rules take it as one.
inline bool endsStream(const boost::system::error_code& error, const ExchangeRules& rules) {
  return error == boost::asio::error::eof ||
         (rules.truncationEndsStream && error == boost::asio::ssl::error::stream_truncated);
}

}  // namespace detail

// Reads one response into reader, under the stream's expiry. On an end of the stream before
// the response was complete, outcome.endError holds the parser's verdict.
template <typename Stream, typename Body>
boost::asio::awaitable<void> readResponse(Stream& stream, ResponseReader<Body>& reader,
                                          const ExchangeRules& rules, ExchangeOutcome& outcome) {
  std::vector<char> chunk(16384);
  while (!reader.done()) {
    auto [error, count] =
        co_await stream.async_read_some(boost::asio::buffer(chunk), detail::kAsTuple);
    if (count > 0) {
      if (const auto broken = reader.put(std::string_view(chunk.data(), count))) {
        outcome.failed = ExchangeStep::read;
        outcome.error = broken;
        co_return;
      }
    }
    if (!error || reader.done()) continue;
    if (detail::endsStream(error, rules)) {
      outcome.endError = reader.putEof();
      if (!outcome.endError) break;
    }
    outcome.failed = ExchangeStep::read;
    outcome.error = error;
    co_return;
  }
}

// One exchange over a connected stream: the TLS handshake (TLS streams only), request written,
// one response read into reader. host: the server as the caller named it, the name its
// certificate must carry.
template <typename Stream, typename RequestBody, typename ResponseBody>
boost::asio::awaitable<ExchangeOutcome> exchange(
    Stream& stream, const std::string& host,
    const boost::beast::http::request<RequestBody>& request, ResponseReader<ResponseBody>& reader,
    const ExchangeRules& rules) {
  ExchangeOutcome outcome;
  if constexpr (detail::kIsTls<Stream>) {
    outcome.error = co_await handshakeWith(stream, host, rules.timeouts.handshake);
    if (outcome.error) {
      outcome.failed = ExchangeStep::tls;
      co_return outcome;
    }
  }
  PlainStream& connection = boost::beast::get_lowest_layer(stream);
  detail::expireAfter(connection, rules.timeouts.write);
  std::tie(outcome.error, std::ignore) =
      co_await boost::beast::http::async_write(stream, request, detail::kAsTuple);
  if (outcome.error) {
    outcome.failed = ExchangeStep::write;
    co_return outcome;
  }
  detail::expireAfter(connection, rules.timeouts.read);
  co_await readResponse(stream, reader, rules, outcome);
  if (outcome.failed != ExchangeStep::none) co_return outcome;
  outcome.receivedAt = Clock::now();
  co_return outcome;
}

}  // namespace vesk::probe
