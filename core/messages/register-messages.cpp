#include "register-messages.h"

#include <google/protobuf/util/json_util.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "dtls_commands_v2.pb.h"
#include "enums.pb-c.h"
#include "messages-log.h"
#include "rt_utils.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

namespace {

namespace pb = proto::dtls_cmd_v2;

constexpr uint64_t high(uint64_t flag) { return flag << 32; }

// A fixed-width text of the device description, never read past its width.
std::string field_text(const char* text, size_t width) {
  return std::string(text, strnlen(text, width));
}

// A text of width N holds at most N - 1 characters, even when its terminator is missing.
template <size_t N>
std::string field_text(const char (&text)[N]) {
  return field_text(text, N - 1);
}

std::string cut(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

}  // namespace

void print_device_info(const device_info* info) {
  VLOG_I(&g_log_register, "device info");
  VLOG_I(&g_log_register, "====================================");
  VLOG_I(&g_log_register, "device id             : %lu",
         static_cast<unsigned long>(info->device_id));
  VLOG_I(&g_log_register, "conn_type             : %d", info->conn_type);
  VLOG_I(&g_log_register, "os_type               : %d", info->os_type);
  VLOG_I(&g_log_register, "device_category       : %d", info->device_category);
  VLOG_I(&g_log_register, "device_uptime         : %lu",
         static_cast<unsigned long>(info->device_uptime));
  VLOG_I(&g_log_register, "os_version            : %s", field_text(info->os_version).c_str());
  VLOG_I(&g_log_register, "device_type           : %s", field_text(info->device_type).c_str());
  VLOG_I(&g_log_register, "client_version_number : %d",
         static_cast<int>(info->client_version_number));
  VLOG_I(&g_log_register, "client_version_name   : %s",
         field_text(info->client_version_name).c_str());
  VLOG_I(&g_log_register, "visible_device_id     : %s",
         field_text(info->visible_device_id).c_str());
  VLOG_I(&g_log_register, "visible_device_name   : %s",
         field_text(info->visible_device_name).c_str());
  VLOG_I(&g_log_register, "client_release_group  : %d", info->client_release_group);
}

void register_visible_device_id(uint64_t device_id, char out[50]) {
  const auto byte = [device_id](int i) {
    return static_cast<unsigned>((device_id >> (8 * i)) & 0xff);
  };
  snprintf(out, 50, "%02x:%02x:%02x:%02x:%02x:%02x", byte(0), byte(1), byte(2), byte(3), byte(4),
           byte(5));
}

void register_capabilities(const register_switches* switches, uint64_t* capabilities,
                           uint64_t* capabilities_higher) {
  uint64_t caps =
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_has_webserver) |
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_support_seq) |
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_support_iperf) |
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_extended_error_description) |
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_linux_sso_support) |
      high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_support_multi_tunnel);
  if (switches->conf_update_callback)
    caps |= PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS__support_tdt;
  if (switches->posture_supported)
    caps |= high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_device_posture) |
            high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_empty_certificate);
  if (switches->confidence_levels)
    caps |= high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__support_confidence_levels);
  if (switches->user_notifications)
    caps |=
        high(PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGH__vpn_clnt_support_user_notifications);
  *capabilities = caps;
  *capabilities_higher =
      switches->webserver_tcp
          ? PROTO__DTLS_CMD_V2__CLIENT_CAPABILITY_FLAGS_HIGHER__vpn_clnt_webserver_tcp
          : 0;
  VLOG_D(&g_log_register, "capabilities: 0x%lx, capabilities_higher: 0x%lx",
         static_cast<unsigned long>(*capabilities),
         static_cast<unsigned long>(*capabilities_higher));
}

int client_os_type_from_number(int os_type) {
  return os_type >= 0 && os_type < PROTO__CLIENT_OS_TYPE__OS_LAST
             ? os_type
             : PROTO__CLIENT_OS_TYPE__OS_UNKNOWN;
}

void register_request_fill(const device_info* info, const register_switches* switches, bool is_tcp,
                           pb::RegisterVpnClientReq* req) {
  VESK_ASSERT(info->num_all_mac_addresses <= MAX_MAC_ADDRESSES_COUNT && "too many MAC addresses");
  req->Clear();
  req->set_device_id(info->device_id);
  req->set_device_type(field_text(info->device_type));

  int category = info->device_category;
  if (category < 0 || category > proto::DEVICE_CATEGORY_VM) {
    VLOG_W(&g_log_register, "device category unknown %d !", category);
    category = proto::DEVICE_CATEGORY_UNKNOWN;
  }
  req->set_device_category(static_cast<proto::device_category>(category));

  int conn = info->conn_type;
  if (conn < 0 || conn > proto::CONN_WIRED) {
    VLOG_W(&g_log_register, "connectivity type unknown %d !", conn);
    conn = proto::CONN_UNKNOWN;
  }
  req->set_connectivity_type(static_cast<proto::client_conn_type>(conn));
  req->set_os_type(static_cast<proto::ClientOsType>(client_os_type_from_number(info->os_type)));
  req->set_os_version(field_text(info->os_version));
  req->set_client_version_name(field_text(info->client_version_name));
  req->set_client_version_number(info->client_version_number);
  req->set_device_uptime(info->device_uptime);
  VLOG_D(&g_log_register, "not using mfa cookie");
  req->set_visible_device_id(field_text(info->visible_device_id));
  req->set_visible_device_name(field_text(info->visible_device_name));

  uint64_t caps = 0;
  uint64_t caps_higher = 0;
  register_capabilities(switches, &caps, &caps_higher);
  req->set_capabilities(caps);
  // An undeclared group would trip the class binding's checks; send it as unspecified.
  req->set_client_release_group(
      proto::client_release_group_IsValid(info->client_release_group)
          ? static_cast<proto::client_release_group>(info->client_release_group)
          : proto::UNSPECIFIED);
  req->set_is_tcp(is_tcp);
  req->set_device_mac_address(field_text(info->device_mac_address));
  req->set_device_uuid(field_text(info->device_uuid));
  req->set_client_config_version(REGISTER_CLIENT_CONFIG_VERSION);
  for (uint32_t i = 0; i < info->num_all_mac_addresses; i++)
    req->add_all_mac_addresses(field_text(info->all_mac_addresses[i]));
  req->set_capabilities_higher(caps_higher);
}

int register_request_serialize(const pb::RegisterVpnClientReq& req, uint8_t* buffer,
                               size_t capacity, size_t* packed_size, std::string* json) {
  *packed_size = 0;
  const size_t size = req.ByteSizeLong();
  if (size > REGISTER_REQUEST_MAX_SIZE || size > capacity) {
    VLOG_E(&g_log_register, "packed register request is too big (%zu > %d)", size,
           static_cast<int>(REGISTER_REQUEST_MAX_SIZE));
    return -ERR_MEM;
  }
  if (!req.SerializeToArray(buffer, static_cast<int>(size))) {
    VLOG_E(&g_log_register, "error packing register request protobuf");
    return -ERR_UNKNOWN;
  }
  *packed_size = size;
  if (json != nullptr) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    json->clear();
    if (!google::protobuf::util::MessageToJsonString(req, json, options).ok()) json->clear();
  }
  return 0;
}

int register_request_prepare(const device_info* info, const register_switches* switches,
                             bool is_tcp, uint8_t* buffer, size_t capacity, size_t* packed_size,
                             std::string* json) {
  *packed_size = 0;
  try {
    VLOG_I(&g_log_register, "is_tcp: %d", is_tcp ? 1 : 0);
    pb::RegisterVpnClientReq req;
    register_request_fill(info, switches, is_tcp, &req);
    return register_request_serialize(req, buffer, capacity, packed_size, json);
  } catch (const std::exception& e) {
    VLOG_E(&g_log_register, "exception while preparing register request: %s", e.what());
  } catch (...) {
    VLOG_E(&g_log_register, "unknown exception while preparing register request");
  }
  return -ERR_UNKNOWN;
}

int register_result_to_error(int result, const char** text) {
  struct entry {
    int result;
    int error;
    const char* text;
  };
  static const entry kResults[] = {
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SUCCESS, 0, "registration result success!"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__MFA_COOKIE_NOT_VALID, -ERR_MFA_COOKIE_INVALID,
       "invalid mfa cookie"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__USER_NOT_ALLOWED, -ERR_REG_ACCESS_DENIED,
       "user not allowed to register"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__DEVICE_REVOKED, -ERR_MFA_DEVICE_REVOKED,
       "device is revoked!"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SSO_COOKIE_NOT_VALID, -ERR_SSO_COOKIE_INVALID,
       "invalid SSO cookie"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__OS_IN_BLACKLIST, -ERR_OS_IN_BLACKLIST,
       "device OS is at black list for this account"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SSO_NEEDED, -ERR_SSO_LOGIN_NEEDED,
       "must login with SSO"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SSO_NOT_ALLOWED, -ERR_SSO_NOT_ALLOWED,
       "Login with SSO is not allowed"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SITE_IN_BLACKLIST, -ERR_SITE_IN_BLACKLIST,
       "VPN user is blacklisted"},
      {PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__POP_NOT_ALLOWED_FOR_ACCOUNT,
       -ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, "pop not allowed for account"},
  };
  for (const entry& e : kResults) {
    if (e.result == result) {
      if (text != nullptr) *text = e.text;
      return e.error;
    }
  }
  if (text != nullptr) *text = "unknown reg result!";
  return -ERR_UNKNOWN;
}

namespace {

using RegisterResp = Proto__DtlsCmdV2__RegisterVpnClientResp;

// A refusal's error code; the refusals that are the account's decision are told at info level,
// the others as warnings.
int register_refusal(int result, const register_answer& out) {
  const char* text = nullptr;
  const int code = register_result_to_error(result, &text);
  if (code == -ERR_UNKNOWN) {
    VLOG_E(&g_log_register, "unknown reg result! %d", result);
  } else if (code == -ERR_MFA_DEVICE_REVOKED || code == -ERR_OS_IN_BLACKLIST ||
             code == -ERR_SITE_IN_BLACKLIST || code == -ERR_POP_NOT_ALLOWED_FOR_ACCOUNT) {
    VLOG_I(&g_log_register, "%s", text);
  } else {
    VLOG_W(&g_log_register, "%s", text);
  }
  if (out.has_result_msg) VLOG_I(&g_log_register, "reg result text=\"%s\"", out.result_msg.c_str());
  return code;
}

// A user's answer must carry its address and both DNS servers; a site's needs none of them.
int register_check_fields(const RegisterResp* resp) {
  if (!resp->has_is_site) {
    VLOG_E(&g_log_register, "invalid register response, is_site field is missing");
    return -ERR_ARG;
  }
  if (!resp->is_site && !(resp->has_ip && resp->has_dns_server1 && resp->has_dns_server2)) {
    VLOG_E(&g_log_register, "invalid register response, fields are missing for vpn user");
    return -ERR_ARG;
  }
  return 0;
}

void register_read_addresses(const RegisterResp* resp, register_answer* out) {
  out->ip = resp->ip;
  out->dns_server1 = resp->dns_server1;
  out->dns_server2 = resp->dns_server2;
  out->has_service_range = resp->has_account_srv_from && resp->has_account_srv_to;
  if (out->has_service_range) {
    out->account_srv_from = resp->account_srv_from;
    out->account_srv_to = resp->account_srv_to;
  }
  const size_t domains = resp->n_dns_domains < REGISTER_MAX_DNS_DOMAINS ? resp->n_dns_domains
                                                                        : REGISTER_MAX_DNS_DOMAINS;
  for (size_t i = 0; i < domains; i++)
    out->dns_domains.emplace_back(resp->dns_domains[i] != nullptr ? resp->dns_domains[i] : "");
}

void register_read_pop_identity(const RegisterResp* resp, register_answer* out) {
  if (!resp->has_pop_id && resp->pop_name == nullptr) return;
  out->has_pop_identity = true;
  if (resp->pop_name != nullptr) out->pop_name = cut(resp->pop_name, REGISTER_POP_NAME_MAX);
  out->pop_id = resp->has_pop_id ? resp->pop_id : 0;
  if (resp->pop_group != nullptr) {
    out->has_pop_group = true;
    out->formation_name = cut(resp->pop_group, REGISTER_FORMATION_NAME_MAX);
    // The whole received text decides: a group merely beginning with it is no production PoP.
    out->production = strcmp(resp->pop_group, "production") == 0;
    out->formation = formation_from_str(out->formation_name.c_str());
  }
}

void register_read_clock(const RegisterResp* resp, int64_t receive_time_ms, register_answer* out) {
  if (!resp->has_veskd_time_epoch_msec || receive_time_ms < 0) return;
  // The PoP's time is any 64-bit number; one that is no time near ours gives a difference that
  // does not fit in 64 bits, and is then left out.
  int64_t difference = 0;
  if (__builtin_sub_overflow(receive_time_ms, resp->veskd_time_epoch_msec, &difference)) {
    VLOG_W(&g_log_register, "veskd time %" PRId64 " msec is out of range, clock not compared",
           resp->veskd_time_epoch_msec);
    return;
  }
  out->has_clock_difference = true;
  out->clock_difference_ms = difference;
  VLOG_I(&g_log_register, "clock difference (client time - veskd time)=%ld msec",
         static_cast<long>(difference));
}

}  // namespace

int register_read_response(const Proto__DtlsCmdV2__RegisterVpnClientResp* resp,
                           int64_t receive_time_ms, register_answer* out) {
  *out = register_answer{};
  out->formation = FORMATION_UNKNOWN;
  if (resp->result_msg != nullptr) {
    out->has_result_msg = true;
    out->result_msg = resp->result_msg;
  }
  const int result = wire_enum(resp->result);
  if (resp->has_result && result != PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SUCCESS) {
    return register_refusal(result, *out);
  }
  const int rc = register_check_fields(resp);
  if (rc != 0) return rc;
  VLOG_I(&g_log_register, "registration result success!");
  if (resp->is_site) {
    VLOG_W(&g_log_register, "connected as a site, how strange");
    out->is_site = true;
    return 0;
  }
  register_read_addresses(resp, out);
  if (resp->has_worker_id) {
    out->has_worker_id = true;
    out->worker_id = resp->worker_id;
  }
  register_read_pop_identity(resp, out);
  out->is_china_pop = resp->has_is_china_pop && resp->is_china_pop;
  if (resp->has_client_src_ip) {
    out->has_client_src_ip = true;
    out->client_src_ip = resp->client_src_ip;
  }
  register_read_clock(resp, receive_time_ms, out);
  return 0;
}

int cert_step_pack(cert_step* step, uint8_t* buffer, size_t capacity, size_t* packed_size) {
  *packed_size = 0;
  if (step->status > PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__challenage_decryption_failed)
    step->status = PROTO__DTLS_CMD_V2__CERTIFICATE_ERR_CODES__unknown;

  Proto__DtlsCmdV2__CertificateVpnClientReq req;
  proto__dtls_cmd_v2__certificate_vpn_client_req__init(&req);
  req.has_os_type = 1;
  req.os_type = static_cast<Proto__ClientOsType>(client_os_type_from_number(step->os_type));
  req.has_status = 1;
  req.status = static_cast<Proto__DtlsCmdV2__CertificateErrCodes>(step->status);
  if (step->certificate != nullptr && step->certificate_len > 0) {
    req.has_device_certificate = 1;
    req.device_certificate.data = const_cast<uint8_t*>(step->certificate);
    req.device_certificate.len = step->certificate_len;
    VLOG_D(&veskcert_log_desc, "[STEP 2] dev_auth device_certificate: %d",
           static_cast<int>(step->certificate_len));
  } else if (step->challenge != nullptr) {
    req.challenge = const_cast<char*>(step->challenge);
    // The decrypted challenge proves the device key: only its size goes to the log.
    VLOG_D(&veskcert_log_desc, "[STEP 3] dev_auth challenge: (%zu bytes)", strlen(step->challenge));
  }
  const size_t size = proto__dtls_cmd_v2__certificate_vpn_client_req__get_packed_size(&req);
  if (size > capacity) {
    VLOG_E(&veskcert_log_desc, "Not enough space to pack protobuf (certificate): %zu:%zu)", size,
           capacity);
    return -ERR_UNKNOWN;
  }
  if (proto__dtls_cmd_v2__certificate_vpn_client_req__pack(&req, buffer) != size) {
    VLOG_E(&veskcert_log_desc, "error packing certificate request protobuf");
    return -ERR_UNKNOWN;
  }
  *packed_size = size;
  return 0;
}

int cert_answer_read(const uint8_t* data, size_t len, cert_answer* out) {
  *out = cert_answer{};
  vesk::pbc_ptr<Proto__DtlsCmdV2__CertificateVpnClientResp> resp(
      proto__dtls_cmd_v2__certificate_vpn_client_resp__unpack(nullptr, len, data));
  if (!resp) {
    VLOG_E(&veskcert_log_desc, "cannot unpack certificate response");
    return -ERR_MEM;
  }
  if (resp->certificate_hint != nullptr) out->certificate_hint = resp->certificate_hint;
  if (resp->has_challenge_encrypted) {
    out->has_challenge = true;
    out->challenge_encrypted.assign(resp->challenge_encrypted.data,
                                    resp->challenge_encrypted.data + resp->challenge_encrypted.len);
  }
  return 0;
}

int cert_answer_read_b64(const char* text, size_t len, int reg_result, cert_answer* out) {
  *out = cert_answer{};
  const std::string bytes = vesk::rt::base64Decode(text, len);
  if (bytes.empty()) {
    VLOG_E(&veskcert_log_desc, "base64 failed");
    return -ERR_ARG;
  }
  if (reg_result != PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_NEEDED &&
      reg_result != PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__CERT_CHALLENGE_NEEDED)
    return 0;
  return cert_answer_read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}
