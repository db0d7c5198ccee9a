/*
 * Defines the two log descriptors, each with its name and starting level.
 */
#include "ipc-log-modules.h"

log_desc ld_ui_ipc = LOG_DESC_INIT("ui-ipc", LOG_LEVEL_DEBUG);
log_desc ld_platform_ops = LOG_DESC_INIT("core", LOG_LEVEL_DEBUG);
