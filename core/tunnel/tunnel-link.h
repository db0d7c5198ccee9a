// What the tunnel engine needs of the library context while a tunnel is up: the TLS/DTLS
// client, the stop and suspend flags, the counters, the settings it reads and the daemon's
// callbacks. The library context owns one record and fills it before each connect.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "ITunnelHttp.h"
#include "IVeskSSL.h"
#include "tun-cmd-envelope.h"
#include "vesk-seq-tracker.h"
#include "vesk-timer.h"
#include "vesk-worker-pipe.h"
#include "vesk_timeseries.h"

namespace vesk::vesklib {
class TDT;
}

// The client's own address on the tunnel's side (host order), served by the in-tunnel
// endpoints: packets to it never reach the tun device.
constexpr uint32_t TUNNEL_LOCAL_ADDRESS = 0xA9FE0103;  // 169.254.1.3

struct tunnel_counters {
  uint64_t write_errors = 0;  // first field of the block vesk_get_counters copies out
  uint64_t rx_bytes = 0;
  uint64_t bio_rx_bytes = 0;
  uint64_t rx_pkts = 0;
  tun_cmd_counters commands{};  // unknown, then unsupported commands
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
  // record: the always_on_update of the configuration update.
  void (*on_received_conf)(const char* text, int length, const void* record,
                           void* user_data) = nullptr;
  // Blocks until the device resumes; true when the loop should go on.
  bool (*suspend_wait)(void* user_data) = nullptr;
  void (*on_tunnel_loop_pass)(void* user_data) = nullptr;
};

struct pending_tun_cmd {
  tun_cmd_completion completion = nullptr;
  void* arg = nullptr;
  int64_t sent_us = 0;  // monotonic
  uint32_t correlation_id = 0;
  int command_id = 0;
  uint32_t timer_id = 0;
  uint16_t extra_wait_sec = 0;
  bool timed_out = false;
};

enum tunnel_state : int {
  TUNNEL_STATE_DISCONNECTED = 0,
  TUNNEL_STATE_CONNECTING = 1,
  TUNNEL_STATE_CONNECTED_UNAUTH = 2,
  TUNNEL_STATE_AUTHENTICATED = 3,
};

// Device OS types of the device description.
enum tunnel_os_type : int {
  TUNNEL_OS_ANDROID = 1,
  TUNNEL_OS_IOS = 2,
  TUNNEL_OS_LINUX = 3,
  TUNNEL_OS_WINDOWS = 4,
  TUNNEL_OS_MAC = 5,
  TUNNEL_OS_CHROME = 8,
};

// Steps of the tunnel that belong to the session and sign-in code (unauthenticated tunnel,
// in-tunnel requests); unset members are skipped.
struct tunnel_session_hooks {
  void* arg = nullptr;
  // The in-tunnel keepalive request (it sets pop_responded when answered).
  void (*send_keepalive_request)(void* arg) = nullptr;
  void (*send_revision_request)(void* arg) = nullptr;
  void (*entered_auth_state)(void* arg) = nullptr;
  // A disconnect command announced an expiry (code 51 or 52) or asked for an end (other code).
  void (*session_will_expire)(void* arg, int code, int64_t time_to_expire_sec) = nullptr;
  void (*session_expired)(void* arg, int code) = nullptr;
};

struct tunnel_link {
  IVeskSSL* ssl = nullptr;
  std::atomic<bool> is_interrupted{false};
  std::atomic<bool> suspended{false};
  std::atomic<int> state{TUNNEL_STATE_DISCONNECTED};
  tunnel_counters counters;
  tunnel_settings settings;
  tunnel_callbacks cb;
  // Owned by the context; the engine drives them on the worker thread.
  timer_list* timers = nullptr;
  vesk_seq_tracker* seq_tracker = nullptr;
  traffic_history* history = nullptr;
  uint32_t seq_tracker_task = TIMER_INVALID_ID;
  tunnel_session_hooks session;

  // The in-tunnel request transport the loop hands its packets to (owned by the context; none
  // drops them).
  vesk::vesklib::TDT* tdt = nullptr;

  // The context's worker pipe: the loop reads it, and the engine posts its own messages to it.
  worker_pipe* pipe = nullptr;
  int local_tunnel_fd = 0;  // tun device, 0 = none
  bool flushing = false;
  sockaddr_storage server_addr{};  // the PoP; upstream packets to it are dropped
  // The datagram socket and the PoP address recorded at its set-up; a resume refreshes its
  // route. Null over TLS.
  const tunnel_socket_record* udp_socket = nullptr;
  // The in-tunnel TCP endpoint the loop hands the TCP packets for 169.254.1.3 to and whose
  // timers it runs (owned by the context; none drops them).
  vesk::vesklib::VeskLwip* lwip = nullptr;

  // PoP identity, forgotten on a reconnect command.
  std::string pop_name;
  uint32_t pop_id = 0;
  int worker_id = -1;

  // Always-on switches by OS, and this device's OS type.
  int device_os_type = TUNNEL_OS_LINUX;
  bool always_on_windows = false, always_on_ios = false, always_on_macos = false,
       always_on_android = false, always_on_linux = false, always_on_enabled = false;

  // Timers and keepalive.
  uint32_t timer_config_pull = 0, timer_rtt = 0, timer_periodic_logs = 0, timer_keepalive = 0,
           timer_early_reauth = 0, timer_send_pause = 0;
  int fast_reconnection_type = 4;  // FR_MULTI_TUNNEL, as the client session sets it
  int keepalive_tries = 0;
  bool pop_responded = false;
  int64_t last_read_sec = 0;  // monotonic
  bool sending_paused = false;
  uint32_t rtt_avg_ms = 0;
  uint64_t rtt_samples = 0;

  std::list<pending_tun_cmd> pending_cmds;  // newest first

  // Where the pending always-on bypass reports are kept.
  std::string work_folder_path;
  uint32_t account_id = 0;
  uint32_t user_id = 0;
};

// Calls the failure report callback when it is set.
void tunnel_report(const tunnel_link* link, const char* category, const char* function,
                   const char* text, int code);
