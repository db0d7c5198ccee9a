/*
 * Defines the message code's log descriptors and gathers pointers to them for registration.
 */
#include "messages-log.h"

log_desc g_log_tuncmd = LOG_DESC_INIT("tuncmd", LOG_LEVEL_INFO);
log_desc g_log_register = LOG_DESC_INIT("register", LOG_LEVEL_DEBUG);
log_desc g_log_posture = LOG_DESC_INIT("posture", LOG_LEVEL_DEBUG);
log_desc g_log_tdtserv = LOG_DESC_INIT("tdtserv", LOG_LEVEL_INFO);

size_t messages_log_descs(log_desc** out, size_t max) {
  log_desc* const all[] = {&g_log_tuncmd, &g_log_register, &g_log_posture, &g_log_tdtserv,
                           &veskcert_log_desc};
  size_t n = 0;
  for (log_desc* ld : all) {
    // A full array ends the copy early without an error: max 3 yields the first three.
    if (n == max) break;
    out[n++] = ld;
  }
  return n;
}
