// What the class-based client front needs of the platform, in one object: the network object
// (tun device, routes, DNS), the storage of profiles, tokens and settings, the device
// information and UI senders, the work folder of the library contexts it creates and the
// loopback address sign-in answers are redirected to. The service builds it at start-up; the
// client core owns it from then on.
#pragma once

#include <memory>
#include <string>

#include "IPlatformNetwork.h"
#include "IPlatformStorage.h"
#include "platform-ops.h"

namespace vesk {

struct PlatformAdapter {
  // Takes both objects, the callback table and the two strings over. Throws
  // std::invalid_argument without a network object ("Platform network must not be null"),
  // without a storage object ("Platform storage must not be null") or without the two
  // device-information functions ("Device information callbacks must be complete"), checked in
  // that order; what was taken over is destroyed then.
  PlatformAdapter(std::unique_ptr<IPlatformNetwork> network,
                  std::unique_ptr<IPlatformStorage> storage, DeviceInformationCallbacks callbacks,
                  std::string configDirectory, std::string loopbackUrl);

  // Every connect through the adapter needs both device-information functions and both
  // strings.
  bool completeForConnecting() const;

  std::unique_ptr<IPlatformNetwork> network;
  std::unique_ptr<IPlatformStorage> storage;
  DeviceInformationCallbacks deviceCallbacks;
  std::string configDirectory;  // the data directory and "/config/"
  std::string loopbackUrl;      // "http://127.0.0.1"
};

}  // namespace vesk
