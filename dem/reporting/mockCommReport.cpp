#include "mockCommReport.h"

#include <utility>

#include "DemLog.h"
#include "ReportJson.h"
#include "utils/base/vesk_atomic_file.h"

namespace vesk::dem {

mockCommReport::mockCommReport(std::uint64_t deviceId, std::optional<std::string> deviceName,
                               std::filesystem::path lastMileFile,
                               std::filesystem::path tracerouteFile)
    : lastMileFile_(std::move(lastMileFile)), tracerouteFile_(std::move(tracerouteFile)) {
  identity_.deviceId = deviceId;
  identity_.deviceName = std::move(deviceName);
}

void mockCommReport::setDemIdentification(std::uint64_t accountId,
                                          std::optional<std::uint64_t> userId,
                                          std::optional<std::uint64_t> siteId) {
  std::lock_guard lock(mutex_);
  identity_.accountId = accountId;
  identity_.userId = userId;
  identity_.siteId = siteId;
}

void mockCommReport::setDeviceId(std::uint64_t deviceId) {
  std::lock_guard lock(mutex_);
  identity_.deviceId = deviceId;
}

void mockCommReport::setPopId(std::uint32_t popId) {
  std::lock_guard lock(mutex_);
  identity_.popId = popId;
}

mockCommReport::Identity mockCommReport::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

void mockCommReport::store(const std::filesystem::path& file, const std::string& text) {
  if (file.empty()) return;
  DEM_LOG(kCommLogger, info, "Writing report to file: {}", file.string());
  // Readable like the plain file it replaces; a directory that is not the writer's own, or that
  // others may write to, is refused (nothing is written).
  atomic_write_file(file.c_str(), text.data(), text.size(), 0644);
}

boost::asio::awaitable<CommResult<bool>> mockCommReport::sendEventsReport(const Report& report) {
  const Identity id = identity();
  const auto built =
      fillLastMileInfo(report, id.deviceId, id.accountId, id.deviceName, id.userId, id.siteId);
  if (built.value) {
    const std::string text = reportJsonText(nlohmann::json(*built.value));
    DEM_LOG(kCommLogger, debug, "{}", text);
    store(lastMileFile_, text);
  }
  co_return CommResult<bool>{true, std::nullopt, ""};
}

boost::asio::awaitable<CommResult<bool>> mockCommReport::sendTracerouteReport(
    const Report& report) {
  const Identity id = identity();
  ProbeMeasure traceroutes = fillTracerouteInfo(report, id.deviceId, id.accountId, id.deviceName,
                                                id.popId, id.userId, id.siteId);
  if (traceroutes.traceroutes_size() > 0) {
    ::proto::dataflow::measures::Measures envelope;
    envelope.mutable_common()->set_account_id(id.accountId);
    *envelope.mutable_probe_measure() = std::move(traceroutes);
    const std::string text = reportJsonText(nlohmann::json(envelope));
    DEM_LOG(kCommLogger, debug, "{}", text);
    store(tracerouteFile_, text);
  }
  co_return CommResult<bool>{true, std::nullopt, ""};
}

}  // namespace vesk::dem
