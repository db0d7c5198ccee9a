// What the session calls in components it cannot link: the service server, which sits above it
// and calls into it (its send family and connect-argument file), and the sign-in services of
// the tunnel engine, steering, posture, telemetry and the experience-monitoring link, which
// are being built beside it. Each side is a table of entry points that its owner installs
// before the first run (the daemon at start-up; tests with their recorders).
//
// An empty entry is skipped with a log line naming it; where the session needs a result from
// it, the step counts as failed, so nothing pretends to have run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vesk::rt {
class TimeMeasure;
}

// The service's side (daemon/service's server).
struct session_service_calls {
  // An IPC_Command to the connected UI, else to the command line; text may be null. A Status
  // with code 0 carries the authentication-pending flag (is_authentication_pending).
  void (*send_cmd)(int command_id, int code, const char* text);
  // A command with a protobuf payload to the UI only; the serialised length, -107 without a UI.
  long (*send_ui_protobuf_cmd)(int command_id, int code, const uint8_t* payload, size_t length);
  // Keeps the sign-in result text and sends it as Status.
  void (*send_login_result)(const char* text);
  // The JSON status payload as Status.
  void (*send_status_message)(int code, const char* text, bool json);
  // Rebuilds the UI's configuration frame.
  void (*configuration_changed)(int32_t support_type, const char* support_message, bool always_on);
  // Writes / removes the saved connect arguments ("connect_args.pb").
  void (*store_connect_args_file)();
  void (*reset_connect_args_file)();
  // The self-update mode of an account.
  void (*set_upgrade_mode)(const char* account, int mode, bool force);
  // Whether the pending sign-in link may go to this user (the session's own, or root). The
  // loopback listener reads a browser's answer only from a connection such a user made; without
  // the entry it reads none.
  bool (*sees_signin_link)(uid_t uid);
};

// The sign-in services of the library and its neighbours. Contexts are the library's opaque
// handles.
struct session_library_calls {
  // Tunnel engine and library: the library takes a sign-in answer into the context (0, -11,
  // -47 or -50); the context moves to the authenticated state with the token.
  int (*handle_unauthenticated_response)(void* context, const char* answer);
  void (*tunnel_entered_auth_state)(void* context, const char* token);
  // "https://" and the identity service host; false when it does not fit.
  bool (*identity_base_url)(char* buffer, size_t size);
  // One HTTPS request to the identity service through the unauthenticated tunnel: 0, or the
  // transfer error (7 could not connect, 28 timed out). The answer is NUL-terminated.
  int (*send_request)(bool get, const char* url, const char* body, size_t body_length, char* answer,
                      size_t answer_size);
  // The login-error text of a registration result, "&error=" in front when asked.
  void (*login_error_text)(int result, char* out, size_t size, bool with_prefix);
  // Sign-in through the tunnel transport: the login path and its parameters, and the queued
  // re-authentication request with the token and the data (true when queued).
  // The registration code decides whether the path asks for the token and the posture data.
  bool (*login_path_and_params)(const char* workspace, const char* redirect_uri, int code,
                                char* out, size_t size);
  bool (*tdt_reauth_request)(void* context, const char* path, const char* token, bool posture,
                             const uint8_t* data, size_t length, int timeout_ms);
  // The device-code sign-in on the library's worker, and where it travels.
  void (*headless_start_async)(void* context, const char* workspace, uint32_t account_id);
  void (*set_headless_transport)(void* context, bool through_tunnel);
  // Ends the device-code sign-in of a context (its tunnel went down).
  void (*headless_stop)(void* context);
  // Steering: the geolocation refresh with the country-limitation check (0 or a code;
  // *allowed false when the location may not connect), and the device's location when
  // steering knows it.
  int (*geoinfo_update_and_check_if_allowed)(void* context, const char* answer_country,
                                             const char* pop_country, bool* allowed,
                                             double latitude, double longitude);
  bool (*get_steering_location)(void* context, double* latitude, double* longitude);
  // Steering: the site black list of the data directory, keyed by the stored account and user
  // names, with the session's policy (window 3600 s, retry 60 s, up to 10 s extra).
  // handle_notice: 1 pinned and retrying, 0 list disabled, other values give up; the notice
  // callback receives a text for the user.
  int (*blacklist_handle_notice)(void* context, const char* account, const char* user, bool enabled,
                                 void (*notice)(const char* text));
  // The delay before the next retry in milliseconds; false when no pin is active.
  bool (*blacklist_next_retry_delay)(const char* account, const char* user, bool enabled,
                                     int64_t* delay_ms);
  void (*blacklist_clear)();
  // Posture: a certificate answer without a certificate (its length, 0 on failure), and the
  // posture cache cleared when it is enabled.
  size_t (*prepare_empty_certificate)(int status, uint8_t* out, size_t capacity);
  void (*posture_clear_cache)(void* context);
  // Telemetry: the connect times of a connect.
  void (*send_client_time_info)(vesk::rt::TimeMeasure* measure);
  // Experience-monitoring link: whether the device is in the provider's office.
  void (*dem_set_office_detected)(bool detected);
  // The unauthenticated tunnel's HTTP requests: stop those running (and refuse new ones), and
  // allow them again. The driver brackets close_threads with them at the end of a run and
  // before a session is rebuilt.
  void (*unauth_stop_http_requests)();
  void (*unauth_allow_http_requests)();
};

// Copies the table; null clears it.
void session_set_service_calls(const session_service_calls* calls);
void session_set_library_calls(const session_library_calls* calls);
const session_service_calls& session_service();
const session_library_calls& session_library();

// Sends a command through the service, or logs that none is installed.
void session_send_cmd(int command_id, int code, const char* text);
