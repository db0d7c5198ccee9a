#include "mockCommReport.h"

#include <utility>

#include "DemLog.h"
#include "ReportJson.h"
#include "utils/base/vesk_atomic_file.h"

namespace vesk::dem {

mockCommReport::mockCommReport(std::uint64_t deviceId, std::optional<std::string> deviceName,
                               std::filesystem::path lastMileFile,
                               std::filesystem::path tracerouteFile)
    : lastMileFile_(std::move(lastMileFile)),
      tracerouteFile_(std::move(tracerouteFile)),
      identity_(deviceId, std::move(deviceName)) {}

void mockCommReport::setDemIdentification(std::uint64_t accountId,
                                          std::optional<std::uint64_t> userId,
                                          std::optional<std::uint64_t> siteId) {
  identity_.setDemIdentification(accountId, userId, siteId);
}

void mockCommReport::setDeviceId(std::uint64_t deviceId) { identity_.setDeviceId(deviceId); }

void mockCommReport::setPopId(std::uint32_t popId) { identity_.setPopId(popId); }

void mockCommReport::store(const std::filesystem::path& file, const std::string& text) {
  DEM_LOG(kCommLogger, debug, "{}", text);
  if (file.empty()) return;
  DEM_LOG(kCommLogger, info, "Writing report to file: {}", file.string());
  // Readable like the plain file it replaces; a directory that is not the writer's own, or that
  // others may write to, is refused (nothing is written).
  atomic_write_file(file.c_str(), text.data(), text.size(), 0644);
}

// The JSON text is the file's content, so it is always built.
boost::asio::awaitable<CommResult<bool>> mockCommReport::sendEventsReport(const Report& report) {
  if (const auto built = lastMileMessage(report, identity_.values()); built.value) {
    store(lastMileFile_, reportJsonText(nlohmann::json(*built.value)));
  }
  co_return CommResult<bool>{true, std::nullopt, ""};
}

boost::asio::awaitable<CommResult<bool>> mockCommReport::sendTracerouteReport(
    const Report& report) {
  if (const auto envelope = tracerouteEnvelope(report, identity_.values())) {
    store(tracerouteFile_, reportJsonText(nlohmann::json(*envelope)));
  }
  co_return CommResult<bool>{true, std::nullopt, ""};
}

}  // namespace vesk::dem
