// The configuration source beside the client daemon: the office information ("/office_info")
// and the DEM configuration ("/dem_configuration.json"), each fetched with one HTTPS GET from
// the in-tunnel API host and read with CommConfigUtils. Unless the client daemon switches the
// rule off, a fetch goes out only when the host resolves (IPv4 only) to one private address.
// Keeps no document between fetches; every failure is a false value with a reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "CommConfigUtils.h"
#include "ICommConfig.h"
#include "TunnelApi.h"

namespace vesk::dem {

class VeskdCommConfig final : public ICommConfig {
 public:
  // api: where the fetches go; the daemon's setting unless a test points elsewhere.
  explicit VeskdCommConfig(bool tunnelApiIgnorePrivateIp, TunnelApiHost api = tunnelApiHost());

  boost::asio::awaitable<CommResult<bool>> getDemConfig(OfficeInfo& info) override;
  // Replaces config with exactly the fetched configuration on success.
  boost::asio::awaitable<CommResult<bool>> getSpmConfig(
      proto::SyntheticProbingConfig& config) override;
  void reset() override {}
  void setTunnelApiIgnorePrivateIp(bool ignore) override;

 private:
  // One exchange: value 200 with the body moved into body, the status of a refused answer, 403
  // when the private-address gate refused the host, 0 when the exchange failed.
  boost::asio::awaitable<CommResult<std::uint32_t>> httpGetConfiguration(const std::string& target,
                                                                         std::string& body);

  CommConfigUtils utils_;
  TunnelApiHost api_;
  std::optional<bool> lastPrivateIpCheck_;  // loop thread only; picks the refusal's log level
  std::atomic<bool> tunnelApiIgnorePrivateIp_;
};

}  // namespace vesk::dem
