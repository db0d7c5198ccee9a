// Reading of the account and user properties into the configuration record. One table row per
// property says where its value comes from, the form it is read in, the range it must fall in,
// what the property is without a value (or with one out of range), and the field it goes to.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "utils/base/vesk_json.h"
#include "vesk-config.h"
#include "vesk-log-modules.h"

using config_field::member;

namespace {

using PropertyMap = GPValueParser::PropertyMap;

// Where a value comes from.
enum property_source : uint8_t {
  // A user value of the wrong form counts as none here, so the account's value still applies. The
  // range is checked only after the pick: a user value out of range leads to the default, not to
  // the account's value.
  kDirect,     // the account's value, replaced by a value of the right form in the user's
  // A user value of the wrong form hides the account's. With a number under a text key in the
  // user's object and a good text in the account's, the property ends up without a value.
  kUserFirst,  // the user's object whenever it has the key at all, else the account's
  // Only string members take part, because add_string_members collects nothing else. A bare JSON
  // number or boolean under such a key is passed over, and a text for the same key in the other
  // object can still be picked.
  kSelected,   // the value parser's pick among both objects' texts (user over account)
};

// The form a value is read in.
enum property_form : uint8_t {
  kBool,        // a JSON boolean or a boolean text
  kInt,         // a 32-bit signed number (or its whole decimal text)
  kUint,        // a 32-bit unsigned number (or its whole decimal text)
  // Read at full 32-bit width first, so that 300 reaches the range check as 300 and can be refused
  // before the narrowing store.
  kSmallInt,    // a kInt kept in 8 bits; its range keeps it there
  // 2 and -1 are accepted as values but stored as false, unlike a boolean store, where any number
  // but 0 is true.
  kIntFlag,     // a kInt that counts as true only when it is 1
  kText,        // a non-empty string
  kNumberText,  // a non-empty string that reads whole as a finite number
};

// A value outside [min, max] gives way to the default, after the complaint when there is one.
struct property_range {
  // Both bounds are inclusive and compared as doubles, which hold every 32-bit integer exactly, so
  // one range type serves signed, unsigned and text numbers.
  double min;
  double max;
  // Null means the value is dropped silently. It is called for the numeric forms only; a number
  // text out of range gets no complaint.
  void (*complain)(double value);
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr property_range kAny{-kInfinity, kInfinity, nullptr};
// For a 32-bit signed property only the lower bound bites: 0 and negative numbers give way to the
// default.
constexpr property_range kPositive{1, std::numeric_limits<int32_t>::max(), nullptr};
// Below zero: -0 is not.
const property_range kNegative{-kInfinity, std::nextafter(0.0, -1.0), nullptr};
constexpr property_range kNotNegative{0, kInfinity, nullptr};

// The cast back to 32 bits is exact because the value was read as a 32-bit signed number before it
// became a double.
void complain_distance_weight(double value) {
  // An 8-bit store would wrap 300 to 44 and 200 to a negative signed weight.
  VLOG_W(&ld_veskapi,
         "vpn_client_steering_distance_weight_0_to_100 value %d is outside 0-100, ignored",
         static_cast<int32_t>(value));
}
// The row's default, 255, lies outside this range, so a configured weight can't be mistaken for
// the unset one.
constexpr property_range kPercent{0, 100, complain_distance_weight};

// Meant for a row of the unsigned form. A negative double would have no defined conversion to an
// unsigned integer.
void complain_rtp_policy(double value) {
  VLOG_E(&ld_veskapi,
         "device posture anti malware rtp policy has undefined value: %u, will use default value",
         static_cast<uint32_t>(value));
}
// A value of 3 is logged and then replaced by the row's default, 1.
constexpr property_range kRtpPolicy{0, 2, complain_rtp_policy};

// What a property is before it is read, and instead of a value out of its range.
struct property_default {
  // The absent kind has an effect only on fields that can be empty, the texts and optional
  // booleans. A plain boolean or integer field would be left as it is.
  enum kind_t : uint8_t { kValue, kAbsent, kKeep } kind;
  // 64 bits wide so that -1 and 0xFFFFFFFF, the signed and unsigned unset values, stay distinct
  // until store_number casts them to the type of the field.
  int64_t number;  // for kValue; booleans as 0 and 1
};
constexpr property_default with(int64_t number) { return {property_default::kValue, number}; }
// No text, no flag.
constexpr property_default kAbsent{property_default::kAbsent, 0};
// Whatever the rest of the configuration gave the field.
constexpr property_default kKeep{property_default::kKeep, 0};

// A function pointer rather than a member pointer, so that fields inherited from
// VeskAccountProperties, the record's own fields and fields of a nested structure all fit one
// type. The variant then tells the field types apart, and a row for a field of an unlisted type
// does not compile.
template <typename T>
using field_access = T& (*)(VeskConfig&);
using property_target =
    std::variant<field_access<bool>, field_access<int32_t>, field_access<uint32_t>,
                 field_access<uint8_t>, field_access<vesk_cstr>, field_access<std::optional<bool>>>;

// Each member gets its own instantiation, whose address goes into the table. The deduced return
// type selects the alternative of property_target.
template <auto Member>
auto& field_of(VeskConfig& config) {
  return config.*Member;
}
// Written out because a single member pointer can't reach into a nested structure.
bool& posture_spawn_process(VeskConfig& config) { return config.dev_posture_config.spawn_process; }

// Form and target have to agree, and the compiler does not check it. A text form needs a vesk_cstr
// field, or std::get throws while reading; a numeric form aimed at a vesk_cstr field stores
// nothing.
struct property_row {
  const char* key;
  // Has no effect on the two text forms, which go by the user-first rule whatever is written here.
  property_source source;
  property_form form;
  // Ignored for plain texts.
  property_range range;
  property_default fallback;
  property_target target;
};

// A property whose field is named after its key.
#define VESK_PROPERTY(name, source, form, range, fallback) \
  property_row { #name, source, form, range, fallback, &field_of < &VeskConfig::name> }

// The table is walked twice, once to set defaults and once to read, and no row depends on another.
// A new field needs a row here, or it stays at its zero or empty initial value, which is not the
// unset value. Rows are written out in full where the key is no valid field name, as with the dot
// in the first one, or where the field is named differently or lies elsewhere.
const property_row kProperties[] = {
    {"vpn_client_network_info_ui.mac", kDirect, kBool, kAny, with(false),
     &field_of<&VeskConfig::vpn_client_network_info_ui_mac>},
    VESK_PROPERTY(vpn_client_network_info_wifi_threshold_dbm, kUserFirst, kNumberText, kNegative,
                  kAbsent),
    VESK_PROPERTY(vpn_client_network_info_wifi_hysteresis, kUserFirst, kNumberText, kNotNegative,
                  kAbsent),
    VESK_PROPERTY(vpn_client_network_info_wifi_sample_seconds, kSelected, kInt, kPositive,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_network_info_wifi_min_samples, kSelected, kInt, kPositive,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_network_info_office_mode, kSelected, kBool, kAny, with(true)),
    VESK_PROPERTY(vpn_client_show_balloon_signal, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_network_info_wifi_enabled, kDirect, kBool, kAny, with(true)),
    VESK_PROPERTY(vpn_client_network_info_internet_enabled, kDirect, kBool, kAny, with(true)),
    VESK_PROPERTY(vpn_client_enable_steering_linux, kUserFirst, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_steering_url, kUserFirst, kText, kAny, kAbsent),
    VESK_PROPERTY(vpn_client_geoinfo_url, kUserFirst, kText, kAny, kAbsent),
    VESK_PROPERTY(vpn_client_country_limitations_url, kUserFirst, kText, kAny, kAbsent),
    VESK_PROPERTY(vpn_client_segment_update_interval_minutes, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_geoinfo_update_interval_minutes, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_geoinfo_update_interval_minutes_wifi, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_geoinfo_update_interval_minutes_cell, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_country_limitations_update_interval_minutes, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_candidates_per_location, kDirect, kUint, kAny, with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_n_candidates, kDirect, kUint, kAny, with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_n_candidates_usa, kDirect, kUint, kAny, with(0)),
    VESK_PROPERTY(vpn_client_enable_external_geoinfo_server, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_steering_country_prioritise_max_rtt, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_steering_country_preferred_max_rtt_diff, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_steering_distance_weight_0_to_100, kDirect, kSmallInt, kPercent,
                  with(VESK_UNSET_U8)),
    VESK_PROPERTY(vpn_client_steering_penalty_ms_to_distance_km, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_steering_check_pop_geo_response, kDirect, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_steering_probe_retries, kDirect, kInt, kAny, with(3)),
    VESK_PROPERTY(vpn_client_steering_udp_candidates_before_tcp_fallback, kDirect, kInt, kAny,
                  with(0)),
    VESK_PROPERTY(vpn_client_steering_reconnect_distance_km, kDirect, kInt, kAny, with(200)),
    VESK_PROPERTY(vpn_client_capport_enabled, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_telemetry_failure_chains_enabled, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_captive_portal_max_wait_minutes, kSelected, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_sa_pop_selection_enabled, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_sa_pop_selection_interval_mins, kSelected, kUint, kAny, with(0)),
    VESK_PROPERTY(vpn_client_enable_tdt_login, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_recovery_mode_on_blacklist_enabled, kSelected, kBool, kAny,
                  with(true)),
    VESK_PROPERTY(vpn_client_site_blacklist_enabled, kSelected, kBool, kAny, with(true)),
    VESK_PROPERTY(vpn_client_restart_preflight_on_network_change, kSelected, kBool, kAny,
                  with(true)),
    VESK_PROPERTY(vpn_client_posture_config_change_report_only, kSelected, kBool, kAny, with(true)),
    VESK_PROPERTY(vpn_client_early_reauth_browser, kSelected, kBool, kAny, kAbsent),
    // Overrides the margin "account_configuration" gave.
    {"vpn_client_early_reauth_before_expiry_sec", kSelected, kInt, kAny, kKeep,
     &field_of<&VeskConfig::early_reauth_before_expiry_sec>},
    VESK_PROPERTY(vpn_client_device_posture_anti_malware_rtp_policy, kUserFirst, kUint, kRtpPolicy,
                  with(1)),
    VESK_PROPERTY(vpn_client_dp_max_wait_on_running_collection_sec, kDirect, kUint, kAny, with(60)),
    VESK_PROPERTY(vpn_client_tunnelless_posture_login_delay_sec, kSelected, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_block_ipv6_permit_localhost, kDirect, kIntFlag, kAny, kAbsent),
    VESK_PROPERTY(vpn_client_default_block_ipv6_for_always_on, kDirect, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_prefer_ipv4_dns_prefix_policy, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_service_enabled, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_hw_enabled, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_hw_upload_interval_sec, kDirect, kUint, kAny, with(0)),
    VESK_PROPERTY(vpn_client_dem_pop_probe_enable, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_pop_probe_in_tunnel_enable, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_traceroute_enable, kSelected, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dem_linux_enable, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_upgrade_snooze_max_delay_hours, kSelected, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_upgrade_snooze_option_interval_minutes, kSelected, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_upgrade_final_countdown_sec, kSelected, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_upgrade_short_snooze_sec, kSelected, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_upgrade_max_snooze_count, kSelected, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_diagnostics_collect_logs_enabled_mac, kSelected, kBool, kAny,
                  with(false)),
    VESK_PROPERTY(vpn_client_diagnostics_screen_enabled, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_disable_feedback, kDirect, kUint, kAny, with(0)),
    VESK_PROPERTY(vpn_client_disable_feedback_notifications, kDirect, kUint, kAny, with(0)),
    VESK_PROPERTY(vpn_client_enable_dummy_dns_for_pop_ip, kDirect, kIntFlag, kAny, with(false)),
    VESK_PROPERTY(vpn_client_skip_cp_connectivity_error_enable, kDirect, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_dns_error_as_cp_enable, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_enable_connection_cache, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_enable_connection_cache_cp, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_enable_connection_cache_geoinfo, kDirect, kInt, kAny,
                  with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_connection_cache_validity_period, kDirect, kUint, kAny, with(604800)),
    VESK_PROPERTY(vpn_client_upload_logs_request_timeout_in_seconds, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_upload_logs_max_size_in_bytes, kDirect, kUint, kAny,
                  with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_upload_logs_max_retries, kDirect, kUint, kAny, with(VESK_UNSET_U32)),
    VESK_PROPERTY(vpn_client_upload_logs_on_crash_enabled, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(crash_upload_interval, kSelected, kUint, kAny, with(86400)),
    VESK_PROPERTY(vpn_client_anti_tamper_enable, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_enable_edit_manual_pop_selection, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_dns_test_server_ips_mac, kUserFirst, kText, kAny, kAbsent),
    VESK_PROPERTY(vpn_client_hide_no_private_access, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_managed_networks_gp_enabled, kSelected, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_hide_connection_timer, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_keep_local_proxy_mac, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_tunnel_api_ignore_private_ip, kDirect, kInt, kAny, with(VESK_UNSET)),
    VESK_PROPERTY(vpn_client_ssl_want_write_retry_enable_tcp, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_ssl_want_write_retry_enable_udp, kDirect, kBool, kAny, with(false)),
    VESK_PROPERTY(vpn_client_reconnect_on_distant_pop, kDirect, kBool, kAny, with(false)),
    // The posture configuration's spawn flag, as "account_configuration" gave it unless set.
    {"vpn_client_posture_spawn_process", kSelected, kBool, kAny, kKeep, &posture_spawn_process},
};

#undef VESK_PROPERTY

// What the properties are read from.
struct property_objects {
  // Either object may be null, though not both, so the readers these are handed to have to accept
  // null.
  const cJSON* account;
  const cJSON* user;
  PropertyMap texts;  // every string member of both, the user's over the account's
  // A reference to the configuration's own parser; this structure lives only for the length of one
  // parsePropertiesJson call.
  const GPValueParser& parser;
};

// A key already in the map is overwritten, so the object added last wins, and so does the last of
// duplicate keys within one object. A null object adds nothing, since cJSON_IsObject is false for
// it.
void add_string_members(const cJSON* object, PropertyMap* map) {
  const cJSON* item = nullptr;
  if (!cJSON_IsObject(object)) return;
  cJSON_ArrayForEach(item, object) {
    if (cJSON_IsString(item) && item->string != nullptr) (*map)[item->string] = item->valuestring;
  }
}

// A numeric form read from one object; booleans come as 0 and 1.
std::optional<int64_t> read_in(const cJSON* object, const char* key, property_form form) {
  // The final branch serves all the signed forms: kInt, kSmallInt and kIntFlag. Text forms don't
  // get this far, as read_property sends them elsewhere.
  if (form == kBool) {
    bool value = false;
    if (config_field::get_bool(object, key, &value)) return value ? 1 : 0;
  } else if (form == kUint) {
    uint32_t value = 0;
    if (config_field::get_uint(object, key, &value)) return value;
  } else {
    int32_t value = 0;
    if (config_field::get_int(object, key, &value)) return value;
  }
  // No value covers both a missing key and one of the wrong form; callers can't tell the two
  // apart.
  return std::nullopt;
}

// The counterpart of read_in for kSelected rows. The parser is given the key and the whole map, so
// which text answers is its decision; the result is widened to the same 64-bit number.
std::optional<int64_t> select_number(const property_row& row, const property_objects& from) {
  if (row.form == kBool) {
    const std::optional<bool> value = from.parser.getValueAsBool(row.key, from.texts);
    if (value) return *value ? 1 : 0;
  } else if (row.form == kUint) {
    const std::optional<uint32_t> value =
        from.parser.getValueAsNumeric<uint32_t>(row.key, from.texts);
    if (value) return *value;
  } else {
    const std::optional<int32_t> value =
        from.parser.getValueAsNumeric<int32_t>(row.key, from.texts);
    if (value) return *value;
  }
  return std::nullopt;
}

// The object a user-first key is read from.
const cJSON* user_first_object(const property_row& row, const property_objects& from) {
  // Tests for presence only, not for form. Falling back on a failed read instead would turn this
  // into the kDirect rule.
  return member(from.user, row.key) != nullptr ? from.user : from.account;
}

std::optional<int64_t> read_number(const property_row& row, const property_objects& from) {
  switch (row.source) {
    case kSelected:
      return select_number(row, from);
    case kUserFirst:
      return read_in(user_first_object(row, from), row.key, row.form);
    case kDirect:
      break;
  }
  // The account is consulted only when the user's object gave nothing usable. With a user weight
  // of 300 and an account weight of 50, 300 is returned here, then refused by the range check, and
  // the weight becomes 255.
  const std::optional<int64_t> user = read_in(from.user, row.key, row.form);
  return user ? user : read_in(from.account, row.key, row.form);
}

// Writes values read and defaults alike, without a range check, which is why the unset weight of
// 255 can pass through it.
void store_number(VeskConfig& config, const property_row& row, int64_t number) {
  std::visit(
      [&](auto access) {
        auto& field = access(config);
        using Field = std::remove_reference_t<decltype(field)>;
        // Booleans have to be handled before the integral branch, since bool is an integral type
        // too and a plain cast would turn a flag of 2 into true. For an optional field the
        // assignment also marks it present, so a flag of 0 becomes a present false, distinct from
        // absent.
        if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, std::optional<bool>>) {
          field = row.form == kIntFlag ? number == 1 : number != 0;
        } else if constexpr (std::is_integral_v<Field>) {
          // Narrows without a check. Values that were read fit because of their form, or for the
          // 8-bit field because of the row's range; a default has to be chosen to fit.
          field = static_cast<Field>(number);
        }
      },
      row.target);
}

void apply_default(VeskConfig& config, const property_row& row) {
  switch (row.fallback.kind) {
    case property_default::kValue:
      store_number(config, row, row.fallback.number);
      break;
    case property_default::kAbsent:
      std::visit(
          [&](auto access) {
            auto& field = access(config);
            using Field = std::remove_reference_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, vesk_cstr> ||
                          std::is_same_v<Field, std::optional<bool>>) {
              // Leaves the field empty, which readers can tell from a configured false or text.
              field.reset();
            }
          },
          row.target);
      break;
    // The field belongs to another part of the configuration, whose value has to survive both the
    // default pass and a refused value.
    case property_default::kKeep:
      break;
  }
}

bool in_range(const property_range& range, double value) {
  // Comparisons with NaN are false, so NaN is outside every range, even the unbounded one.
  return value >= range.min && value <= range.max;
}

// Texts are always read user-first.
void read_text_property(VeskConfig& config, const property_row& row, const property_objects& from) {
  vesk_cstr text;
  // Without a usable text the field is left alone and holds the default from the earlier pass.
  if (!config_field::get_str_dup(user_first_object(row, from), row.key, &text)) return;
  double number = 0;
  // The number serves only as a check, and the field receives the original text. For the
  // threshold, "-70" is kept as that text, while "5" is refused and leaves the field empty.
  // Parsing comes first, so the range is tested only on a number that was read whole.
  if (row.form == kNumberText &&
      !(parse_double(text.get(), &number) && in_range(row.range, number))) {
    apply_default(config, row);
    return;
  }
  std::get<field_access<vesk_cstr>>(row.target)(config) = std::move(text);
}

// A missing value returns early without touching the field, so the defaults have to be in place
// beforehand. A value out of range sets the default itself.
void read_property(VeskConfig& config, const property_row& row, const property_objects& from) {
  if (row.form == kText || row.form == kNumberText) return read_text_property(config, row, from);
  const std::optional<int64_t> number = read_number(row, from);
  if (!number) return;
  // Only the range check and the complaint use the double; the store takes the integer.
  const auto value = static_cast<double>(*number);
  if (in_range(row.range, value)) return store_number(config, row, *number);
  if (row.range.complain != nullptr) row.range.complain(value);
  apply_default(config, row);
}

}  // namespace

// Has to run after the "account_configuration" values are in place. The kKeep rows override those
// fields, and a later write to them would undo the override.
void VeskConfig::parseAccountAndUserProps(const cJSON* document) {
  // Replaces only the inherited properties part, so the kKeep fields outside it survive. It also
  // clears early_reauth_browser, which has no table row and would otherwise carry over from an
  // earlier parse.
  static_cast<VeskAccountProperties&>(*this) = VeskAccountProperties{};
  // Done before looking at the document, so that one with neither object still leaves a complete
  // set of defaults.
  for (const property_row& row : kProperties) apply_default(*this, row);
  const cJSON* account = member(document, "account_properties");
  const cJSON* user = member(document, "user_properties");
  // A member that is not a JSON object, such as an array or a string, is treated as missing.
  parsePropertiesJson(cJSON_IsObject(account) ? account : nullptr,
                      cJSON_IsObject(user) ? user : nullptr);
}

void VeskConfig::parsePropertiesJson(const cJSON* account, const cJSON* user) {
  // One object alone is enough. With neither, the fields stay as they are, which after
  // parseAccountAndUserProps means the defaults.
  if (account == nullptr && user == nullptr) {
    VLOG_E(&ld_veskapi, "received NULL configuration");
    return;
  }
  property_objects from{account, user, {}, parser_};
  // The order gives the user precedence: for a key that is a string in both objects, the second
  // call overwrites the account's text.
  add_string_members(account, &from.texts);
  add_string_members(user, &from.texts);
  for (const property_row& row : kProperties) read_property(*this, row, from);
  // Runs after the table, once the optional property has its final state. When it is absent,
  // early_reauth_browser keeps the value it had, false after the reset in
  // parseAccountAndUserProps.
  if (vpn_client_early_reauth_browser) early_reauth_browser = *vpn_client_early_reauth_browser;
}
