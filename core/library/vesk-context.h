// The library context, one per client run of the daemon: created at connect and deleted when
// the run ends. Almost every part of the library takes it as its first argument; the flat API
// passes it as an opaque pointer.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ICancellation.h"
#include "ITunnelHttp.h"
#include "IVeskSSL.h"
#include "TimeMeasure.h"
#include "device-info.h"
#include "tunnel-link.h"
#include "vesk-callbacks.h"
#include "vesk-managed-networks.h"
#include "vesk-network-state.h"
#include "vesk-connect-records.h"
#include "vesk-posture-state.h"
#include "vesk-settings.h"
#include "vesk-timer.h"
#include "vesk-unauth-tunnel.h"
#include "vesk-worker-pipe.h"
#include "vesk_timeseries.h"

class SAPopSelectionSlot;

// The office-mode record of network awareness: what the last unauthenticated answer said.
struct vesk_office_mode_t {
  int32_t is_office_mode;
};

constexpr size_t VESK_NAME_LEN = 112;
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

struct headless_session;

struct VeskContext {
  VeskContext() = default;
  // Builds a context from its creation record; throws when the pipe or the timer list cannot
  // be made (nothing stays allocated then).
  VeskContext(const create_context_args& args, const callbacks* cb);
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

  // Where the last steering run placed the client (set by steering connect, read by the daemon
  // on any thread), guarded by the context lock. Null clears it.
  struct SteeringLocation {
    float latitude;
    float longitude;
  };
  void setSteeringLocation(const SteeringLocation* location);
  bool getSteeringLocation(SteeringLocation* out) const;

  // Set by steering when it keeps something of this context's (the pending connected
  // candidate, the periodic PoP selection); the destructor calls it first, so nothing of
  // steering's outlives the context or runs while it goes.
  void (*drop_steering_state)(VeskContext* context) = nullptr;
  // The periodic PoP selection's slot, made by steering when first needed.
  std::shared_ptr<SAPopSelectionSlot> sa_pop_selection;
  // What the sign-in, the configuration updates and the tunnel loop tell that selection;
  // steering installs its table when it creates a tunnel. Null: nothing runs one.
  struct PopSelectionHooks {
    // The tunnel became authenticated.
    void (*tunnel_authenticated)(VeskContext* context);
    // The selection's settings came with a configuration.
    void (*update)(VeskContext* context, bool enabled, uint32_t interval_minutes);
    // The tunnel loop ended.
    void (*stop)(VeskContext* context);
  };
  const PopSelectionHooks* pop_selection_hooks = nullptr;

  uint32_t sessions_num = 0;
  uint32_t sub_sessions_num = 0;

  callbacks cb{};
  telemetry_callbacks_t telemetry_cb{};
  int32_t telemetry_mode = 0;  // 0: no telemetry hooks are called

  // The tunnel: the engine's record (state, stop request, counters, round-trip times, last
  // read, the PoP's addresses and identity, tun descriptor), the TLS/DTLS client it uses (made
  // by tunnel connect on first use), the datagram socket's record, the sequence tracker and
  // traffic history it feeds, and the in-tunnel request transport (made by tunnel connect on
  // first use; tunnel.tdt points at it; destroyed before the timer list its flows use).
  tunnel_link tunnel;
  std::unique_ptr<IVeskSSL> ssl_client;
  tunnel_socket_record udp_socket_record;
  vesk_seq_tracker seq_tracker{};
  traffic_history history{};
  std::unique_ptr<vesk::vesklib::ITunnelDatagramClient> tdt;

  uint64_t session_start_time = 0;
  uint64_t session_end_time = 0;
  uint32_t internal_ip = 0;  // network order
  uint32_t dns_server1 = 0;
  uint32_t dns_server2 = 0;

  void* user_data = nullptr;
  bool use_steering = false;  // the creation argument
  int32_t in_office = 0;
  vesk_office_mode_t office_mode{};
  char account_name[VESK_NAME_LEN + 1] = {};
  char user_name[VESK_NAME_LEN + 1] = {};
  uint32_t account_id = 0;

  // Worker channel
  worker_pipe pipe;
  int32_t max_fd = -1;
  uint64_t msg_queue_size = 0;
  std::unique_ptr<timer_list, decltype(&timer_destroy)> timer{nullptr, &timer_destroy};

  // Session data
  int32_t formation = FORMATION_UNKNOWN_INDEX;
  std::string formation_name;  // the PoP's group, as its registration named it
  bool is_production = false;
  uint32_t external_ip = 0;  // the client's address as the PoP saw it
  int32_t num_dns_domains = 0;
  std::string dns_domains[CONTEXT_MAX_DNS_DOMAINS];
  bool dns_domain_set[CONTEXT_MAX_DNS_DOMAINS] = {};
  uint8_t connection_info[8] = {};
  // The device description, filled through callback slot 0 when first needed. The tunnel loop,
  // the posture thread and the cache refresher share it, so it is read and written whole under
  // its lock.
  device_info deviceInfo() const;
  void setDeviceInfo(const device_info& info);
  // Sets the OS type when the description has none yet; the type it has after the call.
  int32_t defaultOsType(int32_t os_type);
  // The current tunnel, as its creation recorded it, and the JSON text of the last
  // registration request ("register_message.json").
  tunnel_info current_tunnel{};
  std::string last_register_message;
  // Whether the network was IPv6-only when the current tunnel was created: 1, 0, or -1 unknown.
  int32_t tunnel_created_ipv6_only = -1;

  // Creation arguments and derived settings
  create_context_args args{};
  std::string telemetry_server_url;
  std::string work_folder_path;
  std::string ca_path;
  std::string log_upload_server;
  // The configuration's DNS test servers for posture (at most 1024 characters).
  std::string dns_test_server_ips;
  // The configuration turned the client's resiliency off.
  bool resiliency_disabled = false;
  std::atomic<int32_t> is_sent_local_disconnect_msg{0};
  VeskSettings settings{};
  bool pcap_enabled = false;

  // Objects
  // The connect-time measurement of the current session, attached by the session driver; the
  // context never owns it.
  time_measure_slot time_measure{nullptr};
  AtomicStopFlag timers_stop;
  std::atomic<int32_t> headless_transport{0};
  std::atomic<bool> enable_tdt_login{false};
  int32_t tcp_conn_registered = 0;  // of the in-tunnel TCP connection
  // Device posture (vesk-posture-state.h).
  vesk_posture_state posture;
  // The sign-in over the unauthenticated tunnel (vesk-unauth-tunnel.h).
  vesk_signin_state signin;
  // Managed networks: an application's detector (not owned) and this context's platform
  // network tests (made by network awareness's factory; none without one). Shared, so that
  // checks still running when the context goes keep using them.
  std::atomic<vesk::vesklib::IDetectedNetworksReporter*> managed_networks{nullptr};
  std::shared_ptr<IPlatformServicesAPI> platform_services;
  // Network awareness: NAT64, office mode, the captive-portal API and the connection cache.
  vesk_network_state network;

  // Facts of the current run that telemetry reads, kept by tunnel connect: the run has been
  // connected before (cleared when a run starts), the tunnel runs over TLS/TCP, and the PoP the
  // run last connected to (the 32-bit word of its in_addr; 0 when none).
  std::atomic<bool> connected_once{false};
  std::atomic<bool> tcp_transport{false};
  std::atomic<uint32_t> last_connected_pop_ipv4{0};

  // The in-tunnel TCP endpoint, when the creation arguments ask for one: made by the tunnel
  // engine (tunnel_attach_lwip), destroyed with the context.
  std::unique_ptr<vesk::vesklib::VeskLwip> lwip;

  // The headless (device-code) login of this context: made on first use by the tunnel engine,
  // whose deleter stops its worker thread.
  std::unique_ptr<headless_session, void (*)(headless_session*)> headless{nullptr, nullptr};

 private:
  mutable std::mutex lock_;
  ConnectArgSnapshot snapshot_{};  // guarded by lock_
  bool has_snapshot_ = false;      // guarded by lock_
  SteeringLocation steering_location_{};  // guarded by lock_
  bool has_steering_location_ = false;    // guarded by lock_
  mutable std::mutex device_lock_;
  device_info device_{};  // guarded by device_lock_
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
