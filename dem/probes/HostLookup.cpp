#include "HostLookup.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <utility>

namespace vesk::dem {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One lookup, shared by the coroutine that waits for it and the resolver's handler: the handler
// keeps it (and the resolver) until the system's lookup returns, which neither the deadline nor
// a stop can cut short; the coroutine can leave earlier.
template <typename Protocol>
struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
  asio::ip::basic_resolver<Protocol> resolver;
  asio::steady_timer wake;  // expires at the deadline; cancelled when the lookup is done
  HostLookup<Protocol> result;
  bool done = false;
};

}  // namespace

template <typename Protocol>
asio::awaitable<HostLookup<Protocol>> lookUpHost(std::string host, std::string service,
                                                 std::optional<Protocol> family,
                                                 std::chrono::steady_clock::duration deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending<Protocol>>(executor);
  pending->wake.expires_after(deadline);
  auto finished = [pending](const error_code& error,
                            typename asio::ip::basic_resolver<Protocol>::results_type endpoints) {
    pending->result = HostLookup<Protocol>{error, std::move(endpoints)};
    pending->done = true;
    pending->wake.cancel();
  };
  if (family) {
    pending->resolver.async_resolve(*family, host, service, std::move(finished));
  } else {
    pending->resolver.async_resolve(host, service, std::move(finished));
  }
  // The wait carries the coroutine's cancellation: a stop ends it with operation aborted.
  auto wait = pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto [waitError] = co_await std::move(wait);
  if (pending->done) co_return std::move(pending->result);
  pending->resolver.cancel();
  if (waitError == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted, "resolve");
  }
  co_return HostLookup<Protocol>{asio::error::timed_out, {}};
}

template asio::awaitable<HostLookup<asio::ip::tcp>> lookUpHost<asio::ip::tcp>(
    std::string, std::string, std::optional<asio::ip::tcp>, std::chrono::steady_clock::duration);
template asio::awaitable<HostLookup<asio::ip::udp>> lookUpHost<asio::ip::udp>(
    std::string, std::string, std::optional<asio::ip::udp>, std::chrono::steady_clock::duration);
template asio::awaitable<HostLookup<asio::ip::icmp>> lookUpHost<asio::ip::icmp>(
    std::string, std::string, std::optional<asio::ip::icmp>, std::chrono::steady_clock::duration);

}  // namespace vesk::dem
