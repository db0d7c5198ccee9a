/*
 * Reads the settings record from JSON files, writes it back and shows it in the log and on an HTTP
 * page. The table kSettingsFields drives reading, saving, comparing and logging: an entry gives a
 * JSON key, an offset and a kind, and field_ref turns that into the member. Reading stacks the
 * template, the account's file and the manual settings.json, where a later layer wins for the keys
 * it holds. Saving writes just the fields that differ from the template. The refresh and store
 * functions read the layers into a local record to exchange a single value between files and
 * context.
 */
#include "vesk-settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "VeskContext.h"
#include "rt_utils.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-unique.h"

static log_desc& ld = ld_settings;

// offsetof on the record's own members; the record is standard-layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const settings_field kSettingsFields[] = {
    {"enable_preflight_connectivity_test",
     offsetof(VeskSettings, enable_preflight_connectivity_test), 0, SETTINGS_KIND_I32},
    {"segment_id", offsetof(VeskSettings, segment_id), 0, SETTINGS_KIND_U32},
    {"segment_uuid", offsetof(VeskSettings, segment_uuid), 200, SETTINGS_KIND_TEXT},
    {"steering_segment_url", offsetof(VeskSettings, steering_segment_url), 2048,
     SETTINGS_KIND_TEXT},
    {"steering_geoinfo_url", offsetof(VeskSettings, steering_geoinfo_url), 2048,
     SETTINGS_KIND_TEXT},
    {"steering_country_limitations_url", offsetof(VeskSettings, steering_country_limitations_url),
     2048, SETTINGS_KIND_TEXT},
    {"steering_report_path", offsetof(VeskSettings, steering_report_path), 4096,
     SETTINGS_KIND_TEXT},
    {"steering_test_only", offsetof(VeskSettings, steering_test_only), 0, SETTINGS_KIND_BOOL},
    {"steering_sta_hardcoded", offsetof(VeskSettings, steering_sta_hardcoded), 0,
     SETTINGS_KIND_BOOL},
    {"steering_update_segment", offsetof(VeskSettings, steering_update_segment), 0,
     SETTINGS_KIND_BOOL},
    {"steering_segment_update_interval_minutes",
     offsetof(VeskSettings, steering_segment_update_interval_minutes), 0, SETTINGS_KIND_U32},
    {"steering_geoinfo_update_interval_minutes",
     offsetof(VeskSettings, steering_geoinfo_update_interval_minutes), 0, SETTINGS_KIND_U32},
    {"steering_geoinfo_update_interval_minutes_wifi",
     offsetof(VeskSettings, steering_geoinfo_update_interval_minutes_wifi), 0, SETTINGS_KIND_U32},
    {"steering_geoinfo_update_interval_minutes_cell",
     offsetof(VeskSettings, steering_geoinfo_update_interval_minutes_cell), 0, SETTINGS_KIND_U32},
    {"steering_country_limitations_update_interval_minutes",
     offsetof(VeskSettings, steering_country_limitations_update_interval_minutes), 0,
     SETTINGS_KIND_U32},
    {"steering_candidates_per_location", offsetof(VeskSettings, steering_candidates_per_location),
     0, SETTINGS_KIND_U32},
    {"steering_n_candidates", offsetof(VeskSettings, steering_n_candidates), 0, SETTINGS_KIND_U32},
    {"steering_n_candidates_usa", offsetof(VeskSettings, steering_n_candidates_usa), 0,
     SETTINGS_KIND_U32},
    {"steering_fixed_rtt", offsetof(VeskSettings, steering_fixed_rtt), 0, SETTINGS_KIND_U32},
    {"steering_enable_external_geoinfo_server",
     offsetof(VeskSettings, steering_enable_external_geoinfo_server), 0, SETTINGS_KIND_I32},
    {"steering_country_prioritise_max_rtt",
     offsetof(VeskSettings, steering_country_prioritise_max_rtt), 0, SETTINGS_KIND_U32},
    {"steering_country_preferred_max_rtt_diff",
     offsetof(VeskSettings, steering_country_preferred_max_rtt_diff), 0, SETTINGS_KIND_U32},
    {"steering_distance_weight_0_to_100", offsetof(VeskSettings, steering_distance_weight_0_to_100),
     0, SETTINGS_KIND_U8},
    {"steering_penalty_ms_to_distance_km",
     offsetof(VeskSettings, steering_penalty_ms_to_distance_km), 0, SETTINGS_KIND_U32},
    {"steering_check_pop_geo_response", offsetof(VeskSettings, steering_check_pop_geo_response), 0,
     SETTINGS_KIND_BOOL},
    {"steering_probe_retries", offsetof(VeskSettings, steering_probe_retries), 0, SETTINGS_KIND_U8},
    {"steering_udp_candidates_before_tcp_fallback",
     offsetof(VeskSettings, steering_udp_candidates_before_tcp_fallback), 0, SETTINGS_KIND_U8},
    {"steering_reconnect_distance_km", offsetof(VeskSettings, steering_reconnect_distance_km), 0,
     SETTINGS_KIND_I32},
    {"reconnect_on_distant_pop", offsetof(VeskSettings, reconnect_on_distant_pop), 0,
     SETTINGS_KIND_BOOL},
    {"keepalive_timeout_in_sec", offsetof(VeskSettings, keepalive_timeout_in_sec), 0,
     SETTINGS_KIND_U8},
    {"keepalive_total_tries", offsetof(VeskSettings, keepalive_total_tries), 0, SETTINGS_KIND_U8},
    {"enable_dummy_dns_for_pop_ip", offsetof(VeskSettings, enable_dummy_dns_for_pop_ip), 0,
     SETTINGS_KIND_BOOL},
    {"skip_cp_connectivity_error_enable", offsetof(VeskSettings, skip_cp_connectivity_error_enable),
     0, SETTINGS_KIND_I32},
    {"dns_error_as_cp_enable", offsetof(VeskSettings, dns_error_as_cp_enable), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache", offsetof(VeskSettings, enable_connection_cache), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache_gp", offsetof(VeskSettings, enable_connection_cache_gp), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache_cp", offsetof(VeskSettings, enable_connection_cache_cp), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache_cp_gp", offsetof(VeskSettings, enable_connection_cache_cp_gp), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache_geoinfo", offsetof(VeskSettings, enable_connection_cache_geoinfo), 0,
     SETTINGS_KIND_I32},
    {"enable_connection_cache_geoinfo_gp",
     offsetof(VeskSettings, enable_connection_cache_geoinfo_gp), 0, SETTINGS_KIND_I32},
    {"connection_cache_validity_period", offsetof(VeskSettings, connection_cache_validity_period),
     0, SETTINGS_KIND_U32},
    {"connection_cache_validity_period_gp",
     offsetof(VeskSettings, connection_cache_validity_period_gp), 0, SETTINGS_KIND_U32},
    {"captive_portal_max_wait_minutes", offsetof(VeskSettings, captive_portal_max_wait_minutes), 0,
     SETTINGS_KIND_U32},
    {"max_wait_on_running_collection_sec",
     offsetof(VeskSettings, max_wait_on_running_collection_sec), 0, SETTINGS_KIND_U32},
    {"dns_test_server_ips_mac", offsetof(VeskSettings, dns_test_server_ips_mac), 1024,
     SETTINGS_KIND_TEXT},
    {"ssl_want_write_retry_enable_tcp", offsetof(VeskSettings, ssl_want_write_retry_enable_tcp), 0,
     SETTINGS_KIND_BOOL},
    {"ssl_want_write_retry_enable_udp", offsetof(VeskSettings, ssl_want_write_retry_enable_udp), 0,
     SETTINGS_KIND_BOOL},
    {"posture_spawn_process", offsetof(VeskSettings, posture_spawn_process), 0, SETTINGS_KIND_BOOL},
    {"sa_pop_selection_enabled", offsetof(VeskSettings, sa_pop_selection_enabled), 0,
     SETTINGS_KIND_BOOL},
    {"sa_pop_selection_interval_mins", offsetof(VeskSettings, sa_pop_selection_interval_mins), 0,
     SETTINGS_KIND_U32},
    {"enable_tdt_login", offsetof(VeskSettings, enable_tdt_login), 0, SETTINGS_KIND_BOOL},
    {"posture_config_change_report_only", offsetof(VeskSettings, posture_config_change_report_only),
     0, SETTINGS_KIND_BOOL},
    {"early_reauth_browser_enabled", offsetof(VeskSettings, early_reauth_browser_enabled), 0,
     SETTINGS_KIND_BOOL},
    {"early_reauth_before_expiry_sec", offsetof(VeskSettings, early_reauth_before_expiry_sec), 0,
     SETTINGS_KIND_U32},
};
#pragma GCC diagnostic pop
// Follows the table by itself when an entry is added. A new member of VeskSettings does need an
// entry: fromJson zeroes the record and restores what the table lists, so a member without one
// would be lost when a file is read, and would be neither saved nor logged. For a text entry the
// length must match the member's array, as it bounds memset, memcpy and memcmp.
const size_t kSettingsFieldCount = sizeof(kSettingsFields) / sizeof(kSettingsFields[0]);

namespace {

VeskSettings make_template() {
  VeskSettings t;
  // Clears the full text arrays, not just their first bytes. field_differs compares texts over
  // their whole length, so leftover bytes here would make empty texts look changed and be saved.
  std::memset(&t, 0, sizeof(t));
  t.enable_preflight_connectivity_test = 1;
  t.segment_id = 0;
  t.segment_uuid[0] = 0;
  t.steering_segment_url[0] = 0;
  t.steering_geoinfo_url[0] = 0;
  t.steering_country_limitations_url[0] = 0;
  t.steering_report_path[0] = 0;
  t.steering_test_only = false;
  t.steering_sta_hardcoded = false;
  t.steering_update_segment = false;
  // The intervals are in minutes: 2880 is two days, 360 is six hours and 1440 is one day.
  t.steering_segment_update_interval_minutes = 2880;
  t.steering_geoinfo_update_interval_minutes = 360;
  t.steering_geoinfo_update_interval_minutes_wifi = 60;
  t.steering_geoinfo_update_interval_minutes_cell = 10;
  t.steering_country_limitations_update_interval_minutes = 1440;
  t.steering_candidates_per_location = 2;
  t.steering_n_candidates = 16;
  t.steering_n_candidates_usa = 0;
  t.steering_fixed_rtt = 0;
  t.steering_enable_external_geoinfo_server = 1;
  t.steering_country_prioritise_max_rtt = 100;
  t.steering_country_preferred_max_rtt_diff = 0;
  t.steering_distance_weight_0_to_100 = 0;
  t.steering_penalty_ms_to_distance_km = 6;
  t.steering_check_pop_geo_response = true;
  t.steering_probe_retries = 3;
  t.steering_udp_candidates_before_tcp_fallback = 0;
  t.steering_reconnect_distance_km = 200;
  t.reconnect_on_distant_pop = false;
  t.keepalive_timeout_in_sec = 1;
  t.keepalive_total_tries = 6;
  t.enable_dummy_dns_for_pop_ip = false;
  t.skip_cp_connectivity_error_enable = 1;
  t.dns_error_as_cp_enable = 0;
  // A file can set this field, while a configuration update writes only the one with _gp. The -1
  // differs from both 0 and 1, so either of those, once read from a file, is saved again.
  t.enable_connection_cache = -1;
  t.enable_connection_cache_gp = 0;
  t.enable_connection_cache_cp = -1;
  t.enable_connection_cache_cp_gp = 1;
  t.enable_connection_cache_geoinfo = -1;
  t.enable_connection_cache_geoinfo_gp = 0;
  t.connection_cache_validity_period = 0;
  t.connection_cache_validity_period_gp = 604800;
  // The largest uint32_t lies outside the accepted 1 to 15, so log shows it as not configured.
  t.captive_portal_max_wait_minutes = 4294967295u;
  t.max_wait_on_running_collection_sec = 60;
  t.dns_test_server_ips_mac[0] = 0;
  t.ssl_want_write_retry_enable_tcp = false;
  t.ssl_want_write_retry_enable_udp = false;
  t.posture_spawn_process = false;
  t.sa_pop_selection_enabled = false;
  t.sa_pop_selection_interval_mins = 5;
  t.enable_tdt_login = false;
  t.posture_config_change_report_only = true;
  t.early_reauth_browser_enabled = false;
  t.early_reauth_before_expiry_sec = 60;
  return t;
}

// Reaches a member through its table offset. T is not checked against the entry, so it has to be
// the type that belongs to f.kind; the callers see to this by calling it inside a switch over the
// kind. For text, T is char and the reference leads to the first character of the array.
template <typename T>
T& field_ref(VeskSettings* s, const settings_field& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(s) + f.offset);
}
template <typename T>
const T& field_ref(const VeskSettings* s, const settings_field& f) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(s) + f.offset);
}

// A number field's value. nlohmann's conversion casts a number without a range check, which is
// undefined for a fraction outside the type; a number the field cannot hold is refused like a
// value of the wrong type, and the previous value stays. Fractions inside the range are cut.
template <typename T>
T number_value(const nlohmann::json& value) {
  using limits = std::numeric_limits<T>;
  // Stays true for values that are not numbers, so these go straight to the conversion at the end:
  // true becomes 1 in a number field, while a string makes get throw.
  bool fits = true;
  if (value.is_number_float()) {
    // The limits of the field types, at most 32 bits wide, are exact as double. The comparison
    // looks at the uncut number: for uint8_t, 254.9 passes and becomes 254, but 255.5 and -0.5 are
    // refused although cutting them would give 255 and 0.
    const double d = value.get<double>();
    fits = d >= static_cast<double>(limits::min()) && d <= static_cast<double>(limits::max());
  } else if (value.is_number_unsigned()) {
    // nlohmann answers true to is_number_integer for unsigned numbers as well, so this branch must
    // come first; a value above the int64_t range would otherwise turn negative in the next one.
    // For example, 300 is refused for uint8_t and 4294967295 fits uint32_t.
    fits = value.get<uint64_t>() <= static_cast<uint64_t>(limits::max());
  } else if (value.is_number_integer()) {
    // In a parsed file the integers left for this branch are the negative ones: -1 fits an int32_t
    // field and is refused for the unsigned types instead of wrapping to 4294967295.
    const int64_t n = value.get<int64_t>();
    fits = n >= static_cast<int64_t>(limits::min()) && n <= static_cast<int64_t>(limits::max());
  }
  // fromJson catches this for each field separately, so a number that does not fit costs only its
  // own field.
  if (!fits) throw std::out_of_range("number " + value.dump() + " does not fit the field");
  return value.get<T>();  // other types convert or throw as nlohmann decides
}

// Decides what toJson saves. An unknown kind counts as equal and so stays out of the file.
bool field_differs(const VeskSettings* a, const VeskSettings* b, const settings_field& f) {
  switch (f.kind) {
    case SETTINGS_KIND_BOOL:
      return field_ref<bool>(a, f) != field_ref<bool>(b, f);
    case SETTINGS_KIND_I32:
      return field_ref<int32_t>(a, f) != field_ref<int32_t>(b, f);
    case SETTINGS_KIND_U8:
      return field_ref<uint8_t>(a, f) != field_ref<uint8_t>(b, f);
    case SETTINGS_KIND_U32:
      return field_ref<uint32_t>(a, f) != field_ref<uint32_t>(b, f);
    case SETTINGS_KIND_TEXT:
      // Compares the whole array, past the terminator too. This works as a text comparison only
      // while writers zero the unused rest, as fromJson and Updater::text do.
      return std::memcmp(&field_ref<char>(a, f), &field_ref<char>(b, f), f.length) != 0;
  }
  return false;
}

// On failure out stays as it was, and err receives the reader's result with its sign turned, the
// form that getByAccountId hands to strerror.
bool read_text_file(const std::string& path, std::string* out, int* err) {
  char* buffer = nullptr;
  size_t length = 0;
  const int rc = read_whole_file(path.c_str(), &buffer, &length);
  if (rc != 0) {
    *err = -rc;
    return false;
  }
  // Takes over the buffer before the copy, so it is freed even if assign throws. The length is
  // passed explicitly, so a zero byte in the file does not end the text early.
  vesk::malloc_ptr<char> content(buffer);
  out->assign(content.get(), length);
  return true;
}

// The order of the calls decides precedence, as a file overwrites only the keys it holds. With the
// template's steering_n_candidates of 16, an account file saying 8 and a settings.json saying 4,
// the result is 4; without the settings.json it is 8.
void read_all_files(VeskSettings* s, const VeskContext* ctx) {
  settings_copy_defaults(s);
  const char* folder = ctx->work_folder_path.c_str();
  // Account 0 would name settings.json itself, so without this test the manual file would be read
  // twice.
  if (ctx->account_id != 0) VeskSettings::getByAccountId(s, folder, ctx->account_id);
  VeskSettings::getByAccountId(s, folder, 0);
}

}  // namespace

// Filled by a function call during static initialisation, so a static initialiser in another
// source file might run earlier and see only zeros. It should be read by code that runs after
// start-up.
const VeskSettings kSettingsTemplate = make_template();

// Replaces the complete record bytewise, which requires VeskSettings to stay trivially copyable; a
// std::string member would break this and the memset in fromJson. A null pointer is ignored.
void settings_copy_defaults(VeskSettings* settings) {
  if (settings != nullptr) std::memcpy(settings, &kSettingsTemplate, sizeof(VeskSettings));
}

// One range serves the configuration update, the store function and the log. Both ends count: 1
// and 15 are valid, 0 and 16 are not.
bool captive_portal_wait_minutes_is_valid(uint32_t minutes) {
  return minutes >= 1 && minutes <= 15;
}

// For "/data" and account 42 the result is "/data/42-settings.json", for account 0 it is
// "/data/settings.json". work_folder must not be null, since a std::string is built from it. An
// empty result stands for a path that is too long, and callers have to test for it.
std::string settings_file_path(const char* work_folder, uint32_t account_id) {
  std::string path = work_folder;
  // The empty test comes first because back() on an empty string is undefined. An empty folder
  // therefore gives a path directly under "/".
  if (path.empty() || path.back() != '/') path += '/';
  path += account_id != 0 ? std::to_string(account_id) + "-settings.json" : "settings.json";
  // A cut path would name a different file; such a folder gets no settings file at all.
  if (path.size() > 1023) return {};
  return path;
}

// Answers 0 even when files are missing or broken, since the layers that could be read, at least
// the template, still form a full set of values. settings must not be null, because the log at the
// end reads it.
int VeskSettings::read(VeskSettings* settings, const VeskContext* context) {
  if (context == nullptr) return ERR_INTERNAL;
  read_all_files(settings, context);
  VeskSettings::log(settings, LOG_LEVEL_DEBUG);
  return 0;
}

// Lays one file over the values already in settings and reports trouble only in the log. A file
// that cannot be read or parsed leaves the record as it was.
void VeskSettings::getByAccountId(VeskSettings* settings, const char* work_folder,
                                  uint32_t account_id) {
  if (settings == nullptr || work_folder == nullptr) {
    VLOG_E(&ld, "Got NULL references");
    return;
  }
  const std::string path = settings_file_path(work_folder, account_id);
  if (path.empty()) {
    VLOG_E(&ld, "settings path in <%s> is longer than 1023 characters", work_folder);
    return;
  }
  std::string text;
  int err = 0;
  if (!read_text_file(path, &text, &err)) {
    // A failed read of settings.json passes silently, as that file is optional; for an account's
    // file the reason goes to the debug log.
    if (account_id != 0) {
      VLOG_D(&ld, "Error reading the file <%s> (errno=%s)", path.c_str(), std::strerror(err));
    }
    return;
  }
  // Reached only after a successful read, so the warning tells that a settings.json exists and may
  // hide the account's own values.
  if (account_id == 0) VLOG_W(&ld, "Overriding with manual settings");
  fromJson(settings, text, path);
}

void VeskSettings::fromJson(VeskSettings* settings, const std::string& text,
                            const std::string& path) {
  // Parsing finishes before settings is touched, so broken text leaves every value in place.
  nlohmann::json doc;
  try {
    // The nullptr leaves out the parser callback, and true asks for the exceptions the catch below
    // relies on. A comment in the file is a syntax error, and the whole file is then skipped.
    doc = nlohmann::json::parse(text, nullptr, true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Error JSON parsing: <%s>, error: %s", path.c_str(), e.what());
    return;
  }
  // Keeps the old values while the record is zeroed and rebuilt from the table. The zeroing also
  // clears bytes that belong to no entry, such as padding.
  const VeskSettings previous = *settings;
  std::memset(settings, 0, sizeof(VeskSettings));
  for (size_t i = 0; i < kSettingsFieldCount; ++i) {
    const settings_field& f = kSettingsFields[i];
    // Puts the old value back first, so a missing, null or unsuitable entry can simply leave it.
    // The size follows the kind: the full array for text, 1 byte for bool and uint8_t, 4 for the
    // 32-bit numbers. A new kind of another width must be added to this choice.
    std::memcpy(reinterpret_cast<char*>(settings) + f.offset,
                reinterpret_cast<const char*>(&previous) + f.offset,
                f.kind == SETTINGS_KIND_TEXT                                 ? f.length
                : f.kind == SETTINGS_KIND_BOOL || f.kind == SETTINGS_KIND_U8 ? 1
                                                                             : 4);
    // Valid JSON such as [] or 5 holds no keys. The loop must go on instead of stopping, since the
    // record was zeroed and the remaining fields still need their old values back.
    if (!doc.is_object()) continue;
    const auto it = doc.find(f.name);
    // A JSON null means the same as a missing key: the value of the layer below stays.
    if (it == doc.end() || it->is_null()) continue;
    // Each field has its own try, so a bad entry does not keep the later ones from being read.
    try {
      switch (f.kind) {
        case SETTINGS_KIND_BOOL:
          // Only true and false are accepted; a 1 in the file throws and the old value stays.
          field_ref<bool>(settings, f) = it->get<bool>();
          break;
        case SETTINGS_KIND_I32:
          field_ref<int32_t>(settings, f) = number_value<int32_t>(*it);
          break;
        case SETTINGS_KIND_U8:
          field_ref<uint8_t>(settings, f) = number_value<uint8_t>(*it);
          break;
        case SETTINGS_KIND_U32:
          field_ref<uint32_t>(settings, f) = number_value<uint32_t>(*it);
          break;
        case SETTINGS_KIND_TEXT:
          // Any other type is passed over without a log line, and the restored text remains.
          if (it->is_string()) {
            const std::string& value = it->get_ref<const std::string&>();
            // Cut to the field, never inside a character: a text that is no longer UTF-8
            // could not be saved again.
            const size_t n = vesk::rt::utf8PrefixLength(value.data(), value.size(), f.length - 1);
            char* dst = &field_ref<char>(settings, f);
            // The full length is cleared because the restored old text may be longer than the new
            // one. With n at most f.length - 1 the last byte stays zero: segment_uuid, with its
            // 200 bytes, takes up to 199.
            std::memset(dst, 0, f.length);
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): n < f.length; memset ends it
            std::memcpy(dst, value.data(), n);
          }
          break;
        default:
          VLOG_E(&ld, "%s: Value table entry %s has unexpected value type: %d", __func__, f.name,
                 f.kind);
      }
    } catch (const std::exception& e) {
      // A wrong type and a number out of range both end here before the field is written, so it
      // still holds the restored value.
      VLOG_E(&ld, "Exception during JSON deserialization of field %s: %s", f.name, e.what());
    }
  }
}

// Leaves out fields that equal the template, so a record of pure defaults gives an empty object. A
// field left out follows the template when the file is read back, so changing a template value
// also changes it for accounts whose file lacks the key.
nlohmann::json VeskSettings::toJson(const VeskSettings* settings) {
  nlohmann::json out = nlohmann::json::object();  // keys sorted alphabetically
  for (size_t i = 0; i < kSettingsFieldCount; ++i) {
    const settings_field& f = kSettingsFields[i];
    if (!field_differs(settings, &kSettingsTemplate, f)) continue;
    switch (f.kind) {
      case SETTINGS_KIND_BOOL:
        out[f.name] = field_ref<bool>(settings, f);
        break;
      case SETTINGS_KIND_I32:
        out[f.name] = field_ref<int32_t>(settings, f);
        break;
      case SETTINGS_KIND_U8:
        out[f.name] = static_cast<unsigned>(field_ref<uint8_t>(settings, f));
        break;
      case SETTINGS_KIND_U32:
        out[f.name] = field_ref<uint32_t>(settings, f);
        break;
      case SETTINGS_KIND_TEXT:
        // strnlen keeps the read inside the array even if there is no terminator, and keeps the
        // zeros behind the text out of the file.
        out[f.name] = std::string(&field_ref<char>(settings, f),
                                  strnlen(&field_ref<char>(settings, f), f.length));
        break;
    }
  }
  return out;
}

int VeskSettings::save(const VeskSettings* settings, const VeskContext* context) {
  if (context == nullptr) return ERR_INTERNAL;
  // Account 0 would give the path of settings.json, the manual override, which must not be
  // overwritten by a save.
  if (context->account_id == 0) {
    VLOG_E(&ld, "Requested to update settings, but no account ID given, aborting");
    return ERR_INTERNAL;
  }
  VLOG_I(&ld, "Saving the following settings:");
  VeskSettings::log(settings, LOG_LEVEL_INFO);
  std::string text;
  try {
    // dump throws for text that is not valid UTF-8. This happens before anything is written, so an
    // existing file stays as it is.
    text = toJson(settings).dump(4);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "Exception during JSON serialization: %s", e.what());
    return ERR_INTERNAL;
  }
  // An empty path is turned into ENAMETOOLONG below and so ends like a failed write, with a log
  // line and ERR_OS.
  const std::string path =
      settings_file_path(context->work_folder_path.c_str(), context->account_id);
  // Atomic: a crash while saving must not leave a cut file that silently resets every local
  // setting to the template at the next start.
  const int err =
      path.empty() ? ENAMETOOLONG : atomic_write_file(path.c_str(), text.data(), text.size(), 0644);
  if (err != 0) {
    VLOG_E(&ld, "Failed writing settings file to path= \"%s\", errno=%s", path.c_str(),
           atomic_write_strerror(err));
    return ERR_OS;
  }
  return 0;
}

// Walks the table in its order. A few fields are recognised by their offset, which is unique to a
// member, and printed in their own way. s must not be null.
void VeskSettings::log(const VeskSettings* s, int level) {
  VLOG(&ld, level, "========== vesk-lib settings ==========");
  for (size_t i = 0; i < kSettingsFieldCount; ++i) {
    const settings_field& f = kSettingsFields[i];
    // This field and the next one get a label of their own instead of the table key; the continue
    // keeps the switch below from printing them a second time.
    if (f.offset == offsetof(VeskSettings, enable_connection_cache_cp)) {
      VLOG(&ld, level, "enable_connection_cache for CP: %d", s->enable_connection_cache_cp);
      continue;
    }
    if (f.offset == offsetof(VeskSettings, enable_connection_cache_cp_gp)) {
      VLOG(&ld, level, "enable_connection_cache for CP gp: %d", s->enable_connection_cache_cp_gp);
      continue;
    }
    // A number outside 1 to 15 is not printed, so 4294967295 does not appear as if it were a
    // waiting time. A valid number goes on to the switch.
    if (f.offset == offsetof(VeskSettings, captive_portal_max_wait_minutes) &&
        !captive_portal_wait_minutes_is_valid(s->captive_portal_max_wait_minutes)) {
      VLOG(&ld, level, "captive_portal_max_wait_minutes: not configured");
      continue;
    }
    switch (f.kind) {
      case SETTINGS_KIND_BOOL:
        VLOG(&ld, level, "%s: %s", f.name, field_ref<bool>(s, f) ? "TRUE" : "FALSE");
        break;
      case SETTINGS_KIND_I32:
        VLOG(&ld, level, "%s: %d", f.name, field_ref<int32_t>(s, f));
        break;
      case SETTINGS_KIND_U8:
        VLOG(&ld, level, "%s: %u", f.name, static_cast<unsigned>(field_ref<uint8_t>(s, f)));
        break;
      case SETTINGS_KIND_U32:
        VLOG(&ld, level, "%s: %u", f.name, field_ref<uint32_t>(s, f));
        break;
      case SETTINGS_KIND_TEXT: {
        // The precision of %.*s is taken as an int, hence the cast. Together with strnlen it
        // limits the output to the array.
        const int n = static_cast<int>(strnlen(&field_ref<char>(s, f), f.length));
        if (f.offset == offsetof(VeskSettings, steering_report_path)) {
          VLOG(&ld, level, "%s: %.*s", f.name, n, &field_ref<char>(s, f));
        } else {
          VLOG(&ld, level, "%s: <%.*s>", f.name, n, &field_ref<char>(s, f));
        }
        break;
      }
    }
  }
  VLOG(&ld, level, "=======================================");
}

// Takes one value from the files and leaves the other settings in memory alone, unsaved changes
// included. VeskSettings::read would replace them all.
int settings_refresh_enable_tdt_login(VeskSettings* settings, const VeskContext* context) {
  if (context == nullptr) return ERR_INTERNAL;
  VeskSettings fresh;
  // fresh needs no initial values: the template is copied in first, so it is complete even when
  // neither file exists.
  read_all_files(&fresh, context);
  settings->enable_tdt_login = fresh.enable_tdt_login;
  return 0;
}

int settings_refresh_captive_portal_max_wait_minutes(VeskSettings* settings,
                                                     const VeskContext* context) {
  if (context == nullptr) return ERR_INTERNAL;
  VeskSettings fresh;
  read_all_files(&fresh, context);
  // The number is taken as the files give it and may lie outside 1 to 15, so users of the field
  // have to check it with captive_portal_wait_minutes_is_valid.
  settings->captive_portal_max_wait_minutes = fresh.captive_portal_max_wait_minutes;
  return 0;
}

// The file receives the one new value, but no other in-memory change of the context's record.
int settings_store_enable_tdt_login(VeskContext* context, bool enabled) {
  if (context == nullptr) return ERR_INTERNAL;
  // Memory is set first and keeps the value whatever the save below returns.
  context->settings.enable_tdt_login = enabled;
  VeskSettings fresh;
  read_all_files(&fresh, context);
  // If the layers already yield the value, nothing is written. For false this holds even without
  // any file, as it is the template's value.
  if (fresh.enable_tdt_login == enabled) return 0;
  fresh.enable_tdt_login = enabled;
  // For account 0 save refuses with ERR_INTERNAL, so the new value then lives in memory only.
  return VeskSettings::save(&fresh, context);
}

// A number outside 1 to 15 is stored as the not-configured constant instead of being refused, so a
// call with 0 withdraws an earlier 10.
int settings_store_captive_portal_max_wait_minutes(VeskContext* context, uint32_t minutes) {
  if (context == nullptr) return ERR_INTERNAL;
  const uint32_t value = captive_portal_wait_minutes_is_valid(minutes)
                             ? minutes
                             : SETTINGS_CAPTIVE_PORTAL_NOT_CONFIGURED;
  context->settings.captive_portal_max_wait_minutes = value;
  VeskSettings fresh;
  read_all_files(&fresh, context);
  // Compares with the normalised value, not with minutes: a repeated call with 0 would otherwise
  // never match the stored constant and would save every time.
  if (fresh.captive_portal_max_wait_minutes == value) return 0;
  fresh.captive_portal_max_wait_minutes = value;
  return VeskSettings::save(&fresh, context);
}

// Shows the settings in memory, which may differ from the files. Keys and nesting are the page's
// own, such as candidates under steering for steering_n_candidates, so the output cannot serve as
// a settings file: fromJson looks for the table's flat keys. Text fields are left out.
void jsonPrintSettings(VeskContext* context, nlohmann::ordered_json& out) {
  VESK_LIB_ASSERT(&ld, context != nullptr, "VeskSettings HTTP handler requires a VeskContext");
  const VeskSettings& s = context->settings;
  // ordered_json keeps the order of insertion, so the order of the statements below is the order
  // on the page.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["preflight_connectivity_test"] = s.enable_preflight_connectivity_test;
  nlohmann::ordered_json steering = nlohmann::ordered_json::object();
  steering["segment_id"] = s.segment_id;
  steering["test_only"] = s.steering_test_only;
  steering["sta_hardcoded"] = s.steering_sta_hardcoded;
  steering["update_segment"] = s.steering_update_segment;
  steering["segment_update_interval_minutes"] = s.steering_segment_update_interval_minutes;
  steering["geoinfo_update_interval_minutes"] = s.steering_geoinfo_update_interval_minutes;
  steering["geoinfo_update_interval_minutes_wifi"] =
      s.steering_geoinfo_update_interval_minutes_wifi;
  steering["geoinfo_update_interval_minutes_cell"] =
      s.steering_geoinfo_update_interval_minutes_cell;
  steering["country_limitations_update_interval_minutes"] =
      s.steering_country_limitations_update_interval_minutes;
  steering["candidates_per_location"] = s.steering_candidates_per_location;
  steering["candidates"] = s.steering_n_candidates;
  steering["candidates_usa"] = s.steering_n_candidates_usa;
  steering["fixed_rtt"] = s.steering_fixed_rtt;
  steering["probe_retries"] = static_cast<unsigned>(s.steering_probe_retries);
  steering["udp_candidates_before_tcp_fallback"] =
      static_cast<unsigned>(s.steering_udp_candidates_before_tcp_fallback);
  steering["reconnect_distance_km"] = s.steering_reconnect_distance_km;
  doc["steering"] = std::move(steering);
  // nlohmann turns a list into an object when all its elements are pairs that start with a string.
  // An element of another shape would make the whole an array.
  doc["keepalive"] = {{"timeout_seconds", static_cast<unsigned>(s.keepalive_timeout_in_sec)},
                      {"total_tries", static_cast<unsigned>(s.keepalive_total_tries)}};
  nlohmann::ordered_json cache = nlohmann::ordered_json::object();
  cache["enabled"] = s.enable_connection_cache;
  cache["enabled_gp"] = s.enable_connection_cache_gp;
  cache["captive_portal_enabled"] = s.enable_connection_cache_cp;
  cache["captive_portal_enabled_gp"] = s.enable_connection_cache_cp_gp;
  cache["geoinfo_enabled"] = s.enable_connection_cache_geoinfo;
  cache["geoinfo_enabled_gp"] = s.enable_connection_cache_geoinfo_gp;
  cache["validity_period"] = s.connection_cache_validity_period;
  cache["validity_period_gp"] = s.connection_cache_validity_period_gp;
  doc["connection_cache"] = std::move(cache);
  doc["posture_spawn_process"] = s.posture_spawn_process;
  nlohmann::ordered_json selection = nlohmann::ordered_json::object();
  selection["enabled"] = s.sa_pop_selection_enabled;
  selection["interval_minutes"] = s.sa_pop_selection_interval_mins;
  doc["sa_pop_selection"] = std::move(selection);
  // out is replaced in one step, once the document is complete.
  out = std::move(doc);
}

namespace {
// The constructor of this static object receives the page table during static initialisation, so
// jsonPrintSettings needs no direct call here. It relies on the context at request time and not at
// start-up.
const vesk::http::HandlerRegistrar kSettingsPage("vesklib",
                                                 {{"settings.json", CONTENT_TYPE_APPLICATION_JSON,
                                                   vesk::http::jsonAdapter(jsonPrintSettings)}});
}  // namespace
