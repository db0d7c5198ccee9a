#include "store-log-modules.h"

log_desc ld_cred = LOG_DESC_INIT("cred", LOG_LEVEL_DEBUG);
log_desc ld_config = LOG_DESC_INIT("config", LOG_LEVEL_DEBUG);
log_desc ld_ipc_cmd = LOG_DESC_INIT("ipc_cmd", LOG_LEVEL_DEBUG);
log_desc ld_sslutils = LOG_DESC_INIT("sslutils", LOG_LEVEL_DEBUG);
log_desc ld_svc_users = LOG_DESC_INIT("svc-users", LOG_LEVEL_DEBUG);
log_desc ld_user_del = LOG_DESC_INIT("user-del", LOG_LEVEL_DEBUG);
log_desc ld_regional_config = LOG_DESC_INIT("regional_config", LOG_LEVEL_DEBUG);
log_desc ld_service = LOG_DESC_INIT("service", LOG_LEVEL_DEBUG);
