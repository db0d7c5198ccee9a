#include "platform/posix/vesk_os_thread.h"

#include <atomic>

log_desc g_veskos_log = LOG_DESC_INIT("veskos", LOG_LEVEL_DEBUG);

namespace {

log_desc& ld = g_veskos_log;

std::atomic<vesk_clock_source> g_clock_source{nullptr};

timespec clock_now(clockid_t clock) {
  timespec now{};
  vesk_os_clock_read(clock, &now);
  return now;
}

}  // namespace

void vesk_os_set_clock_source(vesk_clock_source source) { g_clock_source.store(source); }

int vesk_os_clock_read(clockid_t clock, struct timespec* now) {
  vesk_clock_source source = g_clock_source.load();
  return source != nullptr ? source(clock, now) : clock_gettime(clock, now);
}

bool vesk_thread_is_running(const thread_handle* handle) {
  return __atomic_load_n(&handle->running, __ATOMIC_ACQUIRE) != 0;
}

void vesk_thread_set_running(thread_handle* handle, bool running) {
  __atomic_store_n(&handle->running, static_cast<uint8_t>(running ? 1 : 0), __ATOMIC_RELEASE);
}

namespace {

// Releases a thread that marked itself finished and was never joined; nothing otherwise.
void vesk_reap_thread(thread_handle* handle) {
  if (vesk_thread_is_running(handle) || handle->thread == 0) return;
  pthread_join(handle->thread, nullptr);
  handle->thread = 0;
}

}  // namespace

int vesk_start_thread(thread_handle* handle, vesk_thread_routine routine, void* arg,
                      const char* name) {
  if (vesk_thread_is_running(handle)) {
    VLOG_W(&ld, "Thread is still running");
    return -1;
  }
  handle->arg = arg;
  // The previous thread ended on its own; release it before the handle is reused.
  vesk_reap_thread(handle);
  vesk_thread_set_running(handle, true);
  int rc = pthread_create(&handle->thread, nullptr, routine, handle);
  if (rc != 0) {
    VLOG_E(&ld, "Failed to create a new thread (%s): %d", name, rc);
    vesk_thread_set_running(handle, false);
    handle->thread = 0;
    return rc;
  }
  VLOG_D(&ld, "thread created (%s): [%X]", name, handle->id);
  return 0;
}

void vesk_close_thread(thread_handle* handle, int force_close) {
  bool running = vesk_thread_is_running(handle);
  VLOG_I(&ld, "close thread id:[%X], force_close:%d, created: %d", handle->id, force_close,
         running ? 1 : 0);
  if (!running) {
    // A thread that ended on its own is released here, or it would stay unjoined.
    vesk_reap_thread(handle);
    return;
  }
  if (handle->thread != 0 && pthread_equal(handle->thread, pthread_self())) {
    VLOG_W(&ld, "skip pthread_join on current thread");
    return;
  }
  VLOG_I(&ld, "before pthread_join");
  int rc = pthread_join(handle->thread, nullptr);
  if (rc != 0) VLOG_E(&ld, "pthread_join failed: %d", rc);
  vesk_thread_set_running(handle, false);
  handle->thread = 0;
  VLOG_I(&ld, "after pthread_join");
}

int vesk_mutex_init(pthread_mutex_t* mutex) { return pthread_mutex_init(mutex, nullptr); }
int vesk_mutex_destroy(pthread_mutex_t* mutex) { return pthread_mutex_destroy(mutex); }
int vesk_mutex_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int vesk_mutex_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

int vesk_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

int vesk_cond_broadcast(pthread_cond_t* cond) { return pthread_cond_broadcast(cond); }
int vesk_cond_destroy(pthread_cond_t* cond) { return pthread_cond_destroy(cond); }

void vesk_cond_timedwait_sec(pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds) {
  timespec deadline = clock_now(CLOCK_MONOTONIC);
  deadline.tv_sec += seconds;
  // The clock is named in the wait itself, so even a condition made elsewhere with default
  // attributes is not waited on the wall clock.
  pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

uint64_t monotonic_seconds() {
  return static_cast<uint64_t>(clock_now(CLOCK_MONOTONIC_COARSE).tv_sec);
}

uint64_t monotonic_ms() {
  timespec now = clock_now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t monotonic_us() {
  timespec now = clock_now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
