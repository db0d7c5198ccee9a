// What the library calls back into the session with while it runs a tunnel: connection
// progress, sign-in answers and device codes through the tunnel, configuration updates from the
// PoP (split tunnel, DNS, telemetry variables, credential values, regional service URLs,
// network-health settings), user notifications and failed connects. Each runs on the library
// thread that calls it, reports to the UI or command-line client through the service, and ends
// the run only through stop_with_error.
//
// fill_client_callbacks sets the entries of the library's record whose shapes the library fixes
// today (the device description through the platform layer's getters); the configuration
// update and the user notification have no typed slot in the record yet and are reached by
// name until the library gives them one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct callbacks;
struct posture_joined_domain;
struct tnls_dp_callbacks;
struct client_cfg;
struct client_ctx;
class VeskConfig;

// Clears the record and sets the session's entries (and the failure-chain entries when the
// configuration's or the stored credential's switch enables them; never without a
// configuration).
void fill_client_callbacks(callbacks* table, const client_cfg* cfg);

void on_connecting_cb(int event, int address, void* user_data);
// The unauthenticated tunnel is up: its tun device, with the identity service routed into it;
// 0, or -10 with everything undone.
int on_connected_cb(void* context);
// The tunnel went down: the tun device closes and the DNS files and routes are restored.
void on_disconnected_cb(void* context);
void on_auth_tun_token_login_response_cb(void* context, const char* answer, int length);
void on_headless_show_code_cb(void* context, const char* message, const char* verification_url,
                              const char* user_code);
void on_headless_error_cb(void* context, int code, const char* text);
void on_connect_fail_cb(void* context, int code);
// The PoP the session reached: kept for the success message and the log lines, and shown.
void on_server_info_cb(const char* pop_name, uint32_t pop_id, const char* group, void* user_data);
// The sign-in is over: its threads end.
void on_tunnel_entered_auth_state_cb(void* context);
// A captive portal was found; its first notice of an http(s) address goes to the user.
void captive_portal_detected(void* context, const char* url, int length, int kind);

// The PoP delivered a configuration (the first one or an update).
void on_received_conf_cb(const char* text, const VeskConfig* conf, client_ctx* user);
// Writes the telemetry variables file ("<state>\n<url>", mode 0600, written whole), or removes
// it when the state is 0 and no URL is set.
void save_telemetry_config(const client_cfg* cfg);

// A user notification from the PoP to the UI: title and body cut to their limits on whole
// UTF-8 characters and sent through the service when a UI is connected.
void on_user_notification_cb(void* context, const char* title, const char* body);

// A session ended: its length and why, to the log and the client.
void on_session_ended_cb(void* context, int code);
void on_veskd_notification_message_cb(int code, const char* text, void* user_data);
// The PoP signed the user out (the code of its record): the run ends with the negated code.
void auth_tun_logout(void* context, int code);
// The PoP asks for a new sign-in: 0 for a headless configuration (nothing done), else 1 with
// the identity service routed into the tunnel and the login thread started.
int ut_connected_reauthentication(void* context, int reauthenticate, const char* url);
// The device's domain membership: full domain name, host name and the process's user id.
void get_device_domain_joined_cb(posture_joined_domain* domain);
// The mock posture file of the run into the buffer; null when there is none or it may not be
// used (honoured in debug mode, or when it is a regular file of root that no one else may
// write).
char* get_device_posture_mock_file_cb(char* buffer, int size);
// The device certificate as DER (status 0 and its length) or none (status 1, length 0).
void get_device_certificate_cb(void* context, uint8_t* certificate, int32_t* length,
                               int32_t* status);
// The challenge decrypted with the device certificate's key: status 0, 4 without a key, 5
// when it does not decrypt.
void get_certificate_challenge_cb(const uint8_t* challenge, size_t length, char* answer,
                                  int32_t* status);
void on_posture_from_cache_cb();

// The device callbacks of the posture reports sent out of tunnel (device certificate,
// certificate challenge, domain membership, the mock posture file, two empty slots, device
// information; OS type 3): the same functions the run's callback table holds. One static
// table; callers copy it.
const tnls_dp_callbacks& session_tunnelless_posture_callbacks();
