/*
 * Holds the stamp for outgoing reports and applies it. Every setter and the copying getter take
 * one lock, so a send copies the values once and then builds from that copy with no lock held. A
 * change made meanwhile shows in the next copy. The two free functions pass such a copy to the
 * building functions of Report.
 */
#include "ReportIdentity.h"

#include <utility>

namespace vesk::dem {

ReportIdentity::ReportIdentity(std::uint64_t deviceId, std::optional<std::string> deviceName) {
  values_.deviceId = deviceId;
  values_.deviceName = std::move(deviceName);
}

// The three ids change under one lock, so no copy pairs a new account with the previous user or
// site.
void ReportIdentity::setDemIdentification(std::uint64_t accountId,
                                          std::optional<std::uint64_t> userId,
                                          std::optional<std::uint64_t> siteId) {
  std::lock_guard lock(mutex_);
  values_.accountId = accountId;
  values_.userId = userId;
  values_.siteId = siteId;
}

void ReportIdentity::setDeviceId(std::uint64_t deviceId) {
  std::lock_guard lock(mutex_);
  values_.deviceId = deviceId;
}

void ReportIdentity::setPopId(std::uint32_t popId) {
  std::lock_guard lock(mutex_);
  values_.popId = popId;
}

ReportIdentity::Values ReportIdentity::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

CommResult<std::optional<::proto::tunnel_last_mile_info>> lastMileMessage(
    const Report& report, const ReportIdentity::Values& id) {
  return fillLastMileInfo(report, id.deviceId, id.accountId, id.deviceName, id.userId, id.siteId);
}

std::optional<::proto::dataflow::measures::Measures> tracerouteEnvelope(
    const Report& report, const ReportIdentity::Values& id) {
  ProbeMeasure traceroutes = fillTracerouteInfo(report, id.deviceId, id.accountId, id.deviceName,
                                                id.popId, id.userId, id.siteId);
  // Covers both a report without traceroutes and an identification that is still incomplete.
  if (traceroutes.traceroutes_size() == 0) return std::nullopt;
  ::proto::dataflow::measures::Measures envelope;
  envelope.mutable_common()->set_account_id(id.accountId);
  *envelope.mutable_probe_measure() = std::move(traceroutes);
  return envelope;
}

}  // namespace vesk::dem
