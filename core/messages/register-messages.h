// Registration with the PoP (the request, its JSON rendering and the answer's validation) and
// the device-certificate steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device-info.h"
#include "dtls_commands_v2.pb-c.h"
#include "formation.h"

// The C++ message, only named here: the protobuf runtime's headers stay with the files that
// fill or read it.
namespace proto::dtls_cmd_v2 {
class RegisterVpnClientReq;
}

constexpr size_t REGISTER_REQUEST_MAX_SIZE = 8192;
constexpr size_t REGISTER_MAX_DNS_DOMAINS = 32;
constexpr size_t REGISTER_POP_NAME_MAX = 63;
constexpr size_t REGISTER_FORMATION_NAME_MAX = 15;
constexpr uint32_t REGISTER_CLIENT_CONFIG_VERSION = 2;

// Logs the description at info level, one line per field.
void print_device_info(const device_info* info);

// The six low bytes of a device id, lowest first, as "aa:bb:cc:dd:ee:ff".
void register_visible_device_id(uint64_t device_id, char out[50]);

// What the library context tells the capability bits.
struct register_switches {
  bool conf_update_callback;  // support_tdt
  bool posture_supported;     // always on Linux
  bool confidence_levels;
  bool user_notifications;
  bool webserver_tcp;  // the in-tunnel TCP endpoint
};

void register_capabilities(const register_switches* switches, uint64_t* capabilities,
                           uint64_t* capabilities_higher);

// Fills every field the client always sends; never fails (out-of-range numbers are sent as
// the enumerations' unknown values).
void register_request_fill(const device_info* info, const register_switches* switches, bool is_tcp,
                           proto::dtls_cmd_v2::RegisterVpnClientReq* req);

// Serialises into buffer (capacity bytes) and renders the JSON kept for "register_message.json".
// -ERR_MEM when the request is larger than REGISTER_REQUEST_MAX_SIZE or the buffer,
// -ERR_UNKNOWN when serialisation fails.
int register_request_serialize(const proto::dtls_cmd_v2::RegisterVpnClientReq& req, uint8_t* buffer,
                               size_t capacity, size_t* packed_size, std::string* json);

// register_request_fill then register_request_serialize; exceptions end as -ERR_UNKNOWN.
int register_request_prepare(const device_info* info, const register_switches* switches,
                             bool is_tcp, uint8_t* buffer, size_t capacity, size_t* packed_size,
                             std::string* json);

// The registration answer as the tunnel engine applies it.
struct register_answer {
  bool is_site;
  uint32_t ip;  // the address fields are applied only with the service range
  uint32_t dns_server1;
  uint32_t dns_server2;
  bool has_service_range;
  uint32_t account_srv_from;
  uint32_t account_srv_to;
  std::vector<std::string> dns_domains;  // at most REGISTER_MAX_DNS_DOMAINS
  bool has_worker_id;
  int32_t worker_id;
  bool has_pop_identity;  // pop_id or pop_name present
  std::string pop_name;   // at most REGISTER_POP_NAME_MAX characters
  uint32_t pop_id;
  bool has_pop_group;
  std::string formation_name;  // at most REGISTER_FORMATION_NAME_MAX characters
  formation_t formation;
  bool production;
  bool is_china_pop;
  bool has_client_src_ip;
  uint32_t client_src_ip;
  bool has_clock_difference;
  int64_t clock_difference_ms;  // client time minus the PoP's
  bool has_result_msg;
  std::string result_msg;  // the refusal's text for the user
};

// The error (negative, 0 for SUCCESS) a registration result turns into, with its log text.
int register_result_to_error(int result, const char** text);

// Validates an unpacked answer and fills out. receive_time_ms < 0: no clock comparison.
// Returns 0, the refusal's error, or -ERR_ARG for an answer that lacks required fields.
int register_read_response(const Proto__DtlsCmdV2__RegisterVpnClientResp* resp,
                           int64_t receive_time_ms, register_answer* out);

// One step of the device-certificate exchange as the client holds it.
struct cert_step {
  int os_type;  // proto.ClientOsType numbering
  int status;   // certificate_err_codes; above 5 it is sent, and kept, as 6
  const uint8_t* certificate;
  size_t certificate_len;
  const char* challenge;  // the decrypted challenge: a secret, never logged
};

// Packs the CertificateVpnClientReq of a step into buffer; -ERR_UNKNOWN when it does not fit
// (*packed_size 0) or packing fails.
int cert_step_pack(cert_step* step, uint8_t* buffer, size_t capacity, size_t* packed_size);

struct cert_answer {
  std::string certificate_hint;
  bool has_challenge;
  std::vector<uint8_t> challenge_encrypted;
};

// Reads a CertificateVpnClientResp; -ERR_MEM when it does not unpack.
int cert_answer_read(const uint8_t* data, size_t len, cert_answer* out);

// The certificate answer inside the unauthenticated-tunnel registration answer: base64 text
// (the "cert_resp_b64" value), read only when the registration result asks for a certificate
// step (CERT_NEEDED or CERT_CHALLENGE_NEEDED; otherwise 0 and nothing taken). -ERR_ARG when the
// text decodes to nothing, -ERR_MEM when the bytes do not unpack; out stays empty on failure.
int cert_answer_read_b64(const char* text, size_t len, int reg_result, cert_answer* out);

// ClientOsType of an own OS number: 0 to 8 unchanged, anything else OS_UNKNOWN.
int client_os_type_from_number(int os_type);
