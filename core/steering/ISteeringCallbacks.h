// What steering tells the rest of the client while it runs, through interfaces its caller fills:
// the PoP black list (ISteeringCallbacks, optional), the connect timeline (IPhaseReport). Each
// call comes from the steering run's own thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>

#include "SteeringSegment.h"
#include "steering-candidate.h"
#include "utils/base/vesk_addr.h"

// Target lists of candidates that a collaborator made itself (not taken from the segment). They
// belong to the steering run, so they live as long as its candidate array, whatever becomes of
// the collaborator's own data meanwhile.
using SteeringTargetStore = std::deque<SteeringTarget>;

class ISteeringCallbacks {
 public:
  // Waits the given milliseconds; false when the wait failed or was cut short.
  using WaitFunction = std::function<bool(uint32_t milliseconds)>;

  // May fill the freshly allocated, zeroed array (capacity records); a non-zero count on return
  // is the final list, and steering then loads, builds and probes nothing.
  virtual void onSteeringAllocateCandidates(steering_candidate* candidates, uint32_t* count,
                                            uint32_t capacity, SteeringTargetStore* targets) = 0;
  // May shorten the built list, and ask to skip probing.
  virtual void onSteeringBuildCandidates(steering_candidate* candidates, uint32_t* count,
                                         uint32_t capacity, bool* skip_probing) = 0;
  // After each failed connect of a candidate.
  virtual void onConnectAttemptFailed(const sockaddr_storage* target, int error,
                                      const nat64_args* nat64) = 0;
  // Before steering connects to the list, or to one address.
  virtual void waitOnConnectAttempt(const steering_candidate* candidates, const nat64_args* nat64,
                                    const WaitFunction& wait) = 0;
  virtual void waitOnConnectAttempt(const sockaddr_storage* target, const nat64_args* nat64,
                                    const WaitFunction& wait) = 0;

 protected:
  ~ISteeringCallbacks() = default;
};

// The connect timeline: steering opens named phases and closes the innermost one.
class IPhaseReport {
 public:
  virtual void beginPhase(const char* name) = 0;
  virtual void endPhase() = 0;

 protected:
  ~IPhaseReport() = default;
};
