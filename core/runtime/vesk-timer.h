// The timer list: one-shot tasks ordered by due time on a clock of the list's own, which its
// owner advances by the time that has really passed. No lock and no thread: the one thread
// that drives a list runs its due tasks inside timer_advance. Periodic work is a task that adds
// itself again from its callback.
#pragma once

#include <cstdint>

struct timer_list;

using timer_callback = void (*)(timer_list* list, void* arg);

// No task ever has this id; timer_add returns it when it cannot add.
constexpr uint32_t TIMER_INVALID_ID = 0;

timer_list* timer_init();
// Frees every pending task (and owned argument) without running it. Not from a callback.
void timer_destroy(timer_list* list);
// owns_arg non-zero: the list frees arg with free() when the task is run, removed or destroyed.
uint32_t timer_add(timer_list* list, timer_callback callback, void* arg, int64_t delay_sec,
                   int64_t delay_usec, int owns_arg);
void timer_advance(timer_list* list, int64_t elapsed_sec, int64_t elapsed_usec);
// Advances by the monotonic time since *last_us (CLOCK_MONOTONIC microseconds) and stores the
// new reading there; a first call with *last_us 0 only takes the reading.
void timer_advance_monotonic(timer_list* list, uint64_t* last_us);
bool timer_has_tasks(const timer_list* list);
// Only when timer_has_tasks: the time until the earliest task, (0, 0) when it is due.
void timer_time_to_next(const timer_list* list, int64_t* sec, int64_t* usec);
int timer_task_exists(const timer_list* list, uint32_t id);
// 0 removed (the callback is not called), -1 no pending task has that id.
int timer_remove(timer_list* list, uint32_t id);
uint32_t timer_now_sec(const timer_list* list);
