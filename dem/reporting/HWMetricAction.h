// The hardware-metrics action: once a second it samples CPU, memory and the Wi-Fi link through a
// CounterCollector, keeps the last 30 CPU and memory samples and the latest Wi-Fi values, and
// each upload interval posts one MeasureWrapper with their averages to the in-tunnel API
// ("/client_upload?type=Hardware_metrics_msg"), trying a refused post twice more 5 s apart.
// After every upload that ends (sent, refused, skipped, stopped) the samples start over.
//
// The action is a template over the clock of its schedule (the first upload 15 s after a start,
// the upload interval, the waits between attempts) so that tests drive all of it on virtual
// time; the daemon's action is HWMetricAction, on steady_clock.
//
// Threads: runs, uploads and the retry timer live on the context's loop thread; the setters may
// be called from any thread and take stateMutex_, which a run takes too but never holds across
// a suspension. stopImpl only logs and sets atomics; the timer's cancel is posted to the loop.
// The action is made with std::make_shared: what stopImpl posts holds it weakly.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "Action.h"
#include "CounterCollector.h"
#include "DemLog.h"
#include "HTTPRequest.h"
#include "OffLoop.h"
#include "TaskHelpers.h"
#include "TunnelApi.h"
#include "dem-common.h"
#include "measures_dem.pb.h"
#include "measures_dem_client.pb.h"

namespace vesk::dem {

using proto::dataflow::measures::NetworkAdapterMetrics;

// Network-adapter metrics of one interface. The daemon has no implementation: the module hands
// an empty pointer and reports go without adapter metrics. collect() may block: it runs on the
// context's pool.
class NetworkAdapterCollector {
 public:
  virtual ~NetworkAdapterCollector() = default;
  virtual std::optional<NetworkAdapterMetrics> collect(std::string_view interfaceName) = 0;
};

// Everything that goes into one report.
struct HardwareMetricsState {
  static constexpr std::size_t kRingCapacity = 30;

  std::optional<std::uint64_t> deviceId;
  boost::circular_buffer<std::int32_t> cpuSamples{kRingCapacity};     // percent
  boost::circular_buffer<std::int32_t> memorySamples{kRingCapacity};  // percent
  std::uint32_t cpuAverage = 0;
  std::uint32_t memoryAverage = 0;
  std::optional<std::int32_t> wifiSignalStrength;  // dBm
  std::optional<std::string> wifiSsid;
  std::optional<std::string> deviceName;
  std::optional<std::string> macAddress;
  std::optional<NetworkAdapterMetrics> adapterMetrics;
};

// A counter as a whole number: integers as signed 32-bit (held at its bounds), floating values
// truncated toward zero (NaN as 0, held at the bounds), text as 0.
std::int32_t counterNumber(const perf::CounterValue& value);
// A counter as text: text as it is, any number as the empty text.
std::string counterText(const perf::CounterValue& value);
// The integer part of the mean of the samples (0 for none, and for a negative mean).
std::uint32_t sampleAverage(const boost::circular_buffer<std::int32_t>& samples);
// The host name, or nothing with an error line on "hrdw".
std::optional<std::string> hostName();

// One attempt's exchange: POST over TLS (httpRequest); tests put a scripted or a blocking one.
using HardwareMetricsExchange =
    std::function<boost::asio::awaitable<std::optional<HttpResponse>>(const HttpRequestParams&)>;
boost::asio::awaitable<std::optional<HttpResponse>> postOverTls(const HttpRequestParams& params);

// The text of an exception (a failed exchange's).
std::string errorText(const std::exception_ptr& error);

// What one attempt's answer means: true when the upload is over, false for another attempt.
// Logs the answer's line on "comm".
bool uploadAnswered(const std::optional<HttpResponse>& response);

inline constexpr std::string_view kHardwareMetricsTarget =
    "/client_upload?type=Hardware_metrics_msg";
inline constexpr std::int64_t kDefaultUploadIntervalSeconds = 30;
inline constexpr std::chrono::seconds kFirstUploadDelay{15};
inline constexpr std::chrono::seconds kUploadRetryWait{5};
inline constexpr int kUploadAttempts = 3;

template <typename Clock>
class BasicHWMetricAction : public Action<IOExecutionPolicy>,
                            public std::enable_shared_from_this<BasicHWMetricAction<Clock>> {
 public:
  using LoopClock = Clock;
  static constexpr std::string_view kTaskName = "HWMetricAction";

  // uploadInterval: seconds between uploads, 30 unless given and at least 2. api and exchange:
  // where and how posts go (the daemon's setting and httpRequest unless a test says otherwise).
  BasicHWMetricAction(DualContext& context, std::shared_ptr<perf::CounterCollector> counters,
                      std::shared_ptr<NetworkAdapterCollector> adapters, std::uint64_t deviceId,
                      std::optional<std::string> deviceName,
                      std::optional<std::int64_t> uploadInterval, bool tunnelApiIgnorePrivateIp,
                      TunnelApiHost api = tunnelApiHost(),
                      HardwareMetricsExchange exchange = postOverTls)
      : Action(context, std::nullopt),
        nextUploadTime_(Clock::now().time_since_epoch().count()),
        counterCollector_(std::move(counters)),
        adapterCollector_(std::move(adapters)),
        api_(std::move(api)),
        exchange_(std::move(exchange)),
        tunnelApiIgnorePrivateIp_(tunnelApiIgnorePrivateIp) {
    if (counterCollector_) {
      for (std::int32_t id :
           {perf::kCpuUsage, perf::kMemoryUsage, perf::kWifiSignal, perf::kWifiSsid}) {
        counterCollector_->addCounter(id);
      }
    }
    metrics_.deviceId = deviceId;
    metrics_.deviceName = deviceName ? std::move(deviceName) : hostName();
    if (uploadInterval && *uploadInterval >= 2) uploadInterval_ = *uploadInterval;
  }

  std::int64_t getInterval() const { return runInterval_; }
  std::int64_t uploadInterval() const { return uploadInterval_; }

  void setDeviceId(std::uint64_t deviceId) {
    std::lock_guard lock(stateMutex_);
    metrics_.deviceId = deviceId;
  }
  void setMacAddress(const std::optional<std::string>& mac) {
    std::optional<std::string> normalised = mac ? normalizeMacAddress(*mac) : std::nullopt;
    std::lock_guard lock(stateMutex_);
    metrics_.macAddress = std::move(normalised);
  }
  void setInterfaceName(const std::optional<std::string>& name) {
    std::lock_guard lock(stateMutex_);
    interfaceName_ = name;
  }
  // The first upload after a start comes at the first run 15 s or more later.
  void delayFirstRun() { setNextUploadTime(Clock::now() + kFirstUploadDelay); }
  void setTunnelApiIgnorePrivateIp(bool ignore) { tunnelApiIgnorePrivateIp_.store(ignore); }
  void setDemIdentification(std::uint64_t accountId, std::optional<std::uint64_t> userId,
                            std::optional<std::uint64_t> siteId) {
    {
      std::lock_guard lock(stateMutex_);
      userId_ = userId;
      siteId_ = siteId;
      accountId_.store(accountId);
    }
    DEM_LOG(kHardwareLogger, info, "Set identification: {} {} {}", accountId, userId.value_or(0),
            siteId.value_or(0));
  }

  // A copy of what the next report is built from.
  HardwareMetricsState collected() const {
    std::lock_guard lock(stateMutex_);
    return metrics_;
  }

  // One run: a sample of every counter and, when due, the upload.
  boost::asio::awaitable<void> workImpl() {
    if (state() != State::Running) co_return;
    if (!counterCollector_) {
      DEM_LOG(kHardwareLogger, err, "Counter collector is not configured");
      co_return;
    }
    sample();
    const typename Clock::time_point now = Clock::now();
    if (now < nextUploadTime()) co_return;
    // The interval counts from this run, not from the end of the upload.
    setNextUploadTime(saturatingDeadline<Clock>(now, std::chrono::seconds(uploadInterval_)));
    // Named first, as every awaitable here: g++ 12 can destroy a temporary of a co_await
    // expression twice.
    boost::asio::awaitable<void> upload = uploadMetrics();
    co_await std::move(upload);
    resetCollected();
  }

  // Clears the identification, so that nothing is uploaded until a new one is handed, and ends
  // a wait between attempts (the run's cancellation ends it too).
  void stopImpl() {
    DEM_LOG(kProbeLogger, debug, "stopImpl");
    accountId_.store(0);
    boost::asio::post(executor(), [weak = this->weak_from_this()] {
      const auto self = weak.lock();
      if (self && self->state() != State::Running && self->retryTimer_) {
        self->retryTimer_->cancel();
      }
    });
  }

  // Refreshes adapterMetrics from the adapter collector, on the pool. A result for an interface
  // that is no longer the action's, or that arrives after a stop, is dropped.
  boost::asio::awaitable<void> collectNetworkAdapterMetrics() {
    std::optional<std::string> name;
    {
      std::lock_guard lock(stateMutex_);
      metrics_.adapterMetrics.reset();
      name = interfaceName_;
    }
    if (!adapterCollector_) {
      DEM_LOG(kHardwareLogger, debug,
              "Skipping network adapter metrics - collector is not configured");
      co_return;
    }
    if (!name || name->empty()) {
      DEM_LOG(kHardwareLogger, debug,
              "Skipping network adapter metrics - interface name is not available");
      co_return;
    }
    try {
      // The executor is taken now: a restarted context serves a fresh pool. Awaited through the
      // loop's own timer (OffLoop.h): a stop never sends a cancellation over to the pool.
      auto query = runOffLoop<std::optional<NetworkAdapterMetrics>>(
          dualContext().threadPool().get_executor(),
          [collector = adapterCollector_, queried = *name](const auto&) {
            return collector->collect(queried);
          });
      std::optional<std::optional<NetworkAdapterMetrics>> collected = co_await std::move(query);
      std::optional<NetworkAdapterMetrics> result;
      if (collected) result = std::move(*collected);
      std::lock_guard lock(stateMutex_);
      if (state() == State::Running && interfaceName_ == name) {
        metrics_.adapterMetrics = std::move(result);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) {
        DEM_LOG(kHardwareLogger, warn,
                "Failed to collect network adapter metrics for interface {}: {}", *name, e.what());
      }
    } catch (const std::exception& e) {
      DEM_LOG(kHardwareLogger, warn,
              "Failed to collect network adapter metrics for interface {}: {}", *name, e.what());
    } catch (...) {
      DEM_LOG(kHardwareLogger, warn, "Failed to collect network adapter metrics for interface {}",
              *name);
    }
  }

  // The report from the collected state (the averages are stored on the way), serialised.
  std::string prepareDemMessage() {
    proto::dataflow::measures::MeasureWrapper wrapper;
    {
      std::lock_guard lock(stateMutex_);
      metrics_.cpuAverage = sampleAverage(metrics_.cpuSamples);
      metrics_.memoryAverage = sampleAverage(metrics_.memorySamples);
      fillMeasure(wrapper);
    }
    if (demLogEnabled(kProbeLogger, spdlog::level::debug)) {
      DEM_LOG(kProbeLogger, debug, "{}", wrapper.DebugString());
    }
    return wrapper.SerializeAsString();
  }

  // One upload: identification checked, adapter metrics refreshed, the report built once and
  // posted in up to three attempts. Completes normally whatever the outcome; raises only when
  // the run is cancelled during an exchange.
  boost::asio::awaitable<void> uploadMetrics() {
    const std::uint64_t accountId = accountId_.load();
    if (accountId == 0) {
      DEM_LOG(kHardwareLogger, err, "Skipping HW metrics upload - account_id not set yet");
      co_return;
    }
    bool userKnown = false;
    {
      std::lock_guard lock(stateMutex_);
      userKnown = userId_.has_value();
    }
    if (!userKnown) {
      DEM_LOG(kHardwareLogger, err, "Skipping HW metrics upload - user_id is not set (account:{})",
              accountId);
      co_return;
    }
    const bool checkPrivateIp = !tunnelApiIgnorePrivateIp_.load();
    boost::asio::awaitable<void> adapterQuery = collectNetworkAdapterMetrics();
    co_await std::move(adapterQuery);
    if (state() != State::Running) co_return;

    HttpRequestParams params;
    params.host = api_.host;
    params.port = api_.port;
    params.checkPrivateIp = checkPrivateIp;
    params.ipv4Only = true;
    params.target = std::string(kHardwareMetricsTarget);
    params.body = prepareDemMessage();
    params.contentType = "application/protobuf";

    retryTimer_ = std::make_unique<Timer>(co_await boost::asio::this_coro::executor);
    Timer& timer = *retryTimer_;
    for (int number = 0; number < kUploadAttempts; ++number) {
      const std::chrono::seconds pause =
          number == 0 ? std::chrono::seconds::zero() : kUploadRetryWait;
      timer.expires_at(saturatingDeadline<Clock>(Clock::now(), pause));
      boost::system::error_code waited;
      boost::asio::awaitable<void> wait =
          timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
      co_await std::move(wait);
      if (waited == boost::asio::error::operation_aborted) co_return;
      boost::asio::awaitable<bool> attempt = exchange(params);
      if (co_await std::move(attempt)) co_return;
    }
  }

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock>;

  typename Clock::time_point nextUploadTime() const {
    return typename Clock::time_point(typename Clock::duration(nextUploadTime_.load()));
  }
  void setNextUploadTime(typename Clock::time_point at) {
    nextUploadTime_.store(at.time_since_epoch().count());
  }

  void sample() {
    counterCollector_->iterateCounters();
    const std::optional<perf::CounterValue> cpu = counterCollector_->getCounter(perf::kCpuUsage);
    const std::optional<perf::CounterValue> memory =
        counterCollector_->getCounter(perf::kMemoryUsage);
    const std::optional<perf::CounterValue> ssid = counterCollector_->getCounter(perf::kWifiSsid);
    const std::optional<perf::CounterValue> signal =
        counterCollector_->getCounter(perf::kWifiSignal);
    std::lock_guard lock(stateMutex_);
    if (cpu) metrics_.cpuSamples.push_back(counterNumber(*cpu));
    if (memory) metrics_.memorySamples.push_back(counterNumber(*memory));
    if (signal) metrics_.wifiSignalStrength = counterNumber(*signal);
    if (ssid) metrics_.wifiSsid = counterText(*ssid);
  }

  // Samples, averages and Wi-Fi values start over; the device's configuration stays.
  void resetCollected() {
    std::lock_guard lock(stateMutex_);
    metrics_.cpuSamples.clear();
    metrics_.memorySamples.clear();
    metrics_.cpuAverage = 0;
    metrics_.memoryAverage = 0;
    metrics_.wifiSignalStrength.reset();
    metrics_.wifiSsid.reset();
    metrics_.adapterMetrics.reset();
  }

  // With stateMutex_ held.
  void fillMeasure(proto::dataflow::measures::MeasureWrapper& wrapper) const {
    auto* base = wrapper.mutable_base_fields();
    if (userId_) base->set_user_id(*userId_);
    base->set_account_id(accountId_.load());
    if (siteId_) base->set_site_id(*siteId_);
    auto* report = wrapper.mutable_dem_hardware_metrics_report();
    auto* hardware = report->mutable_hardware_metrics();
    // A CPU average below 1 % is sent as 1 and a memory average of 0 is left out: readers of
    // the report take 0 as "not measured".
    if (!metrics_.cpuSamples.empty()) {
      hardware->set_system_cpu_utilization(metrics_.cpuAverage == 0 ? 1 : metrics_.cpuAverage);
    }
    if (metrics_.memoryAverage != 0) {
      hardware->set_system_memory_utilization(metrics_.memoryAverage);
    }
    if (metrics_.wifiSignalStrength) {
      hardware->set_wifi_signal_strength(*metrics_.wifiSignalStrength);
    }
    if (metrics_.wifiSsid) hardware->set_wifi_ssid(*metrics_.wifiSsid);
    if (metrics_.adapterMetrics)
      hardware->mutable_network_adapter()->CopyFrom(*metrics_.adapterMetrics);
    if (metrics_.deviceName) report->set_device_name(*metrics_.deviceName);
    if (metrics_.macAddress) report->set_mac_address(*metrics_.macAddress);
    report->set_device_id(metrics_.deviceId.value_or(0));
    report->set_source(proto::dataflow::measures::DemHardwareMetricsReport::CLIENT);
    report->set_device_connection_origin(::proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
    report->set_timestamp(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
  }

  // One attempt: true when the upload is over. A failed exchange is one more refusal, so it is
  // tried again on the schedule; a stop during the exchange ends the run.
  boost::asio::awaitable<bool> exchange(const HttpRequestParams& params) {
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    try {
      boost::asio::awaitable<std::optional<HttpResponse>> call = exchange_(params);
      response = co_await std::move(call);
    } catch (...) {
      failure = std::current_exception();
    }
    // Decided outside the handler: nothing is awaited or returned from inside it.
    if (failure) {
      if (state() != State::Running) std::rethrow_exception(failure);
      DEM_LOG(kCommLogger, err, "veskd HW Metrics report: request failed: {}", errorText(failure));
      co_return false;
    }
    const bool over = uploadAnswered(response);
    if (response && response->result_int() == 200) logSent();
    co_return over;
  }

  void logSent() const {
    std::lock_guard lock(stateMutex_);
    DEM_LOG(kHardwareLogger, info,
            "HWMetricAction data sent to server: Device ID: {}, System CPU avg. usage: {}%, System "
            "Memory avg. usage: {}%, OOT Interface Mac Address: {}, WiFi SSID: {}, WiFi signal "
            "strength: {}dBm, device name: {}",
            metrics_.deviceId.value_or(0), metrics_.cpuAverage, metrics_.memoryAverage,
            metrics_.macAddress.value_or(""), metrics_.wifiSsid.value_or(""),
            metrics_.wifiSignalStrength.value_or(0), metrics_.deviceName.value_or(""));
  }

  const std::int64_t runInterval_ = 1;
  std::int64_t uploadInterval_ = kDefaultUploadIntervalSeconds;  // set at construction only
  std::atomic<typename Clock::rep> nextUploadTime_;              // Clock's ticks
  const std::shared_ptr<perf::CounterCollector> counterCollector_;
  const std::shared_ptr<NetworkAdapterCollector> adapterCollector_;
  const TunnelApiHost api_;
  const HardwareMetricsExchange exchange_;

  mutable std::mutex stateMutex_;  // guards the members up to accountId_
  std::optional<std::string> interfaceName_;
  HardwareMetricsState metrics_;
  std::optional<std::uint64_t> userId_;
  std::optional<std::uint64_t> siteId_;
  // 0: not set. Written under stateMutex_ with the user and site, cleared alone by stopImpl.
  std::atomic<std::uint64_t> accountId_{0};

  std::unique_ptr<Timer> retryTimer_;  // loop thread only
  std::atomic<bool> tunnelApiIgnorePrivateIp_;
};

extern template class BasicHWMetricAction<std::chrono::steady_clock>;

// The daemon's action.
class HWMetricAction final : public BasicHWMetricAction<std::chrono::steady_clock> {
 public:
  using BasicHWMetricAction::BasicHWMetricAction;
};

}  // namespace vesk::dem
