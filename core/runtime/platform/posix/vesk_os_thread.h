// Threads, locks and clocks of the procedural core. Long-lived threads are started and joined
// through a thread handle; shared state is guarded by thin mutex and condition wrappers; time
// comes from monotonic clocks only, so a step of the wall clock moves no deadline.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "vesk-log.h"

// The OS layer's log channel "veskos" (threads, sockets, the tunnel wait).
extern log_desc g_veskos_log;

// One per thread role. All-zero storage is an idle handle: there is no init or destroy call.
struct thread_handle {
  pthread_t thread;  // the thread last created here; 0 when none or after a join
  uint8_t running;   // read and written with vesk_thread_is_running / vesk_thread_set_running
  uint32_t id;       // shown in the thread log lines; nothing assigns it
  void* arg;         // the user argument of the most recent start (borrowed)
};

// The routine is given the handle, not the argument: it reads handle->arg and may clear
// running on its way out.
using vesk_thread_routine = void* (*)(void* handle);

// 0 when created; -1 while the handle's thread still runs; else pthread_create's error number.
int vesk_start_thread(thread_handle* handle, vesk_thread_routine routine, void* arg,
                      const char* name);
// Joins the handle's thread when it is running (never the calling thread itself), and releases
// one that ended on its own.
void vesk_close_thread(thread_handle* handle, int force_close);

// The running flag is shared between the controlling thread and the thread procedure.
bool vesk_thread_is_running(const thread_handle* handle);
void vesk_thread_set_running(thread_handle* handle, bool running);

int vesk_mutex_init(pthread_mutex_t* mutex);
int vesk_mutex_destroy(pthread_mutex_t* mutex);
int vesk_mutex_lock(pthread_mutex_t* mutex);
int vesk_mutex_unlock(pthread_mutex_t* mutex);

// Condition variables measure timed waits on CLOCK_MONOTONIC.
int vesk_cond_init(pthread_cond_t* cond);
int vesk_cond_broadcast(pthread_cond_t* cond);
int vesk_cond_destroy(pthread_cond_t* cond);
// Waits until signalled or until the given number of seconds has passed; the caller holds the
// mutex and re-checks its own condition afterwards.
void vesk_cond_timedwait_sec(pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds);

uint64_t monotonic_seconds();  // CLOCK_MONOTONIC_COARSE, whole seconds
uint64_t monotonic_ms();       // CLOCK_MONOTONIC, truncated to milliseconds
uint64_t monotonic_us();       // CLOCK_MONOTONIC, truncated to microseconds

// Every clock read of the OS layer goes through this source (clock_gettime by default), so
// tests can present any reading of any clock. Null restores clock_gettime.
using vesk_clock_source = int (*)(clockid_t clock, struct timespec* now);
void vesk_os_set_clock_source(vesk_clock_source source);
int vesk_os_clock_read(clockid_t clock, struct timespec* now);
