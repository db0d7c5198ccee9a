/*
 * Carries the values of a delivered configuration into the settings record and, for a context with
 * an account, on to that account's file. Data flows from VeskConfig into the flat
 * settings_config_values, then field by field through one Updater, which writes what differs and
 * remembers whether anything did. That answer, or a missing file, decides whether a save follows.
 * Markers for "no value" are replaced by kSettingsTemplate defaults on the way. The segment event
 * goes out before the first write, because it needs the old id and uuid. Its sender is state
 * shared between calls.
 */
#include "vesk-settings-config.h"

#include <atomic>
#include <cstring>
#include <string>

#include "VeskContext.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-config.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_settings;

namespace {

// One instance serves one update: changed_ is set but never cleared, so changed() answers for all
// writes since construction. Equal values return before the log line and the write, so applying
// the same configuration again reports a change only where a field really moves.
class Updater {
 public:
  Updater() = default;
  bool changed() const { return changed_; }

  void u32(const char* name, uint32_t* field, uint32_t value) {
    if (*field == value) return;
    VLOG_I(&ld, "Updating %s: %u => %u", name, *field, value);
    *field = value;
    changed_ = true;
  }
  void u8(const char* name, uint8_t* field, uint8_t value) {
    if (*field == value) return;
    VLOG_I(&ld, "Updating %s: %u => %u", name, *field, value);
    *field = value;
    changed_ = true;
  }
  void i32(const char* name, int32_t* field, int32_t value) {
    if (*field == value) return;
    VLOG_I(&ld, "Updating %s: %d => %d", name, *field, value);
    *field = value;
    changed_ = true;
  }
  void boolean(const char* name, bool* field, bool value) {
    if (*field == value) return;
    VLOG_I(&ld, "Updating %s: %d => %d", name, *field, value);
    *field = value;
    changed_ = true;
  }
  void weight(const char* name, uint8_t* field, uint8_t value) {
    if (*field == value) return;
    VLOG_I(&ld, "Updating %s: %d => %d", name, *field, value);
    *field = value;
    changed_ = true;
  }
  // A present text shorter than the field replaces a different one; a missing or empty text
  // clears a stored one.
  void text(const char* name, char* field, size_t size, const char* value) {
    const bool empty = value == nullptr || value[0] == '\0';
    if (empty) {
      // Without this return a field that is already empty would count as a change and cause a save
      // at each update.
      if (field[0] == '\0') return;
      VLOG_D(&ld, "Updating %s: <%s> => <>", name, field);
      std::memset(field, 0, size);
      changed_ = true;
      return;
    }
    // strnlen stops at size, so a long value is not read further than the field could hold. For a
    // 200-byte field a text of 199 characters is stored with its terminator, while one of 200
    // gives len == size and leaves the stored text as it was, rather than storing a cut URL or id.
    const size_t len = strnlen(value, size);
    if (len >= size || std::strcmp(field, value) == 0) return;
    VLOG_D(&ld, "Updating %s: <%s> => <%s>", name, field, value);
    // The whole field is zeroed first. This ends the copied text and leaves no remains of a longer
    // old value behind the terminator. field_differs in the settings store compares all bytes of a
    // text field, so such remains would make equal texts look different.
    std::memset(field, 0, size);
    std::memcpy(field, value, len);
    changed_ = true;
  }

 private:
  bool changed_ = false;
};

// Maps the marker to the fallback and lets everything else through, 0 included: with the
// template's 16, an n_candidates of 0xFFFFFFFF becomes 16, while 0 is stored as 0.
uint32_t or_default(uint32_t value, uint32_t fallback) {
  return value == SETTINGS_CONFIG_UNSET ? fallback : value;
}

// Atomic, so that installing a sender and loading it for an update may happen on different
// threads. Null means that no event is sent.
std::atomic<settings_segment_event_fn> g_segment_event_sender{nullptr};

}  // namespace

void settings_set_segment_event_sender(settings_segment_event_fn sender) {
  g_segment_event_sender = sender;
}

// Copies numbers and flags but only borrows the texts: the pointers lead into buffers the
// configuration holds, so the result must not outlive it. The two VeskSettings callers keep it as
// a local for the length of one update.
settings_config_values settings_config_values_from(const VeskConfig& c) {
  settings_config_values v{};
  v.segment_id = c.sdp_segment_id;
  v.segment_uuid = c.sdp_segment_uuid;
  v.steering_url = c.vpn_client_steering_url.get();
  v.geoinfo_url = c.vpn_client_geoinfo_url.get();
  v.country_limitations_url = c.vpn_client_country_limitations_url.get();
  v.segment_update_interval_minutes = c.vpn_client_segment_update_interval_minutes;
  v.geoinfo_update_interval_minutes = c.vpn_client_geoinfo_update_interval_minutes;
  v.geoinfo_update_interval_minutes_wifi = c.vpn_client_geoinfo_update_interval_minutes_wifi;
  v.geoinfo_update_interval_minutes_cell = c.vpn_client_geoinfo_update_interval_minutes_cell;
  v.country_limitations_update_interval_minutes =
      c.vpn_client_country_limitations_update_interval_minutes;
  v.candidates_per_location = c.vpn_client_candidates_per_location;
  v.n_candidates = c.vpn_client_n_candidates;
  v.n_candidates_usa = c.vpn_client_n_candidates_usa;
  v.enable_external_geoinfo_server = c.vpn_client_enable_external_geoinfo_server;
  v.country_prioritise_max_rtt = c.vpn_client_steering_country_prioritise_max_rtt;
  v.country_preferred_max_rtt_diff = c.vpn_client_steering_country_preferred_max_rtt_diff;
  v.distance_weight_0_to_100 = c.vpn_client_steering_distance_weight_0_to_100;
  v.penalty_ms_to_distance_km = c.vpn_client_steering_penalty_ms_to_distance_km;
  v.check_pop_geo_response = c.vpn_client_steering_check_pop_geo_response;
  v.probe_retries = c.vpn_client_steering_probe_retries;
  v.udp_candidates_before_tcp_fallback = c.vpn_client_steering_udp_candidates_before_tcp_fallback;
  v.reconnect_distance_km = c.vpn_client_steering_reconnect_distance_km;
  v.reconnect_on_distant_pop = c.vpn_client_reconnect_on_distant_pop;
  v.enable_dummy_dns_for_pop_ip = c.vpn_client_enable_dummy_dns_for_pop_ip;
  v.skip_cp_connectivity_error_enable = c.vpn_client_skip_cp_connectivity_error_enable;
  v.dns_error_as_cp_enable = c.vpn_client_dns_error_as_cp_enable;
  v.enable_connection_cache = c.vpn_client_enable_connection_cache;
  v.enable_connection_cache_cp = c.vpn_client_enable_connection_cache_cp;
  v.enable_connection_cache_geoinfo = c.vpn_client_enable_connection_cache_geoinfo;
  v.connection_cache_validity_period = c.vpn_client_connection_cache_validity_period;
  v.captive_portal_max_wait_minutes = c.vpn_client_captive_portal_max_wait_minutes;
  v.dp_max_wait_on_running_collection_sec = c.vpn_client_dp_max_wait_on_running_collection_sec;
  v.dns_test_server_ips_mac = c.vpn_client_dns_test_server_ips_mac.get();
  v.ssl_want_write_retry_enable_tcp = c.vpn_client_ssl_want_write_retry_enable_tcp;
  v.ssl_want_write_retry_enable_udp = c.vpn_client_ssl_want_write_retry_enable_udp;
  v.posture_spawn_process = c.dev_posture_config.spawn_process;
  v.sa_pop_selection_enabled = c.vpn_client_sa_pop_selection_enabled;
  v.sa_pop_selection_interval_mins = c.vpn_client_sa_pop_selection_interval_mins;
  v.enable_tdt_login = c.vpn_client_enable_tdt_login;
  v.posture_config_change_report_only = c.vpn_client_posture_config_change_report_only;
  v.early_reauth_before_expiry_sec = c.early_reauth_before_expiry_sec;
  return v;
}

// A null configuration is passed on instead of being handled here, so settings_update_by_config
// logs the error and answers false. The test has to precede the conversion, which dereferences the
// pointer.
bool VeskSettings::updateByConfig(VeskSettings* settings, const VeskConfig* config) {
  if (config == nullptr) return settings_update_by_config(settings, nullptr, nullptr);
  const settings_config_values values = settings_config_values_from(*config);
  return settings_update_by_config(settings, &values, g_segment_event_sender.load());
}

// With a null configuration the update changes nothing, yet the save decision is still made: an
// account that has its file gets 0, and one without a file gets the current settings written.
int VeskSettings::updateAndSave(VeskContext* context, const VeskConfig* config) {
  if (config == nullptr) return settings_update_and_save(context, nullptr, nullptr);
  const settings_config_values values = settings_config_values_from(*config);
  return settings_update_and_save(context, &values, g_segment_event_sender.load());
}

// Value initialisation gives the fields not assigned below null, false or 0. For some of them zero
// is itself a marker: sa_pop_selection_interval_mins of 0 later turns into the template's 5, and
// early_reauth_before_expiry_sec of 0 turns into 60.
settings_config_values settings_config_values_unset() {
  settings_config_values v{};
  const VeskSettings& t = kSettingsTemplate;
  v.segment_update_interval_minutes = v.geoinfo_update_interval_minutes =
      v.geoinfo_update_interval_minutes_wifi = v.geoinfo_update_interval_minutes_cell =
          v.country_limitations_update_interval_minutes = v.candidates_per_location =
              v.n_candidates = v.country_prioritise_max_rtt = v.country_preferred_max_rtt_diff =
                  v.penalty_ms_to_distance_km = SETTINGS_CONFIG_UNSET;
  v.enable_external_geoinfo_server = -1;
  v.distance_weight_0_to_100 = 255;
  // Not a default marker for this field: update_steering tests for non-zero, so -1 becomes true,
  // which is also the template's value.
  v.check_pop_geo_response = -1;
  // Fields without a marker carry the template's value itself, because the update stores them as
  // they come. A zero left here would replace the template's 3 retries with 0.
  v.probe_retries = t.steering_probe_retries;
  v.reconnect_distance_km = t.steering_reconnect_distance_km;
  v.skip_cp_connectivity_error_enable = v.dns_error_as_cp_enable = v.enable_connection_cache =
      v.enable_connection_cache_cp = v.enable_connection_cache_geoinfo = -1;
  v.connection_cache_validity_period = t.connection_cache_validity_period_gp;
  v.captive_portal_max_wait_minutes = SETTINGS_CAPTIVE_PORTAL_NOT_CONFIGURED;
  v.dp_max_wait_on_running_collection_sec = t.max_wait_on_running_collection_sec;
  v.posture_config_change_report_only = t.posture_config_change_report_only;
  return v;
}

namespace {

// The segment, the steering service and its tuning.
void update_steering(Updater& up, VeskSettings* s, const settings_config_values* c) {
  const VeskSettings& t = kSettingsTemplate;
  // Must stay ahead of the segment_id update, as it compares the old id with the new one; after
  // that write the two are equal and the flag would be false every time. Going from segment 5 to 7
  // sets it to true, and the next update that still carries 7 sets it back to false, which counts
  // as a change too.
  up.boolean("steering_update_segment", &s->steering_update_segment,
             s->segment_id != c->segment_id);
  up.u32("segment_id", &s->segment_id, c->segment_id);
  up.text("segment_uuid", s->segment_uuid, sizeof(s->segment_uuid), c->segment_uuid);
  up.text("steering_segment_url", s->steering_segment_url, sizeof(s->steering_segment_url),
          c->steering_url);
  up.text("steering_geoinfo_url", s->steering_geoinfo_url, sizeof(s->steering_geoinfo_url),
          c->geoinfo_url);
  up.text("steering_country_limitations_url", s->steering_country_limitations_url,
          sizeof(s->steering_country_limitations_url), c->country_limitations_url);

  // A missing interval goes back to the template, not to the value stored last: after a
  // configuration with 30, one without a value gives 2880 again.
  up.u32(
      "steering_segment_update_interval_minutes", &s->steering_segment_update_interval_minutes,
      or_default(c->segment_update_interval_minutes, t.steering_segment_update_interval_minutes));
  up.u32(
      "steering_geoinfo_update_interval_minutes", &s->steering_geoinfo_update_interval_minutes,
      or_default(c->geoinfo_update_interval_minutes, t.steering_geoinfo_update_interval_minutes));
  up.u32("steering_geoinfo_update_interval_minutes_wifi",
         &s->steering_geoinfo_update_interval_minutes_wifi,
         or_default(c->geoinfo_update_interval_minutes_wifi,
                    t.steering_geoinfo_update_interval_minutes_wifi));
  up.u32("steering_geoinfo_update_interval_minutes_cell",
         &s->steering_geoinfo_update_interval_minutes_cell,
         or_default(c->geoinfo_update_interval_minutes_cell,
                    t.steering_geoinfo_update_interval_minutes_cell));
  up.u32("steering_country_limitations_update_interval_minutes",
         &s->steering_country_limitations_update_interval_minutes,
         or_default(c->country_limitations_update_interval_minutes,
                    t.steering_country_limitations_update_interval_minutes));
  up.u32("steering_candidates_per_location", &s->steering_candidates_per_location,
         or_default(c->candidates_per_location, t.steering_candidates_per_location));
  up.u32("steering_n_candidates", &s->steering_n_candidates,
         or_default(c->n_candidates, t.steering_n_candidates));
  // 0 asks for the default here just as the usual marker does, unlike n_candidates, where 0 is
  // stored as given. With the template at 0 both end as 0, and the choice shows only if the
  // template holds another number.
  up.u32("steering_n_candidates_usa", &s->steering_n_candidates_usa,
         c->n_candidates_usa == 0 || c->n_candidates_usa == SETTINGS_CONFIG_UNSET
             ? t.steering_n_candidates_usa
             : c->n_candidates_usa);
  up.i32("steering_enable_external_geoinfo_server", &s->steering_enable_external_geoinfo_server,
         c->enable_external_geoinfo_server == -1 ? t.steering_enable_external_geoinfo_server
                                                 : c->enable_external_geoinfo_server);
  up.u32("steering_country_prioritise_max_rtt", &s->steering_country_prioritise_max_rtt,
         or_default(c->country_prioritise_max_rtt, t.steering_country_prioritise_max_rtt));
  up.u32("steering_country_preferred_max_rtt_diff", &s->steering_country_preferred_max_rtt_diff,
         or_default(c->country_preferred_max_rtt_diff, t.steering_country_preferred_max_rtt_diff));
  // The byte-wide value cannot carry the 32-bit marker, so 255 takes its place and gives the
  // template's 0.
  up.weight("steering_distance_weight_0_to_100", &s->steering_distance_weight_0_to_100,
            c->distance_weight_0_to_100 == 255 ? t.steering_distance_weight_0_to_100
                                               : c->distance_weight_0_to_100);
  up.u32("steering_penalty_ms_to_distance_km", &s->steering_penalty_ms_to_distance_km,
         or_default(c->penalty_ms_to_distance_km, t.steering_penalty_ms_to_distance_km));
  up.boolean("steering_check_pop_geo_response", &s->steering_check_pop_geo_response,
             c->check_pop_geo_response != 0);
  // The field is one byte wide, so just the low byte is kept: 3 stays 3, 258 becomes 2 and -1
  // becomes 255.
  up.u8("steering_probe_retries", &s->steering_probe_retries,
        static_cast<uint8_t>(c->probe_retries & 0xFF));
  up.u8("steering_udp_candidates_before_tcp_fallback",
        &s->steering_udp_candidates_before_tcp_fallback,
        static_cast<uint8_t>(c->udp_candidates_before_tcp_fallback & 0xFF));
  up.i32("steering_reconnect_distance_km", &s->steering_reconnect_distance_km,
         c->reconnect_distance_km);
  up.boolean("reconnect_on_distant_pop", &s->reconnect_on_distant_pop, c->reconnect_on_distant_pop);
  up.boolean("enable_dummy_dns_for_pop_ip", &s->enable_dummy_dns_for_pop_ip,
             c->enable_dummy_dns_for_pop_ip);
}

// Captive-portal handling and the connection cache.
void update_connection_cache(Updater& up, VeskSettings* s, const settings_config_values* c) {
  // The configuration's three cache switches and the validity period go into the fields ending in
  // _gp. Their namesakes without the suffix are not written here, so a value read into them from a
  // settings file survives an update.
  const VeskSettings& t = kSettingsTemplate;
  // The marker for these signed switches is -1, which leaves 0 as a value of its own: with the
  // template's 1 for skip_cp_connectivity_error_enable, -1 gives 1 and 0 gives 0.
  const auto signed_or_default = [](int32_t value, int32_t fallback) {
    return value == -1 ? fallback : value;
  };
  up.i32(
      "skip_cp_connectivity_error_enable", &s->skip_cp_connectivity_error_enable,
      signed_or_default(c->skip_cp_connectivity_error_enable, t.skip_cp_connectivity_error_enable));
  up.i32("dns_error_as_cp_enable", &s->dns_error_as_cp_enable,
         signed_or_default(c->dns_error_as_cp_enable, t.dns_error_as_cp_enable));
  up.i32("enable_connection_cache_gp", &s->enable_connection_cache_gp,
         signed_or_default(c->enable_connection_cache, t.enable_connection_cache_gp));
  up.i32("enable_connection_cache_cp_gp", &s->enable_connection_cache_cp_gp,
         signed_or_default(c->enable_connection_cache_cp, t.enable_connection_cache_cp_gp));
  up.i32(
      "enable_connection_cache_geoinfo_gp", &s->enable_connection_cache_geoinfo_gp,
      signed_or_default(c->enable_connection_cache_geoinfo, t.enable_connection_cache_geoinfo_gp));
  // Stored as delivered, without a marker: a period of 0 becomes 0, not the template's 604800.
  up.u32("connection_cache_validity_period_gp", &s->connection_cache_validity_period_gp,
         c->connection_cache_validity_period);
  // 1 to 15 are accepted and anything else falls back to the template's 4294967295: 10 is stored
  // as 10, while 0 and 16 both become 4294967295.
  up.u32("captive_portal_max_wait_minutes", &s->captive_portal_max_wait_minutes,
         captive_portal_wait_minutes_is_valid(c->captive_portal_max_wait_minutes)
             ? c->captive_portal_max_wait_minutes
             : t.captive_portal_max_wait_minutes);
}

// Posture, TLS write retries, PoP selection and re-authentication.
void update_session_features(Updater& up, VeskSettings* s, const settings_config_values* c) {
  const VeskSettings& t = kSettingsTemplate;
  up.u32("max_wait_on_running_collection_sec", &s->max_wait_on_running_collection_sec,
         c->dp_max_wait_on_running_collection_sec);
  up.text("dns_test_server_ips_mac", s->dns_test_server_ips_mac, sizeof(s->dns_test_server_ips_mac),
          c->dns_test_server_ips_mac);
  up.boolean("ssl_want_write_retry_enable_tcp", &s->ssl_want_write_retry_enable_tcp,
             c->ssl_want_write_retry_enable_tcp);
  up.boolean("ssl_want_write_retry_enable_udp", &s->ssl_want_write_retry_enable_udp,
             c->ssl_want_write_retry_enable_udp);
  up.boolean("posture_spawn_process", &s->posture_spawn_process, c->posture_spawn_process);
  up.boolean("sa_pop_selection_enabled", &s->sa_pop_selection_enabled, c->sa_pop_selection_enabled);
  // 0 is the marker here, so it yields the template's 5 and an interval of 0 cannot reach the
  // record on this path.
  up.u32("sa_pop_selection_interval_mins", &s->sa_pop_selection_interval_mins,
         c->sa_pop_selection_interval_mins == 0 ? t.sa_pop_selection_interval_mins
                                                : c->sa_pop_selection_interval_mins);
  up.boolean("enable_tdt_login", &s->enable_tdt_login, c->enable_tdt_login);
  up.boolean("posture_config_change_report_only", &s->posture_config_change_report_only,
             c->posture_config_change_report_only);
  // The test comes before the cast because the delivered value is signed: -5 cast directly would
  // become 4294967291. So -5 and 0 give 60, 1 stays 1 and 300 stays 300.
  up.u32("early_reauth_before_expiry_sec", &s->early_reauth_before_expiry_sec,
         c->early_reauth_before_expiry_sec < 1
             ? 60u
             : static_cast<uint32_t>(c->early_reauth_before_expiry_sec));
}

}  // namespace

bool settings_update_by_config(VeskSettings* s, const settings_config_values* c,
                               settings_segment_event_fn on_segment_change) {
  // Either null ends the update before the event and before any write. The caller gets the same
  // false as for an unchanged record; only the log tells the two apart.
  if (s == nullptr || c == nullptr) {
    VLOG_E(&ld, "NULL references");
    return false;
  }
  // Has to run before the updates, while s->segment_uuid still holds the old text that
  // update_steering overwrites in place. The callback gets pointers into the record and the
  // configuration, so it must copy texts it needs later. A missing new uuid arrives as "", and a
  // changed uuid under the same id sends no event.
  if (s->segment_id != c->segment_id && on_segment_change != nullptr) {
    on_segment_change(s->segment_id, c->segment_id, s->segment_uuid,
                      c->segment_uuid != nullptr ? c->segment_uuid : "");
  }
  Updater up;
  // The three groups write separate fields and share only the Updater, so their order among
  // themselves is free.
  update_steering(up, s, c);
  update_connection_cache(up, s, c);
  update_session_features(up, s, c);
  return up.changed();
}

int settings_update_and_save(VeskContext* context, const settings_config_values* config,
                             settings_segment_event_fn on_segment_change) {
  if (context == nullptr) {
    VLOG_E(&ld, "Got NULL references");
    return ERR_INTERNAL;
  }
  // Without an account the configuration is not applied, not even in memory. There is no account
  // file to save to either: the path for account 0 is the manual settings.json.
  if (context->account_id == 0) {
    VLOG_I(&ld, "No settings change, nothing to save");
    return 0;
  }
  // The record in memory is updated before the file, so save writes the new values;
  // context->settings keeps them whatever save returns.
  const bool changed = settings_update_by_config(&context->settings, config, on_segment_change);
  const std::string path =
      settings_file_path(context->work_folder_path.c_str(), context->account_id);
  // A folder that is too long gives an empty path, which counts as a missing file; save is then
  // called and answers ERR_OS for it.
  const bool exists = !path.empty() && file_exists(path.c_str());
  // A missing file is written even without a change. For an account whose values all equal the
  // template this creates a file with an empty object, and later updates without a change then
  // skip the write.
  if (changed || !exists) return VeskSettings::save(&context->settings, context);
  VLOG_I(&ld, "No settings change, nothing to save");
  return 0;
}
