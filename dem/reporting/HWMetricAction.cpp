/*
 * Supplies the parts of the hardware-metrics action that do not depend on its clock. Counter
 * values pass through counterNumber() or counterText() into the collected state, and
 * sampleAverage() condenses the samples when a report is built. Each attempt's response then goes
 * to uploadAnswered(), which decides whether the retry loop ends, and an exception goes to
 * errorText(). The functions keep no state, so locking the samples is up to the caller.
 */
#include "HWMetricAction.h"

#include <boost/beast/http/field.hpp>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace vesk::dem {

// Pairs with the extern template declaration in the header, which keeps other sources from
// instantiating the class themselves.
template class BasicHWMetricAction<std::chrono::steady_clock>;

std::int32_t counterNumber(const perf::CounterValue& value) {
  return std::visit(
      [](const auto& held) -> std::int32_t {
        using Held = std::decay_t<decltype(held)>;
        constexpr auto kLow = std::numeric_limits<std::int32_t>::min();
        constexpr auto kHigh = std::numeric_limits<std::int32_t>::max();
        if constexpr (std::is_same_v<Held, std::string>) {
          return 0;
        } else if constexpr (std::is_same_v<Held, std::int32_t>) {
          return held;
        } else if constexpr (std::is_same_v<Held, std::uint32_t>) {
          return held > static_cast<std::uint32_t>(kHigh) ? kHigh : static_cast<std::int32_t>(held);
        } else {
          // A conversion of NaN or of a value out of range would be undefined.
          const double number = static_cast<double>(held);
          if (std::isnan(number)) return 0;
          if (number <= kLow) return kLow;
          if (number >= kHigh) return kHigh;
          return static_cast<std::int32_t>(number);
        }
      },
      value);
}

std::string counterText(const perf::CounterValue& value) {
  const std::string* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

std::uint32_t sampleAverage(const boost::circular_buffer<std::int32_t>& samples) {
  if (samples.empty()) return 0;
  // Summed in 64 bits, since two large 32-bit samples could overflow. Samples 10, 20 and 25 give
  // 55 / 3 = 18.
  std::int64_t sum = 0;
  for (std::int32_t sample : samples) sum += sample;
  if (sum <= 0) return 0;
  return static_cast<std::uint32_t>(sum / static_cast<std::int64_t>(samples.size()));
}

std::optional<std::string> hostName() {
  char name[1024] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    DEM_LOG(kHardwareLogger, err, "error getting hostname: {}", std::strerror(errno));
    return std::nullopt;
  }
  return std::string(name);
}

boost::asio::awaitable<std::optional<HttpResponse>> postOverTls(const HttpRequestParams& params) {
  boost::asio::awaitable<std::optional<HttpResponse>> exchange =
      httpRequest<HttpMethod::post, HttpTransport::tls>(params);
  co_return co_await std::move(exchange);
}

// The pointer must hold an exception; rethrowing a null one is undefined.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool uploadAnswered(const std::optional<HttpResponse>& response) {
  if (!response) {
    DEM_LOG(kCommLogger, warn, "skip HW metrics upload - tunnel-api doesn't has a private IP");
    return true;
  }
  const unsigned status = response->result_int();
  if (status == 200) {
    DEM_LOG(kCommLogger, info, "veskd HW Metrics report: OK (200)");
    return true;
  }
  // A redirect ends the upload, whereas a status such as 204 or 503 falls through to false and
  // another attempt.
  if (status >= 300 && status <= 399) {
    try {
      const auto location = response->find(boost::beast::http::field::location);
      const std::string target =
          location == response->end() ? std::string() : std::string(location->value());
      DEM_LOG(kCommLogger, err,
              "Should Redirect to [{}] but redirection not supported, HTTP status {}", target,
              status);
    } catch (...) {
      // Reached when reading or formatting the location throws; the status is still logged and the
      // answer stays true.
      DEM_LOG(kCommLogger, err, "redirect not supported, HTTP status {}", status);
    }
    return true;
  }
  DEM_LOG(kCommLogger, err, "veskd report: Unexpected HTTP status {}", status);
  return false;
}

}  // namespace vesk::dem
