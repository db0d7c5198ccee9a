// Plain records through which the rest of the core hands facts to telemetry: the anti-tamper
// state, the connection-cache report, the sign-in browser and office-mode notification events,
// and the PoP discovery's sorted candidate list. Numbers are those of the telemetry schema's
// enumerations. (The SDP user records are the library's, beside the callback slot that
// carries them.)
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vesk-callbacks.h"

// ProtectLevel and OverrideReason numbers.
struct vesk_telemetry_antitamper_protect_level {
  int config_protect_level;
  int actual_protect_level;
  int override_reason;
};

struct vesk_telemetry_antitamper_error {
  int error_code;  // AntiTamperErrorCode
  uint32_t os_error_code;
};

struct vesk_telemetry_conn_cache_check {
  int check_type;    // ConnCacheCheckType
  int cached_state;  // ConnCacheCheckResult
  int actual_state;  // ConnCacheCheckResult
};

struct vesk_telemetry_conn_cache_report {
  bool enabled;
  bool known_network;
  bool data_is_up_to_date;
  const vesk_telemetry_conn_cache_check* checks;
  size_t check_count;
};

// AuthBrowserEngine and AuthBrowserFallbackReason numbers.
struct vesk_telemetry_auth_browser_event {
  int configured_engine;
  int active_engine;
  int fallback_reason;
};

struct vesk_telemetry_office_mode_ws_event {
  int state;  // OfficeModeNotificationWsState
  bool has_close_code;
  uint32_t close_code;
  const char* error;  // may be null
};

// The PoP discovery's candidates, best first: up to ten entries and the count of valid ones.
constexpr size_t VESK_SORTED_POPS_MAX = 10;

struct sorted_pop_entry {
  sockaddr_storage address;  // an IPv4 address for every PoP the discovery reports
  uint32_t rtt_ms;
  uint8_t country_code[2];
};

struct sortedPops {
  sorted_pop_entry pops[VESK_SORTED_POPS_MAX];
  size_t count;
};
