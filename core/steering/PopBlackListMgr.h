// The PoP black list: up to three PoPs that recently failed, which steering keeps away from.
// It filters them out of the candidate list, waits before connecting to one of them again, and
// when all three places are taken connects to exactly those PoPs. Entries leave after 1200 s,
// when a fourth PoP pushes the oldest out, when a connect to them fails once more in steering,
// or when a login through them succeeds. It reaches steering through ISteeringCallbacks.
//
// One process-wide manager exists while the process-wide switch is on; the switch starts off
// and nothing in the client turns it on. Logs on the module "black_list_mgr".
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ISteeringCallbacks.h"
#include "utils/base/vesk_addr.h"

namespace vesk::vesklib {

class PopBlackListMgr {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr size_t kMaxEntries = 3;
  static constexpr std::chrono::seconds kEntryLifetime{1200};
  static constexpr std::chrono::seconds kReconnectWait{60};

  // now: the system clock when empty.
  explicit PopBlackListMgr(std::function<Clock::time_point()> now = {});

  // Records the PoP of a failed attempt, except for errors a retry may cure while the attempt
  // number is below 3 (then true and nothing changes). Error codes of either sign.
  bool onConnectAttemptFailed(int error, int attempt, const sockaddr_storage* pop,
                              const nat64_args* nat64);
  void onLoginAttemptSucceeded(const sockaddr_storage* pop, const nat64_args* nat64);

  ISteeringCallbacks* steeringCallbacks() { return &callbacks_; }
  size_t size() const;

 private:
  struct Entry {
    sockaddr_storage address;
    Clock::time_point added;
    bool nat64;                       // an IPv6 address made from an IPv4 one
    std::vector<uint32_t> addresses;  // the target of candidates made from the entry
  };

  class SteeringCallbacks final : public ISteeringCallbacks {
   public:
    explicit SteeringCallbacks(PopBlackListMgr& owner) : owner_(owner) {}
    void onSteeringAllocateCandidates(steering_candidate* candidates, uint32_t* count,
                                      uint32_t capacity, SteeringTargetStore* targets) override;
    void onSteeringBuildCandidates(steering_candidate* candidates, uint32_t* count,
                                   uint32_t capacity, bool* skip_probing) override;
    void onConnectAttemptFailed(const sockaddr_storage* target, int error,
                                const nat64_args* nat64) override;
    void waitOnConnectAttempt(const steering_candidate* candidates, const nat64_args* nat64,
                              const WaitFunction& wait) override;
    void waitOnConnectAttempt(const sockaddr_storage* target, const nat64_args* nat64,
                              const WaitFunction& wait) override;

   private:
    PopBlackListMgr& owner_;
  };

  // The lock is held by the callers of these.
  void prune();
  void removeMatching(const sockaddr_storage* address, const nat64_args* nat64, const char* caller);
  bool matches(const Entry& entry, const sockaddr_storage* address, const nat64_args* nat64) const;
  // Waits out the minute after the newest entry when some entry is listed for the connect.
  void waitWhenListed(const ISteeringCallbacks::WaitFunction& wait,
                      const std::function<bool(const Entry&)>& listed);

  std::function<Clock::time_point()> now_;
  SteeringCallbacks callbacks_{*this};
  mutable std::mutex lock_;
  std::deque<Entry> entries_;  // oldest first; guarded by lock_
};

// The process-wide switch, off at start.
void black_list_set_enabled(bool enabled);
bool black_list_is_enabled();
// With the switch on: a new manager replacing the previous one (runs that hold the previous
// one's callbacks keep it until they end).
void initPopBlackListMgr();
// The manager's callbacks for a steering run; null when the switch is off or there is none.
std::shared_ptr<ISteeringCallbacks> black_list_get_steering_callbacks();
// The flat entries of the tunnel engine and the login, on the context's PoP address.
bool black_list_on_connect_attempt_failed(int error, int attempt, const sockaddr_storage* pop,
                                          const nat64_args* nat64);
void black_list_on_login_attempt_succeeded(const sockaddr_storage* pop, const nat64_args* nat64);

}  // namespace vesk::vesklib
