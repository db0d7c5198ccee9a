/*
 * Uploads a report's last-mile message or traceroute envelope by HTTPS POST, with retries. Each
 * send copies the identification, builds and serialises the message once, then enters the shared
 * retry loop, so every attempt carries the same bytes even if the identification changes during a
 * wait. The loop publishes its timer in a member under a mutex, which is how cancel() can end a
 * wait from another thread.
 */
#include "VeskdCommReport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "DemLog.h"
#include "HTTPRequest.h"
#include "HttpFailure.h"
#include "ReportJson.h"

namespace vesk::dem {

namespace {

namespace telemetry = ::proto::dem_endpoint_telemetry;

constexpr std::string_view kNotPrivate = "skip report sending - not a private IP";
constexpr std::string_view kSendFailed = "veskd report: send failed: ";

template <typename Message>
void logJson(const Message& message) {
  // Tested first because converting a whole report to JSON is wasted work when trace is off.
  if (!demLogEnabled(kCommLogger, spdlog::level::trace)) return;
  DEM_LOG(kCommLogger, trace, "{}", reportJsonText(nlohmann::json(message)));
}

}  // namespace

VeskdCommReport::RetryWaits VeskdCommReport::defaultRetryWaits() {
  using std::chrono::seconds;
  // One wait before each attempt, so the list's length is also the number of attempts: at once, 10
  // s after the first failure, 30 s after the second. At worst 40 s of waiting, plus the
  // exchanges.
  return {seconds(0), seconds(10), seconds(30)};
}

VeskdCommReport::VeskdCommReport(std::uint64_t deviceId, std::optional<std::string> deviceName,
                                 bool tunnelApiIgnorePrivateIp, TunnelApiHost api, RetryWaits waits)
    : api_(std::move(api)),
      waits_(std::move(waits)),
      tunnelApiIgnorePrivateIp_(tunnelApiIgnorePrivateIp),
      identity_(deviceId, std::move(deviceName)) {}

VeskdCommReport::~VeskdCommReport() {
  try {
    std::lock_guard lock(timerMutex_);
    if (timer_) timer_->cancel();
  } catch (...) {  // nothing left to cancel
  }
}

void VeskdCommReport::cancel() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(timerMutex_);
    timer = timer_;
  }
  if (!timer) return;
  // A timer may not be used from two threads at once, so the cancel runs on the timer's own
  // executor. The lambda's shared pointer keeps the timer alive until then, even if the send ends
  // first.
  boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void VeskdCommReport::setDemIdentification(std::uint64_t accountId,
                                           std::optional<std::uint64_t> userId,
                                           std::optional<std::uint64_t> siteId) {
  identity_.setDemIdentification(accountId, userId, siteId);
}

void VeskdCommReport::setDeviceId(std::uint64_t deviceId) { identity_.setDeviceId(deviceId); }

void VeskdCommReport::setPopId(std::uint32_t popId) { identity_.setPopId(popId); }

void VeskdCommReport::setTunnelApiIgnorePrivateIp(bool ignore) {
  tunnelApiIgnorePrivateIp_.store(ignore);
}

boost::asio::awaitable<CommResult<bool>> VeskdCommReport::sendEventsReport(const Report& report) {
  const auto built = lastMileMessage(report, identity_.values());
  // Nothing goes out without a message; the reason from the build is passed on.
  if (!built.value) co_return CommResult<bool>{false, built.failureReason, ""};
  logJson(*built.value);
  std::string body = built.value->SerializeAsString();
  co_return co_await sendWithRetry(std::move(body), Kind::lastMile);
}

boost::asio::awaitable<CommResult<bool>> VeskdCommReport::sendTracerouteReport(
    const Report& report) {
  const auto envelope = tracerouteEnvelope(report, identity_.values());
  // No traceroute to send counts as success, unlike an empty last-mile report, which fails.
  if (!envelope) co_return CommResult<bool>{true, std::nullopt, ""};
  logJson(*envelope);
  std::string body = envelope->SerializeAsString();
  co_return co_await sendWithRetry(std::move(body), Kind::traceroute);
}

boost::asio::awaitable<CommResult<bool>> VeskdCommReport::sendWithRetry(std::string body,
                                                                        Kind kind) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  {
    std::lock_guard lock(timerMutex_);
    timer_ = timer;
  }
  // A finished send leaves no timer behind: it belongs to the loop it ran on, which may go first.
  struct Release {
    // Runs on every way out of the coroutine, including its destruction while suspended.
    VeskdCommReport& sink;
    std::shared_ptr<boost::asio::steady_timer> timer;
    ~Release() {
      try {
        std::lock_guard lock(sink.timerMutex_);
        // Clears the member only if it still holds this send's timer, so a later send's timer
        // stays reachable.
        if (sink.timer_ == timer) sink.timer_.reset();
      } catch (...) {  // a mutex that cannot be taken: the timer goes with the sink
      }
    }
  } release{*this, timer};
  const std::string query =
      kind == Kind::lastMile ? "?type=Lmm_msg" : "?type=Traceroute_measure_msg";
  CommResult<bool> current{false, std::nullopt, ""};
  for (const std::chrono::steady_clock::duration wait : waits_) {
    timer->expires_after(wait);
    boost::system::error_code ec;
    // The error goes to ec instead of being thrown, so a cancelled wait can be told apart below.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A cancelled wait ends the send without a reason, and the result of an earlier attempt is
    // dropped.
    if (ec == boost::asio::error::operation_aborted) {
      co_return CommResult<bool>{false, std::nullopt, ""};
    }
    std::string failure;
    try {
      const CommResult<std::uint32_t> sent = co_await sendHttpRequest(body, query);
      current = CommResult<bool>{sent.value == 200, sent.failureReason, sent.message};
    } catch (const std::exception& e) {
      failure = std::string(kSendFailed) + e.what();
    } catch (...) {
      failure = std::string(kSendFailed) + "unknown exception";
    }
    // Both handlers write a text that begins with the prefix, so a non-empty failure means the
    // attempt threw.
    if (!failure.empty()) {
      DEM_LOG(kCommLogger, warn, "{}", failure);
      current = CommResult<bool>{false, telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE, failure};
    }
    // Any other outcome, a refused address included, goes on to the next wait; after the last one
    // its result is returned.
    if (current.value) break;
  }
  co_return current;
}

boost::asio::awaitable<CommResult<std::uint32_t>> VeskdCommReport::sendHttpRequest(
    const std::string& body, const std::string& query) {
  HttpRequestParams params;
  params.host = api_.host;
  params.port = api_.port;
  params.checkPrivateIp = !tunnelApiIgnorePrivateIp_.load();
  params.ipv4Only = true;
  params.target = "/client_upload";
  params.body = body;
  params.contentType = "application/protobuf";
  params.query = query;
  const std::optional<HttpResponse> response =
      co_await httpRequest<HttpMethod::post, HttpTransport::tls>(params);
  // No response object means the address check refused the host; 403 stands in for a status.
  if (!response) {
    DEM_LOG(kCommLogger, warn, "{}", kNotPrivate);
    co_return CommResult<std::uint32_t>{403, telemetry::DEM_FAILURE_REASON_PUBLIC_IP,
                                        std::string(kNotPrivate)};
  }
  if (response->result_int() == 200) {
    DEM_LOG(kCommLogger, info, "veskd report: OK (200)");
    co_return CommResult<std::uint32_t>{200, std::nullopt, ""};
  }
  co_return classifyHttpResponse(response->base(), "veskd report");
}

}  // namespace vesk::dem
