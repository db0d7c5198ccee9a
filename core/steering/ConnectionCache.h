// The store of the connection cache: one JSON entry per network name, as the file
// "environments_info.json" holds them. Every operation takes the store's lock, so the client
// thread, the tunnelless-configuration publisher and the office updater may use it at once.
// Values of an unexpected JSON type read as absent. Logs on the channel "ConnectionCache".
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "vesk-log.h"

namespace vesk::vesklib {

extern log_desc g_connection_cache_ld;

// Entry members.
constexpr char CONN_CACHE_CAPTIVE_PORTAL_URL[] = "captive_portal_url";
constexpr char CONN_CACHE_CONNECTION_TIMESTAMP[] = "connection_timestamp";
constexpr char CONN_CACHE_GEOINFO[] = "geoinfo";
constexpr char CONN_CACHE_MAYBE_IN_CAPTIVE_PORTAL[] = "maybe_in_captive_portal";
constexpr char CONN_CACHE_MAYBE_IN_OFFICE_MODE[] = "maybe_in_office_mode";
constexpr char CONN_CACHE_OFFICE_INFO[] = "office_info";

// What an office-mode detection found on a network, as the cache keeps it. Addresses are IPv4
// in network order.
struct connection_cache_office_info {
  bool behind_edgebox = false;
  bool in_office_mode = false;
  bool api_ip_private = false;
  uint32_t account_id = 0;
  uint32_t gw_ip = 0;
  uint32_t gw_alt_ip = 0;
};

// The fields of a tunnelless configuration that tell whether a network may be an office of
// the expected account.
struct connection_cache_office_config {
  bool is_internal = false;
  bool is_vpn = false;
  uint64_t account_id = 0;
  uint32_t pop_group = 24;  // a formation index
  bool global_disable_office_mode = false;
};

class ConnectionCache {
 public:
  std::optional<uint32_t> getUInt(const std::string& network, const char* member) const;
  std::optional<bool> getFlag(const std::string& network, const char* member) const;
  std::optional<std::string> getText(const std::string& network, const char* member) const;
  // A value sets the member; none erases it (an entry made only for that stays null).
  void setUInt(const std::string& network, const char* member, std::optional<uint32_t> value);
  void setFlag(const std::string& network, const char* member, std::optional<bool> value);
  void setText(const std::string& network, const char* member,
               const std::optional<std::string>& value);

  std::optional<connection_cache_office_info> getOfficeInfo(const std::string& network) const;
  void setOfficeInfo(const std::string& network, const connection_cache_office_info& info,
                     bool valid);
  // The network's "geoinfo" object as stored (the geolocation record's JSON form).
  std::optional<nlohmann::json> getGeoInfoJson(const std::string& network) const;
  void setGeoInfoJson(const std::string& network, const nlohmann::json& geo, bool valid);

  // Sets "maybe_in_office_mode" when the configuration shows an office of the expected account
  // (0: any) and formation, office mode is not disabled there and the cached office record does
  // not already say in office mode. Never clears it.
  void updateMaybeInOfficeMode(const std::string& network, uint32_t expected_account,
                               int32_t formation, const connection_cache_office_config& config);

  bool contains(const std::string& network) const;
  void remove(const std::string& network);

  // Replaces the whole store by an object's members; false (store unchanged) otherwise.
  bool init(const nlohmann::json& value);
  // The same from the file's text; text that is not JSON is refused (and logged) the same way.
  bool initFromText(const std::string& text);
  // The whole store; members in name order.
  nlohmann::json toJson() const;

 private:
  // The member when the network's entry is an object holding it; the lock is held.
  const nlohmann::json* member(const std::string& network, const char* name) const;
  // The network's entry, made (null) when missing; the lock is held.
  nlohmann::json& entry(const std::string& network);
  template <typename Value>
  void set(const std::string& network, const char* name, const std::optional<Value>& value);

  mutable std::mutex lock_;
  std::unordered_map<std::string, nlohmann::json> networks_;  // guarded by lock_
};

}  // namespace vesk::vesklib
