// The contract between the library and the daemon: 62 function pointers that the client
// session fills and hands over at context creation. A null slot means the daemon does not take
// that call. The telemetry subsystem keeps a second table in the same slot order, so every
// event reaches telemetry right after the daemon.
#pragma once

#include <cstddef>
#include <cstdint>

struct Proto__DtlsCmdV2__UserNotification;

struct device_info;
struct sockaddr_storage;
struct posture_joined_domain;
struct posture_custom_product;
struct vesk_dev_posture_config_t;
struct disconnect_info;
struct unauth_tunnel_register_response;
struct sortedPops;  // the PoP discovery's candidates, as telemetry records them


// What slot 2 gets: the tunnel socket just set up, before its handshake. A connection type the
// daemon sets (proto.client_conn_type, non-zero) becomes the device description's.
struct vesk_connect_attempt {
  int fd;
  const sockaddr_storage* local;
  const sockaddr_storage* server;
  int conn_type;
};

// Who the user of an unauthenticated tunnel is, from the PoP's answer.
struct sdp_user_id {
  uint32_t account_id;
  uint32_t user_id;
};

// What the PoP's answer says of that user; telemetry reads only the first byte.
struct sdp_user_info {
  uint8_t local_split_tunnel;
};

// Slots whose callers are not written yet take this form: their arguments are settled when the
// code that calls them is; until then they receive only the daemon's user data.
using vesk_cb_unspecified_fn = void (*)(void* user_data);

struct callbacks {
  int (*get_device_info)(void* context, device_info* info);                 // 0; 0 = filled
  void (*on_connecting)(int progress_code, int value, void* user_data);     // 1
  void (*on_connect_attempt)(void* context, vesk_connect_attempt* attempt);  // 2
  void (*on_connected)(void* context);                                      // 3
  void (*on_disconnected)(void* context, int error, int reconnect);         // 4; error < 0
  vesk_cb_unspecified_fn on_session_ended;                                  // 5
  int (*get_data_to_send)(uint8_t* buffer, int size, int* length);          // 6
  int (*on_data_recv)(const uint8_t* packet, int length, void* user_data);  // 7
  void (*on_tunnel_loop_pass)(void* context);                               // 8
  vesk_cb_unspecified_fn slot_9;                                            // 9
  void (*on_auth_tun_token_login_response)(void* context, const char* answer,
                                           int length);  // 10
  void (*on_headless_show_code)(void* context, const char* message, const char* verification_url,
                                const char* user_code);                      // 11
  void (*on_headless_error)(void* context, int error, const char* message);  // 12
  // record: the parsed configuration (VeskConfig): the PoP's configuration file, or for a
  // configuration update through the tunnel one whose only section is its always-on policy.
  void (*on_received_conf)(const char* text, int length, const void* record,
                           void* user_data);                                 // 13
  // The PoP announced the session's end (a disconnect notice with the time left): the record
  // form first, else the code form with the seconds left.
  void (*on_session_will_expire)(void* context, const disconnect_info* notice);         // 14
  void (*on_session_will_expire_code)(void* context, int code, int64_t seconds_left);  // 15
  // error < 0; text: what the PoP said to show the user.
  void (*on_veskd_notification_message)(int error, const char* text, void* user_data);  // 16
  // The logout through the tunnel ended; response: the authentication service's answer, with
  // its registration result.
  void (*auth_tun_logout)(void* context, const unauth_tunnel_register_response* response);  // 17
  int (*ut_connected_reauthentication)(void* context, int code, const char* server,
                                       int length);       // 18
  // The record form of slot 18: non-zero when the client re-authenticates.
  int (*on_session_expired)(void* context, const disconnect_info* notice, const char* server,
                            int length);  // 19
  vesk_cb_unspecified_fn slot_20;                         // 20
  vesk_cb_unspecified_fn get_log_sending_device;          // 21
  vesk_cb_unspecified_fn slot_22;                         // 22
  vesk_cb_unspecified_fn slot_23;                         // 23
  // A notification from the PoP to show to the user; the message lives only during the call.
  void (*on_user_notification)(void* context,
                               const Proto__DtlsCmdV2__UserNotification* message);  // 24
  void (*on_early_reauth_browser)(void* context);         // 25
  void (*on_region_notice)(void* context);                // 26: a China PoP
  // url: the portal's address as the network sent it; first_notice: 1 for the first detection
  // of a wait, 0 for the re-tests after it.
  void (*captive_portal_detected)(void* context, const char* url, int length,
                                  int first_notice);           // 27
  void (*on_captive_portal_result)(void* context, int error);  // 28; negated error code
  // Device posture (a posture run's, the sign-in's and the posture thread's callbacks):
  void (*get_device_domain_joined)(posture_joined_domain* domain);  // 29; domain zeroed
  // The test-mode data path (size bytes, terminated) for PoP groups other than production.
  void (*get_posture_data)(char* path, int size);  // 30
  // A packed report of the client's own (VESK_POSTURE_PB_CAPACITY bytes); *length 0: none.
  void (*get_posture_data_ex)(uint8_t* buffer, int* length, const vesk_dev_posture_config_t* config,
                              int initiator);  // 31
  // The device certificate (VESK_DEV_CERT_SIZE bytes of DER): sets *status to 1 first, then
  // the length and 0 when it read one.
  void (*get_device_certificate)(const char* hint, uint8_t* certificate, int32_t* length,
                                 int32_t* status, int flag, void* extra);  // 32
  // The challenge decrypted with the certificate's key, as text in
  // VESK_DEV_CERT_CHALLENGE_SIZE bytes: status 0, 4 without a key, 5 when it does not decrypt.
  void (*get_certificate_challenge)(const uint8_t* challenge, size_t length, char* answer,
                                    int32_t* status, void* extra);  // 33
  // The custom products of one product type: a malloc'd list and its length.
  int (*get_device_information)(int type, const vesk_dev_posture_config_t* config,
                                posture_custom_product** head, uint32_t* count);  // 34
  void (*get_cached_posture_data)();  // 35; a report came from the posture cache
  void (*on_user_disconnected)();                         // 36
  void (*on_tunnel_entered_auth_state)(void* context);    // 37
  void (*on_login_via_browser)();                         // 38
  void (*on_login_with_token)(void* context);             // 39
  void (*on_connection_attempt_failed)(uint32_t error);   // 40
  void (*on_register_error)(int error);                   // 41
  // method: ClientDnsResolveMethod of the telemetry schema.
  void (*on_dns_pop_discovery)(int method, bool behind_edgebox, const sortedPops* pops);  // 42
  // reg_result: the PoP's vpn_user_reg_result; client_result: the library's error code.
  void (*on_register_veskd_error)(int reg_result, int client_result);  // 43
  void (*on_telemetry_state_update)(int telemetry_mode);  // 44
  // Who the answer's user is; the client may set the flag. True: telemetry takes the user
  // information, false: the account and user ids.
  bool (*on_unauth_response)(void* context, const sdp_user_id* id, sdp_user_info* info);  // 45
  // Blocks while the device sleeps; true when the tunnel loop goes on.
  bool (*on_suspend_wait)(void* context);                 // 46
  void (*on_failure)(void* user_data, const char* component, const char* function,
                     const char* reason, int code);                                 // 47
  void (*on_steering_phase)(void* user_data, const char* phase, const char* data);  // 48
  void (*on_steering_progress)(void* user_data, int value1, int value2);            // 49
  void (*on_keepalive_notice)(void* user_data);                                     // 50
  vesk_cb_unspecified_fn slot_51;                                                   // 51
  vesk_cb_unspecified_fn slot_52;                                                   // 52
  vesk_cb_unspecified_fn slot_53;                                                   // 53
  vesk_cb_unspecified_fn slot_54;                                                   // 54
  vesk_cb_unspecified_fn slot_55;                                                   // 55
  vesk_cb_unspecified_fn slot_56;                                                   // 56
  void (*on_server_info)(const char* pop_name, uint32_t pop_id, const char* text,
                         void* user_data);  // 57
  void (*connected_with_unauth_tunnel)(void* context, const char* server, int length, int code,
                                       const uint8_t* data, int data_length);  // 58
  void (*on_connect_fail)(void* context, int result);                          // 59; result < 0
  vesk_cb_unspecified_fn slot_60;                                              // 60
  vesk_cb_unspecified_fn on_steering_notice;                                   // 61
};

constexpr size_t VESK_CALLBACK_SLOTS = 62;
static_assert(sizeof(callbacks) == VESK_CALLBACK_SLOTS * sizeof(void (*)()),
              "the record is 62 function pointers");

// The telemetry hooks, in the slot order of the daemon's record.
using telemetry_callbacks_t = callbacks;
