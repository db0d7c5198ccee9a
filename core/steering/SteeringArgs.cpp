/*
 * Picks how a steering run waits: through its cancellable sleeper, else by blocking.
 */
#include "SteeringArgs.h"

#include <chrono>
#include <thread>

bool SteeringArgs::sleep(uint32_t seconds) const {
  if (cancellable_sleep != nullptr) return cancellable_sleep->sleep(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}
