/*
 * Picks the PoPs a client should try: it loads a segment, the client's location and the country
 * limitations, builds a candidate list from them and probes that list to rank it. The constructor
 * copies the settings into args_, which the later steps read and partly change, so what one run
 * learns (default segment, swapped ports, forced refresh) holds for the next run on the same
 * object. getRequiredInfoAndCandidates drives the whole path and runs it a second time when the
 * PoPs place the client in another country. Setters such as setStopRequest and setConnectPort
 * belong before that call. PopSelectionSteering at the end wraps the same path for the periodic
 * selection.
 */
#include "Steering.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "register-messages.h"
#include "steering-build-config.h"
#include "steering-candidates.h"
#include "steering-geoinfo.h"
#include "steering-telemetry.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"

namespace {

const log_desc* const ld = &ld_steering;

constexpr uint16_t kDefaultPort = 443;
constexpr uint16_t kFallbackPort = 1337;
constexpr size_t kSegmentUuidMax = 199;
constexpr size_t kUrlMax = 2047;
constexpr size_t kUserAgentSize = 100;
constexpr uint16_t kProbeMaxRttMs = 1000;
constexpr uint16_t kProbeTimeoutSec = 3;

// Reads no more than limit characters, so a text without a terminator within the limit is cut
// there; null gives an empty string.
std::string bounded(const char* text, size_t limit) {
  return text != nullptr ? std::string(text, strnlen(text, limit)) : std::string();
}

// Opens a phase of the connect timeline for a scope, and closes it on every way out.
class PhaseScope {
 public:
  // The report may be null, and then the scope does nothing. It is borrowed and has to outlive the
  // scope.
  PhaseScope(IPhaseReport* report, const char* name) : report_(report) {
    if (report_ != nullptr) report_->beginPhase(name);
  }
  ~PhaseScope() {
    if (report_ != nullptr) report_->endPhase();
  }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  IPhaseReport* report_;
};

void log_line(int level, const char* label, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(int level, const char* label, const char* format, ...) {
  // Holds the longest URL kept here, 2047 characters, with its brackets; anything longer is cut by
  // vsnprintf.
  char value[2200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(value, sizeof(value), format, ap);
  va_end(ap);
  vesk_log(ld, level, "log", __LINE__, "%-49s: %s", label, value);
}

const char* yes_no(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

Steering::Steering(const ISteeringSettings* settings) {
  VESK_LIB_ASSERT(ld, settings != nullptr, "settings ptr must not be NULL !");
  // A stop object is always in place, so the code below can ask it without a null check.
  args_.stop = &dummy_stop_;
  // The settings are read in this order, and each only once.
  args_.is_sa_pop_selection_flow = settings->isSaPopSelectionFlow();
  args_.formation = settings->formation();
  const device_info* device = settings->deviceInfo();
  // An id of 0 stands for an unknown device and makes getCandidates draw a random seed instead.
  device_id_ = device != nullptr ? device->device_id : 0;
  char agent[kUserAgentSize] = {};
  settings->clientGeoinfoUserAgent(agent, sizeof(agent));
  // The buffer starts zeroed and at most 99 of its 100 bytes are taken, so an agent that fills it
  // completely still ends in bounds.
  args_.client_geoinfo_user_agent = bounded(agent, sizeof(agent) - 1);
  network_type_ = settings->networkType();
  args_.work_folder = bounded(settings->workFolder(), SIZE_MAX);
  args_.ca_path = bounded(settings->caPath(), SIZE_MAX);
  allow_tcp_ = settings->allowTcpConnection();
  // Forcing TCP is asked for only when TCP is allowed, so force without allow cannot occur.
  force_tcp_ = allow_tcp_ && settings->forceTcpConnection();
  args_.segment_id = settings->segmentId();
  args_.segment_uuid = bounded(settings->segmentUuid(), kSegmentUuidMax);
  args_.segment_url_override = bounded(settings->segmentUrlOverride(), kUrlMax);
  args_.geoinfo_url = bounded(settings->geoinfoUrl(), kUrlMax);
  args_.country_limitations_url = bounded(settings->countryLimitationsUrl(), kUrlMax);
  args_.force_segment_update = settings->forceSegmentUpdate();
  args_.segment_update_interval_minutes = settings->segmentUpdateIntervalMinutes();
  args_.geoinfo_update_interval_minutes = settings->geoinfoUpdateIntervalMinutes(true);
  args_.country_limitations_update_interval_minutes =
      settings->countryLimitationsUpdateIntervalMinutes();
  args_.candidates_per_location = settings->candidatesPerLocation();
  num_candidates_ = settings->numCandidates();
  num_candidates_usa_ = settings->numCandidatesUsa();
  udp_candidates_before_tcp_fallback_ = settings->udpCandidatesBeforeTcpFallback();
  args_.enable_external_geoinfo_server = settings->enableExternalGeoinfoServer();
  args_.country_prioritise_max_rtt = settings->countryPrioritiseMaxRtt();
  args_.country_preferred_max_rtt_diff = settings->countryPreferredMaxRttDiff();
  // A signed byte: a negative weight is a value of its own (it counts as 0).
  args_.distance_weight_0_to_100 =
      settings->distanceWeight0To100();  // NOLINT(bugprone-signed-char-misuse)
  args_.penalty_ms_to_distance_km = settings->penaltyMsToDistanceKm();
  check_pop_geo_response_ = settings->checkPopGeoResponse();
  probe_retries_ = settings->probeRetries();
  fixed_rtt_ = settings->fixedRtt();
  reconnect_distance_km_ = settings->reconnectDistanceKm();
  test_only_ = settings->testOnly();
  report_path_ = bounded(settings->reportPath(), SIZE_MAX);
  // Kept as a pointer into the caller's data, not copied: performProbing writes its IPv6 success
  // there, so it has to outlive this object.
  nat64_ = settings->nat64Args();
  VESK_LIB_ASSERT(ld, nat64_ != nullptr, "nat64_args ptr must not be NULL !");
  port_swap_countries_ = settings->dtlsPortSwapCountries();
  args_.external_geoinfo_url = vesk::steering_config::kExternalGeoinfoUrl;
}

Steering::Steering(const ISteeringSettings* settings, const ISteeringRuntimeArgs* runtime_args)
    : Steering(settings) {
  VESK_LIB_ASSERT(ld, runtime_args != nullptr, "runtimeArgs ptr must not be NULL !");
  uint64_t user = runtime_args->userId();
  // The id sits in the low 32 bits and any bit above them marks it as present: 0x100000007 is user
  // 7, while plain 7 counts as no user.
  bool user_present = (user >> 32) != 0;
  setAccountAndUser(
      runtime_args->accountId(),
      user_present ? std::optional<uint32_t>(static_cast<uint32_t>(user)) : std::nullopt);
  uint16_t primary = runtime_args->primaryPort();
  uint16_t secondary = runtime_args->secondaryPort();
  // Only a missing secondary is derived. Ports 0 and 0 become 443 and 1337, 8443 and 0 become 8443
  // and 443, and 443 and 0 become 443 and 1337.
  if (secondary == 0)
    secondary = primary != 0 && primary != kDefaultPort ? kDefaultPort : kFallbackPort;
  if (primary == 0) primary = kDefaultPort;
  // From here on both ports are in network byte order; probing and the swap work on that form, and
  // only the log turns them back.
  primary_port_ = htons(primary);
  secondary_port_ = htons(secondary);
  steering_local_address source = runtime_args->localAddress();
  args_.bind_to_source = source.present;
  args_.source_address = source.address;
  // Comes last so that the log shows the final account, ports and defaults. The constructor
  // without runtime arguments logs nothing.
  log(LOG_LEVEL_INFO);
}

Steering::~Steering() = default;

void Steering::setAccountAndUser(uint32_t account_id, std::optional<uint32_t> user_id) {
  args_.account_id = account_id;
  // No user becomes 0xFFFFFFFF, which is different from user 0: getCandidates uses the former as a
  // seed and replaces the latter by a random one.
  args_.user_id = user_id.value_or(0xFFFFFFFFu);
}

// Takes host order and sets both ports anew, which also undoes a swap left by an earlier
// performProbing. Port 8443 gives 8443 and 443; 0 or 443 gives 443 and 1337.
void Steering::setConnectPort(uint16_t port) {
  primary_port_ = htons(port != 0 ? port : kDefaultPort);
  secondary_port_ = htons(port != 0 && port != kDefaultPort ? kDefaultPort : kFallbackPort);
}

// Nothing sets these two values back, so they apply to each later run of this object.
void Steering::forceReevaluation() {
  args_.force_segment_update = true;
  args_.geoinfo_update_interval_minutes = 0;
}

void Steering::setStopRequest(const ICancellation* stop) {
  // Null goes back to the built-in object instead of leaving a null pointer. The object passed in
  // is borrowed and has to live as long as steering may run.
  args_.stop = stop != nullptr ? stop : &dummy_stop_;
}

void Steering::setConnectedPop(std::string name, std::string address) {
  args_.connected_pop_name = std::move(name);
  args_.connected_pop_ip = std::move(address);
}

void Steering::log(int level) const {
  vesk_log(ld, level, "log", __LINE__, "=============== steering arguments ===============");
  log_line(level, "segment_id", "%u", args_.segment_id);
  if (!args_.segment_uuid.empty())
    log_line(level, "segment_uuid", "%s", args_.segment_uuid.c_str());
  if (args_.force_segment_update) log_line(level, "force_segment_update", "TRUE");
  if (!args_.segment_url_override.empty()) {
    log_line(level, "segment_url_override", "<%s>", args_.segment_url_override.c_str());
  }
  if (!args_.geoinfo_url.empty()) log_line(level, "geoinfo_url", "<%s>", args_.geoinfo_url.c_str());
  if (!args_.country_limitations_url.empty()) {
    log_line(level, "country_limitations_url", "<%s>", args_.country_limitations_url.c_str());
  }
  if (args_.formation != 0) {
    log_line(level, "formation", "%s", formation_to_str(static_cast<uint32_t>(args_.formation)));
  }
  log_line(level, "client_geoinfo_user_agent", "%s", args_.client_geoinfo_user_agent.c_str());
  log_line(level, "work_folder", "%s", args_.work_folder.c_str());
  log_line(level, "account_id", "%u", args_.account_id);
  log_line(level, "user_id", "%u", args_.user_id);
  log_line(level, "segment_update_interval_minutes", "%u", args_.segment_update_interval_minutes);
  log_line(level, "geoinfo_update_interval_minutes", "%u", args_.geoinfo_update_interval_minutes);
  log_line(level, "country_limitations_update_interval_minutes", "%u",
           args_.country_limitations_update_interval_minutes);
  log_line(level, "candidates_per_location", "%u", args_.candidates_per_location);
  log_line(level, "num candidates", "%u", num_candidates_);
  if (num_candidates_usa_ != 0)
    log_line(level, "num candidates for USA", "%u", num_candidates_usa_);
  log_line(level, "udp candidates before TCP fallback", "%u",
           static_cast<unsigned>(udp_candidates_before_tcp_fallback_));
  log_line(level, "country_prioritise_max_rtt", "%u", args_.country_prioritise_max_rtt);
  log_line(level, "country_preferred_max_rtt_diff", "%u", args_.country_preferred_max_rtt_diff);
  log_line(level, "distance_weight_0_to_100", "%d",
           static_cast<int>(args_.distance_weight_0_to_100));
  log_line(level, "penalty_ms_to_distance_km", "%u", args_.penalty_ms_to_distance_km);
  log_line(level, "allow_tcp_connection", "%s", yes_no(allow_tcp_));
  log_line(level, "force_tcp_connection", "%s", yes_no(force_tcp_));
  log_line(level, "enable_external_geoinfo_server", "%s",
           yes_no(args_.enable_external_geoinfo_server));
  log_line(level, "primary_server_port_no", "%u", static_cast<unsigned>(ntohs(primary_port_)));
  log_line(level, "secondary_server_port_no", "%u", static_cast<unsigned>(ntohs(secondary_port_)));
  vesk_log(ld, level, "log", __LINE__, "==================================================");
}

uint32_t Steering::maxCandidates(const GeoInfo& geo) const {
  // A USA number of 0 means there is no separate one, and the general number applies there too.
  if (num_candidates_usa_ != 0 && strcasecmp(geo.country_code, "US") == 0) {
    return num_candidates_usa_;
  }
  return num_candidates_;
}

// Falls back in three steps: the configured segment, the default segment 0, then the hardcoded
// one. When the configured id is 0 already, the second step is skipped, as it would repeat the
// first.
int Steering::getSegment(std::unique_ptr<SteeringSegment>* segment) {
  VLOG_I(ld, "Using segment file of id=%u", args_.segment_id);
  int rc = SteeringSegment::updateAndLoad(args_, args_.stop, segment);
  if (rc == 0) {
    if ((*segment)->isOutdated() && !args_.is_sa_pop_selection_flow) {
      steering_telemetry_send_segment_report(&args_, nullptr, 0, STEERING_REPORT_OUTDATED_FB);
    }
    return 0;
  }
  VLOG_W(ld, "Failed to load group segment: %s", error_to_str(rc));
  if (args_.segment_id != 0) {
    VLOG_I(ld, "Using default segment file");
    // Stays 0 afterwards, so telemetry and a second pass work with the default segment and do not
    // try the failed one again.
    args_.segment_id = 0;
    rc = SteeringSegment::updateAndLoad(args_, args_.stop, segment);
    if (rc == 0) {
      steering_telemetry_send_segment_report(&args_, nullptr, 0, STEERING_REPORT_DEFAULT_FB);
      return 0;
    }
  }
  VLOG_W(ld, "Failed to load default segment (err=%s), using hardcoded segment", error_to_str(rc));
  // The last resort: its result is what the caller gets, and the report goes out whether or not it
  // loads.
  rc = SteeringSegment::loadHardcodedSegment(args_.formation, segment);
  steering_telemetry_send_segment_report(&args_, nullptr, 0, STEERING_REPORT_HARDCODED_FB);
  return rc;
}

// Fills the three outputs in a fixed order, since the limitations are looked up by the country
// that the geolocation step finds. After null arguments have been ruled out, any failure resets
// all three, so a caller never sees a mix of fresh and stale data.
int Steering::getRequiredInfo(std::unique_ptr<SteeringSegment>* segment, GeoInfo* geo,
                              LocationRestrictions* restrictions) {
  if (segment == nullptr || geo == nullptr || restrictions == nullptr) {
    VLOG_E(ld, "Got NULL params");
    return ERR_INTERNAL;
  }
  auto fail = [&](int rc) {
    segment->reset();
    geo->clear();
    *restrictions = LocationRestrictions();
    return rc;
  };
  if (!report_path_.empty()) {
    VLOG_I(ld, "Client was set to report steering results to path=<%s>", report_path_.c_str());
    steering_report_init(&report_);
  }
  {
    PhaseScope phase(phase_report_, "SegmentLoad");
    if (int rc = getSegment(segment); rc != 0) {
      VLOG_E(ld, "Failed to load segment info (err=%s), aborting", error_to_str(rc));
      return fail(rc);
    }
  }
  {
    PhaseScope phase(phase_report_, "GeoInfo");
    int rc = steering_update_and_load_geoinfo(&args_, geo);
    // Only a critical error ends the run; after a lesser one the run goes on with whatever geo
    // holds.
    if (rc != 0 && error_is_critical(rc)) {
      VLOG_E(ld, "Failed to load geoinfo (err=%s), aborting", error_to_str(rc));
      return fail(rc);
    }
  }
  {
    PhaseScope phase(phase_report_, "LocationRestrictions");
    country_limitations_request request;
    // The request borrows its texts from args_ and geo, so neither may change until the lookup
    // returns.
    request.work_folder = args_.work_folder.c_str();
    request.formation = args_.formation;
    request.url = args_.country_limitations_url.c_str();
    request.client_country = geo->country_code;
    request.update_interval_minutes = args_.country_limitations_update_interval_minutes;
    request.stop = args_.stop;
    request.ca_path = args_.ca_path.empty() ? nullptr : args_.ca_path.c_str();
    // The periodic selection sends no country limitations report.
    request.send_report = !args_.is_sa_pop_selection_flow;
    request.report_sink = steering_telemetry_send_country_limitations_report;
    if (int rc = LocationRestrictions::get(request, restrictions); rc != 0) {
      VLOG_E(ld, "Failed to load location restrictions (err=%s), aborting", error_to_str(rc));
      return fail(rc);
    }
  }
  VLOG_I(ld, "Got all necessary info for generating the candidates list");
  return 0;
}

// Returns 0 with a list, or an error code with the list released. It sizes the list first, lets
// the callbacks supply one, and otherwise makes up to two passes of loading, building and probing.
int Steering::getRequiredInfoAndCandidates(std::unique_ptr<SteeringSegment>* segment, GeoInfo* geo,
                                           LocationRestrictions* restrictions, bool* probed_ok,
                                           uint32_t* count,
                                           vesk::malloc_ptr<steering_candidate>* candidates) {
  try {
    *probed_ok = false;
    *count = 0;
    // The location is not known yet, so the size is taken for a blank one and checked again after
    // getRequiredInfo.
    uint32_t max_count = maxCandidates(GeoInfo());
    if (!steering_allocate_candidates(max_count, candidates)) {
      VLOG_E(ld, "steering_allocate_candidates failed");
      return ERR_INTERNAL;
    }
    if (callbacks_ != nullptr) {
      uint32_t made = 0;
      callbacks_->onSteeringAllocateCandidates(candidates->get(), &made, max_count,
                                               &black_list_targets_);
      // A list made by the callback is taken as it is: segment, geolocation and probing are
      // skipped, and probed_ok stays false. The count is capped at the allocated size.
      if (made != 0) {
        *count = std::min(made, max_count);
        return 0;
      }
    }
    // The second pass happens only after ERR_UPDATE_GEOINFO; every other result returns from the
    // first.
    for (int pass = 0; pass < 2; ++pass) {
      if (int rc = getRequiredInfo(segment, geo, restrictions); rc != 0) {
        VLOG_E(ld, "steering_get_required_info failed");
        candidates->reset();
        return rc;
      }
      // The country can change the size: with 6 candidates in general and 10 for the USA, a client
      // found to be in the US gets the list of 6 replaced by one of 10.
      uint32_t sized = maxCandidates(*geo);
      if (sized != max_count) {
        VLOG_I(ld, "Number of candidates changed after getting required info: was %u, now %u",
               max_count, sized);
        max_count = sized;
        candidates->reset();
        if (!steering_allocate_candidates(max_count, candidates)) {
          VLOG_E(ld, "steering_allocate_candidates failed");
          return ERR_INTERNAL;
        }
      }
      int rc =
          getCandidates(**segment, geo, *restrictions, probed_ok, max_count, count, candidates);
      if (rc == 0) return 0;
      if (rc != ERR_UPDATE_GEOINFO) {
        VLOG_E(ld, "steering_get_candidates failed");
        candidates->reset();
        return rc;
      }
      // The PoPs placed the client elsewhere: once more, with a fresh location.
      candidates->reset();
      args_.geoinfo_update_interval_minutes = 0;
      args_.country_conflict_retry = true;
      // The pass is tested first, so no new list is allocated when there is no third pass to use
      // it. Otherwise getCandidates has released the old list and the next pass needs another.
      if (pass == 1 || !steering_allocate_candidates(max_count, candidates)) return rc;
    }
    return ERR_UPDATE_GEOINFO;
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, its base class, or running out
    // of memory would be returned as ERR_INTERNAL.
    VLOG_E(ld, "malloc failed");
    candidates->reset();
    return ERR_MEM;
  } catch (const std::exception& e) {
    VLOG_E(ld, "steering failed: %s", e.what());
    candidates->reset();
    return ERR_INTERNAL;
  }
}

// Builds the list, probes and ranks it in place, then reports it. On an error the list is
// released; on success it stays with the caller, even when no PoP answered, and probed_ok tells
// the two cases apart.
int Steering::getCandidates(const SteeringSegment& segment, GeoInfo* geo,
                            const LocationRestrictions& restrictions, bool* probed_ok,
                            uint32_t max_count, uint32_t* count,
                            vesk::malloc_ptr<steering_candidate>* candidates) {
  *count = 0;
  steering_build_args build;
  build.geo = geo;
  build.restrictions = &restrictions;
  // A known user and device hand over the same seeds on every run; a 0 is replaced by a random
  // number. Only the low 32 bits of the device id count, so an id of 0x500000000 is treated like
  // 0.
  build.seed1 = args_.user_id != 0 ? args_.user_id : static_cast<uint32_t>(rand());
  uint32_t device_low = static_cast<uint32_t>(device_id_);
  build.seed2 = device_low != 0 ? device_low : static_cast<uint32_t>(rand());
  build.candidates_per_location = args_.candidates_per_location;
  build.report = &report_;
  steering_candidate* list = candidates->get();
  if (int rc = steering_build_candidates(segment, build, max_count, list, count); rc != 0) {
    VLOG_E(ld, "steering_build_candidates failed with error=%s", error_to_str(rc));
    candidates->reset();
    return rc;
  }
  if (callbacks_ != nullptr) {
    // The callback may change the list and its count, and may switch probing off. The check for an
    // empty list comes after it so that a list it emptied is caught as well.
    callbacks_->onSteeringBuildCandidates(list, count, max_count, &skip_probing_);
  }
  if (*count == 0) {
    VLOG_E(ld, "steering_build_candidates failed, no candidates to connect");
    candidates->reset();
    return ERR_UNKNOWN;
  }
  // Has to be recorded before probing, which writes its results into the same list.
  if (report_.collecting) steering_report_set_candidates_pre_probing(&report_, list, *count);
  if (!skip_probing_) {
    // Set before probing because geoinfoUpdateFromPopCcReply corrects the location through this
    // pointer. It points at the caller's object and is good only while that lives.
    remembered_geo_ = geo;
    auto start =
        time_measure_ != nullptr ? time_measure_->now() : vesk::rt::TimeMeasure::TimePoint{};
    int rc = performProbing(geo->country_code, *count, list, &segment, probed_ok);
    // Added before the result is checked, so failed probing counts in the connect time too.
    if (time_measure_ != nullptr)
      time_measure_->addDurationSince(CONNECT_TIME_ID_DNS_PROBING, start);
    // A result of 0 does not mean that a PoP answered: when both ports fail with errors that are
    // not critical, the run goes on with probed_ok false.
    if (rc != 0) {
      candidates->reset();
      *count = 0;
      return rc;
    }
    if (*probed_ok) {
      VLOG_I(ld, "Successfully probed candidates");
    } else {
      VLOG_W(ld, "Failed to probe candidates");
    }
  }
  steering_telemetry_send_candidates_report(&args_, geo, max_count, list, *count);
  if (report_.collecting) {
    steering_report_set_candidates_post_probing(&report_, list, *count);
    steering_report_write(&report_, report_path_.c_str());
  }
  // Tested only after telemetry and the report file are done, so a test run still leaves its
  // results behind before it ends with an error.
  if (test_only_) {
    VLOG_W(ld, "Client was set to test steering only, aborting");
    candidates->reset();
    *count = 0;
    return ERR_INTERNAL;
  }
  return 0;
}

// Everything but the port, which probePorts fills in for each attempt.
steering_probe_args Steering::probeArgs() const {
  steering_probe_args args;
  args.max_rtt_ms = kProbeMaxRttMs;
  args.query_timeout_sec = kProbeTimeoutSec;
  args.fixed_rtt_ms = fixed_rtt_;
  args.ranking.country_prioritise_max_rtt = args_.country_prioritise_max_rtt;
  args.ranking.country_preferred_max_rtt_diff = args_.country_preferred_max_rtt_diff;
  args.ranking.distance_weight = steering_distance_weight(args_.distance_weight_0_to_100);
  args.ranking.penalty_ms_to_distance_km = args_.penalty_ms_to_distance_km;
  args.check_client_country = check_pop_geo_response_;
  args.probe_retries = probe_retries_;
  // Points into args_, so the returned value may not outlive this object. Null leaves the source
  // address unbound.
  args.source = args_.bind_to_source ? &args_.source_address : nullptr;
  return args;
}

std::array<uint16_t, 2> Steering::probingPorts(const std::string& country) const {
  // The caller passes the country in upper case for this lookup. The swap changes only the order
  // of probing; the two members keep their values.
  if (port_swap_countries_.count(country) == 0) return {primary_port_, secondary_port_};
  VLOG_I(ld, "Swapping primary and secondary DTLS ports based on country configuration: %s",
         country.c_str());
  return {secondary_port_, primary_port_};
}

// Tries the ports in the given order until one works. It returns 0 both on success and when each
// port failed without a critical error, so the caller has to look at succeeded_port to know which.
int Steering::probePorts(steering_probe_args* args, const std::string& country,
                         const std::array<uint16_t, 2>& ports, uint32_t count,
                         steering_candidate* candidates, bool* use_ipv6,
                         const SteeringSegment* segment, std::optional<uint16_t>* succeeded_port) {
  const char* names[2] = {"PRIMARY", "SECONDARY"};
  for (size_t p = 0; p < ports.size(); ++p) {
    // Asked before each port, so a stop during the first one keeps the second from being tried.
    if (args_.stop->isStopRequested()) return ERR_USER_INTERRUPTED;
    args->port = ports[p];
    int rc = probeCandidates(*args, country.c_str(), count, candidates, use_ipv6, segment);
    if (rc == 0) {
      *succeeded_port = ports[p];
      return 0;
    }
    // probeCandidates passes an interruption on with a negative sign; both signs are accepted and
    // the positive one is returned, which is what performProbing compares with.
    if (rc == -ERR_USER_INTERRUPTED || rc == ERR_USER_INTERRUPTED) return ERR_USER_INTERRUPTED;
    // The PoPs answered and placed the client elsewhere: the candidates are built again, so no
    // further port or address family is worth asking.
    if (rc == ERR_UPDATE_GEOINFO) return rc;
    if (error_is_critical(rc)) {
      VLOG_E(ld, "%s returned critical error=%s, aborting", "probeCandidates", error_to_str(rc));
      return rc;
    }
    VLOG_W(ld, "%s failed on %s port with error=%s", "probeCandidates", names[p], error_to_str(rc));
  }
  return 0;
}

// Probes over at most two address families with two ports each, so four attempts at the most. The
// ports are chosen once, before the loop, so both families use the same order.
int Steering::performProbing(const char* client_country, uint32_t count,
                             steering_candidate* candidates, const SteeringSegment* segment,
                             bool* probed_ok) {
  *probed_ok = false;
  steering_probe_args args = probeArgs();
  std::string country = client_country != nullptr ? client_country : "";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::array<uint16_t, 2> ports = probingPorts(country);
  bool use_ipv6 = false;
  int result = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<uint16_t> succeeded_port;
    result =
        probePorts(&args, country, ports, count, candidates, &use_ipv6, segment, &succeeded_port);
    // Other errors stay in result, and a following IPv6 pass overwrites them.
    if (result == ERR_USER_INTERRUPTED || result == ERR_UPDATE_GEOINFO) return result;
    if (succeeded_port) {
      *probed_ok = true;
      // Makes the port that answered the primary one for whatever uses the ports next: with 443
      // and 1337, an answer on 1337 leaves 1337 as primary and 443 as secondary. The comparison is
      // by value, so it also holds when the country had the secondary port probed first.
      if (*succeeded_port == secondary_port_) {
        VLOG_I(ld, "Probing succeeded with secondary port");
        std::swap(primary_port_, secondary_port_);
      }
      break;
    }
    // The second pass is for IPv6 through NAT64 only; without NAT64, or once IPv6 has been used,
    // there is nothing further to try.
    if (use_ipv6 || !nat64_is_active(nat64_)) break;
    use_ipv6 = true;
  }
  if (*probed_ok && use_ipv6) {
    VLOG_I(ld, "%s connected. Setting last_success_connection to IPv6", "performProbing");
    // Written to the NAT64 state shared through the settings, so it remains after this object is
    // gone.
    nat64_->last_success_ipv6 = true;
  }
  return result;
}

// Runs one probing pass on one port, then checks what the PoPs say about the client's country, and
// ranks the list only when that check does not call for a rebuild.
int Steering::probeCandidates(const steering_probe_args& args, const char* client_country,
                              uint32_t count, steering_candidate* candidates, bool* use_ipv6,
                              const SteeringSegment* segment) {
  steering_probe_stats stats;
  steering_location_bonus bonus = [](const steering_candidate& c) {
    // A candidate without a location gets no bonus.
    return c.location != nullptr ? c.location->bonus_rtt : 0;
  };
  int rc = steering_probe_pass(args, nat64_, client_country, count, candidates, use_ipv6, bonus,
                               args_.stop, &stats);
  // Returns before telemetry and the country check, since the counts of an interrupted pass are
  // incomplete.
  if (rc == -ERR_USER_INTERRUPTED) return rc;
  if (stats.china_violations > 0) {
    steering_telemetry_send_china_probing_violation_event(stats.china_violations);
  }
  // Errors may arrive negative; callers compare with positive codes, so the sign is dropped.
  if (rc != 0) return rc < 0 ? -rc : rc;
  if (args.check_client_country && stats.disagree > 0) {
    // One PoP that agrees is enough to keep the country: 1 against 5 keeps it. With 0 against 6
    // the first time the location is corrected and the list rebuilt; 0 against 6 again is only
    // logged.
    if (stats.agree > 0) {
      VLOG_W(ld,
             "POPs have conflicting CCs (%u agree, %u disagree with client CC '%s'), keeping "
             "client CC",
             stats.agree, stats.disagree, client_country);
    } else if (!geoinfo_updated_from_pops_) {
      VLOG_W(ld, "All %u POPs disagree with client CC '%s', updating geoinfo and retrying",
             stats.disagree, client_country);
      geoinfoUpdateFromPopCcReply(segment, count, candidates);
      // Set whether or not the correction worked. It is never cleared, so one object asks for a
      // rebuild at most once and the passes cannot go round in circles.
      geoinfo_updated_from_pops_ = true;
      return ERR_UPDATE_GEOINFO;
    } else {
      VLOG_W(ld, "All %u POPs disagree with client CC '%s' on retry, ignoring and continuing",
             stats.disagree, client_country);
    }
  }
  return steering_rank_and_log(args.ranking, count, candidates, stats.well_formed);
}

// Replaces the client's location by that of a segment location in the country a PoP reported. The
// coordinates are therefore those of the segment's first match, not a measured position of the
// client.
int Steering::geoinfoUpdateFromPopCcReply(const SteeringSegment* segment, uint32_t count,
                                          const steering_candidate* candidates) {
  if (segment == nullptr || remembered_geo_ == nullptr) {
    VLOG_E(ld, "Cannot update geoinfo: missing segment or geo_info reference");
    return ERR_INTERNAL;
  }
  const char* country = nullptr;
  for (uint32_t i = 0; i < count && country == nullptr; ++i) {
    const char* seen = candidates[i].client_country_by_pop;
    // The first usable answer in list order decides, and no majority is counted. Empty answers and
    // "!!" are passed over.
    if (seen[0] != '\0' && std::strcmp(seen, "!!") != 0) country = seen;
  }
  if (country == nullptr) {
    VLOG_W(ld, "No valid POP CC found to update geoinfo");
    return ERR_UNKNOWN;
  }
  VLOG_I(ld, "Using country '%s' from first valid candidate response", country);
  // Holds pointers into the segment, which has to stay loaded until the function returns.
  std::vector<const SteeringLocation*> found;
  for (size_t i = 0; i < segment->locationCount(); ++i) {
    const SteeringLocation& location = segment->location(i);
    if (strcasecmp(location.geo.country_code, country) != 0) continue;
    VLOG_I(ld, "Found location '%s' with CC '%s' at (%.4f, %.4f)", location.name.c_str(),
           location.geo.country_code, location.geo.latitude, location.geo.longitude);
    found.push_back(&location);
  }
  // Without a match neither the location in memory nor the stored one is touched.
  if (found.empty()) {
    VLOG_W(ld, "No location found with CC '%s' in segment, cannot update geoinfo", country);
    return ERR_UNKNOWN;
  }
  if (found.size() > 1) {
    VLOG_I(ld, "Found %u locations with CC '%s', choosing first: '%s'",
           static_cast<unsigned>(found.size()), country, found[0]->name.c_str());
  }
  const SteeringLocation& chosen = *found[0];
  std::memcpy(remembered_geo_->country_code, chosen.geo.country_code,
              sizeof(remembered_geo_->country_code));
  // Only the country and the coordinates are replaced; other members of the location keep their
  // values.
  remembered_geo_->latitude = chosen.geo.latitude;
  remembered_geo_->longitude = chosen.geo.longitude;
  VLOG_I(ld, "Updated geoinfo to CC '%s' with coordinates (%.4f, %.4f) from location '%s'",
         remembered_geo_->country_code, remembered_geo_->latitude, remembered_geo_->longitude,
         chosen.name.c_str());
  // Brings the work folder in line with the corrected location in memory; the result is that of
  // the save alone.
  return steering_save_geoinfo(args_.work_folder.c_str(), remembered_geo_);
}

namespace {

class PopSelectionSteering final : public IPopSelectionSteering {
 public:
  // Stop and sleep objects are borrowed from the arguments and have to outlive this object.
  explicit PopSelectionSteering(const PopSelectionSteeringArgs& args)
      : steering_(args.settings, args.runtime_args) {
    steering_.setConnectedPop(args.connected_pop_name, args.connected_pop_address);
    steering_.setCancellableSleep(args.sleep);
    steering_.setInterruptedSleepAborts(true);
    steering_.setStopRequest(args.stop);
  }
  void log(int level) const override { steering_.log(level); }
  int getRequiredInfoAndCandidates(PopSelectionOutput* out) override {
    // Needed only while the candidates are built, so it is not handed out with the segment,
    // location and list.
    LocationRestrictions restrictions;
    return steering_.getRequiredInfoAndCandidates(&out->segment, &out->geo, &restrictions,
                                                  &out->probe_succeeded, &out->candidate_count,
                                                  &out->candidates);
  }

 private:
  Steering steering_;
};

}  // namespace

std::unique_ptr<IPopSelectionSteering> make_pop_selection_steering(
    const PopSelectionSteeringArgs& args) {
  // Checked here so that missing arguments give the caller null instead of reaching the assertions
  // in the Steering constructors.
  if (args.settings == nullptr || args.runtime_args == nullptr) return nullptr;
  return std::make_unique<PopSelectionSteering>(args);
}
