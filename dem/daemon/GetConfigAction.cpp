/*
 * Runs one configuration fetch as a coroutine and passes the result on to the module's callback.
 * workImpl fills a Config part by part, and setValue takes what it returned. Between runs only the
 * revision and site id of the last complete fetch are kept; they decide whether the second request
 * is needed. That pair sits behind a mutex because a reset can come from another thread during a
 * run.
 */
#include "GetConfigAction.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "DemLog.h"

namespace vesk::dem {

// Newlines go between destinations only: two give two lines with one break, and none leaves the
// text ending right after "destinations:".
std::string probingConfigText(const proto::SyntheticProbingConfig& config) {
  std::string destinations;
  for (const auto& destination : config.destinations()) {
    if (!destinations.empty()) destinations += '\n';
    destinations +=
        fmt::format("host: {}, monitor_type: {} transport_type: {} interval_secs: {} port: {}",
                    destination.host(), static_cast<int>(destination.monitor_type()),
                    static_cast<int>(destination.transport()), destination.interval_user(),
                    destination.dst_port_ho());
  }
  return fmt::format("enabled: {}, report_interval_secs: {} destinations:\n{}", config.enabled(),
                     config.report_interval(), destinations);
}

GetConfigAction::GetConfigAction(DualContext& context, std::shared_ptr<ICommConfig> source,
                                 std::uint64_t intervalSeconds, Callback callback,
                                 std::weak_ptr<ICommTelemetry> telemetry)
    : Action(context, std::nullopt),
      source_(std::move(source)),
      interval_(intervalSeconds),
      callback_(std::move(callback)),
      telemetry_(std::move(telemetry)) {}

// A failed office fetch yields nullopt, so the callback is not called. An unchanged revision, or a
// failed probing fetch, yields the office information alone with hasSpmConfig false.
boost::asio::awaitable<std::optional<Config>> GetConfigAction::workImpl() {
  const std::shared_ptr<ICommConfig> source = source_;
  Config config;
  const CommResult<bool> office = co_await source->getDemConfig(config.officeInfo);
  publishDemConfigTelemetry(office);
  if (!office.value) co_return std::nullopt;
  config.hasOfficeInfo = true;
  if (sameAsFetched(config.officeInfo)) co_return config;
  const CommResult<bool> probing = co_await source->getSpmConfig(config.spmConfig);
  publishSpmConfigTelemetry(probing);
  if (probing.value) {
    config.hasSpmConfig = true;
    // Only after success: were revision 8 remembered on a failed fetch, the next run would see 8
    // again and skip the probing request.
    rememberFetched(config.officeInfo);
  }
  co_return config;
}

void GetConfigAction::setValue(const std::optional<Config>& config) {
  if (!config) return;
  // Checked first so that DebugString does not write out the whole message for a line nobody logs.
  if (demLogEnabled(kMainLogger, spdlog::level::debug)) {
    DEM_LOG(kMainLogger, debug, "SetValue: {} {}", config->officeInfo,
            config->spmConfig.DebugString());
  }
  callback_(*config);
}

void GetConfigAction::stopImpl() {
  DEM_LOG(kProbeLogger, debug, "Stopping GetConfigAction");
  // The source is reset on the loop thread, where its fetches run; the posted handler keeps it.
  boost::asio::post(executor(), [source = source_] { source->reset(); });
  // A run after a stop thus fetches the probing configuration again, even at the same revision.
  resetRevision();
}

void GetConfigAction::resetRevision() {
  std::lock_guard lock(fetchedMutex_);
  fetched_ = Fetched{};
}

void GetConfigAction::setTunnelApiIgnorePrivateIp(bool ignore) {
  source_->setTunnelApiIgnorePrivateIp(ignore);
}

// Both must match: revision 7 at site 2 counts as new after revision 7 at site 1.
bool GetConfigAction::sameAsFetched(const OfficeInfo& info) const {
  std::lock_guard lock(fetchedMutex_);
  return fetched_.revision == info.revision && fetched_.siteId == info.site_id;
}

void GetConfigAction::rememberFetched(const OfficeInfo& info) {
  std::lock_guard lock(fetchedMutex_);
  fetched_ = Fetched{info.revision, info.site_id};
}

// Telemetry is held weakly and may be gone, in which case the event is dropped. A failed send is
// only logged and does not change the run's result.
void GetConfigAction::publishDemConfigTelemetry(const CommResult<bool>& result) {
  const std::shared_ptr<ICommTelemetry> telemetry = telemetry_.lock();
  if (!telemetry) return;
  if (!telemetry->sendDemConfigEvent(result.value, result.failureReason, result.message)) {
    DEM_LOG(kMainLogger, debug, "Failed publishing DemConfigEvent telemetry");
  }
}

// Reached only when the probing request was made, so a run with an unchanged revision sends no
// such event.
void GetConfigAction::publishSpmConfigTelemetry(const CommResult<bool>& result) {
  const std::shared_ptr<ICommTelemetry> telemetry = telemetry_.lock();
  if (!telemetry) return;
  if (!telemetry->sendSpmConfigEvent(result.value, result.failureReason, result.message)) {
    DEM_LOG(kMainLogger, debug, "Failed publishing SpmConfigEvent telemetry");
  }
}

}  // namespace vesk::dem
