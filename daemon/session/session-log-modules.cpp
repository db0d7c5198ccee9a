#include "session-log-modules.h"

#include <initializer_list>

log_desc ld_client = LOG_DESC_INIT("client", LOG_LEVEL_DEBUG);
log_desc ld_unauth = LOG_DESC_INIT("unauth", LOG_LEVEL_DEBUG);
log_desc ld_http = LOG_DESC_INIT("http", LOG_LEVEL_DEBUG);
log_desc ld_tchain = LOG_DESC_INIT("tchain", LOG_LEVEL_DEBUG);
log_desc ld_net_health = LOG_DESC_INIT("net_health", LOG_LEVEL_DEBUG);
log_desc ld_office_det = LOG_DESC_INIT("office_det", LOG_LEVEL_DEBUG);
log_desc ld_dem_ipc = LOG_DESC_INIT("dem-ipc", LOG_LEVEL_DEBUG);

void session_register_log_modules() {
  for (log_desc* ld : {&ld_client, &ld_unauth, &ld_http, &ld_tchain, &ld_net_health,
                       &ld_office_det, &ld_dem_ipc}) {
    register_log_desc(ld);
  }
}
