#include "update-manager.h"

#include <mutex>

#include "service-log-modules.h"

static log_desc* const ld = &ld_service;

namespace {

std::mutex g_lock;  // guards g_calls
update_manager_calls g_calls;

}  // namespace

void update_manager_set_calls(const update_manager_calls& calls) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_calls = calls;
}

void set_upgrade_mode(int mode, const char* account, bool forced) {
  update_manager_calls calls;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    calls = g_calls;
  }
  if (calls.set_upgrade_mode == nullptr) {
    VLOG_D(ld, "upgrade mode %d of account [%s] not applied: the update manager is not running",
           mode, account != nullptr ? account : "");
    return;
  }
  calls.set_upgrade_mode(mode, account, forced);
}
