// Runs a callable once when it goes out of scope, unless disarmed. Releases handles, lists and
// buffers on every path out of a function.
#pragma once

#include <functional>
#include <utility>

class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)), armed_(true) {}
  ScopeGuard(ScopeGuard&& other) noexcept
      : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeGuard& operator=(ScopeGuard&& other) noexcept {
    if (this != &other) {
      run();
      fn_ = std::move(other.fn_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { run(); }

  void disarm() { armed_ = false; }

 private:
  void run() noexcept {
    if (armed_ && fn_) {
      try {
        fn_();
      } catch (...) {
        // A release step that throws must not escape a destructor.
      }
    }
    armed_ = false;
    fn_ = nullptr;
  }

  std::function<void()> fn_;
  bool armed_ = false;
};
