// Typed publish/subscribe topics of the class-based components (IPC events, configuration
// updates). The publisher owns the topic and hands out its subscription side; subscribers keep
// a Subscription handle for as long as they want to be called.
//
// publish() copies the subscriber list under the topic's read lock and calls every subscriber
// in subscription order after releasing it, on the publishing thread. So a subscriber may
// subscribe, unsubscribe or publish from inside its own callback. An exception thrown by a
// subscriber is caught and handed to the publisher's failure handler: one faulty subscriber
// neither skips the others nor ends the publishing thread (an I/O thread, say).
//
// Once Subscription::reset() (or the handle's destructor) has returned, the function is not
// running on any other thread and will not be called again, so an object may drop its
// subscriptions and then destroy what its callbacks touch. A reset from inside the callback
// itself returns at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace vesk::rt {

namespace topic_detail {

class RegistryBase {
 public:
  virtual ~RegistryBase() = default;
  virtual void remove(uint64_t key) = 0;
};

}  // namespace topic_detail

// A subscription: a weak reference to the topic's registry and the subscriber's key. Move-only;
// resetting a reset handle, or one whose topic is gone, does nothing.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<topic_detail::RegistryBase> registry, uint64_t key)
      : registry_(std::move(registry)), key_(key) {}
  Subscription(Subscription&& other) noexcept
      : registry_(std::move(other.registry_)), key_(std::exchange(other.key_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      registry_ = std::move(other.registry_);
      key_ = std::exchange(other.key_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (key_ == 0) return;
    if (auto registry = registry_.lock()) registry->remove(key_);
    registry_.reset();
    key_ = 0;
  }
  bool active() const { return key_ != 0; }

 private:
  std::weak_ptr<topic_detail::RegistryBase> registry_;
  uint64_t key_ = 0;
};

template <typename T>
class NotificationsTopic {
 public:
  using Callback = std::function<void(const T&)>;

  NotificationsTopic() : registry_(std::make_shared<Registry>()) {}
  NotificationsTopic(const NotificationsTopic&) = delete;
  NotificationsTopic& operator=(const NotificationsTopic&) = delete;

  [[nodiscard]] Subscription subscribe(Callback callback) {
    uint64_t key = registry_->add(std::move(callback));
    return Subscription(registry_, key);
  }

 protected:
  ~NotificationsTopic() = default;

  struct Entry {
    explicit Entry(Callback fn) : callback(std::move(fn)) {}
    Callback callback;
    // Held while the callback runs and while it is switched off, so that a reset waits for a
    // call in progress on another thread; recursive for a reset from inside the callback.
    std::recursive_mutex calling;
    bool active = true;  // guarded by calling
  };

  class Registry : public topic_detail::RegistryBase {
   public:
    uint64_t add(Callback callback) {
      auto entry = std::make_shared<Entry>(std::move(callback));
      std::unique_lock lock(mutex_);
      uint64_t key = next_key_++;
      entries_.emplace(key, std::move(entry));
      return key;
    }
    void remove(uint64_t key) override {
      std::shared_ptr<Entry> entry;
      {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
      }
      std::lock_guard calling(entry->calling);
      entry->active = false;
    }
    std::vector<std::shared_ptr<Entry>> snapshot() const {
      std::shared_lock lock(mutex_);
      std::vector<std::shared_ptr<Entry>> copy;
      copy.reserve(entries_.size());
      for (const auto& [key, entry] : entries_) copy.push_back(entry);
      return copy;
    }

   private:
    mutable std::shared_mutex mutex_;
    uint64_t next_key_ = 1;                               // guarded by mutex_
    std::map<uint64_t, std::shared_ptr<Entry>> entries_;  // guarded by mutex_
  };

  std::shared_ptr<Registry> registry_;
};

template <typename T>
class NotificationsTopicPublisher : public NotificationsTopic<T> {
 public:
  // Receives the text of an exception a subscriber threw (or "unknown exception"), on the
  // publishing thread; it must not throw.
  using FailureHandler = std::function<void(const char* what)>;

  explicit NotificationsTopicPublisher(FailureHandler on_failure = {})
      : on_failure_(std::move(on_failure)) {}

  void publish(const T& event) {
    for (const auto& entry : this->registry_->snapshot()) {
      std::lock_guard calling(entry->calling);
      if (!entry->active || !entry->callback) continue;
      try {
        entry->callback(event);
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("unknown exception");
      }
    }
  }

  // The subscription side, for users that may subscribe but not publish.
  NotificationsTopic<T>& topic() { return *this; }

 private:
  void report(const char* what) noexcept {
    if (!on_failure_) return;
    try {
      on_failure_(what);
    } catch (...) {
      // A failing failure handler has nobody left to tell.
    }
  }

  FailureHandler on_failure_;
};

}  // namespace vesk::rt
