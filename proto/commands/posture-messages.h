// Rules of the device posture report: the OS and client entries, the OS details (from
// os-release and uname) and the report's JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The disk-encryption state attribute of a volume's state text (3 to 7).
uint32_t posture_disk_encryption_state(const char* state);

// The JSON form: field names as declared, enumerations by name, 64-bit numbers as strings,
// absent fields left out; compact or indented. -ERR_UNKNOWN (and an empty text) on failure.
int posture_report_to_json(const proto::dtls_cmd_v2::DevicePostureReportReq& report, bool pretty,
                           std::string* json);
// Strict parse with the default options: an unknown key or enumeration name fails the whole
// parse (-ERR_ARG), as does a property without its required fields.
int posture_report_from_json(const std::string& json,
                             proto::dtls_cmd_v2::DevicePostureReportReq* report);
