#include "PopBlackListMgr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "vesk-errors.h"
#include "vesk-log.h"

namespace vesk::vesklib {

namespace {

log_desc g_black_list_ld = LOG_DESC_INIT("black_list_mgr", LOG_LEVEL_DEBUG);
const log_desc* const ld = &g_black_list_ld;

bool tolerated(int error) {
  switch (std::abs(error)) {
    case ERR_DTLS_SSL_ERROR:
    case ERR_OS:
    case ERR_SSO_COOKIE_EXPIRED:
    case ERR_RECONNECT_RECEIVED:
      return true;
    default:
      return false;
  }
}

// The address as IPv4 (network order): its own, or the one a NAT64 address embeds; none for
// another IPv6 address.
std::optional<uint32_t> ipv4_form(const sockaddr_storage* address, bool nat64) {
  if (address->ss_family == AF_INET) return sockaddr_get_ipv4(address);
  if (address->ss_family == AF_INET6 && nat64) return sockaddr_get_ipv4_from_nat64(address);
  return std::nullopt;
}

bool made_by_nat64(const sockaddr_storage* address, const nat64_args* nat64) {
  return nat64 != nullptr && is_ipv6_from_ipv4(nat64, address);
}

bool target_holds(const steering_candidate& c, uint32_t address) {
  if (c.target == nullptr) return false;
  const std::vector<uint32_t>& list = c.target->addresses;
  return std::find(list.begin(), list.end(), address) != list.end();
}

struct process_state {
  std::mutex lock;
  bool enabled = false;                      // guarded by lock
  std::shared_ptr<PopBlackListMgr> manager;  // guarded by lock
};

process_state& state() {
  static process_state instance;
  return instance;
}

std::shared_ptr<PopBlackListMgr> current_manager() {
  process_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.enabled ? s.manager : nullptr;
}

}  // namespace

PopBlackListMgr::PopBlackListMgr(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

size_t PopBlackListMgr::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void PopBlackListMgr::prune() {
  const Clock::time_point now = now_();
  while (!entries_.empty() && now - entries_.front().added > kEntryLifetime) {
    VLOG_I(ld, "%s:%d is outdated", sockaddr_to_str_static(&entries_.front().address),
           sockaddr_get_port(&entries_.front().address));
    entries_.pop_front();
  }
}

bool PopBlackListMgr::matches(const Entry& entry, const sockaddr_storage* address,
                              const nat64_args* nat64) const {
  if (sockaddr_equal(&entry.address, address)) return true;
  std::optional<uint32_t> mine = ipv4_form(&entry.address, entry.nat64);
  std::optional<uint32_t> theirs = ipv4_form(address, made_by_nat64(address, nat64));
  return mine && theirs && *mine == *theirs;
}

void PopBlackListMgr::removeMatching(const sockaddr_storage* address, const nat64_args* nat64,
                                     const char* caller) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!matches(*it, address, nat64)) {
      ++it;
      continue;
    }
    if (caller != nullptr) {
      VLOG_I(ld, "%s: will remove from the list%s:%d", caller, sockaddr_to_str_static(&it->address),
             sockaddr_get_port(&it->address));
    } else {
      VLOG_I(ld, "Will remove from the Black list%s:%d", sockaddr_to_str_static(&it->address),
             sockaddr_get_port(&it->address));
    }
    it = entries_.erase(it);
  }
}

bool PopBlackListMgr::onConnectAttemptFailed(int error, int attempt, const sockaddr_storage* pop,
                                             const nat64_args* nat64) {
  if (tolerated(error) && attempt < 3) return true;
  if (pop == nullptr) return false;
  std::lock_guard<std::mutex> guard(lock_);
  prune();
  removeMatching(pop, nat64, nullptr);
  entries_.push_back(Entry{*pop, now_(), made_by_nat64(pop, nat64), {}});
  VLOG_W(ld, "Added pop to the Black list%s:%d", sockaddr_to_str_static(pop),
         sockaddr_get_port(pop));
  if (entries_.size() > kMaxEntries) {
    VLOG_W(ld, "Black list reached the limit, will remove %s:%d",
           sockaddr_to_str_static(&entries_.front().address),
           sockaddr_get_port(&entries_.front().address));
    entries_.pop_front();
  }
  return false;
}

void PopBlackListMgr::onLoginAttemptSucceeded(const sockaddr_storage* pop,
                                              const nat64_args* nat64) {
  if (pop == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  prune();
  removeMatching(pop, nat64, "onLoginAttemptSucceeded");
}

void PopBlackListMgr::waitWhenListed(const ISteeringCallbacks::WaitFunction& wait,
                                     const std::function<bool(const Entry&)>& listed) {
  if (!wait) {
    VLOG_D(ld, "%s: no wait function", "waitOnConnectAttempt");
    return;
  }
  std::chrono::milliseconds rest{0};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (std::none_of(entries_.begin(), entries_.end(), listed)) return;
    auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_() - entries_.back().added);
    if (since > kReconnectWait) return;
    rest = std::max(std::chrono::milliseconds(0), kReconnectWait - since);
  }
  VLOG_I(ld, "%s: will wait for %ld ms", "waitOnConnectAttempt", static_cast<long>(rest.count()));
  if (!wait(static_cast<uint32_t>(rest.count()))) VLOG_D(ld, "failed to wait on connect attempt");
}

void PopBlackListMgr::SteeringCallbacks::onSteeringAllocateCandidates(
    steering_candidate* candidates, uint32_t* count, uint32_t capacity,
    SteeringTargetStore* targets) {
  std::lock_guard<std::mutex> guard(owner_.lock_);
  owner_.prune();
  if (owner_.entries_.size() != kMaxEntries || candidates == nullptr || targets == nullptr) return;
  VLOG_I(ld, "Black list reached the limit, will create candidates from the black list");
  uint32_t made = 0;
  for (const Entry& entry : owner_.entries_) {
    if (made >= capacity) break;
    std::optional<uint32_t> ipv4 = ipv4_form(&entry.address, entry.nat64);
    if (!ipv4) continue;
    // The candidate's target is a copy the run owns: the entry may be pruned or the manager
    // replaced while the run still connects.
    SteeringTarget target;
    target.addresses = entry.addresses;
    if (std::find(target.addresses.begin(), target.addresses.end(), *ipv4) ==
        target.addresses.end()) {
      target.addresses.push_back(*ipv4);
    }
    targets->push_back(std::move(target));
    steering_candidate& c = candidates[made++];
    std::memset(static_cast<void*>(&c), 0, sizeof(c));
    std::memcpy(c.ipv4, &*ipv4, sizeof(c.ipv4));
    c.target = &targets->back();
  }
  *count = made;
}

void PopBlackListMgr::SteeringCallbacks::onSteeringBuildCandidates(steering_candidate* candidates,
                                                                   uint32_t* count,
                                                                   uint32_t /*capacity*/,
                                                                   bool* skip_probing) {
  std::lock_guard<std::mutex> guard(owner_.lock_);
  owner_.prune();
  if (*count == 0) {
    VLOG_W(ld, "Recived 0 candidates");
    return;
  }
  if (owner_.entries_.empty()) {
    VLOG_I(ld, "Black list is empty");
    return;
  }
  std::vector<uint32_t> listed;
  for (const Entry& entry : owner_.entries_) {
    if (std::optional<uint32_t> ipv4 = ipv4_form(&entry.address, entry.nat64))
      listed.push_back(*ipv4);
  }
  auto black_listed = [&](const steering_candidate& c) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](uint32_t address) { return target_holds(c, address); });
  };
  std::vector<steering_candidate> kept;
  for (uint32_t i = 0; i < *count; ++i) {
    if (!black_listed(candidates[i])) kept.push_back(candidates[i]);
  }
  if (kept.size() == *count) {
    VLOG_D(ld, "No candidates are in the Black List");
    return;
  }
  if (kept.empty()) {
    VLOG_I(ld, "All candidates are in the Black List");
    *skip_probing = true;
    // One candidate per entry, in the list's order.
    for (uint32_t address : listed) {
      for (uint32_t i = 0; i < *count; ++i) {
        if (target_holds(candidates[i], address)) {
          kept.push_back(candidates[i]);
          break;
        }
      }
    }
  }
  std::copy(kept.begin(), kept.end(), candidates);
  *count = static_cast<uint32_t>(kept.size());
}

void PopBlackListMgr::SteeringCallbacks::onConnectAttemptFailed(const sockaddr_storage* target,
                                                                int error,
                                                                const nat64_args* nat64) {
  if (error == 0 || target == nullptr) return;
  std::lock_guard<std::mutex> guard(owner_.lock_);
  owner_.prune();
  owner_.removeMatching(target, nat64, nullptr);
}

void PopBlackListMgr::SteeringCallbacks::waitOnConnectAttempt(const steering_candidate* candidates,
                                                              const nat64_args* /*nat64*/,
                                                              const WaitFunction& wait) {
  // The list is judged by its first candidate.
  owner_.waitWhenListed(wait, [&](const Entry& entry) {
    std::optional<uint32_t> ipv4 = ipv4_form(&entry.address, entry.nat64);
    return candidates != nullptr && ipv4 && target_holds(candidates[0], *ipv4);
  });
}

void PopBlackListMgr::SteeringCallbacks::waitOnConnectAttempt(const sockaddr_storage* target,
                                                              const nat64_args* nat64,
                                                              const WaitFunction& wait) {
  owner_.waitWhenListed(wait, [&](const Entry& entry) {
    return target != nullptr && owner_.matches(entry, target, nat64);
  });
}

void black_list_set_enabled(bool enabled) {
  process_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.enabled = enabled;
}

bool black_list_is_enabled() {
  process_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.enabled;
}

void initPopBlackListMgr() {
  process_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.enabled) return;
  register_log_desc(&g_black_list_ld);
  s.manager = std::make_shared<PopBlackListMgr>();
}

std::shared_ptr<ISteeringCallbacks> black_list_get_steering_callbacks() {
  std::shared_ptr<PopBlackListMgr> manager = current_manager();
  if (!manager) return nullptr;
  // Shares the manager's life: a run keeps it even when a new one replaces it.
  return std::shared_ptr<ISteeringCallbacks>(manager, manager->steeringCallbacks());
}

bool black_list_on_connect_attempt_failed(int error, int attempt, const sockaddr_storage* pop,
                                          const nat64_args* nat64) {
  std::shared_ptr<PopBlackListMgr> manager = current_manager();
  return manager ? manager->onConnectAttemptFailed(error, attempt, pop, nat64) : false;
}

void black_list_on_login_attempt_succeeded(const sockaddr_storage* pop, const nat64_args* nat64) {
  if (std::shared_ptr<PopBlackListMgr> manager = current_manager()) {
    manager->onLoginAttemptSucceeded(pop, nat64);
  }
}

}  // namespace vesk::vesklib
