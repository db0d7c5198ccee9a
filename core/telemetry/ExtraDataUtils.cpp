/*
 * Builds and releases the records that hang off a telemetry event's extra data. A builder checks
 * its input, takes zero-filled heap memory, attaches the parts to an owning handle and returns
 * that handle, so an early exit with null frees the half-built tree. Release works from a table
 * that names the pointer fields and how they are owned: it is resolved once to byte offsets, and
 * one loop over these frees or detaches what is set before the record itself goes. The table and
 * the field-by-field copies must keep step with the schema, and the shape list at the end makes
 * that checkable.
 */
#include "ExtraDataUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "HeapRecords.h"

namespace vesk::vesklib::pbs {

namespace {

using ClientSteeringReport = Proto__ClientNotifications__ClientSteeringReport;

// Steering builds the candidates of its report as one block that starts at the first
// candidate, so the candidates' own parts go one by one and the block through that address.
void freeSteeringReport(ClientSteeringReport* report) {
  // The candidate structs share one block, so just their own heap parts go here. This has to come
  // before the block is freed, because the pointers to those parts are read out of it.
  for (size_t i = 0; i < report->n_final_pops; ++i) {
    Proto__ClientNotifications__SteeringCandidatePop* candidate = report->final_pops[i];
    if (candidate == nullptr) continue;
    heapFree(candidate->address);
    heapFree(candidate->name);
    heapFree(candidate->country_code);
    heapFree(candidate->probe_rtt_per_retry);
  }
  // The first pointer is the start of the block, so this single call frees all candidates. With
  // three of them, passing final_pops[1] would hand free an address inside the block.
  if (report->n_final_pops > 0) heapFree(report->final_pops[0]);
  heapFree(report->final_pops);
  // The generic release below would free the elements of final_pops again. With a zero count and a
  // null array it finds nothing there and frees the remaining fields and the report.
  report->n_final_pops = 0;
  report->final_pops = nullptr;
  telemetryFreeRecord(report);
}

// The value has to match how the field was allocated. Record makes protobuf-c read a message
// header at the start of the memory, which a text does not have; Text frees a single block and
// would leak the parts of a record.
enum class Release {
  Record,    // the record with everything it points at
  Text,      // a heap text
  Steering,  // the steering report's own layout
  Borrowed,  // owned by the event, only named
};

// The extra-data fields in the order they are released, with the names the several-fields
// warning uses. Numbers (reference_id, n_china_probe_violations) own nothing.
struct ReleasedField {
  // Looked up in the compiled schema, so it must be spelled exactly as there.
  const char* field;
  // Differs from the schema name just for network_id, which is logged as network_id_telemetry.
  const char* name;
  Release release;
};
// Rows must be pointer fields: freeExtraData reads a void* at the offset of each, so a number
// listed here would have its value taken for an address.
constexpr ReleasedField kReleaseOrder[] = {
    {"preflight_checks_report", "preflight_checks_report", Release::Record},
    {"segment_report", "segment_report", Release::Record},
    {"geoinfo_report", "geoinfo_report", Release::Record},
    {"country_limitations_report", "country_limitations_report", Release::Record},
    {"steering_report", "steering_report", Release::Steering},
    {"manual_pop", "manual_pop", Release::Text},
    {"geoinfo_update", "geoinfo_update", Release::Record},
    {"location_prohibited", "location_prohibited", Release::Record},
    {"segment_update", "segment_update", Release::Record},
    {"dns_pop_discovery_result", "dns_pop_discovery_result", Release::Record},
    {"client_time_info", "client_time_info", Release::Borrowed},
    {"client_anti_tamper_event", "client_anti_tamper_event", Release::Record},
    {"client_connection_cache_report", "client_connection_cache_report", Release::Record},
    // These two arrive packed and are unpacked with the default allocator.
    {"dns_relay_telemetry", "dns_relay_telemetry", Release::Record},
    {"dem_endpoint_telemetry", "dem_endpoint_telemetry", Release::Record},
    {"upgrade_event_data", "upgrade_event_data", Release::Record},
    {"crash_dump_data", "crash_dump_data", Release::Record},
    {"office_mode_notification_ws_data", "office_mode_notification_ws_data", Release::Record},
    {"network_id", "network_id_telemetry", Release::Text},
    {"detailed_failure_reason", "detailed_failure_reason", Release::Record},
    {"steering_connect_result", "steering_connect_result", Release::Record},
    {"upload_logs_event_data", "upload_logs_event_data", Release::Record},
    {"auth_browser_data", "auth_browser_data", Release::Record},
    {"recovery_mode_entered_data", "recovery_mode_entered_data", Release::Record},
    {"diagnostics_run_started_data", "diagnostics_run_started_data", Release::Record},
    // Nothing builds it yet; released like the others so that it can never leak.
    {"device_posture_collection", "device_posture_collection", Release::Record},
};

// Where each field sits in the record, looked up once from the compiled descriptor.
struct FieldSlot {
  unsigned offset;
  const char* name;
  Release release;
};
// The list is filled on the first call, which the language guarantees to happen once even with
// concurrent callers, and is only read afterwards. It keeps the table's order.
const std::vector<FieldSlot>& releaseSlots() {
  static const std::vector<FieldSlot> slots = [] {
    std::vector<FieldSlot> out;
    for (const ReleasedField& f : kReleaseOrder) {
      const ProtobufCFieldDescriptor* d = protobuf_c_message_descriptor_get_field_by_name(
          &proto__client_notifications__client_event_extra_data__descriptor, f.field);
      // A name the descriptor does not know gets no slot, so its row has no effect and nothing is
      // logged.
      if (d != nullptr) out.push_back({d->offset, f.name, f.release});
    }
    return out;
  }();
  return slots;
}

// The names of the released fields, joined with ", ", in a buffer of its own: releasing never
// allocates.
class FieldNames {
 public:
  // The count is raised before the separator is chosen, so the first name gets none.
  // segment_report followed by manual_pop gives "segment_report, manual_pop", 14 + 2 + 10 = 26
  // characters.
  void add(const char* name) {
    ++count_;
    int n =
        std::snprintf(text_ + used_, sizeof(text_) - used_, "%s%s", count_ > 1 ? ", " : "", name);
    // snprintf returns the length it wanted to write, not what fitted, so used_ is capped at 1023.
    // From then on the remaining size is 1, later names add no text, and the size argument cannot
    // wrap below zero. The count still rises.
    if (n > 0) used_ = std::min(sizeof(text_) - 1, used_ + static_cast<size_t>(n));
  }
  int count() const { return count_; }
  const char* text() const { return text_; }

 private:
  char text_[1024] = {};
  size_t used_ = 0;
  int count_ = 0;
};

// Expects a non-null record; telemetryFreeExtraData makes that check. A generic protobuf-c release
// of the whole record would not do, since it would also free the borrowed client_time_info and
// would free steering's candidates one by one.
void freeExtraData(const log_desc* log, ExtraData* extra) {
  FieldNames names;
  auto* base = reinterpret_cast<uint8_t*>(extra);
  for (const FieldSlot& slot : releaseSlots()) {
    // A reference to the pointer inside the record, so that the same expression serves to release
    // the member and to clear it.
    void*& member = *reinterpret_cast<void**>(base + slot.offset);
    if (member == nullptr) continue;
    switch (slot.release) {
      case Release::Record:
        // The cast holds because generated structs begin with their ProtobufCMessage base. A null
        // allocator makes protobuf-c use free, which matches the calloc in heapAllocArray.
        protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage*>(member), nullptr);
        break;
      case Release::Text:
        heapFree(member);
        break;
      case Release::Steering:
        freeSteeringReport(static_cast<ClientSteeringReport*>(member));
        break;
      case Release::Borrowed:
        break;
    }
    // Borrowed members get here too: the record lets go of them unfreed, yet their name counts. A
    // record with client_time_info and segment_report therefore reaches a count of 2 and is
    // logged.
    member = nullptr;
    names.add(slot.name);
  }
  if (names.count() > 1 && log != nullptr) {
    VLOG_W(log, "%s: telemetry event: multiple extra_data fields are freed: %s", __func__,
           names.text());
  }
  // The listed members are released or detached by now, so a plain free of the outer struct is
  // enough.
  heapFree(extra);
}

}  // namespace

void telemetryFreeExtraData(const log_desc* log, ExtraData* extra) {
  if (extra != nullptr) freeExtraData(log, extra);
}

void telemetryFreeSteeringReport(ClientSteeringReport* report) noexcept {
  if (report != nullptr) freeSteeringReport(report);
}

// If the allocation fails the handle holds null, and unique_ptr does not run its deleter on null.
// The deleter keeps `log`, which must therefore stay valid as long as the handle.
ExtraDataPtr telemetryNewExtraData(const log_desc* log) {
  return ExtraDataPtr(heapNewRecord(proto__client_notifications__client_event_extra_data__init),
                      ExtraDataDeleter{log, true});
}

// Values travel with their has_ flags because protobuf-c packs an optional value only when its
// flag is set. The message base is not copied, so dest must already be initialised, as
// heapNewRecord does.
void copyProtobufOptFields(ProtectState& dest, const ProtectState& src) {
  dest.has_config_protect_level = src.has_config_protect_level;
  dest.config_protect_level = src.config_protect_level;
  dest.has_actual_protect_level = src.has_actual_protect_level;
  dest.actual_protect_level = src.actual_protect_level;
  dest.has_override_reason = src.has_override_reason;
  dest.override_reason = src.override_reason;
}

DnsPopDiscoveryResultPtr telemetryCreateDnsPopDiscoveryResult(
    const log_desc* log, Proto__ClientNotifications__ClientDnsResolveMethod method,
    bool behind_edgebox, const sortedPops* pops) {
  if (pops == nullptr) {
    VLOG_E(log, "%s: sortedPops is null", __func__);
    return nullptr;
  }
  // Entries past the first VESK_SORTED_POPS_MAX are left out without a log line.
  size_t count = std::min(pops->count, VESK_SORTED_POPS_MAX);
  // The candidates are collected in a result of their own first, so that every failure below
  // releases exactly what was built.
  DnsPopDiscoveryResultPtr result(
      heapNewRecord(proto__client_notifications__client_dns_pop_discovery_result__init));
  if (result == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry DNS pop discovery result", __func__);
    return nullptr;
  }
  // With no entries the array stays null and n_final_pops stays 0, which protobuf-c treats as an
  // empty list. The result is still returned with its method and edgebox flag.
  if (count > 0) {
    result->final_pops = static_cast<Proto__ClientNotifications__CandidatePop**>(
        heapAllocArray(count, sizeof(Proto__ClientNotifications__CandidatePop*)));
    if (result->final_pops == nullptr) {
      VLOG_E(log, "%s: failed to allocate memory for telemetry candidate pops", __func__);
      return nullptr;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    auto* candidate = heapNewRecord(proto__client_notifications__candidate_pop__init);
    if (candidate == nullptr) {
      VLOG_E(log, "%s: failed to allocate memory for telemetry candidate pop: idx=%zu", __func__,
             i);
      return nullptr;
    }
    // Attached and counted before it is filled, so the handle can free it from here on. If the
    // allocation at i = 2 fails, n_final_pops is 2 and exactly candidates 0 and 1 are released
    // along with the array.
    result->final_pops[i] = candidate;
    result->n_final_pops = i + 1;
    const sorted_pop_entry& entry = pops->pops[i];
    candidate->has_address = candidate->has_rtt_ms = candidate->has_cc1 = candidate->has_cc2 = 1;
    if (entry.address.ss_family == AF_INET) {
      candidate->address = reinterpret_cast<const sockaddr_in&>(entry.address).sin_addr.s_addr;
    }
    candidate->rtt_ms = entry.rtt_ms;
    // The country code is sent as two numbers, one for each letter: "DE" becomes 68 and 69.
    candidate->cc1 = entry.country_code[0];
    candidate->cc2 = entry.country_code[1];
  }
  result->has_resolve_method = result->has_behind_edgebox = 1;
  result->resolve_method = method;
  result->behind_edgebox = behind_edgebox;
  return result;
}

AntiTamperEventPtr telemetryCreateAntiTamperEvent(const log_desc* log, uint32_t kind,
                                                  const ProtectState& current) {
  AntiTamperEventPtr event(
      heapNewRecord(proto__client_anti_tamper__client_anti_tamper_event__init));
  if (event == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper event", __func__);
    return nullptr;
  }
  event->has_time_epoch_sec = event->has_event_type = 1;
  event->time_epoch_sec = static_cast<uint64_t>(std::time(nullptr));
  event->event_type = static_cast<Proto__ClientAntiTamper__AntiTamperEventType>(kind);
  // Stored in the event straight away, so the handle releases it on the exits below.
  event->curr_protect_state = heapNewRecord(proto__client_anti_tamper__protect_state__init);
  if (event->curr_protect_state == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper current protect state",
           __func__);
    return nullptr;
  }
  copyProtobufOptFields(*event->curr_protect_state, current);
  // The case value tells protobuf-c which member of the oneof is live; packing and release skip a
  // member that does not match it. It is set while that member is still null, which protobuf-c
  // accepts, so a caller can drop the event before attaching a detail.
  switch (kind) {
    case PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_PROTECT_STATE_CHANGE:
      event->event_details_case =
          PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_PROTECT_STATE_CHANGE;
      break;
    case PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_ERROR:
      event->event_details_case =
          PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_ERROR;
      break;
    case PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_BYPASS:
      event->event_details_case =
          PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS;
      break;
    case PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_TAMPER:
      event->event_details_case =
          PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_TAMPER_INFO;
      break;
    default:
      VLOG_E(log, "%s: unexpected anti-tamper event type", __func__);
      // The kind is checked last, so the event already holds its protect state; the handle frees
      // both.
      return nullptr;
  }
  return event;
}

AntiTamperEventPtr telemetryCreateAntiTamperProtectStateChangeEvent(const log_desc* log,
                                                                    const ProtectState& current,
                                                                    const ProtectState& previous) {
  AntiTamperEventPtr event = telemetryCreateAntiTamperEvent(
      log, PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_PROTECT_STATE_CHANGE,
      current);
  if (event == nullptr) {
    VLOG_E(log, "%s: failed to create telemetry anti-tamper event", __func__);
    return nullptr;
  }
  auto* change = heapNewRecord(proto__client_anti_tamper__protect_state_change__init);
  if (change == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper protect state change",
           __func__);
    return nullptr;
  }
  // Attached before its own part is allocated. If that allocation fails, the handle reaches the
  // change through the case marked by telemetryCreateAntiTamperEvent and frees it; attached later,
  // it would leak on that exit.
  event->protect_state_change = change;
  change->prev_protect_state = heapNewRecord(proto__client_anti_tamper__protect_state__init);
  if (change->prev_protect_state == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper protect state", __func__);
    return nullptr;
  }
  copyProtobufOptFields(*change->prev_protect_state, previous);
  return event;
}

AntiTamperEventPtr telemetryCreateAntiTamperErrorEvent(
    const log_desc* log, const ProtectState& current,
    const vesk_telemetry_antitamper_error* error) {
  if (error == nullptr) {
    VLOG_E(log, "%s: anti-tamper error is null", __func__);
    return nullptr;
  }
  AntiTamperEventPtr event = telemetryCreateAntiTamperEvent(
      log, PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_EVENT_TYPE__EVENT_TYPE_ERROR, current);
  if (event == nullptr) {
    VLOG_E(log, "%s: failed to create telemetry anti-tamper event", __func__);
    return nullptr;
  }
  auto* detail = heapNewRecord(proto__client_anti_tamper__anti_tamper_error__init);
  if (detail == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper error", __func__);
    return nullptr;
  }
  detail->has_error_code = 1;
  detail->error_code = static_cast<Proto__ClientAntiTamper__AntiTamperErrorCode>(error->error_code);
  // Zero means there is no system error to tell, so the field is left out: 5 is sent as 5, while 0
  // leaves the flag clear.
  if (error->os_error_code != 0) {
    detail->has_os_error_code = 1;
    detail->os_error_code = error->os_error_code;
  }
  // Nothing between the allocation and this line can fail, so attaching last leaks nothing. A new
  // step that can return early must come after the attachment.
  event->error = detail;
  return event;
}

ConnCacheReportPtr telemetryCreateConnCacheReport(const log_desc* log,
                                                  const vesk_telemetry_conn_cache_report* report) {
  if (report == nullptr) {
    VLOG_E(log, "%s: connection cache report is null", __func__);
    return nullptr;
  }
  ConnCacheReportPtr out(
      heapNewRecord(proto__client_notifications__client_connection_cache_report__init));
  if (out == nullptr) {
    VLOG_E(log, "Memory allocation failed.");
    return nullptr;
  }
  out->has_enabled = 1;
  out->enabled = report->enabled;
  // For a disabled cache the other flags stay clear, so known_network is absent from the message
  // rather than sent as false.
  if (!report->enabled) return out;
  out->has_known_network = out->has_data_is_up_to_date = 1;
  out->known_network = report->known_network;
  out->data_is_up_to_date = report->data_is_up_to_date;
  // Having no checks is not a failure: the report goes out with the values above and n_checks at
  // 0.
  if (report->checks == nullptr || report->check_count == 0) return out;
  out->checks =
      static_cast<Proto__ClientNotifications__ClientConnectionCacheCheck**>(heapAllocArray(
          report->check_count, sizeof(Proto__ClientNotifications__ClientConnectionCacheCheck*)));
  if (out->checks == nullptr) {
    VLOG_E(log, "Memory allocation failed.");
    return nullptr;
  }
  for (size_t i = 0; i < report->check_count; ++i) {
    auto* check = heapNewRecord(proto__client_notifications__client_connection_cache_check__init);
    if (check == nullptr) {
      VLOG_E(log, "Memory allocation failed.");
      return nullptr;
    }
    out->checks[i] = check;
    // The count follows the attached entries. With check_count 4 and a failure at i = 2, the
    // handle frees checks 0 and 1 and the array, and the caller gets null rather than a shortened
    // report.
    out->n_checks = i + 1;
    check->has_check_type = check->has_cached_state = check->has_actual_state = 1;
    check->check_type =
        static_cast<Proto__ClientNotifications__ConnCacheCheckType>(report->checks[i].check_type);
    check->cached_state = static_cast<Proto__ClientNotifications__ConnCacheCheckResult>(
        report->checks[i].cached_state);
    check->actual_state = static_cast<Proto__ClientNotifications__ConnCacheCheckResult>(
        report->checks[i].actual_state);
  }
  return out;
}

AuthBrowserDataPtr telemetryCreateAuthBrowserData(const log_desc* log,
                                                  const vesk_telemetry_auth_browser_event* event) {
  if (event == nullptr) {
    VLOG_E(log, "%s: auth-browser event is null", __func__);
    return nullptr;
  }
  AuthBrowserDataPtr data(heapNewRecord(proto__client_notifications__auth_browser_data__init));
  if (data == nullptr) {
    VLOG_E(log, "Memory allocation failed.");
    return nullptr;
  }
  // The flags are set unconditionally, so an engine or reason with the value 0 is still sent.
  data->has_configured_engine = data->has_active_engine = data->has_fallback_reason = 1;
  data->configured_engine =
      static_cast<Proto__ClientNotifications__AuthBrowserEngine>(event->configured_engine);
  data->active_engine =
      static_cast<Proto__ClientNotifications__AuthBrowserEngine>(event->active_engine);
  data->fallback_reason =
      static_cast<Proto__ClientNotifications__AuthBrowserFallbackReason>(event->fallback_reason);
  return data;
}

OfficeModeWsDataPtr telemetryCreateOfficeModeWsData(
    const log_desc* log, const vesk_telemetry_office_mode_ws_event* event) {
  if (event == nullptr) {
    VLOG_E(log, "%s: office-mode ws event is null", __func__);
    return nullptr;
  }
  OfficeModeWsDataPtr data(
      heapNewRecord(proto__client_notifications__office_mode_notification_ws_data__init));
  if (data == nullptr) {
    VLOG_E(log, "Memory allocation failed.");
    return nullptr;
  }
  data->has_state = 1;
  data->state =
      static_cast<Proto__ClientNotifications__OfficeModeNotificationWsState>(event->state);
  if (event->has_close_code) {
    data->has_close_code = 1;
    data->close_code = event->close_code;
  }
  if (event->error != nullptr && event->error[0] != '\0') {
    // A text of 300 characters is cut to 256 and stored in 257 bytes with its terminator.
    data->error = heapCopyText(event->error, kOfficeModeWsErrorMax);
    if (data->error == nullptr) {
      // Unlike a failure to allocate the record, this one is tolerated: the data is returned with
      // its state and any close code, and protobuf-c does not pack a null text.
      VLOG_W(log, "%s: failed to allocate error string; omitting", __func__);
    }
  }
  return data;
}

// There is no log parameter and no handle here, so null is the only sign of failure and the caller
// has to free the record itself.
Proto__ClientNotifications__DiagnosticsRunStartedData* telemetryCreateDiagnosticsRunStartedData(
    int source) {
  auto* data = heapNewRecord(proto__client_notifications__diagnostics_run_started_data__init);
  if (data != nullptr) {
    data->has_source = 1;
    data->source = static_cast<Proto__ClientNotifications__DiagnosticsRunSource>(source);
  }
  return data;
}

// The 28 is made up of the 26 rows of kReleaseOrder and the two numbers that own nothing.
// Descriptors count fields, not has_ flags, so the three pairs in copyProtobufOptFields make 3.
// The array is static, which keeps the returned span valid.
std::span<const RecordShape> extraDataRecordShapes() {
  static const RecordShape shapes[] = {
      // The release order above names every field that can own memory.
      {&proto__client_notifications__client_event_extra_data__descriptor, 28},
      // Steering's report and its candidates are released part by part.
      {&proto__client_notifications__client_steering_report__descriptor, 7},
      {&proto__client_notifications__steering_candidate_pop__descriptor, 13},
      // copyProtobufOptFields.
      {&proto__client_anti_tamper__protect_state__descriptor, 3},
  };
  return shapes;
}

}  // namespace vesk::vesklib::pbs
