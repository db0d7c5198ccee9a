#include "ExtraDataUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "HeapRecords.h"

namespace vesk::vesklib::pbs {

namespace {

using AntiTamperEvent = Proto__ClientAntiTamper__ClientAntiTamperEvent;
using ClientSteeringReport = Proto__ClientNotifications__ClientSteeringReport;
using SteeringCandidatePop = Proto__ClientNotifications__SteeringCandidatePop;
using GeoInfo = Proto__ClientNotifications__GeoInfo;

void freeGeoInfo(GeoInfo* geo) {
  if (geo == nullptr) return;
  heapFree(geo->country_code);
  heapFree(geo);
}

void freeCandidateParts(SteeringCandidatePop* candidate) {
  heapFree(candidate->address);
  heapFree(candidate->name);
  heapFree(candidate->country_code);
  heapFree(candidate->probe_rtt_per_retry);
}

// Steering builds the candidates of its report as one block that starts at the first
// candidate, so the block goes through that address.
void freeSteeringReport(ClientSteeringReport* report) {
  for (size_t i = 0; i < report->n_final_pops; ++i) {
    if (report->final_pops[i] != nullptr) freeCandidateParts(report->final_pops[i]);
  }
  if (report->n_final_pops > 0) heapFree(report->final_pops[0]);
  heapFree(report->final_pops);
  freeGeoInfo(report->geoinfo);
  heapFree(report->connected_pop_name);
  heapFree(report->connected_pop_ip);
  heapFree(report->steering_args);
  heapFree(report);
}

// The names of the released fields, joined with ", ", in a buffer of its own: releasing never
// allocates.
class FieldNames {
 public:
  void add(const char* name) {
    ++count_;
    int n =
        std::snprintf(text_ + used_, sizeof(text_) - used_, "%s%s", count_ > 1 ? ", " : "", name);
    if (n > 0) used_ = std::min(sizeof(text_) - 1, used_ + static_cast<size_t>(n));
  }
  int count() const { return count_; }
  const char* text() const { return text_; }

 private:
  char text_[1024] = {};
  size_t used_ = 0;
  int count_ = 0;
};

void freeExtraData(const log_desc* log, ExtraData* extra) {
  FieldNames names;
  if (extra->preflight_checks_report != nullptr) {
    heapFree(extra->preflight_checks_report);
    names.add("preflight_checks_report");
  }
  if (extra->segment_report != nullptr) {
    heapFree(extra->segment_report->uuid);
    heapFree(extra->segment_report->url);
    heapFree(extra->segment_report);
    names.add("segment_report");
  }
  if (extra->geoinfo_report != nullptr) {
    heapFree(extra->geoinfo_report->url);
    heapFree(extra->geoinfo_report);
    names.add("geoinfo_report");
  }
  if (extra->country_limitations_report != nullptr) {
    heapFree(extra->country_limitations_report->url);
    heapFree(extra->country_limitations_report);
    names.add("country_limitations_report");
  }
  if (extra->steering_report != nullptr) {
    freeSteeringReport(extra->steering_report);
    names.add("steering_report");
  }
  if (extra->manual_pop != nullptr) {
    heapFree(extra->manual_pop);
    names.add("manual_pop");
  }
  if (extra->geoinfo_update != nullptr) {
    freeGeoInfo(extra->geoinfo_update->geoinfo_new);
    freeGeoInfo(extra->geoinfo_update->geoinfo_old);
    heapFree(extra->geoinfo_update);
    names.add("geoinfo_update");
  }
  if (extra->location_prohibited != nullptr) {
    heapFree(extra->location_prohibited->client_country_code);
    heapFree(extra->location_prohibited->pop_country_code);
    heapFree(extra->location_prohibited->pop_name);
    heapFree(extra->location_prohibited);
    names.add("location_prohibited");
  }
  if (extra->segment_update != nullptr) {
    heapFree(extra->segment_update->segment_uuid_old);
    heapFree(extra->segment_update->segment_uuid_new);
    heapFree(extra->segment_update);
    names.add("segment_update");
  }
  if (extra->dns_pop_discovery_result != nullptr) {
    telemetryFreeDnsPopDiscoveryResult(extra->dns_pop_discovery_result);
    names.add("dns_pop_discovery_result");
  }
  if (extra->client_time_info != nullptr) {
    names.add("client_time_info");  // owned by the event's client-time tree
  }
  if (extra->client_anti_tamper_event != nullptr) {
    telemetryFreeAntiTamperEvent(extra->client_anti_tamper_event);
    names.add("client_anti_tamper_event");
  }
  if (extra->client_connection_cache_report != nullptr) {
    telemetryFreeConnCacheReport(extra->client_connection_cache_report);
    names.add("client_connection_cache_report");
  }
  // These two arrive packed and were unpacked with the default allocator.
  if (extra->dns_relay_telemetry != nullptr) {
    protobuf_c_message_free_unpacked(&extra->dns_relay_telemetry->base, nullptr);
    names.add("dns_relay_telemetry");
  }
  if (extra->dem_endpoint_telemetry != nullptr) {
    protobuf_c_message_free_unpacked(&extra->dem_endpoint_telemetry->base, nullptr);
    names.add("dem_endpoint_telemetry");
  }
  if (extra->upgrade_event_data != nullptr) {
    auto* upgrade = extra->upgrade_event_data;
    heapFree(upgrade->upgrade_details);
    heapFree(upgrade->upgrade_download_url);
    heapFree(upgrade->upgrade_version);
    heapFree(upgrade->upgrade_mode_old);
    heapFree(upgrade->upgrade_mode_new);
    heapFree(upgrade);
    names.add("upgrade_event_data");
  }
  if (extra->crash_dump_data != nullptr) {
    heapFree(extra->crash_dump_data);
    names.add("crash_dump_data");
  }
  if (extra->office_mode_notification_ws_data != nullptr) {
    telemetryFreeOfficeModeWsData(extra->office_mode_notification_ws_data);
    names.add("office_mode_notification_ws_data");
  }
  if (extra->network_id != nullptr) {
    heapFree(extra->network_id);
    names.add("network_id_telemetry");
  }
  if (extra->detailed_failure_reason != nullptr) {
    telemetryFreeChain(extra->detailed_failure_reason);
    names.add("detailed_failure_reason");
  }
  if (extra->steering_connect_result != nullptr) {
    telemetryFreeSteeringConnectResult(extra->steering_connect_result);
    names.add("steering_connect_result");
  }
  if (extra->upload_logs_event_data != nullptr) {
    heapFree(extra->upload_logs_event_data->upload_url);
    heapFree(extra->upload_logs_event_data->curl_error);
    heapFree(extra->upload_logs_event_data);
    names.add("upload_logs_event_data");
  }
  if (extra->auth_browser_data != nullptr) {
    telemetryFreeAuthBrowserData(extra->auth_browser_data);
    names.add("auth_browser_data");
  }
  if (extra->recovery_mode_entered_data != nullptr) {
    heapFree(extra->recovery_mode_entered_data);
    names.add("recovery_mode_entered_data");
  }
  if (extra->diagnostics_run_started_data != nullptr) {
    telemetryFreeDiagnosticsRunStartedData(extra->diagnostics_run_started_data);
    names.add("diagnostics_run_started_data");
  }
  // Nothing builds it yet; a plain record, released like the others so it can never leak.
  if (extra->device_posture_collection != nullptr) {
    heapFree(extra->device_posture_collection);
    names.add("device_posture_collection");
  }
  if (names.count() > 1 && log != nullptr) {
    VLOG_W(log, "%s: telemetry event: multiple extra_data fields are freed: %s", __func__,
           names.text());
  }
  heapFree(extra);
}

}  // namespace

void telemetryFreeExtraData(const log_desc* log, ExtraData* extra) {
  if (extra != nullptr) freeExtraData(log, extra);
}

ExtraDataPtr telemetryNewExtraData(const log_desc* log) {
  return ExtraDataPtr(heapNewRecord(proto__client_notifications__client_event_extra_data__init),
                      ExtraDataDeleter{log, true});
}

void telemetryFreeDnsPopDiscoveryResult(
    Proto__ClientNotifications__ClientDnsPopDiscoveryResult* result) {
  if (result == nullptr) return;
  for (size_t i = 0; i < result->n_final_pops; ++i) heapFree(result->final_pops[i]);
  heapFree(result->final_pops);
  heapFree(result);
}

namespace detail {
void telemetryFreeProtectStateChange(Proto__ClientAntiTamper__ProtectStateChange* change) {
  if (change == nullptr) return;
  heapFree(change->prev_protect_state);
  heapFree(change);
}

void telemetryFreeTamperInfo(Proto__ClientAntiTamper__ClientTamperOperationInfo* info) {
  if (info == nullptr) return;
  heapFree(info->target_path);
  heapFree(info->tampering_entity);
  heapFree(info);
}
}  // namespace detail

void telemetryFreeAntiTamperEvent(AntiTamperEvent* event) {
  if (event == nullptr) return;
  heapFree(event->curr_protect_state);
  switch (event->event_details_case) {
    case PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_PROTECT_STATE_CHANGE:
      detail::telemetryFreeProtectStateChange(event->protect_state_change);
      break;
    case PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_TAMPER_INFO:
      detail::telemetryFreeTamperInfo(event->tamper_info);
      break;
    case PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_ERROR:
      heapFree(event->error);
      break;
    case PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS:
      heapFree(event->bypass);
      break;
    default:
      break;
  }
  heapFree(event);
}

void telemetryFreeConnCacheReport(Proto__ClientNotifications__ClientConnectionCacheReport* report) {
  if (report == nullptr) return;
  for (size_t i = 0; i < report->n_checks; ++i) heapFree(report->checks[i]);
  heapFree(report->checks);
  heapFree(report);
}

void telemetryFreeSteeringConnectResult(
    Proto__ClientNotifications__ClientSteeringConnectResult* result) {
  if (result == nullptr) return;
  if (result->candidate != nullptr) {
    freeCandidateParts(result->candidate);
    heapFree(result->candidate);
  }
  heapFree(result);
}

void telemetryFreeOfficeModeWsData(Proto__ClientNotifications__OfficeModeNotificationWsData* data) {
  if (data == nullptr) return;
  heapFree(data->error);
  heapFree(data);
}

void telemetryFreeAuthBrowserData(Proto__ClientNotifications__AuthBrowserData* data) {
  heapFree(data);
}

void telemetryFreeDiagnosticsRunStartedData(
    Proto__ClientNotifications__DiagnosticsRunStartedData* data) {
  heapFree(data);
}

void telemetryFreeChainPhase(Proto__ClientNotifications__ChainPhase* phase) {
  if (phase == nullptr) return;
  heapFree(phase->name);
  for (size_t i = 0; i < phase->n_steps; ++i) {
    Proto__ClientNotifications__PhaseStep* step = phase->steps[i];
    if (step == nullptr) continue;
    heapFree(step->component);
    heapFree(step->function_name);
    heapFree(step->message);
    heapFree(step);
  }
  heapFree(phase->steps);
  for (size_t i = 0; i < phase->n_phases; ++i) telemetryFreeChainPhase(phase->phases[i]);
  heapFree(phase->phases);
  heapFree(phase);
}

void telemetryFreeChain(Proto__ClientNotifications__Chain* chain) {
  if (chain == nullptr) return;
  heapFree(chain->summary);
  heapFree(chain->formatted_details);
  for (size_t i = 0; i < chain->n_phases; ++i) telemetryFreeChainPhase(chain->phases[i]);
  heapFree(chain->phases);
  heapFree(chain);
}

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
  size_t count = std::min(pops->count, VESK_SORTED_POPS_MAX);
  // The candidates are collected in a result of their own first, so that every failure below
  // releases exactly what was built.
  DnsPopDiscoveryResultPtr result(
      heapNewRecord(proto__client_notifications__client_dns_pop_discovery_result__init));
  if (result == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry DNS pop discovery result", __func__);
    return nullptr;
  }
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
    result->final_pops[i] = candidate;
    result->n_final_pops = i + 1;
    const sorted_pop_entry& entry = pops->pops[i];
    candidate->has_address = candidate->has_rtt_ms = candidate->has_cc1 = candidate->has_cc2 = 1;
    if (entry.address.ss_family == AF_INET) {
      candidate->address = reinterpret_cast<const sockaddr_in&>(entry.address).sin_addr.s_addr;
    }
    candidate->rtt_ms = entry.rtt_ms;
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
  event->curr_protect_state = heapNewRecord(proto__client_anti_tamper__protect_state__init);
  if (event->curr_protect_state == nullptr) {
    VLOG_E(log, "%s: failed to allocate memory for telemetry anti-tamper current protect state",
           __func__);
    return nullptr;
  }
  copyProtobufOptFields(*event->curr_protect_state, current);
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
  if (error->os_error_code != 0) {
    detail->has_os_error_code = 1;
    detail->os_error_code = error->os_error_code;
  }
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
  if (!report->enabled) return out;
  out->has_known_network = out->has_data_is_up_to_date = 1;
  out->known_network = report->known_network;
  out->data_is_up_to_date = report->data_is_up_to_date;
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
    data->error = heapCopyText(event->error, kOfficeModeWsErrorMax);
    if (data->error == nullptr) {
      VLOG_W(log, "%s: failed to allocate error string; omitting", __func__);
    }
  }
  return data;
}

Proto__ClientNotifications__DiagnosticsRunStartedData* telemetryCreateDiagnosticsRunStartedData(
    int source) {
  auto* data = heapNewRecord(proto__client_notifications__diagnostics_run_started_data__init);
  if (data != nullptr) {
    data->has_source = 1;
    data->source = static_cast<Proto__ClientNotifications__DiagnosticsRunSource>(source);
  }
  return data;
}

std::span<const RecordShape> extraDataRecordShapes() {
  static const RecordShape shapes[] = {
      {&proto__client_notifications__client_event_extra_data__descriptor, 28},
      {&proto__client_notifications__client_preflight_checks_report__descriptor, 5},
      {&proto__client_notifications__client_segment_report__descriptor, 8},
      {&proto__client_notifications__client_geo_info_report__descriptor, 7},
      {&proto__client_notifications__client_country_limitations_report__descriptor, 5},
      {&proto__client_notifications__client_steering_report__descriptor, 7},
      {&proto__client_notifications__steering_candidate_pop__descriptor, 13},
      {&proto__client_notifications__steering_configuration__descriptor, 7},
      {&proto__client_notifications__geo_info__descriptor, 3},
      {&proto__client_notifications__client_geo_info_update__descriptor, 2},
      {&proto__client_notifications__client_location_prohibited__descriptor, 3},
      {&proto__client_notifications__client_segment_update__descriptor, 4},
      {&proto__client_notifications__client_dns_pop_discovery_result__descriptor, 3},
      {&proto__client_notifications__candidate_pop__descriptor, 4},
      {&proto__client_anti_tamper__client_anti_tamper_event__descriptor, 7},
      {&proto__client_anti_tamper__protect_state__descriptor, 3},
      {&proto__client_anti_tamper__protect_state_change__descriptor, 1},
      {&proto__client_anti_tamper__anti_tamper_error__descriptor, 2},
      {&proto__client_anti_tamper__anti_tamper_bypass__descriptor, 3},
      {&proto__client_anti_tamper__client_tamper_operation_info__descriptor, 6},
      {&proto__client_notifications__client_connection_cache_report__descriptor, 4},
      {&proto__client_notifications__client_connection_cache_check__descriptor, 3},
      {&proto__client_notifications__upgrade_event_data__descriptor, 7},
      {&proto__client_notifications__crash_dump_data__descriptor, 2},
      {&proto__client_notifications__office_mode_notification_ws_data__descriptor, 3},
      {&proto__client_notifications__chain__descriptor, 4},
      {&proto__client_notifications__chain_phase__descriptor, 4},
      {&proto__client_notifications__phase_step__descriptor, 5},
      {&proto__client_notifications__client_steering_connect_result__descriptor, 3},
      {&proto__client_notifications__upload_logs_event_data__descriptor, 6},
      {&proto__client_notifications__auth_browser_data__descriptor, 3},
      {&proto__client_notifications__recovery_mode_entered_data__descriptor, 1},
      {&proto__client_notifications__diagnostics_run_started_data__descriptor, 1},
      {&proto__client_notifications__device_posture_collection_telemetry__descriptor, 6},
  };
  return shapes;
}

}  // namespace vesk::vesklib::pbs
