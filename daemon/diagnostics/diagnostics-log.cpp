/*
 * Defines the log descriptor that the header declares extern.
 */
#include "diagnostics-log.h"

log_desc ld_diagnostics = LOG_DESC_INIT("diagnostics", LOG_LEVEL_DEBUG);
