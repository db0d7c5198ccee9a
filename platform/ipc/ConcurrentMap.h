// A map that any number of threads may use at once, with the operations the IPC manager
// needs: insert if absent, copy a value out, erase, and take everything out in one step. No
// lock is held once an operation returns, so callers act on what they copied out (send on a
// connection, close it) without holding up the others or re-entering the map under its lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::platform::impl {

template <typename Key, typename Value>
class ConcurrentMap {
 public:
  // False, and nothing changed, when the key is already present.
  bool insert(const Key& key, Value value) {
    std::unique_lock lock(mutex_);
    return entries_.emplace(key, std::move(value)).second;
  }

  std::optional<Value> find(const Key& key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  bool erase(const Key& key) {
    std::unique_lock lock(mutex_);
    return entries_.erase(key) > 0;
  }

  // Every value, the map left empty; the order is unspecified.
  std::vector<Value> drain() {
    std::unordered_map<Key, Value> taken;
    {
      std::unique_lock lock(mutex_);
      taken.swap(entries_);
    }
    std::vector<Value> values;
    values.reserve(taken.size());
    for (auto& [key, value] : taken) values.push_back(std::move(value));
    return values;
  }

  size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Value> entries_;  // guarded by mutex_
};

}  // namespace vesk::platform::impl
