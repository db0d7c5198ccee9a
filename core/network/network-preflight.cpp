#include "network-preflight.h"

#include <cstring>
#include <optional>
#include <string>

#include "ExtraDataUtils.h"
#include "HeapRecords.h"
#include "VeskContext.h"
#include "captive-portal.h"
#include "client_time.pb-c.h"
#include "formation.h"
#include "nat64-detection.h"
#include "network-ret-val.h"
#include "office-mode.h"
#include "vesk-connect-records.h"
#include "vesk-log-modules.h"
#include "vesk-process-hooks.h"

namespace {

using Report = Proto__ClientNotifications__ClientPreflightChecksReport;
using vesk::vesklib::IConnectionCache;

constexpr auto kTestSuccess =
    PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_SUCCESS;
constexpr auto kTestFailure =
    PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_FAILURE;
constexpr auto kTestAvoided =
    PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_AVOIDED;

constexpr int kCaptivePortalCheck =
    PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__CAPTIVE_PORTAL_CHECK;
constexpr int kUnknownState = PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__UNKNOWN_STATE;
constexpr int kCaptivePortalState =
    PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__CAPTIVE_PORTAL;
constexpr int kMaybeCaptivePortal =
    PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__MAYBE_CAPTIVE_PORTAL;

// One report per thread: a preflight is one call on one client thread, and two client threads
// must never share one.
thread_local Report t_report = PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_REPORT__INIT;

void report_clear() {
  proto__client_notifications__client_preflight_checks_report__init(&t_report);
}

void report_set(protobuf_c_boolean* has,
                Proto__ClientNotifications__ClientPreflightChecksError* field,
                Proto__ClientNotifications__ClientPreflightChecksError value) {
  *has = true;
  *field = value;
}

// Opens a phase of the failure chain and closes it when the step is left, whatever the
// phase-end callback throws.
class phase_scope {
 public:
  phase_scope(VeskContext* ctx, const char* name) : ctx_(ctx) {
    vesk_call_callback(ctx_, &callbacks::on_steering_phase, ctx_->user_data, name,
                       static_cast<const char*>(nullptr));
  }
  ~phase_scope() {
    try {
      vesk_call_callback(ctx_, &callbacks::on_steering_progress, ctx_->user_data, 0, 0);
    } catch (...) {
      // The daemon's failure bookkeeping must not end the preflight.
    }
  }
  phase_scope(const phase_scope&) = delete;
  phase_scope& operator=(const phase_scope&) = delete;

 private:
  VeskContext* ctx_;
};

bool names_server(const connect_arg* args) { return strnlen(args->server, 2) >= 2; }

IConnectionCache* cache_of(VeskContext* ctx) { return ctx->network.connection_cache.get(); }

// The cached probe URL's expected answer, or null for a URL that is neither probe.
const char* expected_body_for(const std::string& url) {
  if (url == captive_portal_first_probe_url()) return CAPTIVE_PORTAL_FIRST_PROBE_BODY;
  if (url == captive_portal_second_probe_url()) return CAPTIVE_PORTAL_SECOND_PROBE_BODY;
  return nullptr;
}

// The captive-portal step when the connection cache knows this network.
int captive_portal_from_cache(VeskContext* ctx, IConnectionCache* cache, bool no_wait, bool force,
                              uint64_t start_ms, bool* decided) {
  std::optional<bool> maybe = cache->getFlag("maybe_in_captive_portal");
  if (!force && !maybe.value_or(false)) {
    VLOG_I(&ld_network, "Skip captive portal check.");
    cache->addReportEntry(kCaptivePortalCheck, kUnknownState, kUnknownState);
    cache->setCacheUsed();
    context_time_measure_add_since_ms(
        &ctx->time_measure,
        PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_CAPTIVE_PORTAL_DETECT, start_ms);
    *decided = true;
    return NETWORK__RET_VAL__SUCCESS;
  }
  int outcome;
  std::optional<std::string> url = cache->getText("captive_portal_url");
  if (!url) {
    outcome = captive_portal_detect_and_handle(ctx, no_wait);
  } else {
    VLOG_I(&ld_network, "Use cached data - might be behind a captive portal, URL test: %s",
           url->c_str());
    const char* body = expected_body_for(*url);
    if (body != nullptr) {
      char buffer[CAPTIVE_PORTAL_URL_SIZE] = {};
      outcome = captive_portal_run_single_test(ctx, url->c_str(), body, buffer, no_wait);
      cache->setCacheUsed();
    } else {
      if (!force) {
        VLOG_W(&ld_network, "Unexpected URL discovered in cache - run full check. URL=%s",
               url->c_str());
      }
      outcome = captive_portal_detect_and_handle(ctx, no_wait);
    }
  }
  int actual = outcome == NETWORK__RET_VAL__SUCCESS          ? kMaybeCaptivePortal
               : outcome == NETWORK__RET_VAL__CAPTIVE_PORTAL ? kCaptivePortalState
                                                             : kUnknownState;
  cache->addReportEntry(kCaptivePortalCheck, kMaybeCaptivePortal, actual);
  return outcome;
}

int captive_portal_check(VeskContext* ctx, const connect_arg* args) {
  phase_scope phase(ctx, "CaptivePortalCheck");
  if (ctx->network.nat64.state != NETWORK_NO_NAT64) {
    VLOG_W(&ld_network, "NAT64 is detected, skipping captive portal detection");
    return NETWORK__RET_VAL__SUCCESS;
  }
  const bool no_wait = !args->captive_portal_detection;
  const bool force = args->force_cached_captive_portal_check;
  const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);
  IConnectionCache* cache = cache_of(ctx);
  int outcome;
  if (ctx->network.capport_provider) {
    outcome = captive_portal_detect_and_handle(ctx, no_wait);
  } else if (cache != nullptr && cache->isActive() && !cache->tunnelCreationFailed()) {
    bool decided = false;
    outcome = captive_portal_from_cache(ctx, cache, no_wait, force, start_ms, &decided);
    if (decided) return outcome;
  } else {
    VLOG_I(&ld_network, "Don't use connection cache - run captive portal checks.");
    outcome = captive_portal_detect_and_handle(ctx, no_wait);
  }
  context_time_measure_add_since_ms(
      &ctx->time_measure,
      PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_CAPTIVE_PORTAL_DETECT, start_ms);
  switch (outcome) {
    case NETWORK__RET_VAL__SUCCESS:
    case NETWORK__RET_VAL__USER_INTERRUPTED:
    case NETWORK__RET_VAL__HAS_CONNECTIVITY:
    case NETWORK__RET_VAL__NO_CONNECTIVITY:
      break;  // what detection set stays
    default:
      report_set(&t_report.has_captive_portal_test, &t_report.captive_portal_test, kTestFailure);
      break;
  }
  return outcome;
}

// Whether office detection is to run, or the cached office record of this network decides.
bool office_mode_needs_detection(VeskContext* ctx, IConnectionCache* cache) {
  if (cache == nullptr || !cache->isEnabled() || cache->tunnelCreationFailed()) {
    VLOG_I(&ld_network, "Don't use cached data - run office mode test.");
    return true;
  }
  if (cache->getFlag("maybe_in_office_mode").value_or(false)) {
    VLOG_I(&ld_network,
           "Cache data is available, office info validation is required - run office mode test.");
    return true;
  }
  std::optional<office_mode_result> cached = cache->getOfficeInfo();
  if (!cached) {
    VLOG_I(&ld_network, "No data available in cache - run office mode test.");
    return true;
  }
  if (cached->in_office_mode) {
    VLOG_I(&ld_network,
           "Cache data is available - in office network, run office test to validate cached "
           "data.");
    return true;
  }
  VLOG_I(&ld_network, "Cache data is available - not in office network.");
  ctx->network.office_mode = *cached;
  cache->setCacheUsed();
  return false;
}

void office_mode_check(VeskContext* ctx, const connect_arg* args, tunnel_info* info) {
  phase_scope phase(ctx, "OfficeModeCheck");
  info->office_detection_failed = false;
  if (args->disable_office_mode_detection || names_server(args) ||
      ctx->network.nat64.state == NETWORK_NAT64_IPV6_ONLY) {
    report_set(&t_report.has_office_mode_test, &t_report.office_mode_test, kTestAvoided);
    VLOG_W(&ld_network, "Network office mode detection is disabled, ignoring");
    return;
  }
  VLOG_I(&ld_network, "test for office mode");
  const formation_t formation = formation_from_server(args, args->formation);
  ctx->formation = formation;
  info->formation = formation;
  const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);

  IConnectionCache* cache = cache_of(ctx);
  if (cache != nullptr && cache->isEnabled()) cache->setFormation(formation);
  if (office_mode_needs_detection(ctx, cache)) {
    int rc = office_mode_detect_and_cache(ctx, args, cache);
    if (rc != 0) {
      info->office_detection_failed = true;
      VLOG_E(&ld_network,
             "Failed detecting if in office, assuming not in office (%d). Don't save data to cache",
             rc);
      ctx->network.office_mode = office_mode_result{};
    }
  }
  context_time_measure_add_since_ms(
      &ctx->time_measure, PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_OFFICE_MODE_DETECT,
      start_ms);
  const office_mode_result& result = ctx->network.office_mode;
  office_mode_copy_flags(result, info);
  if (result.behind_edgebox) {
    ctx->network.behind_edgebox = true;
    report_set(&t_report.has_office_mode_test, &t_report.office_mode_test, kTestSuccess);
    t_report.has_edgebox_account_id = true;
    t_report.edgebox_account_id = result.account_id;
    t_report.has_in_office_mode = true;
    t_report.in_office_mode = result.in_office_mode;
  }
}

void network_preflight_checks_send_telemetry() {
  VLOG_V(&ld_network, "%s", __func__);
  const bool report = t_report.connectivity_test == kTestFailure ||
                      t_report.captive_portal_test == kTestFailure ||
                      t_report.office_mode_test == kTestFailure || t_report.edgebox_account_id != 0;
  if (!report) {
    VLOG_V(&ld_network, "Nothing to report");
    report_clear();
    return;
  }
  using vesk::vesklib::pbs::heapNewRecord;
  vesk::vesklib::pbs::ExtraDataPtr extra = vesk::vesklib::pbs::telemetryNewExtraData(&ld_network);
  Report* copy =
      extra ? heapNewRecord(proto__client_notifications__client_preflight_checks_report__init)
            : nullptr;
  if (copy == nullptr) {
    VLOG_E(&ld_network, "malloc failed");
    report_clear();
    return;
  }
  const ProtobufCMessage base = copy->base;
  *copy = t_report;
  copy->base = base;
  extra->preflight_checks_report = copy;

  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  const int event = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__PREFLIGHT_CHECKS;
  if (vesk_telemetry_mgr_is_enabled()) {
    if (hooks.mgr_on_client_event_with_extra_data != nullptr) {
      // The manager takes the record, whether it queues the event or not.
      hooks.mgr_on_client_event_with_extra_data(event, nullptr, extra.release(), true);
    }
  } else if (hooks.on_client_event_with_extra_data != nullptr &&
             hooks.on_client_event_with_extra_data(event, nullptr, extra.get())) {
    static_cast<void>(extra.release());
  }
  report_clear();
}

}  // namespace

Proto__ClientNotifications__ClientPreflightChecksReport& network_preflight_report() {
  return t_report;
}

int network_preflight_checks(VeskContext* ctx, const connect_arg* args, tunnel_info* info) {
  VLOG_I(&ld_network, "Starting network preflight checks");
  if (ctx == nullptr) {
    VLOG_E(&ld_network, "network_preflight_checks: context is NULL");
    return network_ret_val_to_error(NETWORK__RET_VAL__ERR_GENERAL);
  }
  if (args == nullptr) {
    VLOG_E(&ld_network, "network_preflight_checks: connect_arg is NULL");
    return network_ret_val_to_error(NETWORK__RET_VAL__ERR_GENERAL);
  }
  report_clear();
  // Office flags of an earlier pass must never decide this one: only a detection (or a
  // validated cache record) of this pass sets them again.
  if (info != nullptr) {
    info->in_office_mode = false;
    info->api_ip_private = false;
    info->tunnelless_office_mode = false;
    info->office_detection_failed = false;
  }
  tunnel_info scratch{};
  tunnel_info* record = info != nullptr ? info : &scratch;

  const uint64_t nat64_start = context_time_measure_now_ms(&ctx->time_measure);
  test_and_set_nat64_prefix(&ctx->network.nat64);
  context_time_measure_add_since_ms(
      &ctx->time_measure, PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_NAT64_CHECK,
      nat64_start);

  int outcome = NETWORK__RET_VAL__SUCCESS;
  if (args->on_cellular) {
    VLOG_I(&ld_network,
           "We are on cellular network, skip captive portal check and office mode check.");
    report_set(&t_report.has_captive_portal_test, &t_report.captive_portal_test, kTestAvoided);
    report_set(&t_report.has_office_mode_test, &t_report.office_mode_test, kTestAvoided);
  } else {
    int portal = captive_portal_check(ctx, args);
    // An interrupted check, and no connectivity unless the settings say to try anyway, end
    // the attempt here.
    if (portal == NETWORK__RET_VAL__USER_INTERRUPTED ||
        (portal == NETWORK__RET_VAL__NO_CONNECTIVITY &&
         ctx->settings.skip_cp_connectivity_error_enable == 0)) {
      outcome = portal;
    } else {
      if (portal == NETWORK__RET_VAL__NO_CONNECTIVITY) {
        VLOG_W(&ld_network,
               "Captive portal check return with no connectivity error, try to connect anyway.");
      }
      office_mode_check(ctx, args, record);
    }
  }
  network_preflight_checks_send_telemetry();
  VLOG_I(&ld_network, "Network preflight checks returned %s", network_ret_val_to_str(outcome));
  return network_ret_val_to_error(outcome);
}
