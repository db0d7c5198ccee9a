/*
 * Connects a VeskContext to its connection cache. network_create_connection_cache builds a
 * ConnectionCacheManager from the context's settings, gives it network_fetch_office_config as its
 * source of office data, and stores it in the context twice: directly, and behind the
 * IConnectionCache interface through ManagerCache. Both pointers share one manager, so a change
 * made through either is seen through the other.
 */
#include "connection-cache-link.h"

#include <string>
#include <utility>

#include "VeskContext.h"
#include "office-mode.h"
#include "tunnelless-config.h"
#include "vesk-errors.h"

namespace {

using vesk::vesklib::connection_cache_office_config;
using vesk::vesklib::connection_cache_office_info;
using vesk::vesklib::ConnectionCacheManager;

// Forwards to the manager and holds no data of its own; only the office record is converted
// between two types. The methods use manager_ unchecked, which holds because
// network_connection_cache refuses a null manager.
class ManagerCache final : public vesk::vesklib::IConnectionCache {
 public:
  explicit ManagerCache(std::shared_ptr<ConnectionCacheManager> manager)
      : manager_(std::move(manager)) {}

  bool isEnabled() const override { return manager_->isEnabled(); }
  bool isActive() const override { return manager_->isActive(); }
  bool tunnelCreationFailed() const override { return manager_->tunnelCreationFailed(); }
  std::optional<bool> getFlag(const char* member) const override {
    return manager_->getFlag(member);
  }
  std::optional<std::string> getText(const char* member) const override {
    return manager_->getText(member);
  }
  void setFlag(const char* member, std::optional<bool> value) override {
    manager_->setFlag(member, value);
  }
  void setText(const char* member, std::optional<std::string> value) override {
    manager_->setText(member, std::move(value));
  }
  // The cache keeps no tunnelless-office-mode flag: a cached record reads it as off.
  std::optional<office_mode_result> getOfficeInfo() const override {
    std::optional<connection_cache_office_info> info = manager_->getOfficeInfo();
    // No record stays distinct from a record whose fields are all off.
    if (!info) return std::nullopt;
    // Value-initialised, so members that the cached record doesn't carry read as zero or off.
    office_mode_result result{};
    result.behind_edgebox = info->behind_edgebox;
    result.in_office_mode = info->in_office_mode;
    result.api_ip_private = info->api_ip_private;
    result.account_id = info->account_id;
    result.gw_ip = info->gw_ip;
    result.gw_alt_ip = info->gw_alt_ip;
    return result;
  }
  // Copies the same six fields that getOfficeInfo reads back; a field added to one side only would
  // be lost on the round trip.
  void setOfficeInfo(const office_mode_result& result, bool valid) override {
    connection_cache_office_info info;
    info.behind_edgebox = result.behind_edgebox;
    info.in_office_mode = result.in_office_mode;
    info.api_ip_private = result.api_ip_private;
    info.account_id = result.account_id;
    info.gw_ip = result.gw_ip;
    info.gw_alt_ip = result.gw_alt_ip;
    manager_->setOfficeInfo(info, valid);
  }
  void addReportEntry(int32_t check_type, int32_t cached_state, int32_t actual_state) override {
    manager_->addReportEntry(check_type, cached_state, actual_state);
  }
  void setCacheUsed() override { manager_->setCacheUsed(); }
  void setFormation(int32_t formation) override { manager_->setFormation(formation); }

 private:
  std::shared_ptr<ConnectionCacheManager> manager_;
};

}  // namespace

std::shared_ptr<vesk::vesklib::IConnectionCache> network_connection_cache(
    std::shared_ptr<ConnectionCacheManager> manager) {
  // A null manager gives a null cache, not an adapter around nothing, so a plain null test tells
  // users whether there is a cache.
  if (!manager) return nullptr;
  return std::make_shared<ManagerCache>(std::move(manager));
}

std::optional<connection_cache_office_config> network_fetch_office_config() {
  tunnelless_config_t config{};
  // Any failure is reported as no value, so a partly filled config never reaches the cache.
  if (office_mode_get_or_create_collector(nullptr, false, &config) != ERR_OK) return std::nullopt;
  connection_cache_office_config office;
  office.is_internal = config.is_internal;
  office.is_vpn = config.is_vpn;
  office.account_id = config.account_id;
  office.pop_group = config.pop_group;
  office.global_disable_office_mode = config.global_disable_office_mode;
  return office;
}

namespace {

// A connection-cache switch: -1 takes the PoP's value; on is 1.
bool cache_switch(int32_t value, int32_t pop_value) {
  // With a PoP value of 1, -1 gives on and 0 gives off. A value other than 1 counts as off,
  // including -1 on both sides.
  return (value == -1 ? pop_value : value) == 1;
}

// Zero means not set at both levels: the local period wins, then the PoP's, then the default. With
// 0 and 3600 the result is 3600.
uint32_t cache_validity_seconds(const VeskSettings& settings) {
  if (settings.connection_cache_validity_period != 0) {
    return settings.connection_cache_validity_period;
  }
  if (settings.connection_cache_validity_period_gp != 0) {
    return settings.connection_cache_validity_period_gp;
  }
  return vesk::vesklib::CONNECTION_CACHE_DEFAULT_VALIDITY_SECONDS;
}

}  // namespace

// Settings are read only here, so a later change takes effect when the cache is created anew. A
// repeated call replaces both pointers in the context, while others still holding the old ones
// keep that manager alive.
void network_create_connection_cache(VeskContext* context) {
  if (context == nullptr) return;
  const VeskSettings& settings = context->settings;
  ConnectionCacheManager::Services services;
  services.fetch_office_config = network_fetch_office_config;
  auto manager = std::make_shared<ConnectionCacheManager>(
      context->work_folder_path,
      cache_switch(settings.enable_connection_cache, settings.enable_connection_cache_gp),
      cache_validity_seconds(settings), context->account_id, std::move(services));
  // Captive-portal caching has its own pair of switches and is set before the manager is placed in
  // the context.
  manager->setCaptivePortalCachingEnabled(
      cache_switch(settings.enable_connection_cache_cp, settings.enable_connection_cache_cp_gp));
  // The adapter takes a copy of the pointer before the next line moves it away. In the other order
  // manager would be empty here and the context would get a null cache.
  context->network.connection_cache = network_connection_cache(manager);
  context->network.connection_cache_manager = std::move(manager);
}
