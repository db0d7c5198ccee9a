// The stop token that long operations (HTTP requests, probes, handshakes, PoP selection) take
// from their caller and look at while they run. A null token means "never stopped".
#pragma once

#include <atomic>

// No virtual destructor on purpose: tokens are never deleted through the interface; their
// owner keeps them alive while any operation holds them.
class ICancellation {
 public:
  virtual bool isStopRequested() const = 0;

 protected:
  ~ICancellation() = default;
};

// Reads a caller-owned int at every query; non-zero means stop.
class IntPtrWrapper final : public ICancellation {
 public:
  explicit IntPtrWrapper(const int* stop) : stop_(stop) {}
  bool isStopRequested() const override {
    return stop_ != nullptr && __atomic_load_n(stop_, __ATOMIC_RELAXED) != 0;
  }

 private:
  const int* stop_;
};

// One atomic boolean, set and cleared by its owner.
class AtomicStopFlag final : public ICancellation {
 public:
  bool isStopRequested() const override { return flag_.load(); }
  void set(bool value = true) { flag_.store(value); }
  void clear() { flag_.store(false); }

 private:
  std::atomic<bool> flag_{false};
};
