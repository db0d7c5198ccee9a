/*
 * Turns unpacked tunnel command payloads into answers or plain structs, and packs the bypass
 * report. The echo and path-MTU answers fill a response that borrows from the request, pack it
 * into a temporary vector and pass it to prepare_tun_cmd_v2 for the envelope and header. A
 * disconnect request is first parsed into a disconnect_info, from which the two action functions
 * decide what follows. A configuration update is read into an always_on_update, which can then be
 * written as JSON.
 */
#include "tun-cmd-payloads.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enums.pb-c.h"
#include "messages-log.h"
#include "rt_utils.h"
#include "tun-cmd-envelope.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"

namespace {

constexpr int kResponse = PROTO__DTLS_CMD_V2__COMMAND__TYPE__response;

// Packs a payload message and wraps it as the response to a request.
int answer_with(const ProtobufCMessage* payload, int command_id, uint32_t correlation_id,
                const char* pack_error, uint8_t* out, size_t* size) {
  std::vector<uint8_t> packed(protobuf_c_message_get_packed_size(payload));
  // The vector was sized from the same message, so any other byte count means that size and
  // content disagree, and the answer is given up before the caller's buffer is touched.
  if (protobuf_c_message_pack(payload, packed.data()) != packed.size()) {
    VLOG_E(&g_log_tuncmd, "%s", pack_error);
    return -ERR_UNKNOWN;
  }
  // An empty vector may have no storage, and a null payload would leave the field absent.
  static const uint8_t kNothing = 0;
  const uint8_t* data = packed.empty() ? &kNothing : packed.data();
  return prepare_tun_cmd_v2(command_id, kResponse, data, packed.size(), out, size, correlation_id);
}

const char* bool_word(bool value) { return value ? "true" : "false"; }

}  // namespace

int tun_cmd_answer_echo(const Proto__DtlsCmdV2__EchoReq* req, uint32_t correlation_id, uint8_t* out,
                        size_t* size) {
  VLOG_D(&g_log_tuncmd, "handling echo request (payload size=%lu)",
         static_cast<unsigned long>(req->has_payload ? req->payload.len : 0));
  Proto__DtlsCmdV2__EchoResp resp;
  proto__dtls_cmd_v2__echo_resp__init(&resp);
  // Always on the wire, also for a request whose payload was empty or absent.
  resp.has_payload = 1;
  // Copies just the pointer and length, so the answer shares the request's bytes. This works
  // because packing finishes before the function returns; resp must not be freed as an owner of
  // them.
  if (req->has_payload) resp.payload = req->payload;
  return answer_with(&resp.base, PROTO__DTLS_CMD_V2__COMMAND__ID__echo, correlation_id,
                     "error packing echo response protobuf", out, size);
}

int tun_cmd_answer_pmtud(const Proto__DtlsCmdV2__PmtudTestReq* req, uint32_t correlation_id,
                         uint8_t* out, size_t* size) {
  VLOG_D(&g_log_tuncmd, "handling pmtud request: mtu=%u", req->mtu);
  // Only the presence of garbage is checked. Its content is not read, and the answer returns the
  // mtu alone.
  if (!req->has_mtu || !req->has_garbage) {
    VLOG_E(&g_log_tuncmd, "invalid pmtud request format, fields are missing");
    return -ERR_ARG;
  }
  Proto__DtlsCmdV2__PmtudTestResp resp;
  proto__dtls_cmd_v2__pmtud_test_resp__init(&resp);
  resp.has_mtu = 1;
  resp.mtu = req->mtu;
  return answer_with(&resp.base, PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test, correlation_id,
                     "error packing pmtud response protobuf", out, size);
}

// The codes are negated here, and disconnect_command_action negates them back before comparing. A
// new reason without a case falls to -ERR_UNKNOWN, which that function treats as expired.
int disconnect_reason_to_error(int reason) {
  switch (reason) {
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_COOKIE_EXPIRED:
      return -ERR_MFA_COOKIE_EXPIRED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_DEVICE_REVOKED:
      return -ERR_MFA_DEVICE_REVOKED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_COOKIE_EXPIRED:
      return -ERR_SSO_COOKIE_EXPIRED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_LOGIN_REQUIRED:
      return -ERR_MFA_LOGIN_REQUIRED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__CERT_REQUIRED:
      return -ERR_CERT_NEEDED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__CERT_CHALLENGE_REQUIRED:
      return -ERR_CERT_CHALLENGE_NEEDED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__CERT_ERROR:
      return -ERR_CERT_FAILED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POSTURE_ERROR:
      return -ERR_POSTURE_REPORT_FAILED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_SESSION_WILL_EXPIRE:
      return -ERR_MFA_SESSION_WILL_EXPIRE;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_SESSION_WILL_EXPIRE:
      return -ERR_SSO_SESSION_WILL_EXPIRE;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POLICY_DECISION_CHANGED:
      return -ERR_POLICY_DECISION_CHANGED;
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POSTURE_CONFIG_VERSION_CHANGED:
      return -ERR_POSTURE_CONFIG_VERSION_CHANGED;
    default:  // UNKNOWN, EDGEBOX_UNASSIGNED and numbers the schema does not declare
      return -ERR_UNKNOWN;
  }
}

// Without a reason, the remaining fields are not read: out keeps the zeros, null message and false
// grace it was just reset to, plus -ERR_UNKNOWN. The reset also overwrites the message pointer
// without freeing it.
int parse_disconnect_pbs(const Proto__DtlsCmdV2__DisconnectReq* req, disconnect_info* out) {
  *out = disconnect_info{};
  if (!req->has_reason) {
    out->code = -ERR_UNKNOWN;
    return out->code;
  }
  const int reason = wire_enum(req->reason);
  out->confidence_level = wire_enum(req->sdp_host_confidence_level);
  out->access_level = wire_enum(req->sdp_host_access_level);
  out->access_level_for_high_confidence = wire_enum(req->sdp_host_access_level_for_high_confidence);
  // Duplicated because the string belongs to the unpacked request and goes away with it, while out
  // may be kept longer. disconnect_info_release frees the copy.
  if (req->access_policy_message != nullptr && req->access_policy_message[0] != '\0')
    out->message = strdup(req->access_policy_message);
  out->grace = req->has_grace_time && req->grace_time;
  VLOG_I(&g_log_tuncmd,
         "handling disconnect request reason=%s, CnfLvl: %s, AccLlvl: %s, AccLvl4HCL: %s, "
         "grace: %s, msg: \"%s\"",
         proto_enum_value_name(reason, &proto__dtls_cmd_v2__disconnect_reason__descriptor),
         proto_enum_value_name(out->confidence_level, &proto__confidence_level__descriptor),
         proto_enum_value_name(out->access_level, &proto__access_level__descriptor),
         proto_enum_value_name(out->access_level_for_high_confidence,
                               &proto__access_level__descriptor),
         bool_word(out->grace), out->message != nullptr ? out->message : "");
  // An absent time stays 0, which both action functions read as no advance notice.
  if (req->has_time_to_expire_sec) {
    out->time_to_expire = req->time_to_expire_sec;
    VLOG_I(&g_log_tuncmd, "logout notification: %" PRId64, out->time_to_expire);
  }
  out->code = disconnect_reason_to_error(reason);
  return out->code;
}

// Clearing the pointer lets the record be parsed into again, and makes a second release a free of
// null, which does nothing.
void disconnect_info_release(disconnect_info* info) {
  free(info->message);
  info->message = nullptr;
}

// Only the two session-will-expire codes depend on time and grace: with 300 seconds and no grace
// the result is DISCONNECT_WILL_EXPIRE, while 0 seconds or a grace flag gives
// DISCONNECT_NO_EFFECT. Any other error code is expired at once, even if the request carried a
// time.
disconnect_action disconnect_command_action(const disconnect_info* info) {
  const int code = -info->code;
  if (code == ERR_OK) return DISCONNECT_NO_EFFECT;
  if (code == ERR_MFA_SESSION_WILL_EXPIRE || code == ERR_SSO_SESSION_WILL_EXPIRE)
    return info->time_to_expire > 0 && !info->grace ? DISCONNECT_WILL_EXPIRE : DISCONNECT_NO_EFFECT;
  return DISCONNECT_EXPIRED;
}

// The code is not consulted here, only time and grace. The same will-expire notice with 0 seconds
// that has no effect as a command counts as expired here, and 300 seconds without grace gives
// DISCONNECT_WILL_EXPIRE for any reason.
disconnect_action disconnect_logout_action(const disconnect_info* info) {
  return info->time_to_expire <= 0 || info->grace ? DISCONNECT_EXPIRED : DISCONNECT_WILL_EXPIRE;
}

// Takes the reason number from the wire, not the error code made from it. Reasons not listed are
// reported, and so are numbers the schema does not declare.
bool disconnect_reason_is_reported(int reason) {
  switch (reason) {
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_COOKIE_EXPIRED:
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_COOKIE_EXPIRED:
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__MFA_SESSION_WILL_EXPIRE:
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_SESSION_WILL_EXPIRE:
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POLICY_DECISION_CHANGED:
    case PROTO__DTLS_CMD_V2__DISCONNECT_REASON__POSTURE_CONFIG_VERSION_CHANGED:
      return false;
    default:
      return true;
  }
}

int always_on_os_for_type(int os_type) {
  switch (os_type) {
    case PROTO__CLIENT_OS_TYPE__OS_ANDROID:
    case PROTO__CLIENT_OS_TYPE__OS_CHROME:
      return ALWAYS_ON_OS_ANDROID;
    case PROTO__CLIENT_OS_TYPE__OS_IOS:
      return ALWAYS_ON_OS_IOS;
    case PROTO__CLIENT_OS_TYPE__OS_LINUX:
      return ALWAYS_ON_OS_LINUX;
    case PROTO__CLIENT_OS_TYPE__OS_WINDOWS:
      return ALWAYS_ON_OS_WINDOWS;
    case PROTO__CLIENT_OS_TYPE__OS_MAC:
      return ALWAYS_ON_OS_MACOS;
    default:
      return -1;
  }
}

// Each per-OS switch is stored with a presence flag, so absent and off stay distinguishable there.
// In enabled, allow_bypass and start_minimized the two merge into false.
void configuration_update_read(const Proto__DtlsCmdV2__ConfigurationUpdateReq* req, int own_os_type,
                               always_on_update* out) {
  *out = always_on_update{};
  // Pairs each slot with its fields in the request; the switch without an OS suffix is the Windows
  // one. A new slot needs a row here and a case in always_on_os_for_type.
  const struct {
    int slot;
    protobuf_c_boolean has;
    protobuf_c_boolean value;
  } switches[] = {
      {ALWAYS_ON_OS_WINDOWS, req->has_never_off_enabled, req->never_off_enabled},
      {ALWAYS_ON_OS_MACOS, req->has_never_off_enabled_macos, req->never_off_enabled_macos},
      {ALWAYS_ON_OS_IOS, req->has_never_off_enabled_ios, req->never_off_enabled_ios},
      {ALWAYS_ON_OS_ANDROID, req->has_never_off_enabled_android, req->never_off_enabled_android},
      {ALWAYS_ON_OS_LINUX, req->has_never_off_enabled_linux, req->never_off_enabled_linux},
  };
  // May be -1 for an unlisted OS type. No row has that slot, so enabled then stays false whatever
  // the update says.
  const int own_slot = always_on_os_for_type(own_os_type);
  for (const auto& s : switches) {
    if (!s.has) continue;
    out->has_os_flag[s.slot] = true;
    out->os_flag[s.slot] = s.value != 0;
    // For a Linux device (type 3, slot 4), a Linux switch that is on sets os_flag[4] and enabled,
    // while a Windows switch in the same update changes slot 0 only.
    if (s.slot == own_slot) out->enabled = s.value != 0;
  }
  out->allow_bypass = req->has_override_active && req->override_active;
  out->start_minimized = req->has_start_minimized && req->start_minimized;
  out->connect_on_boot = false;
  if (req->has_never_off_bypass_seed) {
    out->has_bypass_seed = true;
    // Copied by length because the seed is a bytes field and may contain zero bytes. The separate
    // flag tells an empty seed from an absent one.
    out->bypass_seed.assign(reinterpret_cast<const char*>(req->never_off_bypass_seed.data),
                            req->never_off_bypass_seed.len);
  }
}

std::string always_on_config_json(const always_on_update* update) {
  char text[2048];
  // snprintf returns the length the full text needs, which may exceed the buffer. Here the only
  // variable parts are the words true and false, so the text stays far below 2048 bytes and needs
  // no JSON escaping. A free-form string added here would need both a length check and escaping.
  const int n = snprintf(text, sizeof(text),
                         "{\n   \"always_on\": {\n     \"enabled\" : %s,\n     \"bypass_seed\" : "
                         "\"________________\",\n     \"connect_on_boot\": %s,\n     "
                         "\"start_minimized\": %s,\n     \"allow_bypass\": %s\n   }\n}",
                         bool_word(update->enabled), bool_word(update->connect_on_boot),
                         bool_word(update->start_minimized), bool_word(update->allow_bypass));
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string bypass_reason_cut(const char* reason) {
  if (reason == nullptr) return std::string();
  // Looks at no more than 201 bytes, enough to see that the text is over the limit without
  // scanning all of a long one. With 199 ASCII bytes followed by a two-byte character, the result
  // is 199 bytes, because the character would end at byte 201.
  const size_t len = strnlen(reason, BYPASS_REASON_MAX + 1);
  return std::string(reason, vesk::rt::utf8PrefixLength(reason, len, BYPASS_REASON_MAX));
}

int bypass_report_pack(const bypass_report_entry* entry, std::vector<uint8_t>* payload) {
  // Must stay alive until packing is done, since bypass_reason points into it. A null
  // entry->reason becomes an empty string here, not a null pointer.
  const std::string reason = bypass_reason_cut(entry->reason);
  Proto__DtlsCmdV2__AlwaysOnBypassRequest bypass;
  proto__dtls_cmd_v2__always_on_bypass_request__init(&bypass);
  // protobuf-c skips an optional number whose has_ flag is unset, whatever its value. Setting the
  // flags sends the timestamp, method and duration even when they are 0.
  bypass.has_bypass_timestamp = 1;
  bypass.bypass_timestamp = entry->timestamp;
  bypass.has_bypass_method = 1;
  bypass.bypass_method = static_cast<Proto__AlwaysOnBypassMethod>(entry->method);
  bypass.has_bypass_duration_sec = 1;
  bypass.bypass_duration_sec = entry->duration_sec;
  bypass.bypass_reason = const_cast<char*>(reason.c_str());

  // The repeated field is an array of pointers, here to objects on this stack frame, so report is
  // only valid within this function and must not be freed as an unpacked message.
  Proto__DtlsCmdV2__AlwaysOnBypassRequest* requests[] = {&bypass};
  Proto__DtlsCmdV2__ReportNeverOffBypassReq report;
  proto__dtls_cmd_v2__report_never_off_bypass_req__init(&report);
  report.n_bypass_requests = 1;
  report.bypass_requests = requests;

  payload->resize(protobuf_c_message_get_packed_size(&report.base));
  if (protobuf_c_message_pack(&report.base, payload->data()) != payload->size()) {
    // Emptied so that a caller who overlooks the error does not find partly written bytes. On
    // success the previous contents of payload have been replaced, not appended to.
    payload->clear();
    return -ERR_UNKNOWN;
  }
  return 0;
}
