// The module's report upload: each run takes the measures of the period from the module (the
// hand-off leaves a new, empty report there, so what arrives meanwhile belongs to the next
// period), hands them to the report sink for the last-mile and the traceroute report, and
// reports each outcome as a telemetry event. It carries the module's identification setters
// through to the sink it owns.
//
// Measures are not lost for want of a name: while the account or user id is unknown, a period's
// measures are kept for the next one (bounded per destination like a report), and a report of
// which nothing could be sent (no connection, or the private-address refusal) gets one more try
// in the next period. Each period's events say so: a traceroute report that waits gives a
// REPORT_TRACEROUTE failure with the missing id, as the last-mile report's REPORT does.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Action.h"
#include "CommResult.h"
#include "ICommReport.h"
#include "ICommTelemetry.h"
#include "Report.h"

namespace vesk::dem {

class ReportPublisher : public Action<IOExecutionPolicy> {
 public:
  // Called on the loop thread: the module's current report, replaced there by an empty one.
  using ReportHandoff = std::function<std::unique_ptr<Report>()>;

  ReportPublisher(DualContext& context, std::unique_ptr<ICommReport> sink,
                  std::uint64_t intervalSeconds, ReportHandoff handoff,
                  std::weak_ptr<ICommTelemetry> telemetry);

  // The task framework's members (Action.h). The owner frees the publisher with releaseOnLoop:
  // a stop hands the sink's cancel to the loop thread.
  boost::asio::awaitable<void> workImpl();
  void stopImpl();
  std::uint64_t getInterval() const { return interval_.load(); }

  // From any thread; the wait after the next run uses it.
  void setInterval(std::uint64_t seconds) { interval_.store(seconds); }

  // Passed on to the sink; from any thread. The identification reaches the sink through here
  // only: the publisher reads it too.
  void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                            std::optional<std::uint64_t> siteId);
  void setDeviceId(std::uint64_t deviceId);
  void setPopId(std::uint32_t popId);
  void setTunnelApiIgnorePrivateIp(bool ignore);

 private:
  void publishReportTelemetry(const CommResult<bool>& result);
  void publishTracerouteReportTelemetry(const CommResult<bool>& result);

  // Held by each run and by a posted cancel as well, so neither outlives it.
  std::shared_ptr<ICommReport> sink_;
  std::atomic<std::uint64_t> interval_;
  ReportHandoff handoff_;
  std::weak_ptr<ICommTelemetry> telemetry_;
  std::atomic<bool> accountKnown_{false};  // an account id other than 0
  std::atomic<bool> userKnown_{false};     // a user id
  // Loop thread only: what the next period sends before its own measures, and whether it is
  // there because a send of it reached nobody (then it has had its one more try once sent
  // again).
  struct Kept {
    Report report;
    bool retried = false;
  };
  static void keepAfter(Kept& kept, const CommResult<bool>& result, Report sent, Report fresh);

  Kept keptStats_;
  Kept keptTraceroutes_;
};

}  // namespace vesk::dem
