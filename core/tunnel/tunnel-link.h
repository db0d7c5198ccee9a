// What the tunnel engine needs of the library context while a tunnel is up: the TLS/DTLS
// client, the stop and suspend flags, the counters, the settings it reads and the daemon's
// callbacks. The library context owns one record and fills it before each connect.
#pragma once

#include <atomic>
#include <cstdint>

#include "IVeskSSL.h"

struct tunnel_counters {
  uint64_t write_errors = 0;  // first field of the block vesk_get_counters copies out
  uint64_t rx_bytes = 0;
  uint64_t bio_rx_bytes = 0;
  uint64_t rx_pkts = 0;
  uint64_t unknown_commands = 0;
  uint64_t unsupported_commands = 0;
  uint64_t tx_bytes = 0;
  uint64_t bio_tx_bytes = 0;
  uint64_t tx_pkts = 0;
  uint32_t counter_packet_drop = 0;
};

// Library settings the engine reads (defaults as the settings store gives them).
struct tunnel_settings {
  bool ssl_want_write_retry_enable_tcp = false;
  bool ssl_want_write_retry_enable_udp = false;
  uint8_t keepalive_timeout_in_sec = 1;
  uint8_t keepalive_total_tries = 6;
  bool steering_update_segment = false;
};

// The daemon's callbacks the engine calls (members of the context's callbacks record; the
// context calls their telemetry twins). Unset members are skipped.
struct tunnel_callbacks {
  void* user_data = nullptr;
  void (*report_failure)(void* user_data, const char* category, const char* function,
                         const char* text, int code) = nullptr;
  // 0 delivered, -1 failed, -2 try again.
  int (*on_data_recv)(const void* packet, int length, void* user_data) = nullptr;
  // 0 with *length set, or ERR_NO_MORE_DATA.
  int (*get_data_to_send)(void* user_data, void* buffer, int capacity, int* length) = nullptr;
  void (*on_keepalive_notice)(void* user_data) = nullptr;
  void (*on_disconnected)(void* user_data, int error, bool reconnect) = nullptr;
  void (*on_received_conf)(const char* text, int length, const void* record,
                           void* user_data) = nullptr;
  // Blocks until the device resumes; true when the loop should go on.
  bool (*suspend_wait)(void* user_data) = nullptr;
  void (*on_tunnel_loop_pass)(void* user_data) = nullptr;
  // Row 1 (transmit) of the context's traffic history.
  void (*traffic_history_add_tx)(void* user_data, uint64_t bytes) = nullptr;
  // The sequence tracker of the context.
  void (*sequence_received)(void* user_data, uint16_t sequence) = nullptr;
};

struct tunnel_link {
  IVeskSSL* ssl = nullptr;
  std::atomic<bool> is_interrupted{false};
  std::atomic<bool> suspended{false};
  tunnel_counters counters;
  tunnel_settings settings;
  tunnel_callbacks cb;
};

// Calls the failure report callback when it is set.
void tunnel_report(const tunnel_link* link, const char* category, const char* function,
                   const char* text, int code);
