// Runs one coroutine of the monitoring code (a fetch, a send) to its end on an I/O context of its
// own, on the calling thread, and returns its result; what it throws is thrown here. Whatever the
// coroutine takes by reference must outlive the call.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vesk::dem::test {

// start: makes the coroutine, e.g. [&] { return sink.sendEventsReport(report); }.
template <typename Start>
auto runToEnd(Start start) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, start(), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace vesk::dem::test
