/*
 * Fetches the two configuration documents over one shared GET routine and parses them. The routine
 * reports an HTTP-like number, and both public methods go on to parse only at 200; any other
 * number becomes a false result carrying the same reason and message. Exceptions from the exchange
 * end inside the routine as the number 0.
 */
#include "VeskdCommConfig.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "DemLog.h"
#include "HTTPRequest.h"
#include "HttpFailure.h"

namespace vesk::dem {

namespace {

constexpr std::string_view kNotPrivate = "skip get configuration - not a private IP";
constexpr std::string_view kParseFailed = "Failed to parse dem configuration";

CommResult<bool> failedWith(const CommResult<std::uint32_t>& fetch) {
  return CommResult<bool>{false, fetch.failureReason, fetch.message};
}

CommResult<bool> parseFailed() {
  DEM_LOG(kCommLogger, err, "{}", kParseFailed);
  return CommResult<bool>{false,
                          ::proto::dem_endpoint_telemetry::DEM_FAILURE_REASON_CONFIG_PARSE_FAILED,
                          std::string(kParseFailed)};
}

}  // namespace

VeskdCommConfig::VeskdCommConfig(bool tunnelApiIgnorePrivateIp, TunnelApiHost api)
    : api_(std::move(api)), tunnelApiIgnorePrivateIp_(tunnelApiIgnorePrivateIp) {}

void VeskdCommConfig::setTunnelApiIgnorePrivateIp(bool ignore) {
  tunnelApiIgnorePrivateIp_.store(ignore);
}

boost::asio::awaitable<CommResult<std::uint32_t>> VeskdCommConfig::httpGetConfiguration(
    const std::string& target, std::string& body) {
  HttpRequestParams params;
  params.host = api_.host;
  params.port = api_.port;
  params.checkPrivateIp = !tunnelApiIgnorePrivateIp_.load();
  params.ipv4Only = true;
  params.target = target;
  // Declared outside the try so that the text set in the handler survives to the log line and the
  // result at the end.
  std::string failure;
  try {
    std::optional<HttpResponse> response =
        co_await httpRequest<HttpMethod::get, HttpTransport::tls>(params);
    if (!response) {
      // Only a change is logged at info: a refusal, a second refusal, a response and a third
      // refusal log at info, trace, not at all here, and info again. Without an earlier fetch the
      // value counts as true, so a first refusal is visible.
      if (lastPrivateIpCheck_.value_or(true)) {
        DEM_LOG(kCommLogger, info, "{}", kNotPrivate);
      } else {
        DEM_LOG(kCommLogger, trace, "{}", kNotPrivate);
      }
      lastPrivateIpCheck_ = false;
      co_return CommResult<std::uint32_t>{
          403, ::proto::dem_endpoint_telemetry::DEM_FAILURE_REASON_PUBLIC_IP,
          std::string(kNotPrivate)};
    }
    // Any response counts, whatever its status, since the request got past the address check. An
    // exception leaves the remembered outcome as it was.
    lastPrivateIpCheck_ = true;
    DEM_LOG(kCommLogger, debug, "HTTP get: {}{}", params.host, target);
    if (response->result_int() == 200) {
      body = boost::beast::buffers_to_string(response->body().data());
      DEM_LOG(kCommLogger, info, "veskd get config({}): OK (200)", target);
      DEM_LOG(kCommLogger, trace, "veskd get config: {}", body);
      co_return CommResult<std::uint32_t>{200, std::nullopt, ""};
    }
    co_return classifyHttpResponse(response->base(), "veskd get config(" + target + ")");
  } catch (const std::exception& e) {
    failure = std::string("Cannot get configuration: ") + e.what();
  }
  DEM_LOG(kCommLogger, err, "{}", failure);
  co_return CommResult<std::uint32_t>{
      0, ::proto::dem_endpoint_telemetry::DEM_FAILURE_REASON_CONFIG_FETCH_FAILED, failure};
}

boost::asio::awaitable<CommResult<bool>> VeskdCommConfig::getDemConfig(OfficeInfo& info) {
  std::string body;
  const CommResult<std::uint32_t> fetch = co_await httpGetConfiguration("/office_info", body);
  if (fetch.value != 200) co_return failedWith(fetch);
  // Parsed into a local first, so a document that fails to parse leaves the caller's info
  // untouched.
  OfficeInfo parsed;
  if (!utils_.parseOfficeInfo(body, parsed)) co_return parseFailed();
  DEM_LOG(kCommLogger, info, "office info: {}", parsed);
  info = std::move(parsed);
  co_return CommResult<bool>{true, std::nullopt, ""};
}

boost::asio::awaitable<CommResult<bool>> VeskdCommConfig::getSpmConfig(
    proto::SyntheticProbingConfig& config) {
  std::string body;
  const CommResult<std::uint32_t> fetch =
      co_await httpGetConfiguration("/dem_configuration.json", body);
  if (fetch.value != 200) co_return failedWith(fetch);
  // Starts from an empty message, so nothing of the caller's previous configuration mixes with the
  // new one.
  proto::SyntheticProbingConfig parsed;
  if (!utils_.parseDemConfigJson(body, parsed)) co_return parseFailed();
  config = std::move(parsed);
  co_return CommResult<bool>{true, std::nullopt, ""};
}

}  // namespace vesk::dem
