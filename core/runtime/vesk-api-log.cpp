#include "vesk-api-log.h"

log_desc g_veskapi_log = LOG_DESC_INIT("veskapi", LOG_LEVEL_DEBUG);
