// The platform adapter of the class-based front over the Linux platform objects: what it
// refuses (in the order of its checks) and when it is complete for connecting.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "LinuxPlatformNetwork.h"
#include "LinuxPlatformStorage.h"
#include "PlatformAdapter.h"
#include "platform-ops.h"

namespace {

std::unique_ptr<vesk::IPlatformNetwork> network() {
  return std::make_unique<vesk::LinuxPlatformNetwork>(0, false, 0);
}
std::unique_ptr<vesk::IPlatformStorage> storage() {
  return std::make_unique<vesk::LinuxPlatformStorage>([] {});
}
DeviceInformationCallbacks device(bool with_host_identity) {
  DeviceInformationCallbacks callbacks{};
  callbacks.fillDeviceInformation = platform_fill_device_information;
  if (with_host_identity) callbacks.fillHostIdentity = platform_fill_host_identity;
  return callbacks;  // no status or notification senders
}

std::string refusal(std::unique_ptr<vesk::IPlatformNetwork> n,
                    std::unique_ptr<vesk::IPlatformStorage> s, DeviceInformationCallbacks d) {
  try {
    vesk::PlatformAdapter adapter(std::move(n), std::move(s), std::move(d), "/opt/x/config/",
                                  "http://127.0.0.1");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(PlatformAdapter, RefusesMissingPartsInTheOrderOfItsChecks) {
  EXPECT_EQ(refusal(nullptr, nullptr, device(false)), "Platform network must not be null");
  EXPECT_EQ(refusal(network(), nullptr, device(false)), "Platform storage must not be null");
  EXPECT_EQ(refusal(network(), storage(), device(false)),
            "Device information callbacks must be complete");
  EXPECT_EQ(refusal(network(), storage(), device(true)), "") << "senders may be empty";
}

TEST(PlatformAdapter, ConnectingNeedsBothStrings) {
  vesk::PlatformAdapter complete(network(), storage(), device(true), "/opt/x/config/",
                                 "http://127.0.0.1");
  EXPECT_TRUE(complete.completeForConnecting());
  vesk::PlatformAdapter no_folder(network(), storage(), device(true), "", "http://127.0.0.1");
  EXPECT_FALSE(no_folder.completeForConnecting());
  vesk::PlatformAdapter no_loopback(network(), storage(), device(true), "/opt/x/config/", "");
  EXPECT_FALSE(no_loopback.completeForConnecting());
}

}  // namespace
