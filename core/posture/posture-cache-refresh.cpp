/*
 * Keeps the posture cache filled from one background thread that collects, waits out the rest of
 * the interval and starts over, with a second thread watching the length of each collection. A
 * single refresher object holds the settings under lock_; a collection copies them and then runs
 * unlocked, so setters need not wait for it. A context has to be bound by initiate before anything
 * is collected. Until then set_collection_params only stores its values. A thread that does not
 * end in time is detached and stays counted in alive_, which shutdown waits on before it forgets
 * the context.
 */
#include "posture-cache-refresh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "VeskContext.h"
#include "posture-cache.h"
#include "posture-requests.h"
#include "rt_utils.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

log_desc* const ld = &ld_dpcache;

// Upper bound for the interval and also its starting value.
constexpr int64_t kMaxIntervalMinutes = 10;
constexpr int64_t kWatchdogSeconds = 45;
// Real milliseconds, not scaled by the pace: the longest a stop waits for an idle thread before
// letting it go.
constexpr std::chrono::milliseconds kStopWait{1100};

// Length of one refresher second in milliseconds. It is atomic because the threads read it without
// lock_.
std::atomic<int64_t> g_second_ms{1000};

// At the default pace seconds(45) is 45000 ms; with the pace set to 10 ms it is 450 ms.
std::chrono::milliseconds seconds(int64_t n) {
  return std::chrono::milliseconds(n * g_second_ms.load());
}

std::string minutes_text(int64_t minutes) { return std::to_string(minutes) + "min"; }

// Thrown to unwind a thread body on a stop request. It does not derive from std::exception, so a
// handler for that type cannot mistake a stop for a failed collection.
struct thread_interrupted {};

// Call this only where thread_interrupted is caught further up: an exception leaving a thread's
// body ends the process through std::terminate.
void interruption_point(const std::stop_token& stop) {
  if (stop.stop_requested()) throw thread_interrupted{};
}

// Waits on the steady clock (a step of the wall clock moves no deadline); a stop request ends
// the wait at once.
void wait_with_interruption_point(std::chrono::milliseconds duration, const char* name,
                                  const std::stop_token& stop) {
  // The wall-clock deadline serves only the log line; the wait below computes its own.
  const auto wall_deadline = std::chrono::system_clock::now() + duration;
  const int64_t deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  wall_deadline.time_since_epoch())
                                  .count();
  VLOG_D(ld, "%s thread waiting until %s", name,
         vesk::rt::formatTime(deadline_ms / 1000, "%T").c_str());
  // Local to this call, so nobody can notify it. Only the deadline or the stop token ends the
  // wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting.
  // condition_variable_any is used because its waits accept a stop token.
  wake.wait_until(lock, stop, steady::now() + duration, [] { return false; });
  // wait_until does not throw on a stop; this turns the stop into thread_interrupted, so the
  // caller does not take it for a passed deadline.
  interruption_point(stop);
  VLOG_D(ld, "%s exiting wait loop", name);
}

// A thread of the refresher with the news of its end, so that a stop can wait for it for a
// bounded time and otherwise let it go.
struct refresh_thread {
  // Shared between the refresh_thread and the running thread, so a detached thread can still
  // report its end after the refresh_thread is gone.
  struct ending {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
  };
  std::shared_ptr<ending> end = std::make_shared<ending>();
  // A jthread that is still joinable joins in its destructor. Join or detach it before dropping
  // the refresh_thread, or the drop blocks until the body ends.
  std::jthread thread;

  // Returns true once the body has ended, at once if it had ended before the call, since the flag
  // is checked and not just the notification.
  bool wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(end->mutex);
    return end->ended_cv.wait_for(lock, timeout, [&] { return end->ended; });
  }
};

class periodic_cache_refresh {
 public:
  static periodic_cache_refresh& instance() {
    // Never destroyed: a thread let go by a stop may still finish its collection at exit.
    static auto* refresher = new periodic_cache_refresh();
    return *refresher;
  }

  // A null context keeps the earlier binding, so the same call can switch the cache on again
  // without naming the context. With no binding at all it only logs.
  void initiate(VeskContext* context, bool owns_context, bool cache_enabled) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    VLOG_I(ld, "initiate_cache_refresh");
    if (context != nullptr) {
      VLOG_D(ld, "context set");
      owns_context_ = owns_context;
      context_ = context;
      // Points into the context, which therefore has to stay alive while it is bound and while a
      // collection still uses it.
      devposture_ = &context->posture.devposture;
      devposture_->posture_products_bitmask = ~uint64_t{0};
    }
    if (devposture_ == nullptr) {
      VLOG_W(ld, "can't initiate cache refresh devposture is NULL");
      return;
    }
    // Device information is asked for only when the enabled flag changes and the context has none
    // yet (os_type 0). A callback result other than 0 leaves it as it was.
    if (cache_enabled != devposture_->cache_enabled.load()) {
      devposture_->cache_enabled = cache_enabled;
      if (context_->deviceInfo().os_type == 0 && context_->cb.get_device_info != nullptr) {
        device_info info{};
        if (context_->cb.get_device_info(context_, &info) == 0) context_->setDeviceInfo(info);
      }
    }
    // Replaces the checks, version and products in memory with the stored ones when a valid file
    // exists, and must come before the start below so that the first collection uses them.
    fill_last_config();
    // The slot check keeps a repeated initiate from starting a second collection thread beside the
    // first.
    if (!collection_ && devposture_->cache_enabled.load()) {
      VLOG_I(ld, "initiate_cache_refresh calling start_cache_refresh");
      start_cache_refresh();
    }
  }

  void stop() {
    // Done before lock_ is taken: the collection loop takes lock_ itself on its way to the next
    // interruption point.
    stop_thread(collection_, "collection");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (devposture_ != nullptr) devposture_->cache_enabled = false;
  }

  void set_collection_params(uint64_t products, uint32_t version, const char* checks,
                             uint32_t interval, bool spawn) {
    VLOG_I(ld,
           "setting collection params: [version:%u] [custom checks:%s] [interval:%d] "
           "[products:%lu] [spawn_process:%s]",
           version, checks != nullptr ? checks : "NA", static_cast<int>(interval),
           static_cast<unsigned long>(products), spawn ? "true" : "false");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    version_ = version;
    custom_checks_.clear();
    // Version 0 means no custom checks, even if a text is given. Tabs and line breaks are dropped,
    // so a text spread over several lines is kept as one.
    if (version != 0 && checks != nullptr) {
      for (const char* c = checks; *c != 0; ++c) {
        if (*c != '\t' && *c != '\n' && *c != '\r') custom_checks_.push_back(*c);
      }
    }
    products_ = products;
    spawn_ = spawn;
    // Comes after the other settings because a shorter interval restarts the thread, which
    // collects at once and has to find the new values.
    set_collection_interval(interval);
    // Also reached when the interval was refused, so the new version, products and checks are
    // saved in any case.
    if (devposture_ != nullptr && devposture_->cache_enabled.load()) write_last_config();
  }

  void shutdown() {
    // The collection thread goes first, since it is the one that starts watchdogs.
    stop_thread(collection_, "collection");
    stop_thread(watchdog_, "timeout");
    // Threads let go while collecting end once their collection has.
    std::unique_lock<std::mutex> lock(alive_mutex_);
    // Detached threads have left their slots, so the count is the only way to learn that they are
    // done. The wait is bounded and shutdown carries on after three minutes.
    alive_cv_.wait_for(lock, std::chrono::minutes(3), [&] { return alive_ == 0; });
    // Released before lock_ is taken. Elsewhere start takes alive_mutex_ while its caller holds
    // lock_, so holding them here in the opposite order could deadlock.
    lock.unlock();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    context_ = nullptr;
    devposture_ = nullptr;
    custom_checks_.clear();
    version_ = 0;
    products_ = ~uint64_t{0};
    spawn_ = false;
    interval_minutes_ = kMaxIntervalMinutes;
  }

  dp_cache_refresh_state state() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A collection thread that was let go has left its slot, so running can be false while
    // collecting is still true.
    return {interval_minutes_, version_,          products_,          owns_context_,
            collection_ != nullptr, collecting_.load(), collections_.load()};
  }

 private:
  periodic_cache_refresh() = default;

  void set_collection_interval(uint32_t interval_sec) {
    if (interval_sec < 60) {
      VLOG_W(ld, "received bad interval %d", static_cast<int>(interval_sec));
      return;
    }
    // Whole minutes, rounded down and capped: 90 seconds give 1 minute, 3600 seconds give 60 and
    // are cut to 10.
    const int64_t minutes = std::min<int64_t>(interval_sec / 60, kMaxIntervalMinutes);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const int64_t old = interval_minutes_;
    interval_minutes_ = minutes;
    VLOG_I(ld, "new interval set to %s", minutes_text(minutes).c_str());
    // Only a shorter interval needs a restart, to cut the current long wait. A longer one is
    // picked up when the loop starts its next round.
    if (minutes < old && collection_) restart_cache_refresh();
  }

  void start_cache_refresh() {
    VLOG_I(ld, "starting collection thread with interval %s",
           minutes_text(interval_minutes_).c_str());
    auto t = std::make_unique<refresh_thread>();
    // The slot is filled only on success. After a failed start it stays empty, which is what lets
    // a later initiate try again.
    if (start(*t, [this](const std::stop_token& stop) { collection_loop(stop); })) {
      collection_ = std::move(t);
    }
  }

  void restart_cache_refresh() {
    VLOG_I(ld, "restarting collection thread with interval %s",
           minutes_text(interval_minutes_).c_str());
    // Empties the slot whether the old thread was joined or detached, so the new thread can take
    // its place.
    stop_thread(collection_, "collection");
    if (devposture_ != nullptr && devposture_->cache_enabled.load()) {
      VLOG_I(ld, "restart_cache_refresh calling start_cache_refresh");
      start_cache_refresh();
    }
  }

  // Starts the body on a thread of its own; a thread that cannot be made is logged and left
  // for the next initiate.
  template <typename Body>
  bool start(refresh_thread& t, Body body) {
    {
      std::lock_guard<std::mutex> lock(alive_mutex_);
      // Counted before the thread exists, so that shutdown cannot see zero while a thread is just
      // starting.
      ++alive_;
    }
    try {
      // The body and the ending block are captured by value because the refresh_thread may be
      // destroyed while the thread runs.
      t.thread = std::jthread([this, body, end = t.end](std::stop_token stop) {
        // The body has to handle its own exceptions: one that escaped would end the process and
        // skip the bookkeeping below.
        body(stop);
        {
          std::lock_guard<std::mutex> lock(end->mutex);
          // Set under the mutex so that wait_end cannot check the flag and then miss the
          // notification.
          end->ended = true;
        }
        end->ended_cv.notify_all();
        std::lock_guard<std::mutex> lock(alive_mutex_);
        // The last step of the thread, after its body no longer touches the context; shutdown
        // relies on this order.
        --alive_;
        alive_cv_.notify_all();
      });
    } catch (const std::system_error& e) {
      VLOG_E(ld, "failed to start a refresher thread: %s", e.what());
      // No thread was made, so the count taken above is given back; otherwise shutdown would wait
      // its full three minutes.
      std::lock_guard<std::mutex> lock(alive_mutex_);
      --alive_;
      return false;
    }
    return true;
  }

  void stop_thread(std::unique_ptr<refresh_thread>& slot, const char* name) {
    // Told apart by the address of the slot, as only the collection thread may be inside a
    // collection.
    const bool is_collection = &slot == &collection_;
    std::unique_ptr<refresh_thread> t;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      // Moving the thread out under the lock gives it to exactly one caller. A second stop at the
      // same time finds the slot empty and returns.
      t = std::move(slot);
    }
    if (!t) return;
    VLOG_D(ld, "stopping %s thread", name);
    // Wakes a thread out of its interval wait; one inside a collection notices only at its next
    // interruption point.
    t->thread.request_stop();
    // A thread inside a collection cannot stop before the collection ends: it is let go at
    // once rather than waited for, so no caller (the tunnel loop among them) waits on it.
    const bool busy = t->thread.get_id() == std::this_thread::get_id() ||
                      (is_collection && collecting_.load());
    if (!busy && t->wait_end(kStopWait)) {
      // Short, since the body has already ended and only the alive_ bookkeeping may be left.
      t->thread.join();
      VLOG_D(ld, "%s thread joined", name);
      VLOG_D(ld, "%s thread stopped", name);
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Needed before t is destroyed, as the jthread destructor would otherwise join and wait for
    // the collection after all.
    t->thread.detach();
    VLOG_W(ld, "%s thread detached", name);
  }

  void collection_loop(const std::stop_token& stop) {
    for (;;) {
      try {
        interruption_point(stop);
        int64_t minutes = 0;
        {
          std::lock_guard<std::recursive_mutex> lock(lock_);
          // Read anew in each round, so a changed interval applies from the next one.
          minutes = interval_minutes_;
        }
        VLOG_D(ld, "collecting to cache");
        const auto started = steady::now();
        collect_impl();
        const auto took = steady::now() - started;
        // The interval counts from the start of the collection: with 10 minutes set and 2 spent
        // collecting, the wait is 8 minutes.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(minutes * 60) - took);
        // A collection longer than its interval is followed by a full interval, not by another
        // collection at once: 1 minute set and 90 seconds spent give -30 seconds, so the wait
        // becomes 60.
        if (wait.count() < 0) wait = seconds(minutes * 60);
        interruption_point(stop);
        wait_with_interruption_point(wait, "collection", stop);
      } catch (const thread_interrupted&) {
        VLOG_I(ld, "collection thread interrupted");
        return;
      } catch (const std::exception& e) {
        VLOG_E(ld, "collected exception: %s", e.what());
      }
    }
  }

  // Runs one collection. The settings are copied under lock_ and the lock is dropped before the
  // long call, so they can be changed meanwhile and apply to the next collection.
  void collect_impl() {
    vesk_devposture_t* devposture = nullptr;
    VeskContext* context = nullptr;
    vesk_dev_posture_config_t config;
    std::string checks;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      devposture = devposture_;
      context = context_;
      config.posture_config_version = version_;
      config.posture_products_bitmask = products_;
      config.spawn_process = spawn_;
      checks = custom_checks_;
    }
    if (devposture == nullptr) {
      VLOG_E(ld, "ASSERT FAILED: '%s' (%s:%d): %s", "_devposture != nullptr", __FILE__, __LINE__,
             "_devposture must not be NULL");
      // The thread is started only by code that found a bound posture block, so a null here is a
      // broken invariant and not a state to recover from.
      std::abort();
    }
    // Without custom checks posture_configs keeps its default instead of pointing to an empty
    // text.
    if (!checks.empty()) config.posture_configs.reset(strdup(checks.c_str()));
    // Set before the watchdog starts, which reads it at its deadline. stop_thread reads it too, to
    // decide whether waiting makes sense.
    collecting_ = true;
    ++collections_;
    start_collect_timeout_thread();
    // Each collection has a buffer of its own: a collection let go by a restart may still run
    // beside the next one.
    std::vector<uint8_t> buffer(VESK_POSTURE_PB_CAPACITY);
    size_t size = 0;
    // The packed report left in the buffer is not used here; the buffer only gives the call room
    // to work.
    get_posture_pb(devposture, context, buffer.data(), &size, buffer.size(), &config, true,
                   COLLECT_POSTURE_INITIATOR_CACHE);
    // Cleared before the watchdog is stopped, so a deadline passing at this moment brings no
    // warning.
    collecting_ = false;
    stop_thread(watchdog_, "timeout");
  }

  // Starts the watchdog of one collection. At the deadline it only logs, and the collection itself
  // runs on.
  void start_collect_timeout_thread() {
    auto t = std::make_unique<refresh_thread>();
    const bool started = start(*t, [this](const std::stop_token& stop) {
      try {
        wait_with_interruption_point(seconds(kWatchdogSeconds), "timeout", stop);
        if (collecting_.load())
          VLOG_IN("start_collect_timeout_thread", ld, LOG_LEVEL_WARNING,
                  "stopping collection thread");
      } catch (const thread_interrupted&) {
        VLOG_IN("start_collect_timeout_thread", ld, LOG_LEVEL_DEBUG, "timeout thread interrupted");
      } catch (const std::exception& e) {
        VLOG_IN("start_collect_timeout_thread", ld, LOG_LEVEL_ERROR, "exception: %s", e.what());
      }
    });
    // A missing watchdog costs only the warning, so the collection goes ahead without it.
    if (!started) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A watchdog can be left here by a collection that was let go. It is detached because
    // replacing a joinable one would join it while lock_ is held.
    if (watchdog_) {
      watchdog_->thread.request_stop();
      watchdog_->thread.detach();
    }
    watchdog_ = std::move(t);
  }

  // Called with lock_ held, as it writes the settings. No path or no file leaves them unchanged; a
  // file that cannot be used is deleted so that it is not tried again.
  void fill_last_config() {
    const std::string path = dp_cache_last_config_path();
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
    try {
      VLOG_I(ld, "parsing config file");
      std::string text;
      try {
        text = dp_cache_read_record_file(path);
      } catch (const std::exception&) {
        // Passes to the handler below, which logs this text and removes the file.
        throw std::runtime_error("failed opening cache confug file");
      }
      const json record = json::parse(text, nullptr, true, false);
      std::optional<json> body = verify_dp_record(record);
      // An empty result means a wrong digest; a malformed record throws instead. Both end with the
      // file removed.
      if (!body) {
        VLOG_W(ld, "file verification failed");
        ::unlink(path.c_str());
        return;
      }
      const json& stored_version = body->at("version");
      const json& products = body->at("products");
      // Refuses values such as -1, 1.5 or, for the version, 4294967296, which a plain conversion
      // would silently change.
      if (!products.is_number_unsigned() || !stored_version.is_number_unsigned() ||
          stored_version.get<uint64_t>() > UINT32_MAX) {
        throw std::runtime_error("version or products is not an unsigned number");
      }
      const uint32_t version = stored_version.get<uint32_t>();
      std::string checks;
      // This member may be absent, while a missing version or products throws.
      if (body->contains("custom_checks")) checks = body->at("custom_checks").get<std::string>();
      VLOG_I(ld, "last config found: version %u products %lu custom checks: %s", version,
             static_cast<unsigned long>(products.get<uint64_t>()),
             checks.empty() ? "NA" : checks.c_str());
      // Assigned only after everything has been read and checked, so a bad file cannot leave half
      // of its settings behind.
      custom_checks_ = std::move(checks);
      version_ = version;
      products_ = products.get<uint64_t>();
    } catch (const std::exception& e) {
      VLOG_W(ld, "%s", e.what());
      ::unlink(path.c_str());
    } catch (...) {
      VLOG_W(ld, "unknown exception");
      ::unlink(path.c_str());
    }
  }

  // Called with lock_ held. The interval and the spawn flag are not saved, and a failure is only
  // logged, as collecting does not depend on the file.
  void write_last_config() {
    try {
      const std::string path = dp_cache_last_config_path();
      if (path.empty()) throw std::runtime_error("no cache location set");
      json body = json::object();
      body["custom_checks"] = custom_checks_;
      body["products"] = products_;
      body["version"] = version_;
      dp_cache_write_record_file(path, wrap_dp_record(body));
    } catch (const std::exception& e) {
      VLOG_W(ld, "write last config failed [%s]", e.what());
    }
  }

  // Recursive because set_collection_params holds it while set_collection_interval and stop_thread
  // lock it again.
  std::recursive_mutex lock_;  // every field below but the atomics
  VeskContext* context_ = nullptr;
  vesk_devposture_t* devposture_ = nullptr;
  std::string custom_checks_;
  uint32_t version_ = 0;
  uint64_t products_ = ~uint64_t{0};
  bool spawn_ = false;
  int64_t interval_minutes_ = kMaxIntervalMinutes;
  bool owns_context_ = false;
  std::atomic<bool> collecting_{false};
  std::atomic<uint64_t> collections_{0};
  std::unique_ptr<refresh_thread> collection_;
  // Belongs to the latest collection, which empties the slot when it ends.
  std::unique_ptr<refresh_thread> watchdog_;

  std::mutex alive_mutex_;
  std::condition_variable alive_cv_;
  int alive_ = 0;  // threads started and not yet ended, let go or not; guarded by alive_mutex_
};

}  // namespace

void dp_cache_refresh_initiate(VeskContext* context, bool owns_context, bool cache_enabled) {
  periodic_cache_refresh::instance().initiate(context, owns_context, cache_enabled);
}

void dp_cache_refresh_stop() { periodic_cache_refresh::instance().stop(); }

void dp_cache_refresh_set_collection_params(uint64_t products, uint32_t version,
                                            const char* custom_checks, uint32_t interval_sec,
                                            bool spawn_process) {
  periodic_cache_refresh::instance().set_collection_params(products, version, custom_checks,
                                                           interval_sec, spawn_process);
}

void dp_cache_refresh_shutdown() { periodic_cache_refresh::instance().shutdown(); }

dp_cache_refresh_state dp_cache_refresh_get_state() {
  return periodic_cache_refresh::instance().state();
}

void dp_cache_refresh_set_pace(std::chrono::milliseconds second) {
  // Applies to waits computed from now on; a wait already running keeps its deadline.
  g_second_ms.store(second.count());
}
