// The library context: the library's state for one client run of the daemon, created at
// connect and deleted when the run ends. Almost every part of the library takes it as its
// first argument; the flat API passes it as an opaque pointer.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICancellation.h"
#include "vesk-settings.h"
#include "vesk-timer.h"
#include "vesk-worker-pipe.h"

enum vesk_state : int32_t {
  STATE_DISCONNECTED = 0,
  STATE_CONNECTING = 1,
  STATE_CONNECTED_UNAUTH = 2,
  STATE_AUTHENTICATED = 3,
  STATE_WAITING_FOR_RECONNECT = 4,
};

constexpr uint64_t CONTEXT_DEFAULT_RING_SIZE = 5242880;
constexpr int CONTEXT_MAX_DNS_DOMAINS = 32;
constexpr int32_t FORMATION_UNKNOWN_INDEX = 24;

// The creation record of a context, filled by the client session; every field it does not
// set is zero.
struct create_context_args {
  void* user_data;
  void (*user_data_release)(void*);
  uint64_t msg_queue_size;  // 0 = 5 MiB
  int32_t fast_reconnection_type;
  int32_t disable_tcp_connection;
  int32_t force_tcp_connection;
  int32_t tcp_non_block;
  int32_t captive_portal_max_wait_minutes;
  int32_t telemetry_mode;
  const char* telemetry_server_url;
  uint8_t periodic_log_upload;
  const char* log_upload_server;
  const char* work_folder_path;
  const char* ca_path;
  bool use_steering;
  const char* steering_segment_url_override;
  int32_t dtls_handshake_timeout;
  int32_t pcap_tunnel_id;
  uint32_t pcap_max_packet_size;
  uint32_t account_id;
  int32_t user_id;
  bool user_id_present;
  bool support_confidence_levels;
  bool support_user_notifications;
  int32_t posture_anti_malware_rtp_policy;
  int32_t kept_value;
  void* connection_cache_platform;
  bool posture_flag;
  int32_t posture_max_wait_on_running_collection;
  bool use_lwip;
};

// The daemon callbacks the context calls itself. The daemon's full callbacks record comes
// with the library spine; until it is wired in, the creator hands over these slots (slot
// numbers of that record in the comments).
struct context_daemon_callbacks {
  void (*on_user_disconnected)();           // 36
  void (*on_login_via_browser)();           // 38
  void (*on_login_with_token)(void* ctx);   // 39
  void (*on_register_error)(int32_t code);  // 41
};

class VeskContext {
 public:
  VeskContext(const create_context_args& args, const context_daemon_callbacks* cb);
  ~VeskContext();
  VeskContext(const VeskContext&) = delete;
  VeskContext& operator=(const VeskContext&) = delete;

  // The saved steering identity, guarded by the context lock.
  struct ConnectArgSnapshot {
    uint32_t account_id;
    int32_t user_id;
    uint32_t server_port;
    uint32_t reserved;
  };
  bool getConnectArgSnapshot(ConnectArgSnapshot* out) const;
  void setConnectArgSnapshot(const ConnectArgSnapshot& snapshot);
  void clearConnectArgSnapshot();

  // State and counters
  std::atomic<int32_t> state{STATE_DISCONNECTED};
  uint32_t sessions_num = 0;
  uint32_t sub_sessions_num = 0;

  // Worker channel
  worker_pipe pipe;
  int32_t local_tunnel_fd = 0;
  int32_t max_fd = -1;
  int32_t keepalive_counter = 0;
  uint64_t msg_queue_size = 0;

  context_daemon_callbacks cb{};
  std::unique_ptr<timer_list, decltype(&timer_destroy)> timer{nullptr, &timer_destroy};

  // Session data
  timeval last_read{};
  uint64_t session_start_time = 0;
  uint64_t session_end_time = 0;
  std::string server_name;
  uint32_t pop_id = 0;
  int32_t worker_id = -1;
  int32_t formation = FORMATION_UNKNOWN_INDEX;
  sockaddr_in server_addr{};
  sockaddr_in local_if_addr{};
  uint32_t internal_ip = 0;
  uint32_t external_ip = 0;
  uint32_t dns_server1 = 0;
  uint32_t dns_server2 = 0;
  int32_t num_dns_domains = 0;
  std::string dns_domains[CONTEXT_MAX_DNS_DOMAINS];
  bool dns_domain_set[CONTEXT_MAX_DNS_DOMAINS] = {};
  int64_t rx_bytes = 0, tx_bytes = 0, bio_rx_bytes = 0, bio_tx_bytes = 0;
  int32_t rx_pkts = 0, tx_pkts = 0;
  uint8_t connection_info[8] = {};

  // Creation arguments and derived settings
  void* user_data = nullptr;
  create_context_args args{};
  std::string telemetry_server_url;
  std::string work_folder_path;
  std::string ca_path;
  std::string log_upload_server;
  std::atomic<int32_t> is_sent_local_disconnect_msg{0};
  VeskSettings settings{};
  bool pcap_enabled = false;
  int32_t suspended = 0;

  // Objects
  AtomicStopFlag is_interrupted;
  AtomicStopFlag timers_stop;
  std::atomic<int32_t> headless_transport{0};
  std::atomic<bool> enable_tdt_login{false};

 private:
  mutable std::mutex lock_;
  ConnectArgSnapshot snapshot_{};  // guarded by lock_
  bool has_snapshot_ = false;      // guarded by lock_
};

// Flat API of the context.
void* vesk_create_context(const create_context_args* args, const context_daemon_callbacks* cb,
                          void* platform_services);
VeskContext* veskCreateContext(const create_context_args* args, const context_daemon_callbacks* cb,
                               void* platform_services);
void vesk_delete_context(void* context);

void context_update_max_fd(VeskContext* ctx);
bool context_is_connected(const VeskContext* ctx);
int32_t context_get_formation(const VeskContext* ctx);
const char* get_tunnel_state_as_string(const VeskContext* ctx);
std::string readFileFromWorkFolder(const VeskContext* ctx, const std::string& name);
const char* vesk_state_name(int32_t state);
