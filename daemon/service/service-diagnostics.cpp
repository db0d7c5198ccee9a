/*
 * Keeps the installed diagnostics callbacks behind a mutex and hands them out by value, so a
 * reader calls them from its own copy, after the lock is released.
 */
#include "service-diagnostics.h"

#include <mutex>

namespace {

std::mutex& calls_lock() {
  static std::mutex lock;
  return lock;
}
service_diagnostics_calls& calls() {
  static service_diagnostics_calls installed;
  return installed;
}

}  // namespace

void service_set_diagnostics_calls(const service_diagnostics_calls& installed) {
  const std::lock_guard<std::mutex> guard(calls_lock());
  calls() = installed;
}

service_diagnostics_calls service_diagnostics() {
  const std::lock_guard<std::mutex> guard(calls_lock());
  return calls();
}
