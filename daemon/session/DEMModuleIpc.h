// The client daemon's experience-monitoring module: every operation of IDEMModule becomes one
// Sdp2DemMsg, sent to vesk-demd through the DEM IPC manager (except the reserved slot, which
// sends nothing). Nothing is returned: a message that cannot be delivered is logged and lost.
//
// Texts put on the bus are made valid UTF-8 first (a bad byte becomes U+FFFD): the monitoring
// daemon drops a whole message with one invalid string.
//
// No lock of its own: the DEM link controller serialises the calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "DemIpcManager.h"
#include "IDEMModule.h"

namespace vesk::dem {

class DEMModuleIpc final : public IDEMModule {
 public:
  using MessageCallback = DemIpcManager::MessageCallback;

  static constexpr const char* kLocalEndpoint = "vesk-sdp-dem-server";
  static constexpr const char* kPeerEndpoint = "dem-app";

  // Serves kLocalEndpoint and sends to kPeerEndpoint in the settings' socket directory; the
  // callback gets vesk-demd's messages on the manager's thread. Throws as the manager does.
  DEMModuleIpc(const std::filesystem::path& log_directory, MessageCallback callback,
               DemIpcSettings settings);
  // Over a manager the caller made (tests).
  DEMModuleIpc(const std::filesystem::path& log_directory, std::unique_ptr<IDEMIpcManager> manager);
  ~DEMModuleIpc() override;
  DEMModuleIpc(const DEMModuleIpc&) = delete;
  DEMModuleIpc& operator=(const DEMModuleIpc&) = delete;

  // The log directory given to the constructor is the one sent; the argument is not used.
  void init(uint64_t device_id, const std::filesystem::path& log_directory,
            const std::string& version, bool from_service,
            const std::optional<std::string>& device_name,
            const std::optional<std::filesystem::path>& work_folder) override;
  void reserved(int value) override;
  void anti_tampering_state(bool is_protected) override;
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool enabled) override;
  void start() override;
  void update(const DemSdpState& state, bool traceroute_enabled) override;
  void stop() override;
  void start_hardware_counters() override;
  void stop_hardware_counters() override;
  void spm_enabled(bool enabled) override;
  void hw_enabled(bool enabled) override;
  void pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) override;
  void update_device_id(uint64_t device_id) override;
  void tunnel_api_ignore_private_ip(bool enabled) override;
  void init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                              std::shared_ptr<perf::CounterCollector> counters,
                              std::shared_ptr<NetworkAdapterCollector> adapters) override;

 private:
  void sendMessageToDem(const dembus::Sdp2DemMsg& message);
  void sendType(dembus::Sdp2DemMsg::MsgType type);

  std::filesystem::path logDirectory_;
  std::unique_ptr<IDEMIpcManager> manager_;
};

}  // namespace vesk::dem
