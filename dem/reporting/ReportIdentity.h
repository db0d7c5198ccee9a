// What every report sink stamps on the reports: the device, and the account, user, site and PoP
// the module last gave it. Set from the module's thread, read by a send on the loop thread when
// it starts building; one lock guards the values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "CommResult.h"
#include "Report.h"

namespace vesk::dem {

class ReportIdentity {
 public:
  struct Values {
    std::uint64_t deviceId = 0;
    std::uint64_t accountId = 0;  // 0: not yet known
    std::optional<std::string> deviceName;
    std::optional<std::uint64_t> userId;
    std::optional<std::uint64_t> siteId;
    std::optional<std::uint32_t> popId;
  };

  ReportIdentity(std::uint64_t deviceId, std::optional<std::string> deviceName);

  void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                            std::optional<std::uint64_t> siteId);
  void setDeviceId(std::uint64_t deviceId);
  void setPopId(std::uint32_t popId);
  Values values() const;

 private:
  mutable std::mutex mutex_;
  Values values_;
};

// The last-mile message of the report stamped with these values (fillLastMileInfo).
CommResult<std::optional<::proto::tunnel_last_mile_info>> lastMileMessage(
    const Report& report, const ReportIdentity::Values& id);
// The traceroute upload: the envelope with the account id in its common fields and the stamped
// traceroutes; nothing when there is no traceroute that may be sent (fillTracerouteInfo).
std::optional<::proto::dataflow::measures::Measures> tracerouteEnvelope(
    const Report& report, const ReportIdentity::Values& id);

}  // namespace vesk::dem
