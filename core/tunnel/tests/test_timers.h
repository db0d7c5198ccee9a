// A timer list for the tunnel tests, driven by the time the loop (or the test) hands it.
#pragma once

#include <cstdint>
#include <map>

#include "tunnel-link.h"

namespace vesk::tunnel_test {

// Keeps pending tasks in a map by id, on a microsecond clock that moves only in advance().
// attach() fills the link's timer table with captureless lambdas that find this object again
// through the list pointer, so it must stay at its address while the link uses its timers.
class TestTimers {
 public:
  ~TestTimers() {
    for (auto& [id, t] : tasks_) {
      // Tasks still pending are dropped without running; only their arguments are released.
      if (t.free_arg) t.free_arg(t.arg);
    }
  }
  void attach(tunnel_link* link) {
    link->timers.list = this;
    link->timers.add = [](void* l, long sec, long usec, tunnel_timer_cb cb, void* arg,
                          void (*free_arg)(void*)) {
      auto* self = static_cast<TestTimers*>(l);
      uint32_t id = ++self->next_id_;
      // With the clock at 500000, a delay of 2 s and 250000 us is due at 2750000.
      self->tasks_[id] = {self->now_us_ + int64_t(sec) * 1000000 + usec, cb, arg, free_arg};
      return id;
    };
    link->timers.remove = [](void* l, uint32_t id) {
      auto* self = static_cast<TestTimers*>(l);
      auto it = self->tasks_.find(id);
      if (it == self->tasks_.end()) return false;
      if (it->second.free_arg) it->second.free_arg(it->second.arg);
      self->tasks_.erase(it);
      return true;
    };
    link->timers.pending = [](void* l, uint32_t id) {
      return static_cast<TestTimers*>(l)->tasks_.count(id) != 0;
    };
    link->timers.time_to_next = [](void* l, long* sec, long* usec) {
      auto* self = static_cast<TestTimers*>(l);
      if (self->tasks_.empty()) return false;
      int64_t due = INT64_MAX;
      for (auto& [id, t] : self->tasks_) due = t.due_us < due ? t.due_us : due;
      int64_t left = due - self->now_us_;
      // A callback asking during advance() can see tasks already overdue, as the clock has jumped
      // ahead.
      if (left < 0) left = 0;
      *sec = long(left / 1000000);
      *usec = long(left % 1000000);
      return true;
    };
    link->timers.advance = [](void* l, long elapsed) {
      static_cast<TestTimers*>(l)->advance(elapsed);
    };
  }
  // Runs every task due by now + elapsed, earliest first (equal times in order of adding).
  void advance(long elapsed_us) {
    now_us_ += elapsed_us;
    // Each pass searches afresh because a callback may add or remove tasks; one it adds with no
    // delay runs in this same call.
    for (;;) {
      auto next = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second.due_us <= now_us_ &&
            (next == tasks_.end() || it->second.due_us < next->second.due_us)) {
          next = it;
        }
      }
      if (next == tasks_.end()) return;
      Task t = next->second;
      // Erased before its callback, so removing its own id there finds nothing and the argument is
      // freed once, afterwards.
      tasks_.erase(next);
      t.cb(t.arg);
      if (t.free_arg) t.free_arg(t.arg);
    }
  }
  size_t size() const { return tasks_.size(); }

 private:
  struct Task {
    int64_t due_us;
    tunnel_timer_cb cb;
    void* arg;
    void (*free_arg)(void*);
  };
  std::map<uint32_t, Task> tasks_;
  uint32_t next_id_ = 0;
  int64_t now_us_ = 0;
};

}  // namespace vesk::tunnel_test
