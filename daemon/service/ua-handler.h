// The daemon's user-identity handler: the host side of the user-awareness processor (which
// reports the device's user to the provider's identity service) and the network change
// monitor that drives it. A network change also reaches network health and wakes the client
// loop. Part of the daemon program; logs on "ua_hdlr".
//
// The processor itself comes from network awareness; until the daemon is given one
// (ua_handler_set_processor), the handler runs the network monitor alone and reports the
// identity state as unknown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk-log.h"

extern log_desc ld_ua_hdlr;

// The processor's entry points, each on the handle create returned.
struct ua_processor_calls {
  void* (*create)() = nullptr;
  int (*start)(void* processor) = nullptr;
  void (*stop_sync)(void* processor) = nullptr;
  void (*release)(void* processor) = nullptr;
  // Refreshes the tunnelless configuration: 0, or the error code of a collection that found
  // none (the office state is then published as unknown).
  int (*collect_configuration)(void* processor) = nullptr;
  // Ends a collection under way and every later one at once (for the daemon's end).
  void (*abort_collection)(void* processor) = nullptr;
  void (*handle_logon_event)(void* processor) = nullptr;
  // Identity reporting on, and the last report time (seconds since the epoch).
  bool (*get_stats)(void* processor, bool* identity_on, int64_t* last_report_time) = nullptr;
};
void ua_handler_set_processor(const ua_processor_calls& calls);

// Starts the processor (when one is given) and the network monitor; false when the processor
// already runs or could not start (the monitor then still runs).
bool vesk_ua_handler_init();
void vesk_ua_handler_term();

bool vesk_ua_get_state(bool* enabled, int64_t* last_report_time);
// "UA identity [ON], ..." into buffer; 0, or -1 when the state cannot be read.
int vesk_ua_get_stats(char* buffer, size_t size);

// The monitor's callbacks (exposed for the daemon's start-up and tests).
void network_change_cb();
void vesk_ua_handler_callback();
