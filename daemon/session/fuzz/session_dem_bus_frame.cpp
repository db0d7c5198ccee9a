// Frames from vesk-demd as the DEM IPC manager takes them, through the link's handling of each
// message (ready answered, telemetry handed on, the rest logged) into the telemetry hand-off:
// whatever reaches the client's telemetry is a report that reads back to the same bytes.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DemIpcManager.h"
#include "IDEMModule.h"
#include "dem-ipc.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "fuzz_support.h"

namespace {

// The link's module, without sockets or threads.
class NullModule final : public vesk::dem::IDEMModule {
 public:
  void init(uint64_t, const std::filesystem::path&, const std::string&, bool,
            const std::optional<std::string>&,
            const std::optional<std::filesystem::path>&) override {}
  void reserved(int) override {}
  void anti_tampering_state(bool) override {}
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool) override {}
  void start() override {}
  void update(const vesk::dem::DemSdpState&, bool) override {}
  void stop() override {}
  void start_hardware_counters() override {}
  void stop_hardware_counters() override {}
  void spm_enabled(bool) override {}
  void hw_enabled(bool) override {}
  void pop_probe_enabled(bool, bool) override {}
  void update_device_id(uint64_t) override {}
  void tunnel_api_ignore_private_ip(bool) override {}
  void init_hardware_counters(std::optional<uint32_t>,
                              std::shared_ptr<vesk::perf::CounterCollector>,
                              std::shared_ptr<vesk::dem::NetworkAdapterCollector>) override {}
};

void on_telemetry(const uint8_t* data, size_t length) {
  proto::dem_endpoint_telemetry::DemEndpointTelemetry report;
  if (!report.ParseFromArray(data, static_cast<int>(length))) std::abort();
  if (report.SerializeAsString() != std::string(reinterpret_cast<const char*>(data), length)) {
    std::abort();
  }
  // The client's telemetry reads it with the flat binding.
  if (auto* flat =
          proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(nullptr, length, data)) {
    proto__dem_endpoint_telemetry__dem_endpoint_telemetry__free_unpacked(flat, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  // The runtime complains about every report text that is not UTF-8 (and passes it on).
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  dem_ipc::set_module_factory(
      [](const std::filesystem::path&, const vesk::dem::DEMModuleIpc::MessageCallback&) {
        return std::make_unique<NullModule>();
      });
  dem_ipc::set_dem_telemetry_handler(on_telemetry);
  // GP on and the office detected: the link exists without a session.
  dem_ipc::set_gp_enabled(true, false);
  dem_ipc::set_office_detected(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::dem::DemIpcManager::dispatchFrame(vesk::fuzz::as_text(data, size), dem_ipc::handleDemEvent);
  return 0;
}
