// Payloads of the tunnel commands the client answers or applies: echo and path-MTU answers,
// the disconnect request, the always-on configuration update and the always-on bypass report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb-c.h"

// Both answers are whole tunnel messages (header and envelope) written into out, whose size
// is *size on entry (TUN_CMD_ANSWER_BUFFER_SIZE for the tunnel engine) and the message size
// on success. -ERR_BUFFER_SPACE: does not fit; -ERR_UNKNOWN: the payload did not pack.
int tun_cmd_answer_echo(const Proto__DtlsCmdV2__EchoReq* req, uint32_t correlation_id, uint8_t* out,
                        size_t* size);
// -ERR_ARG when the request lacks mtu or garbage: such a request is not answered.
int tun_cmd_answer_pmtud(const Proto__DtlsCmdV2__PmtudTestReq* req, uint32_t correlation_id,
                         uint8_t* out, size_t* size);

// The disconnect request as the client keeps it (one inside the library context).
struct disconnect_info {
  int code;  // a negative ERR_* code
  int confidence_level;
  int access_level;
  int access_level_for_high_confidence;
  int64_t time_to_expire;  // seconds, 0 when absent
  char* message;           // owned (malloc); null when the PoP sent none or an empty one
  bool grace;
};

// The error code (negative) a disconnect reason turns into; unknown reasons give -ERR_UNKNOWN.
int disconnect_reason_to_error(int reason);
// Fills out (which must hold no message: release it first) and returns the code it stored.
int parse_disconnect_pbs(const Proto__DtlsCmdV2__DisconnectReq* req, disconnect_info* out);
void disconnect_info_release(disconnect_info* info);

enum disconnect_action {
  DISCONNECT_NO_EFFECT = 0,
  DISCONNECT_WILL_EXPIRE = 1,  // an expiry announced time_to_expire seconds ahead
  DISCONNECT_EXPIRED = 2,      // the sign-in is handled as expired now, with the code
};
// As a tunnel command (disconnect, 22).
disconnect_action disconnect_command_action(const disconnect_info* info);
// As the body of "logout.pb" (only for a request that carries a reason).
disconnect_action disconnect_logout_action(const disconnect_info* info);
// Whether the disconnect command is reported to the failure-report callback.
bool disconnect_reason_is_reported(int reason);

// The always-on configuration of a configuration update. The per-OS switches are indexed by
// always_on_os; Android and ChromeOS share one.
enum always_on_os {
  ALWAYS_ON_OS_WINDOWS = 0,
  ALWAYS_ON_OS_MACOS = 1,
  ALWAYS_ON_OS_IOS = 2,
  ALWAYS_ON_OS_ANDROID = 3,
  ALWAYS_ON_OS_LINUX = 4,
  ALWAYS_ON_OS_COUNT = 5,
};

struct always_on_update {
  bool has_os_flag[ALWAYS_ON_OS_COUNT];
  bool os_flag[ALWAYS_ON_OS_COUNT];
  bool enabled;  // the switch of this device's own OS type; false when absent
  bool allow_bypass;
  bool start_minimized;
  bool connect_on_boot;  // never taken: always false
  bool has_bypass_seed;
  std::string bypass_seed;  // a secret: never part of the configuration text
};

// The always-on slot of a ClientOsType number (1 Android, 2 iOS, 3 Linux, 4 Windows, 5 macOS,
// 8 ChromeOS); -1 for any other.
int always_on_os_for_type(int os_type);
// own_os_type is this device's ClientOsType number.
void configuration_update_read(const Proto__DtlsCmdV2__ConfigurationUpdateReq* req, int own_os_type,
                               always_on_update* out);
// The "always_on" JSON object handed to the daemon; the seed is always written as sixteen
// underscores.
std::string always_on_config_json(const always_on_update* update);

// One pending always-on bypass report.
struct bypass_report_entry {
  int64_t timestamp;
  int method;  // proto.AlwaysOnBypassMethod
  uint32_t duration_sec;
  const char* reason;  // may be null
};
constexpr size_t BYPASS_REASON_MAX = 200;

// Packs the ReportNeverOffBypassReq payload for one report (its only bypass_requests entry).
// -ERR_UNKNOWN when packing fails.
int bypass_report_pack(const bypass_report_entry* entry, std::vector<uint8_t>* payload);
// The bypass reason as it is sent: at most BYPASS_REASON_MAX bytes, never a split character.
std::string bypass_reason_cut(const char* reason);
