// The configuration source of the monitoring module: the office information and the
// synthetic-probing configuration, from the in-tunnel API (VeskdCommConfig) or from files when
// the daemon runs stand-alone (mockCommConfig). One source serves one configuration action, one
// fetch at a time, on the module's loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "CommResult.h"
#include "OfficeInfo.h"
#include "spm.pb.h"

namespace vesk::dem {

class ICommConfig {
 public:
  virtual ~ICommConfig() = default;

  // Coroutines awaited on the module's loop thread; the argument is filled only when the value
  // is true, and must stay alive until the fetch has completed.
  virtual boost::asio::awaitable<CommResult<bool>> getDemConfig(OfficeInfo& info) = 0;
  virtual boost::asio::awaitable<CommResult<bool>> getSpmConfig(
      proto::SyntheticProbingConfig& config) = 0;
  // When the configuration action stops (on the loop thread).
  virtual void reset() = 0;
  // From any thread; fetches that start afterwards use it.
  virtual void setTunnelApiIgnorePrivateIp(bool ignore) = 0;
};

}  // namespace vesk::dem
