#include "SAPopSelectionSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "steering-build-config.h"
#include "steering-geoinfo.h"
#include "vesk-log-modules.h"

namespace {

log_desc& ld = ld_steering;

constexpr char kCountryLimitationsPath[] = "/country_limitation.json";

void copy_url(char* out, size_t size, const std::string& url) {
  std::snprintf(out, size, "%.*s", static_cast<int>(size - 1), url.c_str());
}

}  // namespace

SAPopSelectionSettings::SAPopSelectionSettings(const device_info* device, std::string work_folder,
                                               const std::string& client_version,
                                               formation_t formation)
    : work_folder_(std::move(work_folder)), formation_(formation) {
  if (device != nullptr) device_ = *device;
  settings_copy_defaults(&settings_);
  nat64_.reset(new (std::nothrow) nat64_args{});
  if (!nat64_) {
    VLOG_E(&ld, "Failed to allocate NAT64 args - cannot initialize SAPopSelectionSettings");
    throw std::runtime_error("NAT64 args allocation failed");
  }
  char agent[256];
  std::snprintf(agent, sizeof(agent), "vesk-sdp-client/%s-%s", client_version.c_str(), "linux");
  user_agent_ = agent;
  copy_url(settings_.steering_geoinfo_url, sizeof(settings_.steering_geoinfo_url),
           std::string(vesk::steering_config::kGeoinfoBaseProduction) + GEOINFO_SERVICE_PATH);
  copy_url(settings_.steering_country_limitations_url,
           sizeof(settings_.steering_country_limitations_url),
           std::string(vesk::steering_config::kCountryLimitationsBaseProduction) +
               kCountryLimitationsPath);
}

void SAPopSelectionSettings::loadAccountSettings(uint32_t account_id) {
  VeskSettings::getByAccountId(&settings_, work_folder_.c_str(), account_id);
}

void SAPopSelectionSettings::clientGeoinfoUserAgent(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return;
  std::memset(buffer, 0, static_cast<size_t>(size));
  const size_t n = std::min(user_agent_.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, user_agent_.data(), n);
}
