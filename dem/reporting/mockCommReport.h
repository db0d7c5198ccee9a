// The report sink of a stand-alone daemon: each report's JSON text replaces the content of its
// result file ("result.json" for the last mile, "result_traceroute.json" for the traceroutes in
// the configuration directory), written to a new file beside it and renamed over it, so a
// reader sees a whole report and a link at that name is replaced, never followed. Nothing is
// uploaded or retried; every send answers true.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ICommReport.h"
#include "ReportIdentity.h"

namespace vesk::dem {

class mockCommReport final : public ICommReport {
 public:
  // An empty path: that report is only logged.
  mockCommReport(std::uint64_t deviceId, std::optional<std::string> deviceName,
                 std::filesystem::path lastMileFile, std::filesystem::path tracerouteFile);

  boost::asio::awaitable<CommResult<bool>> sendEventsReport(const Report& report) override;
  boost::asio::awaitable<CommResult<bool>> sendTracerouteReport(const Report& report) override;
  void cancel() override {}
  void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                            std::optional<std::uint64_t> siteId) override;
  void setDeviceId(std::uint64_t deviceId) override;
  void setPopId(std::uint32_t popId) override;
  void setTunnelApiIgnorePrivateIp(bool) override {}

 private:
  // Logs the text at debug level, then replaces the file's content with it.
  static void store(const std::filesystem::path& file, const std::string& text);

  std::filesystem::path lastMileFile_;
  std::filesystem::path tracerouteFile_;
  ReportIdentity identity_;
};

}  // namespace vesk::dem
