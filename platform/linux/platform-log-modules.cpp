#include "platform-log-modules.h"

log_desc ld_linux = LOG_DESC_INIT("linux", LOG_LEVEL_DEBUG);
log_desc ld_routes = LOG_DESC_INIT("routes", LOG_LEVEL_DEBUG);
log_desc ld_net_monitor = LOG_DESC_INIT("net_monitor", LOG_LEVEL_DEBUG);
log_desc ld_platform_net = LOG_DESC_INIT("platform-net", LOG_LEVEL_DEBUG);
log_desc ld_platform_store = LOG_DESC_INIT("platform-store", LOG_LEVEL_DEBUG);

void platform_linux_register_log_modules() {
  register_log_desc(&ld_linux);
  register_log_desc(&ld_routes);
  register_log_desc(&ld_net_monitor);
}
