// The tunnel record of the library context: what the tunnel engine reads and writes from
// connect to the end of the tunnel. The TLS/DTLS client, the stop request and the state, the
// traffic and error counters, the round-trip times, the PoP's identity and addresses, the tun
// descriptor, the timer bookkeeping and the pending commands live here once; the context owns
// one record (VeskContext::tunnel), points it at its own worker pipe, timer list, settings and
// callbacks at creation, and its status getters read it. Tests of the engine alone make a record
// of their own.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "ICancellation.h"
#include "ITunnelHttp.h"
#include "IVeskSSL.h"
#include "tun-cmd-envelope.h"
#include "tunnel-address.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-seq-tracker.h"
#include "vesk-settings.h"
#include "vesk-timer.h"
#include "vesk-worker-pipe.h"
#include "vesk_timeseries.h"

namespace vesk::vesklib {
class TDT;
}
class TunWriter;

// The context's connection state.
enum vesk_state : int32_t {
  STATE_DISCONNECTED = 0,
  STATE_CONNECTING = 1,
  STATE_CONNECTED_UNAUTH = 2,
  STATE_AUTHENTICATED = 3,
  STATE_WAITING_FOR_RECONNECT = 4,
};
constexpr int32_t VESK_STATES_N = 5;

// Error and keepalive counters of the tunnel engine, in the order vesk_get_counters copies
// them out.
struct counters_t {
  uint64_t COUNTER_ERR_SSL_WRITE;          // writes the channel failed
  uint64_t COUNTER_ERR_SSL_READ;           // reads that ended the tunnel
  uint64_t COUNTER_KEEPALIVES;             // liveness keepalives sent
  uint64_t COUNTER_WRN_KEEPALIVE_TIMEOUT;  // of them, those whose wait ran out
  uint64_t COUNTER_ERR_UNKNOWN_TUN_CMD_V2;
  uint64_t COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2;
};

// What the tunnel carried: bytes the channel's reads and writes moved, bytes on the socket
// beneath (bio), packets, and writes the channel refused without failing.
struct tunnel_counters {
  counters_t info{};
  uint64_t rx_bytes = 0;
  uint64_t bio_rx_bytes = 0;
  uint64_t rx_pkts = 0;
  uint64_t tx_bytes = 0;
  uint64_t bio_tx_bytes = 0;
  uint64_t tx_pkts = 0;
  uint32_t counter_packet_drop = 0;
};

// The counters, the round-trip times and the wall-clock last read are written on the tunnel's
// thread and read by the status getters on any thread: both sides go through these relaxed
// atomic views of the plain fields (the records keep their layout for the getters' copies).
template <typename T>
void link_stat_add(T& field, T amount) {
  std::atomic_ref<T>(field).fetch_add(amount, std::memory_order_relaxed);
}
template <typename T>
void link_stat_set(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
T link_stat_get(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// The daemon's callbacks the engine calls, as the context adapts its callbacks record (each
// then reaches its telemetry twin). Unset members are skipped.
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
  // The logout request to the authentication service, after an expiry the client did not take.
  void (*send_logout_request)(void* arg) = nullptr;
  void (*entered_auth_state)(void* arg) = nullptr;
  // A disconnect command announced an expiry (code 51 or 52) or asked for an end (other code).
  void (*session_will_expire)(void* arg, int code, int64_t time_to_expire_sec) = nullptr;
  void (*session_expired)(void* arg, int code) = nullptr;
  // MSG_DETECTED_NETWORKS_SEND: the managed-networks report goes out in-tunnel.
  void (*send_detected_networks)(void* arg) = nullptr;
  // The last step of cancelling the recurring timers: periodic posture stops.
  void (*cancel_periodic_posture)(void* arg) = nullptr;
};

struct tunnel_link {
  // The context's TLS/DTLS client (VeskContext::ssl_client owns it).
  IVeskSSL* ssl = nullptr;
  // The context's stop request: raised by vesk_stop, seen by every wait of the library.
  AtomicStopFlag is_interrupted;
  std::atomic<int32_t> state{STATE_DISCONNECTED};
  std::atomic<bool> suspended{false};
  tunnel_counters counters;
  rtt_stats rtt{};  // of the commands answered, in ms
  const VeskSettings* settings = &kSettingsTemplate;
  tunnel_callbacks cb;
  // Owned by the context; the engine drives them on the worker thread.
  timer_list* timers = nullptr;
  vesk_seq_tracker* seq_tracker = nullptr;
  traffic_history* history = nullptr;  // set while a tunnel creation keeps one
  uint32_t seq_tracker_task = TIMER_INVALID_ID;
  tunnel_session_hooks session;

  // The in-tunnel request transport the loop hands its packets to (owned by the context; none
  // drops them).
  vesk::vesklib::TDT* tdt = nullptr;

  // The context's worker pipe: the loop reads it, and the engine posts its own messages to it.
  worker_pipe* pipe = nullptr;
  int local_tunnel_fd = 0;  // tun device, 0 = none
  // While the loop runs: the thread that writes the packets for the tun device, in order (none:
  // the loop writes them itself). Owned by the loop.
  TunWriter* tun_writer = nullptr;
  bool flushing = false;
  // The PoP and the local end of the tunnel socket, as the connect found them; upstream
  // packets to the PoP are dropped.
  sockaddr_storage server_addr{};
  sockaddr_storage local_if_addr{};
  bool is_tcp = false;  // the tunnel runs over TLS/TCP
  // The datagram socket and the PoP address recorded at its set-up; a resume refreshes its
  // route. Null over TLS.
  const tunnel_socket_record* udp_socket = nullptr;
  // The in-tunnel TCP endpoint the loop hands the TCP packets for 169.254.1.3 to and whose
  // timers it runs (owned by the context; none drops them).
  vesk::vesklib::VeskLwip* lwip = nullptr;

  // PoP identity, from the registration; forgotten on a reconnect command.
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
  int fast_reconnection_type = FR_MULTI_TUNNEL;  // as the client session sets it
  int keepalive_tries = 0;
  bool pop_responded = false;
  int64_t last_read_sec = 0;  // monotonic
  timeval last_read{};        // wall clock, for the status getters
  bool sending_paused = false;
  // Over TLS, while the PoP keeps the stream busy: the socket wakes the loop only once this
  // many bytes wait (0: at every byte), and the loop reads at least every millisecond regardless.
  int stream_low_water = 0;
  uint32_t stream_batches = 0;  // times the wake-ups began to be gathered, this loop

  std::list<pending_tun_cmd> pending_cmds;  // newest first

  // Where the pending always-on bypass reports are kept.
  std::string work_folder_path;
  uint32_t account_id = 0;
  uint32_t user_id = 0;
};

// The engine's flush of the worker pipe (the worker pipe's, with the flushing flag raised and
// the keepalive tries cleared).
void flush_worker_pipe(tunnel_link* link);
// Drops every pending command record (the context ends); a record not yet timed out completes
// as timed out.
void tun_cmd_clear_pending(tunnel_link* link);
// A command's round-trip time into the record's statistics, and the statistics as the getters
// read them (each field whole; a reader may see one sample's update half applied).
void link_rtt_add(tunnel_link* link, uint32_t rtt_ms);
rtt_stats link_rtt_get(const tunnel_link* link);
