/*
 * Takes over the platform objects and strings the client core works with, refusing an incomplete
 * set at construction.
 */
#include "PlatformAdapter.h"

#include <stdexcept>
#include <utility>

namespace vesk {

PlatformAdapter::PlatformAdapter(std::unique_ptr<IPlatformNetwork> network_object,
                                 std::unique_ptr<IPlatformStorage> storage_object,
                                 DeviceInformationCallbacks callbacks, std::string config_directory,
                                 std::string loopback_url)
    : network(std::move(network_object)),
      storage(std::move(storage_object)),
      deviceCallbacks(std::move(callbacks)),
      configDirectory(std::move(config_directory)),
      loopbackUrl(std::move(loopback_url)) {
  // The members are tested, not the parameters, which have been moved from by now.
  if (!network) throw std::invalid_argument("Platform network must not be null");
  if (!storage) throw std::invalid_argument("Platform storage must not be null");
  if (deviceCallbacks.fillDeviceInformation == nullptr ||
      deviceCallbacks.fillHostIdentity == nullptr) {
    throw std::invalid_argument("Device information callbacks must be complete");
  }
}

// Asks more than the constructor, which accepts empty strings: an adapter built with an empty
// loopbackUrl exists but gives false here. The members are public, so the functions are tested
// again.
bool PlatformAdapter::completeForConnecting() const {
  return deviceCallbacks.fillDeviceInformation != nullptr &&
         deviceCallbacks.fillHostIdentity != nullptr && !configDirectory.empty() &&
         !loopbackUrl.empty();
}

}  // namespace vesk
