/*
 * Defines the client's log modules with their levels, and registers or unregisters a set of
 * modules by walking one table.
 */
#include "sdp-log-modules.h"

#include "store-log-modules.h"

log_desc ld_sdp_service = LOG_DESC_INIT("service", LOG_LEVEL_DEBUG);
log_desc ld_sdp_app = LOG_DESC_INIT("app", LOG_LEVEL_DEBUG);
log_desc ld_sdp_app_args = LOG_DESC_INIT("app_args", LOG_LEVEL_DEBUG);
log_desc ld_sdp_ipccom = LOG_DESC_INIT("ipccom", LOG_LEVEL_INFO);
log_desc ld_sdp_support = LOG_DESC_INIT("support", LOG_LEVEL_INFO);

namespace {

// Both functions below walk this table, so a module added here is registered and unregistered
// alike, in this order.
log_desc* const kModules[] = {&ld_sdp_app,    &ld_config,       &ld_ipc_cmd,
                              &ld_sdp_ipccom, &ld_sdp_app_args, &ld_sdp_support};

}  // namespace

void sdp_register_log_modules() {
  for (log_desc* ld : kModules) register_log_desc(ld);
}

void sdp_unregister_log_modules() {
  for (log_desc* ld : kModules) unregister_log_desc(ld);
}
