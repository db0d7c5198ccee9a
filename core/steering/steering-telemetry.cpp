/*
 * Turns steering results and events into protobuf-c messages and passes them to telemetry through
 * the registered hooks. A sender allocates an extra-data record, hangs its message in it, in most
 * cases before filling the fields, and so leaves the cleanup of a half-built report to the
 * record's owning pointer. send_event then picks the manager or the legacy telemetry and gives up
 * ownership only if the hook took the record. A failed allocation or text copy while the event's
 * record is being built is logged and ends the sender with nothing sent. With the legacy telemetry
 * the candidates report is built twice, because that side also keeps one.
 */
#include "steering-telemetry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ExtraDataUtils.h"
#include "HeapRecords.h"
#include "SteeringSegment.h"
#include "vesk-log-modules.h"
#include "vesk-process-hooks.h"

namespace {

using namespace vesk::vesklib::pbs;
using CountryLimitationsReport = Proto__ClientNotifications__ClientCountryLimitationsReport;
using SteeringReport = Proto__ClientNotifications__ClientSteeringReport;
using CandidatePop = Proto__ClientNotifications__SteeringCandidatePop;
using GeoInfoMessage = Proto__ClientNotifications__GeoInfo;

log_desc& ld = ld_steering;

// Upper limits for the text copies below, passed to heapCopyText as its length argument.
constexpr size_t kUuidMax = 200;
constexpr size_t kUrlMax = 2048;
constexpr size_t kPopAddressMax = 50;
constexpr size_t kManualPopMax = 50;
constexpr size_t kCandidateNameMax = 500;
constexpr size_t kProhibitedPopNameMax = 50;
constexpr size_t kCountryCodeMax = 3;

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The manager when it is in use, else the legacy telemetry. True when telemetry took the
// record; otherwise the caller still holds it.
bool send_event(int event, ExtraDataPtr& extra) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  bool taken = false;
  // The two paths exclude each other: with the manager enabled but its hook unset the event counts
  // as not taken, and the legacy hook is not tried instead.
  if (vesk_telemetry_mgr_is_enabled()) {
    taken = hooks.mgr_on_client_event_with_extra_data != nullptr &&
            hooks.mgr_on_client_event_with_extra_data(event, nullptr, extra.get(), false);
  } else {
    taken = hooks.on_client_event_with_extra_data != nullptr &&
            hooks.on_client_event_with_extra_data(event, nullptr, extra.get());
  }
  // Ownership passes only on success. Releasing earlier would leak a refused record, and not
  // releasing here would free one that telemetry now holds. After a refusal the caller's pointer
  // still owns it and frees it when the caller returns.
  if (taken) static_cast<void>(extra.release());
  return taken;
}

ExtraDataPtr new_extra_data() {
  ExtraDataPtr extra = telemetryNewExtraData(&ld);
  if (!extra) VLOG_E(&ld, "malloc failed");
  return extra;
}

// The record type is deduced from the generated init function, so callers name only that function.
// The result is a raw pointer that nothing owns yet: store it in the extra-data tree before the
// next step that can fail, or free it by hand.
template <typename Record>
Record* new_record(void (*init)(Record*)) {
  Record* record = heapNewRecord(init);
  if (record == nullptr) VLOG_E(&ld, "malloc failed");
  return record;
}

// A heap copy into *out; false (with the failure logged) when it cannot be made.
bool copy_text(char** out, const char* text, size_t max_length, const char* what) {
  *out = heapCopyText(text, max_length);
  // On failure *out is left null, so the message that holds the field can still be released as it
  // is.
  if (*out == nullptr) VLOG_E(&ld, "strndup failed for %s: %s", what, text);
  return *out != nullptr;
}

// protobuf-c serialises an optional scalar only when its has_ member is set, so a flag needs both
// writes to reach the receiver.
void raise(protobuf_c_boolean* has, protobuf_c_boolean* flag) { *has = *flag = true; }

// The fallback flags the file reports share; false for a kind of the report's own.
template <typename FileReport>
bool set_file_flags(FileReport* report, int kind) {
  switch (kind) {
    case STEERING_REPORT_INVALID_FILE:
      raise(&report->has_invalid_file, &report->invalid_file);
      return true;
    case STEERING_REPORT_OUTDATED_FB:
      raise(&report->has_outdated_fb, &report->outdated_fb);
      return true;
    case STEERING_REPORT_HARDCODED_FB:
      raise(&report->has_hardcoded_fb, &report->hardcoded_fb);
      return true;
    // Covers STEERING_REPORT_NONE as well as the kinds that only one report knows. The caller
    // checks for its own kind after a false, so false is not an error.
    default:
      return false;
  }
}

// Country (when set) and coordinates of a location.
GeoInfoMessage* fill_steering_geo_info(const GeoInfo& geo) {
  GeoInfoMessage* message = new_record(proto__client_notifications__geo_info__init);
  if (message == nullptr) return nullptr;
  // An unset country leaves the field null, which protobuf-c omits from the message; the
  // coordinates are still sent.
  if (geo.country_code[0] != '\0') {
    message->country_code = heapCopyText(geo.country_code, kCountryCodeMax);
    if (message->country_code == nullptr) {
      VLOG_E(&ld, "strndup failed for country code: %s", geo.country_code);
      // The message is not attached to any report yet, so no owning record would release it; it
      // has to be freed here.
      telemetryFreeRecord(message);
      return nullptr;
    }
  }
  message->has_latitude = message->has_longitude = true;
  message->latitude = geo.latitude;
  message->longitude = geo.longitude;
  return message;
}

// One candidate into its message of the report's candidate block.
bool fill_steering_candidate_pop(const steering_candidate& c, CandidatePop* pop) {
  char address[kPopAddressMax];
  std::snprintf(address, sizeof(address), "%d.%d.%d.%d", c.ipv4[0], c.ipv4[1], c.ipv4[2],
                c.ipv4[3]);
  pop->address = heapCopyText(address, kPopAddressMax);
  if (pop->address == nullptr) {
    VLOG_E(&ld, "strndup failed for pop address: %s", address);
    return false;
  }
  // The length is bounded by the array itself, so a name that fills it without a terminator is not
  // read past its end. An empty name leaves the field unset.
  const size_t name_length = strnlen(c.name, sizeof(c.name));
  if (name_length > 0) {
    pop->name = heapCopyText(c.name, std::min(name_length, kCandidateNameMax));
    if (pop->name == nullptr) {
      VLOG_E(&ld, "strndup failed for pop name: %s", c.name);
      return false;
    }
  }
  if (c.country_code[0] != '\0') {
    // Reads at most three characters: "DE" gives a length of 2 and is copied whole.
    pop->country_code = heapCopyText(c.country_code, strnlen(c.country_code, kCountryCodeMax));
    if (pop->country_code == nullptr) {
      VLOG_E(&ld, "strndup failed for pop country code: %s", c.country_code);
      return false;
    }
  }
  // These fields are marked present even when their value is 0, so the receiver can tell a
  // measured or computed 0 from a value that was not sent.
  pop->has_rtt = pop->has_pop_penalty = pop->has_pop_load_penalty = pop->has_location_bonus = true;
  pop->has_final_penalty = pop->has_weighted_penalty = pop->has_pop_status = true;
  pop->has_is_private = true;
  pop->rtt = c.rtt;
  pop->pop_penalty = static_cast<uint32_t>(c.pop_penalty);
  pop->pop_load_penalty = static_cast<uint32_t>(c.pop_load_penalty);
  // A candidate may have no location: those made from a full black list carry a null one. It is
  // then reported with a bonus of 0.
  pop->location_bonus = c.location != nullptr ? static_cast<uint32_t>(c.location->bonus_rtt) : 0;
  pop->final_penalty = c.final_penalty;
  pop->weighted_penalty = c.weighted_penalty;
  pop->pop_status = static_cast<uint32_t>(c.pop_status);
  pop->is_private = c.is_private;
  // Without retries the field stays absent instead of being sent as 0.
  if (c.probe_retry_count != 0) {
    pop->has_probe_retry_count = true;
    pop->probe_retry_count = c.probe_retry_count;
  }
  // The RTT list is sent from two retries on; a count of 1 sends just the count.
  if (c.probe_retry_count >= 2) {
    // The count comes from the candidate and may exceed the array it describes, so the copy stops
    // at STEERING_MAX_PROBE_RETRIES. The reported probe_retry_count is not capped, so it can be
    // larger than the number of RTTs sent with it.
    const size_t n = std::min<size_t>(c.probe_retry_count, STEERING_MAX_PROBE_RETRIES);
    auto* rtts = static_cast<uint32_t*>(heapAllocArray(n, sizeof(uint32_t)));
    if (rtts == nullptr) {
      VLOG_E(&ld, "malloc failed for probe_rtt_per_retry");
      return false;
    }
    for (size_t i = 0; i < n; ++i) rtts[i] = static_cast<uint32_t>(c.probe_rtt_per_retry[i]);
    // The array is attached together with its length, after it is filled; protobuf-c relies on the
    // two agreeing when it packs the message.
    pop->probe_rtt_per_retry = rtts;
    pop->n_probe_rtt_per_retry = n;
  }
  return true;
}

// The steering arguments the report was made under.
bool fill_steering_configuration(const SteeringArgs& steering, uint32_t num_candidates,
                                 SteeringReport* report) {
  auto* config = new_record(proto__client_notifications__steering_configuration__init);
  if (config == nullptr) return false;
  // Attached before the fields are set, so from here on the report owns it.
  report->steering_args = config;
  config->has_candidates_per_location = config->has_num_candidates = true;
  config->has_country_prioritise_max_rtt = config->has_country_preferred_max_rtt_diff = true;
  config->has_distance_weight_0_to_100 = config->has_penalty_ms_to_distance_km = true;
  config->has_is_sa_pop_selection_flow = true;
  config->candidates_per_location = steering.candidates_per_location;
  // Taken from the caller's argument, not from the steering arguments; it is independent of the
  // length of the final list.
  config->num_candidates = num_candidates;
  config->country_prioritise_max_rtt = steering.country_prioritise_max_rtt;
  config->country_preferred_max_rtt_diff = steering.country_preferred_max_rtt_diff;
  config->distance_weight_0_to_100 = steering.distance_weight_0_to_100;
  config->penalty_ms_to_distance_km = steering.penalty_ms_to_distance_km;
  config->is_sa_pop_selection_flow = steering.is_sa_pop_selection_flow;
  return true;
}

// The final candidates, and whether any of them is a private PoP.
bool fill_final_pops(const steering_candidate* candidates, uint32_t count, SteeringReport* report,
                     bool* has_private) {
  // The candidates live in one block that starts at the first of them; the release of the
  // extra-data record knows this layout.
  auto** pops = static_cast<CandidatePop**>(heapAllocArray(count, sizeof(CandidatePop*)));
  // The caller makes sure count is not 0, so a first element exists and marks the start of the
  // block.
  if (pops == nullptr) {
    VLOG_E(&ld, "malloc failed");
    return false;
  }
  // Attached while n_final_pops is still 0. If the block allocation below fails, the release finds
  // a pointer array with no elements and does not follow its unset pointers.
  report->final_pops = pops;
  auto* block = static_cast<CandidatePop*>(heapAllocArray(count, sizeof(CandidatePop)));
  if (block == nullptr) {
    VLOG_E(&ld, "malloc failed");
    return false;
  }
  // Initialises the whole block before any candidate is filled. If filling number 2 of 5 fails,
  // numbers 3 to 5 are already valid empty messages, and the release can walk all five.
  for (uint32_t i = 0; i < count; ++i) {
    proto__client_notifications__steering_candidate_pop__init(&block[i]);
    pops[i] = &block[i];
  }
  // Set only now, when each pointer leads to an initialised message; setting it before the loop
  // above would expose raw memory to the release.
  report->n_final_pops = count;
  for (uint32_t i = 0; i < count; ++i) {
    // One candidate that cannot be filled fails the whole report; a shortened list is never sent.
    if (!fill_steering_candidate_pop(candidates[i], pops[i])) return false;
    *has_private = *has_private || candidates[i].is_private;
  }
  return true;
}

// The connected PoP, when the report is of the PoP selection flow and names one.
bool fill_connected_pop(const SteeringArgs& steering, SteeringReport* report) {
  // Having nothing to name is a success, not a failure. The address is looked at only when there
  // is a name, so an address alone is not reported.
  if (!steering.is_sa_pop_selection_flow || steering.connected_pop_name.empty()) return true;
  report->connected_pop_name = heapCopyText(steering.connected_pop_name.c_str());
  if (report->connected_pop_name == nullptr) {
    VLOG_E(&ld, "strndup failed for connected_pop_name");
    return false;
  }
  if (!steering.connected_pop_ip.empty()) {
    report->connected_pop_ip = heapCopyText(steering.connected_pop_ip.c_str());
    if (report->connected_pop_ip == nullptr) {
      VLOG_E(&ld, "strndup failed for connected_pop_ip");
      return false;
    }
  }
  return true;
}

// The candidates report into extra's steering report; false when something could not be
// built (what was built stays in extra, which releases it).
bool build_steering_report(const SteeringArgs& steering, const GeoInfo& client,
                           uint32_t num_candidates, const steering_candidate* candidates,
                           uint32_t count, ExtraData* extra) {
  SteeringReport* report = new_record(proto__client_notifications__client_steering_report__init);
  if (report == nullptr) return false;
  // Attached first, so that each early return below leaves the partial report to the owner of
  // extra.
  extra->steering_report = report;
  report->has_segment_id = true;
  report->segment_id = steering.segment_id;
  report->geoinfo = fill_steering_geo_info(client);
  if (report->geoinfo == nullptr) return false;
  if (!fill_steering_configuration(steering, num_candidates, report)) return false;

  bool has_private = false;
  // A null or empty list is no error: the report then goes out without final PoPs and with
  // has_private_pops false.
  if (candidates != nullptr && count != 0 &&
      !fill_final_pops(candidates, count, report, &has_private)) {
    return false;
  }
  // The doubled prefix is right: the schema field is itself called has_private_pops, and this is
  // the protobuf-c presence member for it.
  report->has_has_private_pops = true;
  report->has_private_pops = has_private;
  return fill_connected_pop(steering, report);
}

// The legacy telemetry keeps a report of its own: a second one built from the same inputs, so
// that the record sent in the event and the kept one are never the same object.
void keep_current_steering_report(const SteeringArgs& steering, const GeoInfo& client,
                                  uint32_t num_candidates, const steering_candidate* candidates,
                                  uint32_t count) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  // A temporary shell that owns the second report while it is being built. Only the report inside
  // is handed over; the shell is freed on return.
  ExtraDataPtr holder = new_extra_data();
  bool kept = false;
  if (holder &&
      build_steering_report(steering, client, num_candidates, candidates, count, holder.get()) &&
      hooks.set_steering_report != nullptr) {
    kept = hooks.set_steering_report(holder->steering_report);
    // The telemetry owns the report now. Without clearing the pointer, the holder's destructor
    // would free it a second time.
    if (kept) holder->steering_report = nullptr;
  }
  // Reached for a failed build, an unset hook and a refusal alike. The caller goes on and sends
  // the event in any case.
  if (!kept) VLOG_W(&ld, "Failed to send steering_report event");
}

}  // namespace

// Builds the segment report step by step inside extra; a text that cannot be copied drops the
// whole report, while an empty url or uuid is just left out.
void steering_telemetry_send_segment_report(const SteeringArgs* steering, const char* url,
                                            int server_error_code, int kind) {
  VLOG_V(&ld, "steering_telemetry_send_segment_report");
  if (steering == nullptr) {
    VLOG_E(&ld, "Invalid params");
    return;
  }
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  auto* report = new_record(proto__client_notifications__client_segment_report__init);
  if (report == nullptr) return;
  extra->segment_report = report;
  report->has_id = true;
  report->id = steering->segment_id;
  // The id is sent even when it is 0, but a uuid goes with it only for a non-zero id.
  if (steering->segment_id != 0 && !steering->segment_uuid.empty() &&
      !copy_text(&report->uuid, steering->segment_uuid.c_str(), kUuidMax, "uuid")) {
    return;
  }
  if (!is_empty(url) && !copy_text(&report->url, url, kUrlMax, "server URL")) return;
  if (server_error_code != 0) {
    report->has_server_error_code = true;
    report->server_error_code = static_cast<uint32_t>(server_error_code);
  }
  // The shared kinds are tried first, and a match skips the second test. Kind 5 gets false from
  // set_file_flags and raises default_fb here; kinds 0 and 4 raise nothing, and the report is
  // still sent.
  if (!set_file_flags(report, kind) && kind == STEERING_REPORT_DEFAULT_FB) {
    raise(&report->has_default_fb, &report->default_fb);
  }
  // The three file reports and the candidates report use this same event type; what differs is the
  // member of extra that is set.
  if (send_event(STEERING_EVENT_STEERING_DISCOVERY, extra)) {
    VLOG_V(&ld, "Successfully sent a segment report");
  }
}

// Works like the segment report, but without an id and with an optional timeout, where 0 means
// there is none to report.
void steering_telemetry_send_geoinfo_report(const char* url, int server_error_code, int timeout_sec,
                                            int kind) {
  VLOG_V(&ld, "steering_telemetry_send_geoinfo_report");
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  auto* report = new_record(proto__client_notifications__client_geo_info_report__init);
  if (report == nullptr) return;
  extra->geoinfo_report = report;
  if (!is_empty(url) && !copy_text(&report->url, url, kUrlMax, "server URL")) return;
  if (server_error_code != 0) {
    report->has_server_error_code = true;
    report->server_error_code = static_cast<uint32_t>(server_error_code);
  }
  if (timeout_sec != 0) {
    report->has_timeout_sec = true;
    report->timeout_sec = static_cast<uint32_t>(timeout_sec);
  }
  // Mirror of the segment case: kind 4 raises external_fb here, while kind 5 raises no flag.
  if (!set_file_flags(report, kind) && kind == STEERING_REPORT_EXTERNAL_FB) {
    raise(&report->has_external_fb, &report->external_fb);
  }
  if (send_event(STEERING_EVENT_STEERING_DISCOVERY, extra)) {
    VLOG_V(&ld, "Successfully sent a geoinfo report");
  }
}

// Takes over the url of a report the caller has filled. Whatever the outcome, a non-null caller
// comes back with a null url and must not free or reuse the text it had there.
void steering_telemetry_send_country_limitations_report(CountryLimitationsReport* caller) {
  VLOG_V(&ld, "steering_telemetry_send_country_limitations_report");
  if (caller == nullptr) return;
  // The url moves into the sent copy; the caller's record no longer refers to it.
  char* url = caller->url;
  // Cleared before anything can fail, so that no path leaves the caller and the record owning the
  // same text.
  caller->url = nullptr;
  ExtraDataPtr extra = new_extra_data();
  auto* report =
      extra ? new_record(proto__client_notifications__client_country_limitations_report__init)
            : nullptr;
  if (report == nullptr) {
    // No record exists to carry the url, and the caller has already lost it, so this is the last
    // place that can free it.
    heapFree(url);
    return;
  }
  *report = *caller;
  // The struct copy above replaced everything the init function had set, including the message
  // header, so the caller's report must itself be an initialised message. It also brought the
  // cleared url, which is why the text is put back after it. From here a refused send frees the
  // url along with extra.
  report->url = url;
  extra->country_limitations_report = report;
  if (send_event(STEERING_EVENT_STEERING_DISCOVERY, extra)) {
    VLOG_V(&ld, "Successfully sent a country limitations report");
  }
}

// The event's report is completed first; if it cannot be built, nothing is kept or sent.
void steering_telemetry_send_candidates_report(const SteeringArgs* steering, const GeoInfo* client,
                                               uint32_t num_candidates,
                                               const steering_candidate* candidates,
                                               uint32_t count) {
  VLOG_V(&ld, "Steering::telemetrySendCandidatesReport");
  if (steering == nullptr || client == nullptr) return;
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  if (!build_steering_report(*steering, *client, num_candidates, candidates, count, extra.get())) {
    return;
  }
  // Only the legacy telemetry keeps a report. This runs before send_event because it needs nothing
  // from the event, and its failure does not stop the event.
  if (!vesk_telemetry_mgr_is_enabled()) {
    keep_current_steering_report(*steering, *client, num_candidates, candidates, count);
  }
  if (send_event(STEERING_EVENT_STEERING_DISCOVERY, extra)) {
    VLOG_V(&ld, "Successfully sent a steering candidates report");
  }
}

// The address is stored directly in the extra-data record, with no message of its own around it.
void steering_telemetry_send_manual_pop_event(const char* address) {
  VLOG_V(&ld, "steering_telemetry_send_manual_pop_event");
  if (is_empty(address)) {
    VLOG_W(&ld, "No address to report");
    return;
  }
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  extra->manual_pop = heapCopyText(address, kManualPopMax);
  if (extra->manual_pop == nullptr) {
    VLOG_E(&ld, "strndup failed for manual pop address = %s", address);
    return;
  }
  if (send_event(STEERING_EVENT_MANUAL_POP, extra)) {
    VLOG_V(&ld, "Successfully sent a manual pop event");
  }
}

void steering_telemetry_send_geo_info_update_event(const GeoInfo* old_geo, const GeoInfo* new_geo) {
  VLOG_V(&ld, "steering_telemetry_send_geo_info_update_event");
  // A valid new location is required, since the event would say nothing without it.
  if (new_geo == nullptr || !new_geo->valid) {
    VLOG_W(&ld, "No new geo info to report");
    return;
  }
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  auto* update = new_record(proto__client_notifications__client_geo_info_update__init);
  if (update == nullptr) return;
  extra->geoinfo_update = update;
  update->geoinfo_new = fill_steering_geo_info(*new_geo);
  if (update->geoinfo_new == nullptr) return;
  // The old location is optional: on the first lookup, or after an invalid one, the event carries
  // just the new one. If a valid old one cannot be copied, the event is dropped rather than sent
  // as if there had been none.
  if (old_geo != nullptr && old_geo->valid) {
    update->geoinfo_old = fill_steering_geo_info(*old_geo);
    if (update->geoinfo_old == nullptr) return;
  }
  if (send_event(STEERING_EVENT_GEOINFO_UPDATE, extra)) {
    VLOG_V(&ld, "Successfully sent a geo info update event");
  }
}

void steering_telemetry_send_location_prohibited_event(const char* client_country,
                                                       const char* pop_country,
                                                       const char* pop_name) {
  VLOG_V(&ld, "steering_telemetry_send_location_prohibited_event");
  // All three texts are required; a null counts as empty.
  if (is_empty(client_country) || is_empty(pop_country) || is_empty(pop_name)) {
    VLOG_W(&ld, "Missing info for report");
    return;
  }
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  auto* event = new_record(proto__client_notifications__client_location_prohibited__init);
  if (event == nullptr) return;
  extra->location_prohibited = event;
  // The copies run in order and stop at the first failure. Those already made belong to event,
  // which hangs in extra, so the plain return frees them.
  if (!copy_text(&event->client_country_code, client_country, kCountryCodeMax,
                 "client country code") ||
      !copy_text(&event->pop_country_code, pop_country, kCountryCodeMax, "pop country code") ||
      !copy_text(&event->pop_name, pop_name, kProhibitedPopNameMax, "pop name")) {
    return;
  }
  if (send_event(STEERING_EVENT_LOCATION_PROHIBITED, extra)) {
    VLOG_V(&ld, "Successfully sent a location prohibited event");
  }
}

// Does not compare old and new, so deciding whether the segment has changed is up to the caller.
void steering_telemetry_send_segment_update_event(uint32_t old_id, uint32_t new_id,
                                                  const char* old_uuid, const char* new_uuid) {
  VLOG_V(&ld, "steering_telemetry_send_segment_update_event");
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  auto* update = new_record(proto__client_notifications__client_segment_update__init);
  if (update == nullptr) return;
  extra->segment_update = update;
  // Both ids are marked present, so an id of 0 is sent as 0; a missing uuid is left out instead.
  update->has_segment_id_old = update->has_segment_id_new = true;
  update->segment_id_old = old_id;
  update->segment_id_new = new_id;
  if (!is_empty(old_uuid) &&
      !copy_text(&update->segment_uuid_old, old_uuid, kUuidMax, "old uuid")) {
    return;
  }
  if (!is_empty(new_uuid) &&
      !copy_text(&update->segment_uuid_new, new_uuid, kUuidMax, "new uuid")) {
    return;
  }
  if (send_event(STEERING_EVENT_SEGMENT_UPDATE, extra)) {
    VLOG_V(&ld, "Successfully sent a segment update event");
  }
}

void steering_telemetry_send_china_probing_violation_event(uint32_t violations) {
  VLOG_V(&ld, "steering_telemetry_send_china_probing_violation_event");
  if (violations == 0) {
    VLOG_W(&ld, "Got 0 violations to report, ignoring");
    return;
  }
  ExtraDataPtr extra = new_extra_data();
  if (!extra) return;
  // The count is a plain number in the extra-data record itself, so there is no nested message to
  // allocate, and the presence flag is what gets it sent.
  extra->has_n_china_probe_violations = true;
  extra->n_china_probe_violations = violations;
  if (send_event(STEERING_EVENT_CHINA_PROBING_VIOLATION, extra)) {
    VLOG_V(&ld, "Successfully sent a China probing violations event");
  }
}
