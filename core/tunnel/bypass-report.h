// Always-on bypass reports: sent to the PoP as tunnel command 25 once the tunnel is
// authenticated; kept in a pending file in the work folder until then, or when a send fails
// or its answer does not come.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel-link.h"

struct bypass_report {
  uint64_t bypass_timestamp = 0;
  int32_t bypass_method = 0;  // proto.AlwaysOnBypassMethod
  uint32_t bypass_duration_sec = 0;
  char bypass_reason[200] = {0};
};

// 1 when the report was handed to the worker thread, 0 when it was stored or dropped.
int vesk_report_always_on_bypass_ex(tunnel_link* link, const bypass_report* report, bool wait);
// 1 when pending reports were read and handed on. Called when the tunnel is authenticated.
int check_and_send_bypass_report_pending(tunnel_link* link);
// 1 when the report was added to the pending file.
int bypass_report_store_to_file(tunnel_link* link, const bypass_report* report);
// "<work folder>/bypass-<account>-<user>.json"
std::string bypass_report_file_path(const tunnel_link* link);
// The completion of command 25: wakes waiting senders. The PoP's answer completes it as
// delivered; any other end (its time-out, the end of the context, a send that failed) stores
// the report again, except a report already re-sent from the pending file, which is then
// dropped with a warning: each report is sent at most twice and never dropped silently.
void bypass_report_sent_cb(uint32_t correlation_id, bool timed_out, void* arg,
                           const void* response);
void bypass_report_sync_init();
void bypass_report_sync_destroy();
