// Rules of the device posture report: the OS and client entries, the OS details (from
// os-release and uname) and the report's JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "dtls_commands_v2.pb.h"
#include "register-messages.h"

// Product types this client can report, bit N for product type N + 1.
constexpr uint64_t POSTURE_REPORT_CAPABILITIES = 17399;
constexpr size_t POSTURE_MAX_ENCRYPTED_VOLUMES = 25;
constexpr size_t POSTURE_OS_VERSION_MAX = 19;
constexpr size_t OS_INFO_TEXT_SIZE = 50;

using os_info_texts = char[DEVICE_INFO_OS_INFO_COUNT][OS_INFO_TEXT_SIZE];

// "android", "ios", "linux", "windows", "macOS", "chrome", or "unknown".
const char* posture_os_type_name(int os_type);

// The OS entry: client_os, vendor "OS", the OS type's name and the OS version as property.
void posture_add_os_entry(proto::dtls_cmd_v2::DevicePostureReportReq* report, int os_type,
                          const char* os_version);
// The client's own entry: client_sdp with the OS type number as product id and the client
// version as property.
void posture_add_client_entry(proto::dtls_cmd_v2::DevicePostureReportReq* report, int os_type,
                              const char* client_version);

// A number field of OsInfo: a whole decimal number below 2^32 with nothing after it.
bool posture_parse_os_number(const char* text, uint32_t* value);
// Sets each OsInfo field whose text is not empty (numbers only when they parse).
void posture_fill_os_info(const os_info_texts& texts, proto::dtls_cmd_v2::OsInfo* info);

// Reads PRETTY_NAME, NAME and VERSION_ID of an os-release file into the full version, name
// and major/minor/patch texts; VERSION_ID is split at dots into at most three parts, stopping
// at the first part that is not all digits. -ERR_OS when the file cannot be read.
int os_release_read(const char* path, os_info_texts& texts);
// The machine hardware name and the host name from uname.
void os_info_fill_uname(os_info_texts& texts);

// Sets os_type (own numbers from 9 on as OS_UNKNOWN) and posture_os_info, which is present
// even when every text is empty.
void posture_add_os_info(proto::dtls_cmd_v2::DevicePostureReportReq* report, int os_type,
                         const os_info_texts& texts);

// The directory memberships of the device as the platform's joined-domain callback gives them.
struct posture_joined_domain {
  char flat_domain[128];
  char full_domain[512];
  char guid[37];
  char tenant_id[128];
};
// Leaves the report unchanged when all four are empty; a full domain also sets joined_domain.
void posture_add_joined_domain(proto::dtls_cmd_v2::DevicePostureReportReq* report,
                               const posture_joined_domain* domain);
// The info line about the memberships; empty when nothing is known.
std::string posture_joined_domain_text(const posture_joined_domain* domain);

// The disk-encryption state attribute of a volume's state text (3 to 7).
uint32_t posture_disk_encryption_state(const char* state);

// One encrypted volume a disk-encryption product reports.
struct posture_volume {
  std::string path;
  const char* state;  // null when the product gives none
};

// Adds the entries of one disk-encryption product: one per volume, each a copy of product with
// the product-wide attributes, the volume's state and its path (when it has one) as
// encrypted_partition; one entry without volumes. The collector hands in at most
// POSTURE_MAX_ENCRYPTED_VOLUMES volumes.
void posture_add_disk_encryption_products(proto::dtls_cmd_v2::DevicePostureReportReq* report,
                                          const proto::dtls_cmd_v2::DevicePostureProduct& product,
                                          bool fully_encrypted, bool encryption_active,
                                          const std::vector<posture_volume>& volumes);

// What the client does with the PoP's answer to a posture report.
enum posture_answer_action {
  POSTURE_ANSWER_NO_RESULT = 0,       // logged as a critical error, nothing else
  POSTURE_ANSWER_ALLOWED = 1,         // nothing happens
  POSTURE_ANSWER_BLOCKED = 2,         // ERR_POSTURE_REPORT_FAILED, with the message for the user
  POSTURE_ANSWER_CONFIG_CHANGED = 3,  // force the next collection and ask for the configuration
  POSTURE_ANSWER_OTHER = 4,           // only logged
};
posture_answer_action posture_answer_decide(const Proto__DtlsCmdV2__DevicePostureReportResp* resp);

// Packs a detected-networks report; -ERR_ARG (nothing built) for revision 0.
int detected_networks_report_pack(uint64_t revision, const std::vector<uint64_t>& network_ids,
                                  std::vector<uint8_t>* payload);

// The JSON form: field names as declared, enumerations by name, 64-bit numbers as strings,
// absent fields left out; compact or indented. -ERR_UNKNOWN (and an empty text) on failure.
int posture_report_to_json(const proto::dtls_cmd_v2::DevicePostureReportReq& report, bool pretty,
                           std::string* json);
// Strict parse with the default options: an unknown key or enumeration name fails the whole
// parse (-ERR_ARG), as does a property without its required fields.
int posture_report_from_json(const std::string& json,
                             proto::dtls_cmd_v2::DevicePostureReportReq* report);
