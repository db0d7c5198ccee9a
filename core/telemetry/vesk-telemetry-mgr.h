// The flat interface of the telemetry manager: the process-wide switch, the one manager
// instance, and every call the rest of the system makes into it. Each call takes the global
// manager lock (which the manager also uses as its own), forwards to the manager, and turns an
// exception into a log line and the call's default result; without a manager each logs
// "<function>: telemetry manager is null" and returns its default. Logs through "telem_mgr".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "client_notifications.pb-c.h"
#include "vesk-callbacks.h"
#include "vesk-log.h"
#include "vesk-telemetry-records.h"

struct VeskContext;
namespace vesk::rt {
class TimeMeasure;
}

extern log_desc ld_telem_mgr;

// Switches, set before library initialisation. enable: the upload thread starts with
// telemetry_mgr_init; enable_without_thread: the host starts it with telemetry_mgr_start_thread.
void telemetry_mgr_enable(bool enabled);
void telemetry_mgr_enable_without_thread(bool enabled);
bool telemetry_mgr_is_enabled();

// Lifecycle.
bool telemetry_mgr_init();
bool telemetry_mgr_start_thread(std::function<void(const log_desc*)> callback);
void telemetry_mgr_cleanup();
void telemetry_mgr_on_process_init();
// Binds the context and fills its telemetry table with the manager's hooks.
void telemetry_mgr_on_context_created(VeskContext* context);
void telemetry_mgr_before_context_destroyed();

// Setters.
void telemetry_mgr_set_account_user_id(uint32_t account_id, uint32_t user_id);
// The connect arguments' is_initiated_by_user, when a client run starts.
void telemetry_mgr_set_connection_initiated_by_user(bool initiated_by_user);
void telemetry_mgr_set_is_in_vesk_env(int in_vesk_env);
void telemetry_mgr_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info);
void telemetry_mgr_set_num_of_sdp_users(uint32_t n);
void telemetry_mgr_set_total_num_of_sdp_users(uint32_t n);
void telemetry_mgr_set_client_mode(int mode);
void telemetry_mgr_set_device_info(const device_info* info);
void telemetry_mgr_set_server_info(const char* pop_name, int pop_id);
void telemetry_mgr_set_antitamper_protect_level(const vesk_telemetry_antitamper_protect_level* level);
void telemetry_mgr_set_antitamper_crash_count(uint32_t count);
void telemetry_mgr_set_antitamper_error(const vesk_telemetry_antitamper_error* error);
void telemetry_mgr_set_connection_cache_report(const vesk_telemetry_conn_cache_report* report);
void telemetry_mgr_on_auth_browser_event(const vesk_telemetry_auth_browser_event* event);
void telemetry_mgr_on_office_mode_ws_event(const vesk_telemetry_office_mode_ws_event* event);
void telemetry_mgr_set_telemetry_state(int state);
// A null URL is refused (logged); an empty one keeps the current URL.
void telemetry_mgr_set_telemetry_url(const char* url);
void telemetry_mgr_set_upload_intervals(uint32_t upload_s, uint32_t forced_s,
                                        uint32_t idle_forced_s);
void telemetry_mgr_add_client_stats(int id, uint64_t delta);
void telemetry_mgr_inc_client_stats(int id);
void telemetry_mgr_set_client_stats_value(int id, uint64_t value);

// Events.
bool telemetry_mgr_on_client_event(int event);
// True when recorded: the extra data then belongs to the manager. Otherwise it is released here
// when free_extra_on_failure is set and stays with the caller when not. The error record is
// copied, and released here whenever a manager exists.
bool telemetry_mgr_on_client_event_with_extra_data(int event,
                                                   Proto__ClientNotifications__ClientErrors* errors,
                                                   Proto__ClientNotifications__ClientEventExtraData* extra,
                                                   bool free_extra_on_failure);
void telemetry_mgr_on_dem_telemetry(const uint8_t* data, size_t length);
// Waits for an upload of what is queued, at most timeout_ms; a null reason reads as "".
bool telemetry_mgr_flush_now(uint32_t timeout_ms, const char* reason);
// Writes the measure to the connect-time history, then reports it through the manager.
bool telemetrySendClientTimeInfo(vesk::rt::TimeMeasure* measure, bool include_names);

// The manager's 18 hooks, with the argument lists of their slots.
int telemetry_mgr_cb_set_device_info(void* context, device_info* info);  // slot 0
void telemetry_mgr_cb_on_connecting(int kind, int value, void* user_data);
void telemetry_mgr_cb_on_connected(void* context);
void telemetry_mgr_cb_on_disconnected(void* context, int error, int reconnect);
int telemetry_mgr_cb_on_ut_connected_reauthentication(void* context, int error, const char* server,
                                                      int length);
void telemetry_mgr_cb_in_captive_portal_env(void* context, const char* redirect, int length,
                                            int first_notice);
void telemetry_mgr_cb_on_user_disconnected();
void telemetry_mgr_cb_tunnel_entered_auth_state(void* context);
void telemetry_mgr_cb_on_login_via_browser();
void telemetry_mgr_cb_on_login_with_token(void* context);
void telemetry_mgr_cb_on_connection_attempt_failed(uint32_t error);
void telemetry_mgr_cb_on_register_error(int code);
void telemetry_mgr_cb_on_dns_pop_discovery(int method, bool behind_edgebox, const sortedPops* pops);
void telemetry_mgr_cb_on_register_veskd_error(int reg_result, int client_result);
void telemetry_mgr_cb_set_telemetry_state(int state);  // slot 44
void telemetry_mgr_cb_set_server_info(const char* pop_name, uint32_t pop_id, const char* text,
                                      void* user_data);  // slot 57
void telemetry_mgr_cb_on_connected_with_unauth_tunnel(void* context, const char* server,
                                                      int length, int code, const uint8_t* data,
                                                      int data_length);
void telemetry_mgr_cb_on_connect_fail(void* context, int result);

// The manager's whole hook table (62 slots, 18 set), as copied into each new context.
const telemetry_callbacks_t& telemetry_mgr_hook_table();

namespace vesk::vesklib::testing {
// The manager's report as its next upload would pack it (empty without a manager); for tests.
std::vector<uint8_t> telemetryMgrPackReport();
}  // namespace vesk::vesklib::testing
