#include "ReportPublisher.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "DemLog.h"

namespace vesk::dem {

namespace {

namespace telemetry = ::proto::dem_endpoint_telemetry;

bool notIdentified(const std::optional<DemFailureReason>& reason) {
  return reason == telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET ||
         reason == telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET;
}

// The upload reached no server: no connection or answer, or the API host was refused before
// connecting.
bool reachedNobody(const std::optional<DemFailureReason>& reason) {
  return reason == telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE ||
         reason == telemetry::DEM_FAILURE_REASON_PUBLIC_IP;
}

}  // namespace

ReportPublisher::ReportPublisher(DualContext& context, std::unique_ptr<ICommReport> sink,
                                 std::uint64_t intervalSeconds, ReportHandoff handoff,
                                 std::weak_ptr<ICommTelemetry> telemetry)
    : Action(context, std::nullopt),
      sink_(std::move(sink)),
      interval_(intervalSeconds),
      handoff_(std::move(handoff)),
      telemetry_(std::move(telemetry)) {}

// What waits for the next period after a send of `sent` (what was kept, then the period's own
// `fresh` measures): everything while nobody is identified; after a send that reached nobody,
// everything once more, but only the period's own when the kept part had that try already.
void ReportPublisher::keepAfter(Kept& kept, const CommResult<bool>& result, Report sent,
                                Report fresh) {
  if (notIdentified(result.failureReason)) {
    kept = Kept{std::move(sent), false};
  } else if (!result.value && reachedNobody(result.failureReason)) {
    kept = Kept{kept.retried ? std::move(fresh) : std::move(sent), true};
  } else {
    kept = Kept{};
  }
}

boost::asio::awaitable<void> ReportPublisher::workImpl() {
  const std::shared_ptr<ICommReport> sink = sink_;
  Report fresh;
  if (std::unique_ptr<Report> taken = handoff_()) fresh = std::move(*taken);

  Report freshStats = fresh.statisticsOnly();
  Report stats = keptStats_.report;
  stats.append(freshStats);
  if (stats.isEmpty()) {
    DEM_LOG(kMainLogger, debug, "Empty report (ignore sending)");
    keptStats_ = Kept{};
  } else {
    const CommResult<bool> result = co_await sink->sendEventsReport(stats);
    publishReportTelemetry(result);
    if (!result.value) DEM_LOG(kMainLogger, warn, "failed sending report");
    keepAfter(keptStats_, result, std::move(stats), std::move(freshStats));
  }

  Report freshTraceroutes = fresh.traceroutesOnly();
  Report traceroutes = keptTraceroutes_.report;
  traceroutes.append(freshTraceroutes);
  if (traceroutes.isTracerouteEmpty()) {
    DEM_LOG(kMainLogger, debug, "Empty traceroute report (ignore sending)");
    keptTraceroutes_ = Kept{};
  } else if (!accountKnown_.load() || !userKnown_.load()) {
    // The sink would find nothing it may send and answer success, and the measures would be
    // gone: they wait instead, and the event says why they were not sent, as the last-mile
    // report's does.
    DEM_LOG(kMainLogger, debug, "Traceroute report kept until the user is known");
    keptTraceroutes_ = Kept{std::move(traceroutes), false};
    publishTracerouteReportTelemetry(
        CommResult<bool>{false,
                         accountKnown_.load() ? telemetry::DEM_FAILURE_REASON_USER_ID_NOT_SET
                                              : telemetry::DEM_FAILURE_REASON_ACCOUNT_ID_NOT_SET,
                         ""});
  } else {
    const CommResult<bool> result = co_await sink->sendTracerouteReport(traceroutes);
    publishTracerouteReportTelemetry(result);
    if (!result.value) DEM_LOG(kMainLogger, warn, "failed sending traceroute report");
    keepAfter(keptTraceroutes_, result, std::move(traceroutes), std::move(freshTraceroutes));
  }
}

void ReportPublisher::stopImpl() {
  DEM_LOG(kProbeLogger, debug, "Stopping ReportPublisher");
  // On the loop thread, where the sends and their waits run; the handler keeps the sink.
  boost::asio::post(executor(), [sink = sink_] { sink->cancel(); });
}

void ReportPublisher::setDemIdentification(std::uint64_t accountId,
                                           std::optional<std::uint64_t> userId,
                                           std::optional<std::uint64_t> siteId) {
  sink_->setDemIdentification(accountId, userId, siteId);
  accountKnown_.store(accountId != 0);
  userKnown_.store(userId.has_value());
}

void ReportPublisher::setDeviceId(std::uint64_t deviceId) { sink_->setDeviceId(deviceId); }
void ReportPublisher::setPopId(std::uint32_t popId) { sink_->setPopId(popId); }
void ReportPublisher::setTunnelApiIgnorePrivateIp(bool ignore) {
  sink_->setTunnelApiIgnorePrivateIp(ignore);
}

void ReportPublisher::publishReportTelemetry(const CommResult<bool>& result) {
  if (const std::shared_ptr<ICommTelemetry> sink = telemetry_.lock()) {
    sink->sendReportEvent(result.value, result.failureReason, result.message);
  }
}

void ReportPublisher::publishTracerouteReportTelemetry(const CommResult<bool>& result) {
  if (const std::shared_ptr<ICommTelemetry> sink = telemetry_.lock()) {
    sink->sendTracerouteReportEvent(result.value, result.failureReason, result.message);
  }
}

}  // namespace vesk::dem
