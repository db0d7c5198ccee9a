// Process-wide steps of neighbouring subsystems that the library's start-up and clean-up drive
// (resolver, network awareness, telemetry, device posture, always-on bypass
// reports, PoP black list). Those subsystems sit beside or above the library, so the library
// cannot call them by name: each owner installs its entry points here before vesk_init. An
// entry left empty is skipped with a log line naming it; nothing pretends to have run.
#pragma once

#include <cstddef>
#include <cstdint>

struct VeskContext;
struct sdp_user_id;
struct sdp_user_info;

struct vesk_process_hooks {
  // DNS resolver library: c-ares library set-up (kept for the life of the process).
  void (*dns_init)();
  // Network awareness: sets and clears the process-wide captive-portal stop request (suspend
  // and resume, the start-up), and checks its return-value name table at start-up.
  void (*stop_captive_portal_request)();
  void (*reset_stop_captive_portal_request)();
  bool (*network_verify_total_return_value_strings)();
  // Device posture: the wrapper and configuration locks, the last-report lock, and the join
  // of the posture set-up thread with the wrapper teardown.
  void (*dev_posture_init_locks)();
  void (*posture_report_mutex_init)();
  void (*stop_device_posture)();
  void (*dev_posture_destroy_locks)();
  void (*posture_report_mutex_destroy)();
  // Always-on bypass reports: their lock and condition.
  void (*bypass_report_sync_init)();
  void (*bypass_report_sync_destroy)();
  // The process-wide PoP black-list manager (never torn down).
  void (*init_pop_black_list_mgr)();
  // Network awareness: gives a context being built its connection cache (both
  // network.connection_cache and network.connection_cache_manager), from the settings it read.
  void (*create_connection_cache)(VeskContext* context);
};

// Telemetry entry points, each as the pair of the telemetry manager and the legacy telemetry;
// `mgr_is_enabled` chooses between them. Event records are the telemetry schema's messages,
// passed through untouched.
struct vesk_telemetry_hooks {
  bool (*mgr_is_enabled)();

  void (*mgr_init)();
  void (*init)();
  // A context was built with a telemetry state other than 0: the collector binds it and fills
  // its telemetry table.
  void (*mgr_on_context_created)(VeskContext* context);
  void (*on_context_created)(VeskContext* context);
  void (*mgr_on_process_init)();
  void (*on_process_init)();
  void (*mgr_before_context_destroyed)();
  void (*before_context_destroyed)(VeskContext* context);
  void (*mgr_cleanup)();
  void (*close_thread)();

  // With `take_ownership` the manager frees the extra data when it cannot queue the event.
  bool (*mgr_on_client_event_with_extra_data)(int event, void* record, void* extra_data,
                                              bool take_ownership);
  bool (*on_client_event_with_extra_data)(int event, void* record, void* extra_data);
  // A client statistic (ClientStatsId) of the manager's next upload; the legacy telemetry keeps
  // none.
  void (*mgr_set_client_stats_value)(int id, uint64_t value);
  // The client run's facts: who started it, the PoP it reached and the user it signed in.
  void (*mgr_set_connection_initiated_by_user)(bool initiated_by_user);
  void (*set_connection_initiated_by_user)(bool initiated_by_user);
  void (*mgr_set_server_info)(const char* pop_name, uint32_t pop_id);
  void (*set_server_info)(const char* pop_name, uint32_t pop_id);
  void (*mgr_set_account_user_id)(uint32_t account_id, uint32_t user_id);
  void (*set_account_user_id)(uint32_t account_id, uint32_t user_id);
  void (*mgr_set_sdp_user_info)(const sdp_user_id* id, const sdp_user_info* info);
  void (*set_sdp_user_info)(const sdp_user_id* id, const sdp_user_info* info);
  // A client event (EventType) without records: sleep and wake.
  void (*mgr_on_client_event)(int event);
  void (*on_client_event)(int event);
  void (*mgr_on_dem_telemetry)(const uint8_t* bytes, size_t length);
  void (*on_dem_telemetry)(const uint8_t* bytes, size_t length);
  void (*mgr_set_is_in_vesk_env)(bool in_vesk_env);
  void (*set_is_in_vesk_env)(bool in_vesk_env);
  void (*mgr_set_telemetry_url)(const char* url);
  void (*set_telemetry_url)(const char* url);
  // The legacy telemetry's current steering report (a ClientSteeringReport of its own, built
  // like the one inside an extra-data record): true when it took the report.
  bool (*set_steering_report)(void* report);
};

// Copies the table; null clears it. Called on the main thread before vesk_init.
void vesk_set_process_hooks(const vesk_process_hooks* hooks);
void vesk_set_telemetry_hooks(const vesk_telemetry_hooks* hooks);
const vesk_process_hooks& vesk_get_process_hooks();
const vesk_telemetry_hooks& vesk_get_telemetry_hooks();

// The telemetry switch: false while no telemetry is installed.
bool vesk_telemetry_mgr_is_enabled();
