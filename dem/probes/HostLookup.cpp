#include "HostLookup.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "OffLoop.h"

namespace vesk::dem {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The thread the system's lookups of one loop run on, apart from the loop's own I/O context:
// Asio's resolver joins the lookup under way when its context is destroyed, and getaddrinfo
// cannot be cut short, so a resolver on the loop's context held whoever destroyed that context
// (the module's stop, the daemon's exit) for as long as a name server stayed silent (10 s, 20 s
// with two servers). Answers reach the loop through an OffLoopCall only.
class ResolverThread {
 public:
  ResolverThread() : work_(io_.get_executor()), thread_([this] { serve(); }) {}
  // Waits for the lookup under way (the context's resolver joins it): run on a thread that may.
  ~ResolverThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  ResolverThread(const ResolverThread&) = delete;
  ResolverThread& operator=(const ResolverThread&) = delete;

  asio::io_context& context() { return io_; }

 private:
  void serve() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {  // a delivery that threw costs that lookup only
      }
    }
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One loop context's resolver thread, made at its first lookup, by the loop's thread (so the
// lookups run in that thread's network and mount namespaces, with its resolver
// configuration). Destroyed with the loop's context, after every coroutine of that context
// (the service goes after the context has destroyed what was waiting in it), it leaves the
// resolver thread to a thread of its own to end: whoever destroys the loop's context never
// waits for a system lookup.
class LookupService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LookupService(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}
  ~LookupService() override {
    ResolverThread* resolvers = nullptr;
    {
      std::lock_guard lock(mutex_);
      resolvers = resolvers_.release();
    }
    if (resolvers == nullptr) return;
    try {
      std::thread([resolvers] { delete resolvers; }).detach();
    } catch (...) {  // without a thread to end it, it is left to the end of the process
    }
  }
  LookupService(const LookupService&) = delete;
  LookupService& operator=(const LookupService&) = delete;

  asio::io_context& resolvers() {
    std::lock_guard lock(mutex_);
    if (!resolvers_) resolvers_ = std::make_unique<ResolverThread>();
    return resolvers_->context();
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::unique_ptr<ResolverThread> resolvers_;  // guarded by mutex_
};

asio::execution_context::id LookupService::id;

}  // namespace

template <typename Protocol>
asio::awaitable<HostLookup<Protocol>> lookUpHost(std::string host, std::string service,
                                                 std::optional<Protocol> family,
                                                 std::chrono::steady_clock::duration deadline) {
  using Results = typename asio::ip::basic_resolver<Protocol>::results_type;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  // The resolver lives in this frame, which goes before the resolver thread can (see
  // LookupService); leaving the frame cancels a lookup that has not begun yet.
  asio::ip::basic_resolver<Protocol> resolver(asio::use_service<LookupService>(loop).resolvers());
  auto call = std::make_shared<OffLoopCall<HostLookup<Protocol>>>();
  auto finished = [call](const error_code& error, Results endpoints) {
    call->deliver(HostLookup<Protocol>{error, std::move(endpoints)});
  };
  if (family) {
    resolver.async_resolve(*family, host, service, std::move(finished));
  } else {
    resolver.async_resolve(host, service, std::move(finished));
  }
  // A stop throws operation aborted from here.
  auto waiting = awaitDelivery(std::move(call), deadline);
  std::optional<HostLookup<Protocol>> found = co_await std::move(waiting);
  if (found) co_return std::move(*found);
  co_return HostLookup<Protocol>{asio::error::timed_out, {}};
}

template asio::awaitable<HostLookup<asio::ip::tcp>> lookUpHost<asio::ip::tcp>(
    std::string, std::string, std::optional<asio::ip::tcp>, std::chrono::steady_clock::duration);
template asio::awaitable<HostLookup<asio::ip::udp>> lookUpHost<asio::ip::udp>(
    std::string, std::string, std::optional<asio::ip::udp>, std::chrono::steady_clock::duration);
template asio::awaitable<HostLookup<asio::ip::icmp>> lookUpHost<asio::ip::icmp>(
    std::string, std::string, std::optional<asio::ip::icmp>, std::chrono::steady_clock::duration);

}  // namespace vesk::dem
