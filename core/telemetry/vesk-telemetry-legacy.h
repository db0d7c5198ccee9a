// The legacy telemetry: the procedural collector the library uses when the telemetry manager
// is switched off. It keeps one report for the life of the process with a fixed queue of 512
// events (allocated once), tracks the client state the events imply, and its thread
// "telemetry" uploads the packed report every so often. Every call except the few marked
// checks that telemetry_init ran. Logs through the library's "telemetry" module.
//
// Two things differ from the collector this one replaces, both so that no report is lost or
// left dangling: an upload the service did not acknowledge (no 2xx answer) is kept and offered
// again with a growing wait, and a full queue drops its oldest event, not the newest; the
// steering report it keeps is its own, never one an event holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client_notifications.pb-c.h"
#include "vesk-callbacks.h"
#include "vesk-telemetry-records.h"

struct VeskContext;

constexpr size_t TELEMETRY_QUEUE_SIZE = 512;
constexpr size_t TELEMETRY_DISCOVERY_RING_SIZE = 512;
constexpr size_t TELEMETRY_URL_MAX = 256;

// Set-up and lifecycle (library initialisation and clean-up, context creation and teardown).
void telemetry_init();
void telemetry_on_process_init();
void telemetry_on_context_created(VeskContext* context);
void telemetry_before_context_destroyed();
// Stops and joins the upload thread, then releases the queue; queued events are not sent.
void telemetry_close_thread();

// Setters. The two without an initialisation check take no lock either: they run on the
// client thread before its hooks read what they set.
void telemetry_set_connection_initiated_by_user(bool initiated_by_user);  // no check
void telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id);
void telemetry_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info);
void telemetry_set_num_of_sdp_users(uint32_t n);
void telemetry_set_total_num_of_sdp_users(uint32_t n);
int telemetry_set_device_info(void* context, device_info* info);  // slot 0; context unused
void telemetry_set_set_client_mode(uint32_t mode);
void telemetry_set_server_info(const char* name, uint32_t id);
void telemetry_set_is_in_vesk_env(bool in_vesk_env);
// No check: the URL may arrive before initialisation. Null or empty keeps the current one.
void telemetry_set_url(const char* url);
// Copies the URL (at most TELEMETRY_URL_MAX bytes with its NUL; empty when unset).
void telemetry_get_url(char* out);
// Takes over a ClientSteeringReport built for it alone (laid out like the one inside an
// extra-data record); it goes out with the next upload. True when it took one (no check).
bool telemetry_set_steering_report(void* report);
void telemetry_set_upload_interval(int upload_s, int forced_s);  // no check, no lock

// Events. The records passed belong to the module from the call on.
void telemetry_handle_event_with_extra_data(uint32_t state, uint32_t event_type,
                                            uint32_t event_arg,
                                            Proto__ClientNotifications__ClientErrors* errors,
                                            Proto__ClientNotifications__ClientEventExtraData* extra);
void telemetry_handle_event(uint32_t state, uint32_t event_type, uint32_t event_arg,
                            Proto__ClientNotifications__ClientErrors* errors);
// False, with both records left to the caller, before initialisation or while the bound
// context's telemetry state is 1.
bool telemetry_on_client_event_with_extra_data(
    uint32_t event, Proto__ClientNotifications__ClientErrors* errors,
    Proto__ClientNotifications__ClientEventExtraData* extra);
void telemetry_on_client_event(uint32_t event);
void telemetry_on_dem_telemetry(const uint8_t* data, size_t length);

// The 18 hooks, with the argument lists of their slots.
void telemetry_on_connecting(int kind, int value, void* user_data);
void telemetry_on_connected(void* context);
void telemetry_on_disconnected(void* context, int error, int reconnect);
int telemetry_on_ut_connected_reauthentication(void* context, int error, const char* server,
                                               int length);
void telemetry_in_captive_portal_env(void* context, const char* redirect, int length,
                                     int first_notice);
void telemetry_on_user_disconnected();
void telemetry_tunnel_entered_auth_state(void* context);
void telemetry_on_login_via_browser();
void telemetry_on_login_with_token(void* context);
void telemetry_on_connection_attempt_failed(uint32_t error);
void telemetry_on_register_error(int code);
void telemetry_on_dns_pop_discovery(int method, bool behind_edgebox, const sortedPops* pops);
void telemetry_on_register_veskd_error(int reg_result, int client_result);
void telemetry_on_telemetry_state_update(int state);  // no check, no lock
void telemetry_on_server_info(const char* name, uint32_t id, const char* text, void* user_data);
void telemetry_on_connected_with_unauth_tunnel(void* context, const char* server, int length,
                                               int code, const uint8_t* data, int data_length);
void telemetry_on_connect_fail(void* context, int result);

const telemetry_callbacks_t& telemetry_hook_table();

namespace vesk::vesklib::testing {
// The wall clock of the module in seconds (null restores the real one), and the number of
// upload attempts its thread has made; for tests.
void legacyTelemetrySetClock(uint32_t (*now_seconds)());
uint64_t legacyTelemetryUploadAttempts();
// The module's report as its next upload would pack it.
std::vector<uint8_t> legacyTelemetryPackReport();
}  // namespace vesk::vesklib::testing
