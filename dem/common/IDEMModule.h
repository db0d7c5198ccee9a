// The experience-monitoring module as the client daemon drives it. The monitoring daemon's
// module implements it; in the client daemon every operation becomes one bus message
// (dembus.proto). Both programs compile this one header, so its operations and their order are
// fixed: destructor, init, reserved, anti_tampering_state,
// SupportsDisconnectedNoUsersAsPotentialOfficeMode, start, update, stop,
// start_hardware_counters, stop_hardware_counters, spm_enabled, hw_enabled, pop_probe_enabled,
// update_device_id, tunnel_api_ignore_private_ip, init_hardware_counters.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dembus.pb.h"

namespace vesk::perf {
class CounterCollector;
}

namespace vesk::dem {

class NetworkAdapterCollector;

// The client's connectivity as one update carries it. Addresses are socket addresses (IPv4,
// IPv6 or empty); the bus carries only IPv4 ones. The monitoring daemon keeps the record it
// builds from an update under the name SdpState.
struct DemSdpState {
  dembus::TunnelState tunnel_state = dembus::disconnected;
  sockaddr_storage tunnel_interface_address{};
  sockaddr_storage pop_address{};
  uint32_t pop_id = 0;
  sockaddr_storage oot_adapter_address{};
  sockaddr_storage oot_gw_address{};
  uint32_t configure_interval = 0;  // seconds
  sockaddr_storage pop_service_address{};
  std::optional<std::string> oot_interface_mac_address;  // as read from the system
  std::optional<std::string> oot_interface_name;
};

class IDEMModule {
 public:
  virtual ~IDEMModule() = default;

  // from_service: the monitoring daemon runs as a service beside the client daemon.
  virtual void init(uint64_t device_id, const std::filesystem::path& log_directory,
                    const std::string& version, bool from_service,
                    const std::optional<std::string>& device_name,
                    const std::optional<std::filesystem::path>& work_folder) = 0;
  // Kept for the slot's place; no implementation does anything with it.
  virtual void reserved(int value) = 0;
  virtual void anti_tampering_state(bool is_protected) = 0;
  virtual void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool enabled) = 0;
  virtual void start() = 0;
  virtual void update(const DemSdpState& state, bool traceroute_enabled) = 0;
  virtual void stop() = 0;
  virtual void start_hardware_counters() = 0;
  virtual void stop_hardware_counters() = 0;
  virtual void spm_enabled(bool enabled) = 0;
  virtual void hw_enabled(bool enabled) = 0;
  virtual void pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) = 0;
  virtual void update_device_id(uint64_t device_id) = 0;
  virtual void tunnel_api_ignore_private_ip(bool enabled) = 0;
  // The collectors are the in-process module's own; the client daemon's module ignores them.
  virtual void init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                                      std::shared_ptr<perf::CounterCollector> counters,
                                      std::shared_ptr<NetworkAdapterCollector> adapters) = 0;
};

}  // namespace vesk::dem
