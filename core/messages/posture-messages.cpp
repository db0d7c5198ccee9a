/*
 * Builds the device posture report as a protobuf message, converts it to and from JSON, and
 * interprets the server's answer. OS details are first collected as fixed-width texts from an
 * os-release file and uname, then copied into the report, where numeric parts are parsed and empty
 * ones left unset. The other helpers append products or fill sub-messages of a report the caller
 * owns, so they can be combined in one report. No state is kept between calls. Functions that
 * return an int answer 0 or a negative error, and the packing and JSON ones clear their output on
 * failure.
 */
#include "posture-messages.h"

#include <google/protobuf/util/json_util.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "messages-log.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"

namespace {

namespace pb = proto::dtls_cmd_v2;

constexpr int kVersionProperty = 1;  // device_posture_property_id version

// A null or empty text adds no property at all, so the product then simply has no version. The
// strnlen bound lets text be a fixed-width field that is not NUL-terminated within max.
void add_version(pb::DevicePostureProduct* product, const char* text, size_t max) {
  if (text == nullptr || text[0] == '\0') return;
  pb::DevicePostureProperty* property = product->add_properties();
  property->set_id(static_cast<pb::device_posture_property_id>(kVersionProperty));
  property->set_value(std::string(text, strnlen(text, max)));
}

// dst must be OS_INFO_TEXT_SIZE characters wide. A longer value is cut silently to leave room for
// the NUL.
void copy_text(char* dst, std::string_view value) {
  const size_t n = value.size() < OS_INFO_TEXT_SIZE - 1 ? value.size() : OS_INFO_TEXT_SIZE - 1;
  memcpy(dst, value.data(), n);
  dst[n] = '\0';
}

// The value of one os-release assignment: unquoted, or in single or double quotes (where a
// backslash escapes the next character).
std::string os_release_value(std::string_view raw) {
  // Trailing blanks and the carriage return of a CRLF file go first; otherwise the closing quote
  // would not be the last character and the quotes would stay in the value.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
    raw.remove_suffix(1);
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    // Inside single quotes a backslash is an ordinary character, so the text is returned verbatim.
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
      // Skips the backslash and keeps what follows it, so a\"b reads as a"b. A backslash at the
      // very end has nothing to escape and is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) i++;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

// An empty part is refused too, which both callers rely on: "22." has no minor number, and an
// empty text is not zero.
bool all_digits(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Answers a string literal, never null, so callers can hand it straight to a protobuf setter.
// Numbers without a case, such as 6 and 7, give "unknown".
const char* posture_os_type_name(int os_type) {
  switch (os_type) {
    case 1:
      return "android";
    case 2:
      return "ios";
    case 3:
      return "linux";
    case 4:
      return "windows";
    case 5:
      return "macOS";
    case 8:
      return "chrome";
    default:
      return "unknown";
  }
}

void posture_add_os_entry(pb::DevicePostureReportReq* report, int os_type, const char* os_version) {
  pb::DevicePostureProduct* product = report->add_products();
  product->set_type(proto::client_os);
  product->set_vendor_name("OS");
  product->set_product_name(posture_os_type_name(os_type));
  add_version(product, os_version, POSTURE_OS_VERSION_MAX);
}

// Unlike the OS entry, this one carries the OS number itself, as its product id, rather than the
// OS name.
void posture_add_client_entry(pb::DevicePostureReportReq* report, int os_type,
                              const char* client_version) {
  pb::DevicePostureProduct* product = report->add_products();
  product->set_type(proto::client_sdp);
  product->set_product_id(static_cast<uint32_t>(os_type));
  product->set_vendor_name("Vesk Networks");
  product->set_product_name("Vesk Client");
  add_version(product, client_version, OS_INFO_TEXT_SIZE);
}

// Accepts plain decimal digits only: no sign, blank or dot. Leading zeros are fine, so "04" gives
// 4. On failure *value is left untouched.
bool posture_parse_os_number(const char* text, uint32_t* value) {
  if (text == nullptr || !all_digits(text)) return false;
  uint64_t number = 0;
  for (const char* p = text; *p != '\0'; p++) {
    number = number * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so the 64-bit accumulator cannot overflow however long the text
    // is: 4294967295 passes, 4294967296 is refused.
    if (number > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

void posture_fill_os_info(const os_info_texts& texts, pb::OsInfo* info) {
  struct text_field {
    int index;
    const char* log_name;  // null: never logged
    std::string* (pb::OsInfo::*field)();
  };
  // Each row ties a text index to the accessor of its protobuf field. The host name has no log
  // name because it is reported but kept out of the log.
  static const text_field kTexts[] = {
      {OS_INFO_FULL_VERSION, "os_full_version", &pb::OsInfo::mutable_full_version},
      {OS_INFO_NAME, "os_name", &pb::OsInfo::mutable_name},
      {OS_INFO_COMPUTER_TYPE, "computer_type", &pb::OsInfo::mutable_computer_type},
      {OS_INFO_OS_ARCHITECTURE, "os_architecture", &pb::OsInfo::mutable_os_architecture},
      {OS_INFO_HOST_NAME, nullptr, &pb::OsInfo::mutable_host_name},
      {OS_INFO_BUILD_VERSION, "os_build_version", &pb::OsInfo::mutable_build_version},
      {OS_INFO_BUILD, "os_build", &pb::OsInfo::mutable_build},
  };
  struct number_field {
    int index;
    const char* log_name;
    void (pb::OsInfo::*set)(uint32_t);
  };
  static const number_field kNumbers[] = {
      {OS_INFO_MAJOR, "major", &pb::OsInfo::set_major},
      {OS_INFO_MINOR, "minor", &pb::OsInfo::set_minor},
      {OS_INFO_PATCH, "patch", &pb::OsInfo::set_patch},
      {OS_INFO_BUILD_NUM, "build_num", &pb::OsInfo::set_build_num},
  };
  for (const text_field& f : kTexts) {
    const char* text = texts[f.index];
    const size_t len = strnlen(text, OS_INFO_TEXT_SIZE);
    // An empty text leaves its field unset rather than set to an empty string.
    if (len == 0) continue;
    if (f.log_name != nullptr)
      VLOG_D(&g_log_posture, "Posture OS info: %s=%.*s", f.log_name, static_cast<int>(len), text);
    (info->*f.field)()->assign(text, len);
  }
  for (const number_field& f : kNumbers) {
    const std::string text(texts[f.index], strnlen(texts[f.index], OS_INFO_TEXT_SIZE));
    if (text.empty()) continue;
    VLOG_D(&g_log_posture, "Posture OS info: %s=%s", f.log_name, text.c_str());
    uint32_t value = 0;
    // A text that is not a number, or is too large, has been logged above but leaves the field
    // unset; the remaining numbers are still tried.
    if (posture_parse_os_number(text.c_str(), &value)) (info->*f.set)(value);
  }
}

// Fills only the texts whose keys occur in the file; the others keep what the caller put there.
// When a key is repeated the last assignment wins. A file with none of the keys still answers 0;
// only a failed open is an error.
int os_release_read(const char* path, os_info_texts& texts) {
  std::ifstream in(path);
  if (!in) {
    VLOG_W(&g_log_posture, "cannot read %s", path);
    return -ERR_OS;
  }
  std::string line;
  while (std::getline(in, line)) {
    // The key ends at the first '=', so a value may itself contain that character.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string value = os_release_value(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME") {
      copy_text(texts[OS_INFO_FULL_VERSION], value);
    } else if (key == "NAME") {
      copy_text(texts[OS_INFO_NAME], value);
    } else if (key == "VERSION_ID") {
      const int parts[] = {OS_INFO_MAJOR, OS_INFO_MINOR, OS_INFO_PATCH};
      // All three parts are cleared before parsing, so a shorter version cannot keep parts of an
      // earlier one. "22.04" gives major "22", minor "04" and an empty patch.
      for (int index : parts) texts[index][0] = '\0';
      std::string_view rest = value;
      for (int index : parts) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // Stops at the first part that is not purely digits and keeps those before it: "12.rc1.3"
        // yields only major "12".
        if (!all_digits(part)) break;
        copy_text(texts[index], part);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
    }
  }
  return 0;
}

// Writes only the architecture and host name, which os_release_read leaves alone, so the two can
// run in either order. If uname fails, both texts stay as they were.
void os_info_fill_uname(os_info_texts& texts) {
  struct utsname name = {};
  if (uname(&name) != 0) return;
  copy_text(texts[OS_INFO_OS_ARCHITECTURE], name.machine);
  copy_text(texts[OS_INFO_HOST_NAME], name.nodename);
}

// The OS info sub-message is created even when every text is empty, so it is then present in the
// report with no fields set.
void posture_add_os_info(pb::DevicePostureReportReq* report, int os_type,
                         const os_info_texts& texts) {
  report->set_os_type(static_cast<proto::ClientOsType>(client_os_type_from_number(os_type)));
  posture_fill_os_info(texts, report->mutable_posture_os_info());
}

// The fixed-width fields are read with a bound, so a field filled to its last character needs no
// NUL.
void posture_add_joined_domain(pb::DevicePostureReportReq* report,
                               const posture_joined_domain* domain) {
  const std::string flat(domain->flat_domain,
                         strnlen(domain->flat_domain, sizeof(domain->flat_domain)));
  const std::string full(domain->full_domain,
                         strnlen(domain->full_domain, sizeof(domain->full_domain)));
  const std::string guid(domain->guid, strnlen(domain->guid, sizeof(domain->guid)));
  const std::string tenant(domain->tenant_id,
                           strnlen(domain->tenant_id, sizeof(domain->tenant_id)));
  if (!tenant.empty())
    report->mutable_device_joined_domain()->mutable_azure_ad()->set_tenant_id(tenant);
  // Calling a mutable_ accessor creates the sub-message, so this return keeps an empty on-premises
  // entry out of the report when only a tenant, or nothing, is known.
  if (flat.empty() && full.empty() && guid.empty()) return;
  pb::DeviceOnPremADJoined* on_prem = report->mutable_device_joined_domain()->mutable_on_prem_ad();
  if (!flat.empty()) on_prem->set_domain_flat(flat);
  // The full domain is reported twice, in the on-premises entry and in the report's own
  // joined_domain field. A flat name or GUID alone does not set the latter.
  if (!full.empty()) {
    on_prem->set_domain_full(full);
    report->set_joined_domain(full);
  }
  if (!guid.empty()) on_prem->set_guid(guid);
}

// Names only the fields that are filled. With just the full domain corp.example the text is " On
// prem AD: full domain {corp.example}", leading blank included; with no field filled it is empty
// and nothing is logged.
std::string posture_joined_domain_text(const posture_joined_domain* domain) {
  char text[2048];
  size_t used = 0;
  // Each piece is a literal label and a field value, kept inside the 2047-character cut.
  const auto append = [&](const char* label, const char* value, const char* close) {
    for (const char* part : {label, value, close}) {
      while (*part != '\0' && used < sizeof(text) - 1) text[used++] = *part++;
    }
    text[used] = '\0';
  };
  text[0] = '\0';
  if (domain->tenant_id[0] != '\0') append("Azure AD tenant ID {", domain->tenant_id, "}");
  if (domain->full_domain[0] != '\0' || domain->flat_domain[0] != '\0' || domain->guid[0] != '\0') {
    append(" On prem AD:", "", "");
    if (domain->full_domain[0] != '\0') append(" full domain {", domain->full_domain, "}");
    if (domain->flat_domain[0] != '\0') append(" flat domain {", domain->flat_domain, "}");
    if (domain->guid[0] != '\0') append(" GUID {", domain->guid, "}");
  }
  std::string result(text, used);
  if (!result.empty()) VLOG_I(&g_log_posture, "%s%s", "", result.c_str());
  return result;
}

// The comparison is exact and case-sensitive: "encrypted" gives 4, while "Encrypted", null or any
// other text gives 7.
uint32_t posture_disk_encryption_state(const char* state) {
  struct entry {
    const char* text;
    uint32_t attribute;
  };
  static const entry kStates[] = {
      {"unencrypted", 3}, {"encrypted", 4}, {"suspended", 5}, {"partial", 6}};
  if (state != nullptr) {
    for (const entry& e : kStates)
      if (strcmp(state, e.text) == 0) return e.attribute;
  }
  return 7;  // state_unknown
}

// Adds one product per volume, each a copy of the given product, or a single one when no volumes
// are listed, so the encryption flags are still reported. With only encryption_active set, a
// volume in state "partial" gets attributes 2 and 6 after those the product already had.
void posture_add_disk_encryption_products(pb::DevicePostureReportReq* report,
                                          const pb::DevicePostureProduct& product,
                                          bool fully_encrypted, bool encryption_active,
                                          const std::vector<posture_volume>& volumes) {
  constexpr uint32_t kFullyEncrypted = 1;
  constexpr uint32_t kEncryptionActive = 2;
  constexpr int kEncryptedPartition = 2;  // device_posture_property_id
  const auto add_entry = [&]() {
    pb::DevicePostureProduct* entry = report->add_products();
    *entry = product;
    // Set after the copy, which replaces every field of the new entry, the type included.
    entry->set_type(proto::disk_encryption);
    if (fully_encrypted) entry->add_attributes(kFullyEncrypted);
    if (encryption_active) entry->add_attributes(kEncryptionActive);
    return entry;
  };
  if (volumes.empty()) {
    add_entry();
    return;
  }
  for (const posture_volume& volume : volumes) {
    pb::DevicePostureProduct* entry = add_entry();
    entry->add_attributes(posture_disk_encryption_state(volume.state));
    // The entry stays in the report with its state; only the partition property is left out.
    if (volume.path.empty()) continue;  // a volume the product names no path for
    pb::DevicePostureProperty* property = entry->add_properties();
    property->set_id(static_cast<pb::device_posture_property_id>(kEncryptedPartition));
    property->set_value(volume.path);
  }
}

// resp must not be null. A missing result is told apart before the value is read, since an absent
// field would otherwise pass for whatever number the struct holds.
posture_answer_action posture_answer_decide(const Proto__DtlsCmdV2__DevicePostureReportResp* resp) {
  if (!resp->has_result) {
    VLOG_E(&g_log_posture, "%s: Critical error - no result field in server response", __func__);
    return POSTURE_ANSWER_NO_RESULT;
  }
  const int result = wire_enum(resp->result);
  switch (result) {
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_ALLOWED:
      return POSTURE_ANSWER_ALLOWED;
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_BLOCKED:
      if (resp->result_msg != nullptr)
        VLOG_W(&g_log_posture, "Server response message: \"%s\"", resp->result_msg);
      return POSTURE_ANSWER_BLOCKED;
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_CONFIG_CHANGED:
      return POSTURE_ANSWER_CONFIG_CHANGED;
    default:
      VLOG_I(&g_log_posture, "posture report answered with result %d", result);
      return POSTURE_ANSWER_OTHER;
  }
}

// Revision 0 is refused and leaves the payload empty. An empty id list is accepted and packs as a
// report with the revision alone.
int detected_networks_report_pack(uint64_t revision, const std::vector<uint64_t>& network_ids,
                                  std::vector<uint8_t>* payload) {
  payload->clear();
  if (revision == 0) return -ERR_ARG;
  Proto__DtlsCmdV2__DetectedNetworksReport report;
  proto__dtls_cmd_v2__detected_networks_report__init(&report);
  report.has_revision = 1;
  report.revision = revision;
  report.n_detectednetworkids = network_ids.size();
  // The report only borrows the caller's ids, and packing just reads them, hence the cast. It must
  // not be released with the protobuf-c free function, which would try to free that array.
  report.detectednetworkids = const_cast<uint64_t*>(network_ids.data());
  // pack writes without knowing the buffer's size, so the payload has to be sized first.
  payload->resize(proto__dtls_cmd_v2__detected_networks_report__get_packed_size(&report));
  if (proto__dtls_cmd_v2__detected_networks_report__pack(&report, payload->data()) !=
      payload->size()) {
    payload->clear();
    return -ERR_UNKNOWN;
  }
  return 0;
}

int posture_report_to_json(const pb::DevicePostureReportReq& report, bool pretty,
                           std::string* json) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = pretty;
  // Keeps the names as spelled in the .proto file instead of the lowerCamelCase that protobuf
  // prints by default. The parser accepts both spellings.
  options.preserve_proto_field_names = true;
  json->clear();
  const auto status = google::protobuf::util::MessageToJsonString(report, json, options);
  if (!status.ok()) {
    VLOG_E(&g_log_posture, "Failed to serialize posture report to JSON: %s",
           status.ToString().c_str());
    json->clear();
    return -ERR_UNKNOWN;
  }
  return 0;
}

int posture_report_from_json(const std::string& json, pb::DevicePostureReportReq* report) {
  report->Clear();
  const google::protobuf::util::JsonParseOptions options;  // unknown keys and names fail
  const auto status = google::protobuf::util::JsonStringToMessage(json, report, options);
  // Required fields are checked as well as the syntax. A failed parse may have filled part of the
  // message, so it is cleared again and the caller never sees half a report.
  if (!status.ok() || !report->IsInitialized()) {
    VLOG_E(&g_log_posture, "Failed parsing DevicePostureWorker JSON output");
    report->Clear();
    return -ERR_ARG;
  }
  return 0;
}
