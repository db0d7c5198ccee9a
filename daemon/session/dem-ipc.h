// The experience-monitoring link (log channel "dem-ipc"): when the client daemon talks to
// vesk-demd and what it tells it. It follows the remote switch vpn_client_dem_linux_enable
// ("GP", from the tunnel's configuration or, while no tunnel set it, the tunnel-less one), the
// office detection and the session's state; from them it builds the connectivity record and
// drives one DEMModuleIpc, created at the first state push while GP is on. vesk-demd's `ready`
// has it send init, spmEnabled, hwEnabled, initHwCounters(30), popProbeEnabled,
// tunnelApiIgnorePrivateIp, start and update; later only changed updates, the private-IP
// switch and stop. vesk-demd's telemetry goes to the registered handler.
//
// One mutex serialises every entry point and the handling of vesk-demd's messages (on the
// link's I/O thread). No entry point waits on vesk-demd: sends only queue, and the connect runs
// on the link's own thread. None throws: a failure, the module's creation included, is logged
// and leaves the link as it was, so the next push tries again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "DEMModuleIpc.h"
#include "IDEMModule.h"
#include "dembus.pb.h"

namespace dem_ipc {

// Gets one packed DemEndpointTelemetry, as vesk-demd sent it (unknown fields kept).
using TelemetryHandler = std::function<void(const uint8_t* data, size_t length)>;

// The session's configuration callback, after set_gp_private_ip_check and set_gp_enabled, when
// not in office mode: pushes the context's state.
void sync_from_context(void* context);
// Office mode detected without a tunnel (PoP, preflight or the tunnel-less configuration).
void set_office_detected(bool detected);
// The value of vpn_client_dem_linux_enable; from_tunnelless for the tunnel-less configuration,
// which is ignored while the tunnel's configuration holds the value.
void set_gp_enabled(bool value, bool from_tunnelless);
// The session reported its tunnel down.
void tunnel_closed(void* context);
// The value of vpn_client_tunnel_api_ignore_private_ip.
void set_gp_private_ip_check(bool value);
// After a disconnect command: vesk-demd stops.
void stop();
// At daemon exit: the link goes (its thread joined).
void shutdown();
void set_dem_telemetry_handler(TelemetryHandler handler);

// One message of vesk-demd (the module's message callback).
void handleDemEvent(const dembus::Dem2SdpMsg& message);

// Test seams: how the module is made (empty: DEMModuleIpc over the platform run directory),
// and the link back to its start (shut down, every switch off, the factory and handler gone).
using ModuleFactory = std::function<std::unique_ptr<vesk::dem::IDEMModule>(
    const std::filesystem::path& log_directory, vesk::dem::DEMModuleIpc::MessageCallback)>;
void set_module_factory(ModuleFactory factory);
void reset_for_testing();

}  // namespace dem_ipc
