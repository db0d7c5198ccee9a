#include "DualContext.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "DemLog.h"

namespace vesk::dem {

namespace {
constexpr int kPoolThreads = 2;
}  // namespace

// The state lives apart from the DualContext object so that a destructor run on one of the
// context's own threads can hand it, threads and all, to another thread to end.
struct DualContext::Core {
  using KeepAlive = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Serialises run() and stop() with each other; stop() holds it while it joins, which the loop
  // thread never waits for.
  std::mutex _lifecycle;

  // Replaced by a run() after a stop(), never run again; kept so that executors taken from them
  // stay valid. The pools go last: a handler of an old I/O context may hold a pool executor.
  std::vector<std::unique_ptr<boost::asio::thread_pool>> _retired_pools;
  std::vector<std::unique_ptr<boost::asio::io_context>> _retired_io;

  std::unique_ptr<std::thread> _thread;
  std::unique_ptr<boost::asio::io_context> _io_context =
      std::make_unique<boost::asio::io_context>(1);
  std::unique_ptr<boost::asio::thread_pool> _thread_pool =
      std::make_unique<boost::asio::thread_pool>(kPoolThreads);
  // Keeps the I/O context from running out of work while the context runs.
  std::optional<KeepAlive> _keep_alive;
  bool _running = false;
  // False once a stop() has joined the pool and stopped the I/O context: the next run() serves
  // fresh ones.
  bool _fresh = true;
  // Guards _thread, _io_context, _thread_pool, _keep_alive, _running and _fresh; taken once per
  // pass by the loop thread, never held while joining.
  mutable std::mutex _mutex;

  void run();
  void stop();
  void loop();
  bool onOwnThread() const;
};

void DualContext::Core::run() {
  std::lock_guard lifecycle(_lifecycle);
  std::lock_guard lock(_mutex);
  if (_running) return;
  if (!_fresh) {
    _retired_io.push_back(std::move(_io_context));
    _retired_pools.push_back(std::move(_thread_pool));
    _io_context = std::make_unique<boost::asio::io_context>(1);
    _thread_pool = std::make_unique<boost::asio::thread_pool>(kPoolThreads);
    _fresh = true;
  }
  // The new thread waits for _mutex, so it sees _running only once all is set; if the thread
  // cannot be made, nothing has changed.
  _thread = std::make_unique<std::thread>([this] { loop(); });
  _keep_alive.emplace(_io_context->get_executor());
  _running = true;
}

void DualContext::Core::loop() {
  for (;;) {
    boost::asio::io_context* io = nullptr;
    {
      std::lock_guard lock(_mutex);
      if (!_running) return;
      io = _io_context.get();
      // Someone stopped the I/O context itself while the context runs: serve it again.
      if (io->stopped()) io->restart();
    }
    try {
      io->run();
      DEM_LOG(kMainLogger, info, "io_context stopped");
    } catch (const boost::system::system_error& e) {
      DEM_LOG(kMainLogger, err, "Caught Exception {}", e.what());
    } catch (const std::exception& e) {
      DEM_LOG(kMainLogger, err, "Caught Exception {}", e.what());
    } catch (...) {
      DEM_LOG(kMainLogger, err, "Unknown exception caught");
    }
  }
}

void DualContext::Core::stop() {
  std::lock_guard lifecycle(_lifecycle);
  std::unique_ptr<std::thread> loop_thread;
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(_mutex);
    if (!_running) return;
    if (onOwnThread()) {
      DEM_LOG(kMainLogger, err, "DualContext stop refused: called on one of its own threads");
      return;
    }
    _running = false;
    _keep_alive.reset();
    _io_context->stop();
    _fresh = false;
    loop_thread = std::move(_thread);
    pool = _thread_pool.get();
  }
  loop_thread->join();
  // Work still queued in the pool is abandoned.
  pool->stop();
  pool->join();
}

bool DualContext::Core::onOwnThread() const {
  if (_thread && _thread->get_id() == std::this_thread::get_id()) return true;
  return _thread_pool->get_executor().running_in_this_thread();
}

DualContext::DualContext() : core_(std::make_unique<Core>()) {}

DualContext::~DualContext() {
  bool own_thread = false;
  {
    std::lock_guard lock(core_->_mutex);
    own_thread = core_->onOwnThread();
  }
  if (!own_thread) {
    core_->stop();
    return;
  }
  // Joining (and destroying the pool, which joins too) would wait for this very thread.
  Core* core = core_.release();
  try {
    std::thread([core] { std::unique_ptr<Core>(core)->stop(); }).detach();
  } catch (const std::exception& e) {
    // Without a thread to end it, the context is left running rather than ending the process.
    DEM_LOG(kMainLogger, err, "DualContext left running: {}", e.what());
  }
}

void DualContext::run() { core_->run(); }

std::thread::id DualContext::threadId() const {
  std::lock_guard lock(core_->_mutex);
  if (!core_->_thread) throw std::runtime_error("thread is uninitialized");
  return core_->_thread->get_id();
}

void DualContext::stop() { core_->stop(); }

boost::asio::io_context& DualContext::ioContext() {
  std::lock_guard lock(core_->_mutex);
  return *core_->_io_context;
}

boost::asio::thread_pool& DualContext::threadPool() {
  std::lock_guard lock(core_->_mutex);
  return *core_->_thread_pool;
}

}  // namespace vesk::dem
