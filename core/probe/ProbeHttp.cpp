#include "ProbeHttp.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "ProbeTls.h"

namespace vesk::probe {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> handshakeWith(TlsStream& stream, const std::string& host,
                                          std::optional<Clock::duration> timeout) {
  // A stream whose server cannot be named as asked is never greeted.
  if (const error_code unnamed = expectServerName(stream.native_handle(), host)) co_return unnamed;
  detail::expireAfter(boost::beast::get_lowest_layer(stream), timeout);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, detail::kAsTuple);
  co_return error;
}

asio::awaitable<error_code> closeStream(TlsStream& stream) {
  error_code error;
  try {
    std::tie(error) = co_await stream.async_shutdown(detail::kAsTuple);
  } catch (const boost::system::system_error& stopped) {  // a stop before the close could start
    error = stopped.code();
  }
  co_return error;
}

asio::awaitable<error_code> closeStream(PlainStream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return error_code{};
}

bool isNormalClose(const error_code& error) {
  return !error || error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace vesk::probe
