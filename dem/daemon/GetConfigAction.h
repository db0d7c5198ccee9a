// The module's configuration action: each run fetches the office information and, when its
// revision or site id differs from those of the last probing configuration fetched (or none was
// fetched since the start, a reset or a failure), the probing configuration too; reports both
// outcomes to telemetry and hands what it got to the module's callback.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Action.h"
#include "CommResult.h"
#include "ICommConfig.h"
#include "ICommTelemetry.h"
#include "OfficeInfo.h"
#include "spm.pb.h"

namespace vesk::dem {

// One run's result: each part is applied only when its flag says it was fetched in that run.
struct Config {
  OfficeInfo officeInfo;
  proto::SyntheticProbingConfig spmConfig;
  bool hasOfficeInfo = false;
  bool hasSpmConfig = false;
};

// The log text of a probing configuration ("new configuration: {}"): enabled, the report
// interval and one line per destination with monitor type and transport as numbers.
std::string probingConfigText(const proto::SyntheticProbingConfig& config);

class GetConfigAction : public Action<IOExecutionPolicy> {
 public:
  using Callback = std::function<void(Config)>;

  GetConfigAction(DualContext& context, std::shared_ptr<ICommConfig> source,
                  std::uint64_t intervalSeconds, Callback callback,
                  std::weak_ptr<ICommTelemetry> telemetry);

  // The task framework's members (Action.h).
  boost::asio::awaitable<std::optional<Config>> workImpl();
  void setValue(const std::optional<Config>& config);
  void stopImpl();
  std::uint64_t getInterval() const { return interval_.load(); }

  // From the module's thread while a run may be in progress; the next run sees them.
  void setInterval(std::uint64_t seconds) { interval_.store(seconds); }
  void resetRevision();
  void setTunnelApiIgnorePrivateIp(bool ignore);

 private:
  struct Fetched {
    // Empty: never fetched since the start, the last reset or stop. An office information whose
    // revision is all bits set ("-1") therefore still differs from it.
    std::optional<std::uint64_t> revision;
    std::optional<std::uint64_t> siteId;
  };
  bool sameAsFetched(const OfficeInfo& info) const;
  void rememberFetched(const OfficeInfo& info);
  void publishDemConfigTelemetry(const CommResult<bool>& result);
  void publishSpmConfigTelemetry(const CommResult<bool>& result);

  // Held by each run as well, so a reset posted by a stop never frees it under a fetch.
  std::shared_ptr<ICommConfig> source_;
  std::atomic<std::uint64_t> interval_;
  Callback callback_;
  std::weak_ptr<ICommTelemetry> telemetry_;
  mutable std::mutex fetchedMutex_;  // guards fetched_; never held across a suspension
  Fetched fetched_;
};

}  // namespace vesk::dem
