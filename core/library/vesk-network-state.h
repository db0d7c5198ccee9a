// What a library context holds for network awareness: its NAT64 situation, the office-mode
// result of the last detection, the behind-edgebox flag, the optional provider of a captive-
// portal API URL and the connection cache of the current network. Network awareness fills and
// reads these; steering reads the NAT64 block; the connection cache stores office results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ICancellation.h"
#include "utils/base/vesk_addr.h"

// One office-mode detection's outcome. Addresses are IPv4 in network order.
struct office_mode_result {
  bool behind_edgebox;  // inside the provider's network at a site, not through a VPN
  bool in_office_mode;  // behind an edgebox of the expected account and formation, allowed
  bool api_ip_private;  // the tunnel API answered from a private address
  bool tunnelless_office_mode;
  uint32_t account_id;
  uint32_t gw_ip;
  uint32_t gw_alt_ip;
};

namespace vesk::vesklib {

class ConnectionCacheManager;

// The context's connection cache as network awareness uses it: the cached entry of the
// current network, its members named as in the cache file ("maybe_in_captive_portal",
// "captive_portal_url", "maybe_in_office_mode"), and the cache's report to telemetry. The
// connection cache implements it; every call is safe from the client thread while the cache's
// own threads run.
class IConnectionCache {
 public:
  virtual ~IConnectionCache() = default;

  virtual bool isEnabled() const = 0;
  // Enabled, captive-portal caching on, and a current network known.
  virtual bool isActive() const = 0;
  // The last tunnel creation of this context failed: its cached data is not to be trusted.
  virtual bool tunnelCreationFailed() const = 0;

  virtual std::optional<bool> getFlag(const char* member) const = 0;
  virtual std::optional<std::string> getText(const char* member) const = 0;
  // A value sets the member, none erases it.
  virtual void setFlag(const char* member, std::optional<bool> value) = 0;
  virtual void setText(const char* member, std::optional<std::string> value) = 0;
  virtual std::optional<office_mode_result> getOfficeInfo() const = 0;
  // Stores the result as the network's office information under the store's lock, or erases
  // it when it is not valid. Nothing is written to the file here.
  virtual void setOfficeInfo(const office_mode_result& result, bool valid) = 0;

  // One check for the cache report: check type, cached and actual state, numbered as the
  // telemetry schema's ConnCacheCheckType and ConnCacheCheckResult.
  virtual void addReportEntry(int32_t check_type, int32_t cached_state, int32_t actual_state) = 0;
  // The preflight decided from cached data.
  virtual void setCacheUsed() = 0;
  virtual void setFormation(int32_t formation) = 0;
};

}  // namespace vesk::vesklib

// Gives the URL of the network's captive-portal API (RFC 8908), or an empty text; it may
// block and should stop when asked.
using capport_url_provider = std::function<std::string(const ICancellation& stop)>;

struct vesk_network_state {
  nat64_args nat64{};
  office_mode_result office_mode{};
  // Set by the preflight when a detection found an edgebox.
  bool behind_edgebox = false;
  capport_url_provider capport_provider;                              // none by default
  std::shared_ptr<vesk::vesklib::IConnectionCache> connection_cache;  // may be null
  // The same cache as tunnel creation uses it (steering's manager: the network's geolocation,
  // the outcome of each creation, the cache report); whoever sets connection_cache over a
  // manager sets this to that manager. May be null.
  std::shared_ptr<vesk::vesklib::ConnectionCacheManager> connection_cache_manager;
};
