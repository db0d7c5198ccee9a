// The per-network connection cache of one library context: what the client learnt on each
// network (captive portal and its URL, office, geolocation, last connect), kept in
// "environments_info.json" in the work folder, so that the preflight can skip or shorten its
// checks on a known network and steering can start from the cached geolocation. After every
// successful tunnel creation a thread of its own refreshes the office information and reports
// how the cached decision compared with it.
//
// Always owned by a shared pointer (the updater thread holds one). Its calls are safe from the
// client thread, the tunnelless-configuration publisher and the updater at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionCache.h"
#include "GeoInfo.h"
#include "NotificationsTopic.h"
#include "vesk-telemetry-records.h"

namespace vesk::vesklib {

constexpr char CONNECTION_CACHE_FILE_NAME[] = "environments_info.json";
constexpr uint32_t CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS = 604800;

class ConnectionCacheManager : public std::enable_shared_from_this<ConnectionCacheManager>,
                               public IGeoInfoStorage {
 public:
  // Where the manager reaches outside steering; each may be empty.
  struct Services {
    // Seconds since the Unix epoch (the system clock when empty).
    std::function<int64_t()> now;
    // The office configuration of the current network, fetched out of the tunnel; none when
    // the fetch failed.
    std::function<std::optional<connection_cache_office_config>()> fetch_office_config;
    // Where the cache report goes; the telemetry manager (while it is the collector) when
    // empty. The legacy telemetry never gets this report.
    std::function<void(const vesk_telemetry_conn_cache_report&)> send_report;
  };

  ConnectionCacheManager(std::string work_folder, bool enabled, uint32_t validity_seconds,
                         uint32_t expected_account_id, Services services);
  virtual ~ConnectionCacheManager();
  ConnectionCacheManager(const ConnectionCacheManager&) = delete;
  ConnectionCacheManager& operator=(const ConnectionCacheManager&) = delete;

  // Keeps the subscription to the tunnelless-configuration topic for the manager's life: it
  // ends with the manager. Its callback should hold the manager weakly.
  void holdSubscription(vesk::rt::Subscription subscription);

  bool isEnabled() const { return enabled_; }
  // Enabled, captive-portal caching on, and a current network known.
  bool isActive() const;
  bool tunnelCreationFailed() const { return tunnel_creation_failed_.load(); }
  void setCaptivePortalCachingEnabled(bool enabled) { cp_caching_enabled_.store(enabled); }
  void setCacheUsed() { cache_used_.store(true); }
  void clearCacheUsed() { cache_used_.store(false); }
  bool cacheUsed() const { return cache_used_.load(); }
  void setFormation(int32_t formation) { formation_.store(formation); }
  std::string networkName() const;
  const std::string& cacheFilePath() const { return file_path_; }

  // Takes the network as the current one and reads the file: true when the network has an
  // entry that is still valid (an outdated one is removed).
  bool load(const std::string& network_name);
  bool isUpToDate() const;
  void write();
  void updateConnectionTimestamp();
  void onTunnelCreationFailed();
  // Starts the office updater; throws std::bad_weak_ptr when no shared pointer owns the manager.
  void onTunnelCreationSucceed();
  void onTnlsConfigUpdate(const connection_cache_office_config& config);

  // The current network's entry.
  std::optional<bool> getFlag(const char* member) const;
  std::optional<std::string> getText(const char* member) const;
  void setFlag(const char* member, std::optional<bool> value);
  void setText(const char* member, std::optional<std::string> value);
  std::optional<connection_cache_office_info> getOfficeInfo() const;
  // Into the store only; the file is written at the next write.
  void setOfficeInfo(const connection_cache_office_info& info, bool valid);
  // The geolocation record's JSON form for the current network; storing one writes the file.
  bool setGeoInfoJson(const nlohmann::json& geo);
  std::optional<nlohmann::json> getGeoInfoJson() const;
  // Steering's per-network geolocation, in the same form (with its time stamp).
  void storeGeoInfo(const GeoInfo& geo) override;
  bool loadGeoInfo(GeoInfo* out) override;

  void addReportEntry(int32_t check_type, int32_t cached_state, int32_t actual_state);
  // Hands the report to telemetry and starts the next one (the per-load flags and the entries
  // are cleared; the enabled flag stays what it is).
  void sendCacheReport();

  ConnectionCache& store() { return store_; }

 private:
  bool readFile();
  int64_t now() const;
  void runOfficeUpdate();

  const bool enabled_;
  std::atomic<bool> cache_used_{false};
  std::atomic<bool> tunnel_creation_failed_{false};
  std::atomic<bool> cp_caching_enabled_{true};
  std::atomic<int32_t> formation_{24};
  const std::string work_folder_;
  const std::string file_path_;
  ConnectionCache store_;
  const uint32_t validity_seconds_;
  const uint32_t expected_account_id_;
  const Services services_;
  vesk::rt::Subscription subscription_;

  mutable std::mutex lock_;
  std::string network_name_;                              // guarded by lock_
  bool known_network_ = false;                            // guarded by lock_
  bool data_is_up_to_date_ = false;                       // guarded by lock_
  std::vector<vesk_telemetry_conn_cache_check> entries_;  // guarded by lock_
};

}  // namespace vesk::vesklib
