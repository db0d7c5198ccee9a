/*
 * Defines the log descriptors that the header declares, each starting at the debug level.
 */
#include "service-log-modules.h"

log_desc ld_ipccom = LOG_DESC_INIT("ipccom", LOG_LEVEL_DEBUG);
log_desc ld_support = LOG_DESC_INIT("support", LOG_LEVEL_DEBUG);
log_desc ld_wconsole = LOG_DESC_INIT("wconsole", LOG_LEVEL_DEBUG);
log_desc ld_update_mngr = LOG_DESC_INIT("update_mngr", LOG_LEVEL_DEBUG);
