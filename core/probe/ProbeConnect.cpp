#include "ProbeConnect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

namespace vesk::probe {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One attempt of connectFrom: a socket of the endpoint's family, prepared and bound to source.
asio::awaitable<error_code> attemptFrom(PlainStream& stream, const tcp::endpoint& endpoint,
                                        const SourceAddress& source, Clock::duration timeout) {
  stream.expires_after(timeout);
  tcp::socket& socket = stream.socket();
  error_code error;
  socket.open(endpoint.protocol(), error);
  if (error) co_return error;
  if (source.prepare) source.prepare(socket.native_handle());
  socket.bind(tcp::endpoint(source.address, 0), error);
  if (error) co_return error;
  std::tie(error) = co_await stream.async_connect(endpoint, kAsTuple);
  co_return error;
}

}  // namespace

asio::awaitable<error_code> connectWithin(PlainStream& stream,
                                          const std::vector<tcp::endpoint>& endpoints,
                                          Clock::time_point deadline, tcp::endpoint* connected) {
  stream.expires_at(deadline);
  auto [error, endpoint] = co_await stream.async_connect(endpoints, kAsTuple);
  if (!error && connected != nullptr) *connected = endpoint;
  co_return error;
}

asio::awaitable<error_code> connectFrom(PlainStream& stream,
                                        const std::vector<tcp::endpoint>& endpoints,
                                        const SourceAddress& source,
                                        Clock::duration timeoutPerAttempt,
                                        tcp::endpoint* connected) {
  error_code last = asio::error::address_family_not_supported;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (endpoint.address().is_v4() != source.address.is_v4()) continue;
    last = co_await attemptFrom(stream, endpoint, source, timeoutPerAttempt);
    if (!last) {
      if (connected != nullptr) *connected = endpoint;
      co_return last;
    }
    stream.close();
  }
  co_return last;
}

asio::awaitable<error_code> connectOpened(PlainStream& stream, tcp::endpoint endpoint,
                                          Clock::duration timeout) {
  stream.expires_after(timeout);
  auto [error] = co_await stream.async_connect(endpoint, kAsTuple);
  co_return error;
}

}  // namespace vesk::probe
