// The library context, one per client run of the daemon. This header declares the part of it
// that the status getters and the callback convention read; the context's construction,
// teardown, worker pipe and owned objects are added here by the library context unit.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "vesk-callbacks.h"

enum vesk_state : int32_t {
  STATE_DISCONNECTED = 0,
  STATE_CONNECTING = 1,
  STATE_CONNECTED_UNAUTH = 2,
  STATE_AUTHENTICATED = 3,
  STATE_WAITING_FOR_RECONNECT = 4,
};
constexpr int32_t VESK_STATES_N = 5;

// Error and keepalive counters of the tunnel engine, in this order.
struct counters_t {
  uint64_t COUNTER_ERR_SSL_WRITE;
  uint64_t COUNTER_ERR_SSL_READ;
  uint64_t COUNTER_KEEPALIVES;
  uint64_t COUNTER_WRN_KEEPALIVE_TIMEOUT;
  uint64_t COUNTER_ERR_UNKNOWN_TUN_CMD_V2;
  uint64_t COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2;
};

// Round-trip times of the keepalive, in milliseconds.
struct vesk_rtt_stats {
  uint32_t count;
  uint32_t min;
  uint32_t avg;
  uint32_t max;
  uint32_t last;
};

// The office-mode record of network awareness: what the last unauthenticated answer said.
struct vesk_office_mode_t {
  int32_t is_office_mode;
};

constexpr size_t VESK_NAME_LEN = 112;

struct VeskContext {
  int32_t state = STATE_DISCONNECTED;
  uint32_t sessions_num = 0;
  uint32_t sub_sessions_num = 0;

  callbacks cb{};
  telemetry_callbacks_t telemetry_cb{};
  int32_t telemetry_mode = 0;  // 0: no telemetry hooks are called

  timeval last_read{};
  uint64_t session_start_time = 0;
  uint64_t session_end_time = 0;
  uint32_t pop_id = 0;
  sockaddr_storage server_addr{};
  sockaddr_storage local_if_addr{};
  uint32_t internal_ip = 0;  // network order
  uint32_t dns_server1 = 0;
  uint32_t dns_server2 = 0;
  counters_t counters{};
  int64_t bio_rx_bytes = 0;
  int64_t bio_tx_bytes = 0;
  int32_t rx_pkts = 0;
  int32_t tx_pkts = 0;
  vesk_rtt_stats rtt{};

  void* user_data = nullptr;
  bool use_steering = false;  // the creation argument
  int32_t in_office = 0;
  vesk_office_mode_t office_mode{};
  char account_name[VESK_NAME_LEN + 1] = {};
  char user_name[VESK_NAME_LEN + 1] = {};
  uint32_t account_id = 0;
};

// The calling convention of every slot: the daemon's callback when set, then the telemetry
// hook of the same slot when the context's telemetry mode is not 0.
template <typename Fn, typename... Args>
void vesk_call_callback(const VeskContext* context, Fn callbacks::*slot, Args... args) {
  if (context == nullptr) return;
  if (context->cb.*slot != nullptr) (context->cb.*slot)(args...);
  if (context->telemetry_mode != 0 && context->telemetry_cb.*slot != nullptr) {
    (context->telemetry_cb.*slot)(args...);
  }
}

// The same for slots with a result: the daemon's result, or `fallback` when its slot is empty.
template <typename R, typename... Params, typename... Args>
R vesk_call_callback_result(const VeskContext* context, R (*callbacks::*slot)(Params...),
                            R fallback, Args... args) {
  if (context == nullptr) return fallback;
  R result = fallback;
  if (context->cb.*slot != nullptr) result = (context->cb.*slot)(args...);
  if (context->telemetry_mode != 0 && context->telemetry_cb.*slot != nullptr) {
    (context->telemetry_cb.*slot)(args...);
  }
  return result;
}
