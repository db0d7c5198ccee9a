#include "ConnectionCacheManager.h"

#include <pthread.h>

#include <ctime>
#include <system_error>
#include <thread>

#include "client_notifications.pb-c.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-telemetry-mgr.h"
#include "vesk-unique.h"

namespace vesk::vesklib {

namespace {

const log_desc* const ld = &g_connection_cache_ld;

// One lock for the file across every manager of the process.
std::mutex g_cache_file_lock;

std::string join_path(const std::string& folder, const char* name) {
  if (folder.empty()) return {};
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

ConnectionCacheManager::ConnectionCacheManager(std::string work_folder, bool enabled,
                                               uint32_t validity_seconds,
                                               uint32_t expected_account_id, Services services)
    : enabled_(enabled),
      work_folder_(std::move(work_folder)),
      file_path_(join_path(work_folder_, CONNECTION_CACHE_FILE_NAME)),
      validity_seconds_(validity_seconds),
      expected_account_id_(expected_account_id),
      services_(std::move(services)) {
  VLOG_I(ld, "Connection cache is %s", enabled_ ? "enabled" : "disabled");
}

// The subscription goes first, so no callback is running once the rest is torn down.
ConnectionCacheManager::~ConnectionCacheManager() { subscription_.reset(); }

void ConnectionCacheManager::holdSubscription(vesk::rt::Subscription subscription) {
  subscription_ = std::move(subscription);
}

int64_t ConnectionCacheManager::now() const {
  return services_.now ? services_.now() : static_cast<int64_t>(std::time(nullptr));
}

std::string ConnectionCacheManager::networkName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return network_name_;
}

bool ConnectionCacheManager::isActive() const {
  return enabled_ && cp_caching_enabled_.load() && !networkName().empty();
}

bool ConnectionCacheManager::isUpToDate() const {
  std::optional<uint32_t> stamp = store_.getUInt(networkName(), CONN_CACHE_CONNECTION_TIMESTAMP);
  int64_t age = now() - (stamp ? static_cast<int64_t>(*stamp) : 0);
  if (age <= static_cast<int64_t>(validity_seconds_)) {
    VLOG_I(ld, "Cache data is up to date.");
    return true;
  }
  VLOG_I(ld, "Cache data is NOT up to date.");
  return false;
}

bool ConnectionCacheManager::readFile() {
  VLOG_I(ld, "ConnectionCacheManager::load Start.");
  if (work_folder_.empty()) {
    VLOG_E(ld, "Path to work folder not set - unable to read cache.");
    return false;
  }
  if (!file_exists(file_path_.c_str())) {
    VLOG_I(ld, "Connection cache file doesn't exist. path=%s", file_path_.c_str());
    return false;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> guard(g_cache_file_lock);
    char* raw = nullptr;
    size_t length = 0;
    if (read_whole_file(file_path_.c_str(), &raw, &length) != 0) {
      VLOG_I(ld, "Failed to open connection cache file. path=%s", file_path_.c_str());
      return false;
    }
    vesk::malloc_ptr<char> owned(raw);
    text.assign(raw, length);
  }
  if (text.empty()) {
    VLOG_I(ld, "Cache is empty.");
    return false;
  }
  if (!store_.initFromText(text)) return false;
  VLOG_I(ld, "Successfully load cache data.");
  return true;
}

bool ConnectionCacheManager::load(const std::string& network_name) {
  VLOG_I(ld, "ConnectionCacheManager::load Start. network name: %s", network_name.c_str());
  {
    std::lock_guard<std::mutex> guard(lock_);
    network_name_ = network_name;
  }
  if (!readFile()) return false;
  bool known = store_.contains(network_name);
  {
    std::lock_guard<std::mutex> guard(lock_);
    known_network_ = known;
  }
  if (!known) {
    VLOG_I(ld, "No cache data found for network %s", network_name.c_str());
    return false;
  }
  bool up_to_date = isUpToDate();
  {
    std::lock_guard<std::mutex> guard(lock_);
    data_is_up_to_date_ = up_to_date;
  }
  if (up_to_date) return true;
  VLOG_I(ld, "Cache is not up to date - clear data.");
  store_.remove(network_name);
  return false;
}

void ConnectionCacheManager::write() {
  if (!enabled_) {
    VLOG_I(ld, "Connection cache is disabled - skip writing to file");
    return;
  }
  if (work_folder_.empty()) {
    VLOG_W(ld, "Path to work folder doesn't exist.");
    return;
  }
  if (networkName().empty()) {
    VLOG_I(ld, "Connection cache is uninitialized - skip writing to file");
    return;
  }
  // Network names and texts that are not UTF-8 are written with replacement characters.
  std::string text = store_.toJson().dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> guard(g_cache_file_lock);
  int rc = atomic_write_file_private(file_path_.c_str(), text.data(), text.size());
  if (rc != 0) {
    VLOG_E(ld, "Failed to open cache file for writing (%s)", atomic_write_strerror(rc));
  }
}

void ConnectionCacheManager::updateConnectionTimestamp() {
  store_.setUInt(networkName(), CONN_CACHE_CONNECTION_TIMESTAMP, static_cast<uint32_t>(now()));
  write();
}

void ConnectionCacheManager::onTunnelCreationFailed() {
  VLOG_I(ld, "ConnectionCacheManager::onTunnelCreationFailed: Start");
  tunnel_creation_failed_.store(true);
  store_.remove(networkName());
  updateConnectionTimestamp();
}

void ConnectionCacheManager::onTnlsConfigUpdate(const connection_cache_office_config& config) {
  if (!enabled_) return;
  VLOG_I(ld, "tunnelless configuration has been changed");
  store_.updateMaybeInOfficeMode(networkName(), expected_account_id_, formation_.load(), config);
  write();
}

void ConnectionCacheManager::runOfficeUpdate() {
  std::optional<connection_cache_office_config> config;
  if (services_.fetch_office_config) config = services_.fetch_office_config();
  if (config) {
    std::optional<connection_cache_office_info> cached = getOfficeInfo();
    onTnlsConfigUpdate(*config);
    std::optional<bool> maybe = getFlag(CONN_CACHE_MAYBE_IN_OFFICE_MODE);
    int cached_state = cached && cached->in_office_mode
                           ? PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__IN_OFFICE
                           : PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER;
    int actual_state = maybe && *maybe
                           ? PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__IN_OFFICE
                           : PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER;
    addReportEntry(PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__OFFICE_MODE_CHECK,
                   cached_state, actual_state);
  }
  sendCacheReport();
}

void ConnectionCacheManager::onTunnelCreationSucceed() {
  std::shared_ptr<ConnectionCacheManager> self = shared_from_this();
  try {
    std::thread([self] {
      pthread_setname_np(pthread_self(), "ConnCacheOMUpda");
      self->runOfficeUpdate();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the office information stays as it was until the next tunnel.
    VLOG_E(ld, "Failed to start the office updater: %s", e.what());
  }
}

std::optional<bool> ConnectionCacheManager::getFlag(const char* member) const {
  return store_.getFlag(networkName(), member);
}

std::optional<std::string> ConnectionCacheManager::getText(const char* member) const {
  return store_.getText(networkName(), member);
}

void ConnectionCacheManager::setFlag(const char* member, std::optional<bool> value) {
  store_.setFlag(networkName(), member, value);
}

// By value, as network awareness's interface of the cache has it.
void ConnectionCacheManager::setText(
    const char* member,
    std::optional<std::string> value) {  // NOLINT(performance-unnecessary-value-param)
  store_.setText(networkName(), member, value);
}

std::optional<connection_cache_office_info> ConnectionCacheManager::getOfficeInfo() const {
  return store_.getOfficeInfo(networkName());
}

void ConnectionCacheManager::setOfficeInfo(const connection_cache_office_info& info, bool valid) {
  store_.setOfficeInfo(networkName(), info, valid);
}

bool ConnectionCacheManager::setGeoInfoJson(const nlohmann::json& geo) {
  std::string network = networkName();
  if (!enabled_ || network.empty()) return false;
  store_.setGeoInfoJson(network, geo, true);
  write();
  return true;
}

std::optional<nlohmann::json> ConnectionCacheManager::getGeoInfoJson() const {
  std::string network = networkName();
  if (!enabled_ || network.empty()) return std::nullopt;
  return store_.getGeoInfoJson(network);
}

void ConnectionCacheManager::storeGeoInfo(const GeoInfo& geo) { setGeoInfoJson(geo.toJson(true)); }

bool ConnectionCacheManager::loadGeoInfo(GeoInfo* out) {
  std::optional<nlohmann::json> stored = getGeoInfoJson();
  if (!stored || out == nullptr) return false;
  GeoInfo geo(*stored);
  if (!geo.valid) {
    VLOG_E(ld, "getGeoInfo: An exception was thrown. error=%s", "not a geolocation record");
    return false;
  }
  *out = geo;
  return true;
}

void ConnectionCacheManager::addReportEntry(int32_t check_type, int32_t cached_state,
                                            int32_t actual_state) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back({check_type, cached_state, actual_state});
}

void ConnectionCacheManager::sendCacheReport() {
  std::vector<vesk_telemetry_conn_cache_check> entries;
  vesk_telemetry_conn_cache_report report{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries.swap(entries_);
    report.enabled = enabled_;
    report.known_network = known_network_;
    report.data_is_up_to_date = data_is_up_to_date_;
    known_network_ = false;
    data_is_up_to_date_ = false;
  }
  report.checks = entries.data();
  report.check_count = entries.size();
  if (services_.send_report) {
    services_.send_report(report);
  } else if (telemetry_mgr_is_enabled()) {
    telemetry_mgr_set_connection_cache_report(&report);
  }
}

}  // namespace vesk::vesklib
