// The report sink of the monitoring module: once per reporting period the report publisher
// hands it the period's measures twice, for the last-mile report and for the traceroute report,
// and the sink delivers them (VeskdCommReport: uploads to the in-tunnel API; mockCommReport:
// result files when the daemon runs stand-alone). The module keeps it supplied with the
// identification every report carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "CommResult.h"
#include "Report.h"

namespace vesk::dem {

class ICommReport {
 public:
  virtual ~ICommReport() = default;

  // Coroutines awaited one at a time on the module's loop thread; the report must stay alive
  // until the send has completed. The value is true when the report was delivered (for the
  // traceroute report also when there is no traceroute to deliver).
  virtual boost::asio::awaitable<CommResult<bool>> sendEventsReport(const Report& report) = 0;
  virtual boost::asio::awaitable<CommResult<bool>> sendTracerouteReport(const Report& report) = 0;
  // Ends a retry wait that is pending; from any thread.
  virtual void cancel() = 0;
  // From any thread; sends that start afterwards use the values.
  virtual void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                                    std::optional<std::uint64_t> siteId) = 0;
  virtual void setDeviceId(std::uint64_t deviceId) = 0;
  virtual void setPopId(std::uint32_t popId) = 0;
  virtual void setTunnelApiIgnorePrivateIp(bool ignore) = 0;
};

}  // namespace vesk::dem
