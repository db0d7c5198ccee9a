// The connection configuration record of one connect, add-user or users request: the values a
// client sent in its IPC_Cfg, the credential chosen for it, the telemetry settings and the
// regional URLs. The service fills it (deserialize_cfg) and hands a copy to the client session,
// which also keeps its sign-in state in it across the answers of one run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "caller-path.h"
#include "regional-config.h"
#include "vesk-cred.h"

constexpr size_t kCfgTextSize = 64;  // user, account, password, reg_code, server_addr
constexpr size_t kCfgCountryCodeSize = 4;
constexpr size_t kCfgPinSize = 8;
constexpr size_t kCfgPathSize = 128;  // certificate, credential and posture-mock paths
constexpr size_t kCfgTelemetryUrlSize = 2048;
constexpr size_t kCfgTelemetryPathSize = 256;
constexpr size_t kCfgWorkingPathSize = 96;
// The telemetry file: 1 to 2050 bytes.
constexpr size_t kTelemetryFileMax = 2050;

// Zero-filled before use; texts end in a NUL within their width.
struct client_cfg {
  int32_t g_log_level;
  int32_t file_log_level;
  uint64_t custom_dev_id;  // 0: the system's device id
  char user[kCfgTextSize];
  char account[kCfgTextSize];
  char password[kCfgTextSize];     // never logged
  char reg_code[kCfgTextSize];     // logged masked
  char server_addr[kCfgTextSize];  // empty: automatic
  uint16_t server_port;
  uint16_t dns_status_port;
  char user_defined_cc[kCfgCountryCodeSize];
  int32_t reconnect_timeout_sec;
  uint32_t to_tun_prefix;  // network order
  int32_t to_tun_prefix_len;
  uint16_t route_metric;
  int32_t dns_append;
  int32_t use_systemd_resolv;
  char mfa_pincode[kCfgPinSize];  // never logged in clear
  char certificate_path[kCfgPathSize];
  char certificate_pass[kCfgPathSize];  // never logged
  char cred_file_path[kCfgPathSize];
  int32_t telemetry_state;
  char telemetry_url[kCfgTelemetryUrlSize];
  char telemetry_file_path[kCfgTelemetryPathSize];  // at most 127 characters used
  char working_path[kCfgWorkingPathSize];
  int32_t adding_user;
  uint8_t headless;
  uint8_t enable_tdt_login;
  uint8_t reset_cred;
  user_cred cred;  // the selected credential
  char device_posture_mock_file[kCfgPathSize];
  int32_t tun_protocol;  // 1 and 2 select the TCP overrides (get_user_config_flag)
  bool check_update;
  // Set by the SMS_needed command: the session asks for an SMS code (its send-SMS flag).
  bool send_sms_code;
  // Set: office-mode detection is off for this connection. The session reads it as its
  // ignore-office-mode switch.
  bool office_mode_detection;
  // Set when a command started the run; clear for a start from the saved connect arguments,
  // which counts as a connect on boot. The session reads it as its user-initiated flag.
  bool requested_start;
  bool telemetry_failure_chains_enabled;
  regional_config regional;
  // Sign-in state of the session across the answers of one run: the browser (or device-code)
  // sign-in must start again; the one retry with an empty certificate answer was made.
  bool login_restart;
  bool certificate_retry;
  // The working folder the request proved the caller's: every later file of the run in it is
  // reached through this folder again, and only while it is the same one.
  caller_folder_id working_folder;
};

// Defaults of a request: credential and telemetry files in the working directory, and the
// stored initial PoP address when the request names none. Sets g_log_level to 5 (off).
void load_initial_pop_addr(client_cfg* cfg);
// Reads the telemetry file into telemetry_state and telemetry_url; the bytes read, or 0 when
// nothing was taken.
int get_telemetry_config(client_cfg* cfg);
// The same over the file's content already read (path only names it in the log).
int telemetry_config_from_content(client_cfg* cfg, const char* path, const char* content,
                                  size_t len);
// Copies server_addr into the credential's PoP address when it fits.
void sync_cred_pop_address(client_cfg* cfg);
// An override other than -1 decides (true only for 1); else a stored 1 or 0; else the default.
bool get_user_config_flag(int32_t override_value, int32_t stored, bool default_value);

// Debug dumps of the record. Passwords, one-time codes, certificate passwords and tokens never
// appear; the registration code only as a mask.
void log_cfg(const client_cfg* cfg);
void print_cfg(const client_cfg* cfg);
