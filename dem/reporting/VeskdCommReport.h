// The report sink beside the client daemon: each report is built into its upload message,
// serialised as protobuf and posted over HTTPS to the in-tunnel API host, "/client_upload" with
// "?type=Lmm_msg" (last mile) or "?type=Traceroute_measure_msg", in at most three attempts
// (before them waits of 0, 10 and 30 s, each starting when the previous attempt has ended).
// Unless the client daemon switches the rule off, an attempt goes out only when the host
// resolves (IPv4 only) to one private address.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ICommReport.h"
#include "ReportIdentity.h"
#include "TunnelApi.h"

namespace vesk::dem {

class VeskdCommReport final : public ICommReport {
 public:
  // The wait before each attempt; as many attempts as waits.
  using RetryWaits = std::vector<std::chrono::steady_clock::duration>;
  static RetryWaits defaultRetryWaits();

  // api and waits: the daemon's setting and schedule unless a test sets others.
  VeskdCommReport(std::uint64_t deviceId, std::optional<std::string> deviceName,
                  bool tunnelApiIgnorePrivateIp, TunnelApiHost api = tunnelApiHost(),
                  RetryWaits waits = defaultRetryWaits());
  // Ends a pending wait; on the loop thread of the sends (the publisher frees it there).
  ~VeskdCommReport() override;

  boost::asio::awaitable<CommResult<bool>> sendEventsReport(const Report& report) override;
  boost::asio::awaitable<CommResult<bool>> sendTracerouteReport(const Report& report) override;
  // Handed to the loop thread of the sends, where it ends a wait that is pending then.
  void cancel() override;
  void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                            std::optional<std::uint64_t> siteId) override;
  void setDeviceId(std::uint64_t deviceId) override;
  void setPopId(std::uint32_t popId) override;
  void setTunnelApiIgnorePrivateIp(bool ignore) override;

 private:
  enum class Kind { lastMile, traceroute };

  boost::asio::awaitable<CommResult<bool>> sendWithRetry(std::string body, Kind kind);
  // One exchange: the status (200 accepted), 403 when the private-address gate refused the host.
  boost::asio::awaitable<CommResult<std::uint32_t>> sendHttpRequest(const std::string& body,
                                                                    const std::string& query);

  TunnelApiHost api_;
  RetryWaits waits_;
  std::atomic<bool> tunnelApiIgnorePrivateIp_;
  ReportIdentity identity_;
  std::mutex timerMutex_;  // guards the pointer timer_; the timer itself is the loop thread's
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace vesk::dem
