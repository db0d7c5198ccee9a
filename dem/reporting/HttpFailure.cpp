#include "HttpFailure.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <utility>

#include "DemLog.h"

namespace vesk::dem {

namespace http = boost::beast::http;
using ::proto::dem_endpoint_telemetry::DemFailureReason_Name;

CommResult<std::uint32_t> HttpFailure(std::uint32_t status, DemFailureReason reason,
                                      std::string message) {
  // The descriptor's name; a value outside the enumeration prints as an empty text.
  DEM_LOG(kCommLogger, err, "HTTP request failed: reason={}, message={}",
          DemFailureReason_Name(reason), message);
  return {status, reason, std::move(message)};
}

CommResult<std::uint32_t> classifyHttpResponse(const http::response_header<>& response,
                                               std::string_view label) {
  using namespace ::proto::dem_endpoint_telemetry;
  const std::uint32_t status = response.result_int();
  if (status <= 199) {
    return HttpFailure(status, DEM_FAILURE_REASON_HTTP_STATUS_BELOW_200,
                       fmt::format("{}: HTTP status below 200: {}", label, status));
  }
  if (status >= 300 && status <= 399) {
    const auto location = response.find(http::field::location);
    if (location != response.end() && !location->value().empty()) {
      return HttpFailure(
          status, DEM_FAILURE_REASON_REDIRECT,
          fmt::format("{}: Redirecting to {}", label, std::string_view(location->value())));
    }
    return HttpFailure(status, DEM_FAILURE_REASON_REDIRECT_NO_LOCATION,
                       fmt::format("{}: Redirected: no Location", label));
  }
  if (status >= 400 && status <= 499) {
    return HttpFailure(status, DEM_FAILURE_REASON_HTTP_CLIENT_ERROR_4XX,
                       fmt::format("{}: Client error HTTP status {}", label, status));
  }
  if (status < 500) {
    return HttpFailure(status, DEM_FAILURE_REASON_UNEXPECTED_HTTP_STATUS,
                       fmt::format("{}: Unexpected HTTP status {}", label, status));
  }
  return HttpFailure(status, DEM_FAILURE_REASON_HTTP_SERVER_ERROR_5XX,
                     fmt::format("{}: Server error HTTP status {}", label, status));
}

}  // namespace vesk::dem
