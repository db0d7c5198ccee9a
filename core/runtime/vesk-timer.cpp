/*
 * Runs one-shot callbacks from a ring sorted by due time. timer_add turns a delay into a due time
 * on the list's own clock and inserts the task in order; timer_advance moves that clock forward
 * and runs tasks from the front until one is not yet due. A task stays linked while its callback
 * runs and is freed after it returns, which is why removal and the existence check treat the
 * running task apart.
 */
#include "vesk-timer.h"

#include <cstdlib>
#include <new>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-api-log.h"
#include "vesk-assert.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;

struct timer_time {
  int64_t sec;
  int64_t usec;
};

// usec comes back between 0 and 999999 even for negative input, where C++ division truncates
// toward zero: (1, -800000) becomes (0, 200000).
timer_time normalised(int64_t sec, int64_t usec) {
  sec += usec / kUsecPerSec;
  usec %= kUsecPerSec;
  if (usec < 0) {
    usec += kUsecPerSec;
    sec -= 1;
  }
  return {sec, usec};
}

bool not_later(const timer_time& a, const timer_time& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.usec <= b.usec);
}

struct timer_link {
  timer_link* next;
  timer_link* prev;
};

struct timer_task {
  timer_link link;  // first, so a link is its task
  uint32_t id;
  timer_time due;
  timer_callback callback;
  void* arg;
  int owns_arg;
};

// Valid only for a link inside a task. The ring's own node belongs to the timer_list, so callers
// must rule it out first.
timer_task* task_of(timer_link* link) { return reinterpret_cast<timer_task*>(link); }

}  // namespace

struct timer_list {
  uint32_t next_id;
  timer_link tasks;  // ring with this node as both ends, earliest task first
  timer_time clock;
  // While timer_advance runs a callback: the task being run and the one the advance goes on
  // with, so that a callback may remove either without the advance touching freed memory.
  timer_task* running;
  bool running_removed;
  timer_link* advance_next;
};

namespace {

void unlink_task(timer_task* task) {
  timer_link* link = &task->link;
  VESK_ASSERT(link->next->prev == link && link->prev->next == link);
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = nullptr;
}

void free_task(timer_task* task) {
  if (task->owns_arg != 0) free(task->arg);
  delete task;
}

timer_task* find_task(const timer_list* list, uint32_t id) {
  for (timer_link* l = list->tasks.next; l != &list->tasks; l = l->next) {
    if (task_of(l)->id == id) return task_of(l);
  }
  return nullptr;
}

}  // namespace

timer_list* timer_init() {
  auto* list = new (std::nothrow) timer_list{};
  if (list == nullptr) {
    vesk_log(&g_veskapi_log, LOG_LEVEL_ERROR, "timer_init", __LINE__,
             "*** timer allocation failed!!! ***");
    return nullptr;
  }
  list->next_id = 1;
  list->tasks.next = list->tasks.prev = &list->tasks;
  return list;
}

void timer_destroy(timer_list* list) {
  if (list == nullptr) return;
  while (list->tasks.next != &list->tasks) {
    timer_task* task = task_of(list->tasks.next);
    unlink_task(task);
    free_task(task);
  }
  delete list;
}

// When adding fails, arg stays with the caller even if owns_arg is set: nothing here frees it.
uint32_t timer_add(timer_list* list, timer_callback callback, void* arg, int64_t delay_sec,
                   int64_t delay_usec, int owns_arg) {
  if (list == nullptr) {
    vesk_log(&g_veskapi_log, LOG_LEVEL_ERROR, "timer_add", __LINE__,
             "timer param is not allocated");
    return TIMER_INVALID_ID;
  }
  auto* task = new (std::nothrow) timer_task{};
  if (task == nullptr) {
    vesk_log(&g_veskapi_log, LOG_LEVEL_ERROR, "timer_add", __LINE__,
             "*** task allocation failed!!! ***");
    return TIMER_INVALID_ID;
  }
  task->id = list->next_id++;
  // The id wraps from 4294967295 to 0, which is skipped because it means that adding failed.
  if (list->next_id == TIMER_INVALID_ID) list->next_id = 1;
  task->due = normalised(list->clock.sec + delay_sec, list->clock.usec + delay_usec);
  task->callback = callback;
  task->arg = arg;
  task->owns_arg = owns_arg;
  // Before the first task due at the same time or later: among equal due times the task added
  // last runs first.
  timer_link* before = list->tasks.next;
  while (before != &list->tasks && !not_later(task->due, task_of(before)->due)) {
    before = before->next;
  }
  task->link.next = before;
  task->link.prev = before->prev;
  before->prev->next = &task->link;
  before->prev = &task->link;
  return task->id;
}

void timer_advance(timer_list* list, int64_t elapsed_sec, int64_t elapsed_usec) {
  // With no task pending the clock stands still. Later tasks are unaffected, as their delays count
  // from the clock as it stands.
  if (list->tasks.next == &list->tasks) return;
  // The clock takes the whole step before the first callback, so a task that adds itself again
  // every second runs once in a 5-second step: the clock goes from 10 to 15 and the new task is
  // due at 16.
  list->clock = normalised(list->clock.sec + elapsed_sec, list->clock.usec + elapsed_usec);
  timer_link* link = list->tasks.next;
  while (link != &list->tasks && not_later(task_of(link)->due, list->clock)) {
    timer_task* task = task_of(link);
    list->advance_next = link->next;
    list->running = task;
    list->running_removed = false;
    if (task->callback != nullptr) task->callback(list, task->arg);
    list->running = nullptr;
    // The callback may have removed the task that was next, so the link is read back from
    // advance_next, which timer_remove moves past a task it frees.
    link = list->advance_next;
    list->advance_next = nullptr;
    unlink_task(task);
    free_task(task);
  }
}

void timer_advance_monotonic(timer_list* list, uint64_t* last_us) {
  uint64_t now = monotonic_us();
  // A reading that is not later than the last one leaves the clock alone. An elapsed 2500000 is
  // passed on as 2 seconds and 500000 microseconds.
  if (*last_us != 0 && now > *last_us) {
    uint64_t elapsed = now - *last_us;
    timer_advance(list, static_cast<int64_t>(elapsed / kUsecPerSec),
                  static_cast<int64_t>(elapsed % kUsecPerSec));
  }
  *last_us = now;
}

bool timer_has_tasks(const timer_list* list) {
  return list != nullptr && list->tasks.next != &list->tasks;
}

void timer_time_to_next(const timer_list* list, int64_t* sec, int64_t* usec) {
  const timer_time& due = task_of(list->tasks.next)->due;
  timer_time left = normalised(due.sec - list->clock.sec, due.usec - list->clock.usec);
  if (left.sec < 0) left = {0, 0};
  *sec = left.sec;
  *usec = left.usec;
}

int timer_task_exists(const timer_list* list, uint32_t id) {
  // The running task is still in the ring, so find_task would report it even after its removal.
  if (list->running != nullptr && list->running->id == id) return list->running_removed ? 0 : 1;
  return find_task(list, id) != nullptr ? 1 : 0;
}

int timer_remove(timer_list* list, uint32_t id) {
  if (list->running != nullptr && list->running->id == id) {
    // The running task ends with its callback anyway; the advance frees it afterwards.
    if (list->running_removed) return -1;
    list->running_removed = true;
    return 0;
  }
  timer_task* task = find_task(list, id);
  if (task == nullptr) return -1;
  if (list->advance_next == &task->link) list->advance_next = task->link.next;
  unlink_task(task);
  free_task(task);
  return 0;
}

// Whole seconds on the list's clock, which starts at 0 and is unrelated to the time of day.
uint32_t timer_now_sec(const timer_list* list) { return static_cast<uint32_t>(list->clock.sec); }
