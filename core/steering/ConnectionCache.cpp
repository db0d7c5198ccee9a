#include "ConnectionCache.h"

#include <limits>

#include "vesk-log.h"

namespace vesk::vesklib {

log_desc g_connection_cache_ld = LOG_DESC_INIT("ConnectionCache", LOG_LEVEL_DEBUG);

namespace {

const log_desc* const ld = &g_connection_cache_ld;

// Entries are a few levels deep; a document nested deeper is not a cache file.
constexpr int kMaxDepth = 32;

std::optional<uint32_t> as_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(number);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    if (number >= 0 && number <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

const nlohmann::json* ConnectionCache::member(const std::string& network, const char* name) const {
  auto it = network.empty() ? networks_.end() : networks_.find(network);
  if (it == networks_.end()) {
    VLOG_E(ld, "Cache is not initialized or no match network in cache");
    return nullptr;
  }
  if (!it->second.is_object()) return nullptr;
  auto found = it->second.find(name);
  return found != it->second.end() ? &*found : nullptr;
}

nlohmann::json& ConnectionCache::entry(const std::string& network) { return networks_[network]; }

template <typename Value>
void ConnectionCache::set(const std::string& network, const char* name,
                          const std::optional<Value>& value) {
  if (network.empty()) {
    VLOG_E(ld, "Cache is not initialized!");
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  nlohmann::json& e = entry(network);
  if (value) {
    if (!e.is_object()) e = nlohmann::json::object();
    e[name] = *value;
  } else if (e.is_object()) {
    e.erase(name);
  }
}

std::optional<uint32_t> ConnectionCache::getUInt(const std::string& network,
                                                 const char* name) const {
  std::lock_guard<std::mutex> guard(lock_);
  const nlohmann::json* value = member(network, name);
  return value != nullptr ? as_u32(*value) : std::nullopt;
}

std::optional<bool> ConnectionCache::getFlag(const std::string& network, const char* name) const {
  std::lock_guard<std::mutex> guard(lock_);
  const nlohmann::json* value = member(network, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> ConnectionCache::getText(const std::string& network,
                                                    const char* name) const {
  std::lock_guard<std::mutex> guard(lock_);
  const nlohmann::json* value = member(network, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void ConnectionCache::setUInt(const std::string& network, const char* name,
                              std::optional<uint32_t> value) {
  set(network, name, value);
}

void ConnectionCache::setFlag(const std::string& network, const char* name,
                              std::optional<bool> value) {
  set(network, name, value);
}

void ConnectionCache::setText(const std::string& network, const char* name,
                              const std::optional<std::string>& value) {
  set(network, name, value);
}

std::optional<connection_cache_office_info> ConnectionCache::getOfficeInfo(
    const std::string& network) const {
  std::lock_guard<std::mutex> guard(lock_);
  const nlohmann::json* office = member(network, CONN_CACHE_OFFICE_INFO);
  if (office == nullptr) return std::nullopt;
  auto flag = [&](const char* name) -> std::optional<bool> {
    auto it = office->is_object() ? office->find(name) : office->end();
    if (it == office->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto number = [&](const char* name) -> std::optional<uint32_t> {
    auto it = office->is_object() ? office->find(name) : office->end();
    if (it == office->end()) return std::nullopt;
    return as_u32(*it);
  };
  std::optional<bool> behind = flag("behind_edgebox");
  std::optional<bool> in_office = flag("in_office_mode");
  std::optional<bool> api_private = flag("api_ip_private");
  std::optional<uint32_t> account = number("account_id");
  std::optional<uint32_t> gw = number("gw_ip");
  std::optional<uint32_t> gw_alt = number("gw_alt_ip");
  if (!behind || !in_office || !api_private || !account || !gw || !gw_alt) {
    VLOG_E(ld, "getOfficeInfo: An exception was thrown. error=%s",
           "a member of \"office_info\" is missing or of another type");
    return std::nullopt;
  }
  return connection_cache_office_info{*behind, *in_office, *api_private, *account, *gw, *gw_alt};
}

void ConnectionCache::setOfficeInfo(const std::string& network,
                                    const connection_cache_office_info& info, bool valid) {
  std::optional<nlohmann::json> value;
  if (valid) {
    value = nlohmann::json{{"behind_edgebox", info.behind_edgebox},
                           {"in_office_mode", info.in_office_mode},
                           {"api_ip_private", info.api_ip_private},
                           {"account_id", info.account_id},
                           {"gw_ip", info.gw_ip},
                           {"gw_alt_ip", info.gw_alt_ip}};
  }
  set(network, CONN_CACHE_OFFICE_INFO, value);
}

std::optional<nlohmann::json> ConnectionCache::getGeoInfoJson(const std::string& network) const {
  std::lock_guard<std::mutex> guard(lock_);
  const nlohmann::json* geo = member(network, CONN_CACHE_GEOINFO);
  if (geo == nullptr || !geo->is_object()) return std::nullopt;
  return *geo;
}

void ConnectionCache::setGeoInfoJson(const std::string& network, const nlohmann::json& geo,
                                     bool valid) {
  set(network, CONN_CACHE_GEOINFO, valid ? std::optional<nlohmann::json>(geo) : std::nullopt);
}

void ConnectionCache::updateMaybeInOfficeMode(const std::string& network, uint32_t expected_account,
                                              int32_t formation,
                                              const connection_cache_office_config& config) {
  std::optional<connection_cache_office_info> office = getOfficeInfo(network);
  if (!config.is_internal || config.is_vpn) return;
  if (expected_account != 0 && expected_account != config.account_id) return;
  if (formation < 0 || static_cast<uint32_t>(formation) != config.pop_group) return;
  if (office && office->in_office_mode) return;
  if (!config.global_disable_office_mode) {
    setFlag(network, CONN_CACHE_MAYBE_IN_OFFICE_MODE, true);
  }
}

bool ConnectionCache::contains(const std::string& network) const {
  std::lock_guard<std::mutex> guard(lock_);
  return networks_.count(network) != 0;
}

void ConnectionCache::remove(const std::string& network) {
  std::lock_guard<std::mutex> guard(lock_);
  if (networks_.erase(network) != 0) {
    VLOG_I(ld, "Erase cache data of network %s", network.c_str());
  } else {
    VLOG_E(ld, "Unexpected - no data was found in cache for network %s.", network.c_str());
  }
}

bool ConnectionCache::init(const nlohmann::json& value) {
  if (!value.is_object()) {
    VLOG_E(ld, "Error parsing serialized connection cache data: expected object");
    return false;
  }
  std::unordered_map<std::string, nlohmann::json> networks;
  for (auto it = value.begin(); it != value.end(); ++it) networks.emplace(it.key(), it.value());
  std::lock_guard<std::mutex> guard(lock_);
  networks_.swap(networks);
  return true;
}

bool ConnectionCache::initFromText(const std::string& text) {
  // The store is written back whole, and writing nests as deep as the document does.
  bool too_deep = false;
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                        nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text, limit, false);
  if (value.is_discarded() || too_deep) {
    VLOG_E(ld, "An exception was thrown while reading cache file. error=%s",
           too_deep ? "nested too deep" : "not JSON");
    return false;
  }
  return init(value);
}

nlohmann::json ConnectionCache::toJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  nlohmann::json store = nlohmann::json::object();
  for (const auto& [network, value] : networks_) store[network] = value;
  return store;
}

}  // namespace vesk::vesklib
