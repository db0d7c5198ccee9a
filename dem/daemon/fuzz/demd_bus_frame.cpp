// Bus frames from the client daemon into the monitoring application's dispatch, over a module
// that records what it is asked and checks what it gets: a MAC text is always the normalised
// form, every call reaches an initialised module.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ApplicationHost.h"
#include "DemApp.h"

namespace {

using vesk::dem::DemSdpState;

bool normalisedMac(const std::string& text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text != "00:00:00:00:00:00";
}

class CheckingModule final : public vesk::dem::IDEMModule {
 public:
  void init(uint64_t, const std::filesystem::path&, const std::string&, bool,
            const std::optional<std::string>&,
            const std::optional<std::filesystem::path>&) override {
    if (initialised_) std::abort();  // a second init reaches only update_device_id
    initialised_ = true;
  }
  void reserved(int) override {}
  void anti_tampering_state(bool) override { need(); }
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool) override { need(); }
  void start() override { need(); }
  void update(const DemSdpState& state, bool) override {
    need();
    if (state.oot_interface_mac_address && !normalisedMac(*state.oot_interface_mac_address)) {
      std::abort();
    }
    if (state.pop_address.ss_family != AF_INET) std::abort();
  }
  void stop() override { need(); }
  void start_hardware_counters() override { need(); }
  void stop_hardware_counters() override { need(); }
  void spm_enabled(bool) override { need(); }
  void hw_enabled(bool) override { need(); }
  void pop_probe_enabled(bool, bool) override { need(); }
  void update_device_id(uint64_t) override { need(); }
  void tunnel_api_ignore_private_ip(bool) override { need(); }
  void init_hardware_counters(std::optional<uint32_t>,
                              std::shared_ptr<vesk::perf::CounterCollector>,
                              std::shared_ptr<vesk::dem::NetworkAdapterCollector>) override {
    need();
  }

 private:
  void need() const {
    if (!initialised_) std::abort();
  }
  bool initialised_ = false;
};

struct Harness {
  std::shared_ptr<vesk::platform::impl::ConsoleApplicationHost> host =
      vesk::platform::ApplicationHost::create<vesk::platform::impl::ConsoleApplicationHost>(
          "dem-app");
  std::shared_ptr<vesk::dem::DemApp> app = host->createApplication<vesk::dem::DemApp>(
      vesk::dem::CommandLineArguments{},
      [](const vesk::dem::TelemetrySender&) { return std::make_unique<CheckingModule>(); });
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  // Several frames per input: the first byte of each is its length.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t length = std::min<size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    harness->app->handle_data_received({1, rest.substr(1, length)});
    rest.remove_prefix(1 + length);
  }
  return 0;
}
