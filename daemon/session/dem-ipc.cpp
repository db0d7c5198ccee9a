#include "dem-ipc.h"

#include <netinet/in.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "VeskContext.h"
#include "linux-device-info.h"
#include "platform-ops.h"
#include "platform-paths.h"
#include "session-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-routes.h"
#include "vesk-status.h"
#include "vesk-tun.h"

namespace dem_ipc {

namespace {

using vesk::dem::DemSdpState;
using vesk::dem::IDEMModule;

log_desc* const ld = &ld_dem_ipc;

constexpr uint32_t kConfigureIntervalSec = 10;
constexpr uint32_t kHardwareUploadIntervalSec = 30;
// The PoP service type whose address an update carries.
constexpr int kPopServiceType = 0;

const char* text_of(bool value) { return value ? "true" : "false"; }

// What init sends.
struct DemInitRecord {
  uint64_t device_id = 0;
  std::filesystem::path log_directory;
  std::string version;
  bool service_enabled = true;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> work_folder;
};

// What one state push brings.
struct DemClientState {
  DemInitRecord init;
  bool traceroute = true;
  DemSdpState sdp;
};

enum class DemLinkState { awaiting_ready = 0, running = 1, stopped = 2 };

// The link once it exists: its module and what was last pushed. Touched only under the
// controller's mutex.
class DemIPC {
 public:
  explicit DemIPC(const DemClientState& state)
      : sdp_state(state.sdp), traceroute(state.traceroute), init(state.init) {}

  std::unique_ptr<IDEMModule> module;
  DemSdpState sdp_state;
  bool traceroute;
  DemInitRecord init;
  std::function<void()> ready_cb;
  DemLinkState link_state = DemLinkState::awaiting_ready;
};

struct Controller {
  std::mutex mutex;
  std::unique_ptr<DemIPC> instance;  // guarded by mutex, as is everything below
  bool gp_enabled = false;
  bool gp_set_by_tunnel = false;
  bool office_detected = false;
  bool private_ip_check = false;
  TelemetryHandler telemetry_handler;
  ModuleFactory factory;
};

// Never destroyed: a link still there at exit ends with the process, not in static
// destructors that could run while its thread is still handling a message.
Controller& controller() {
  static auto* instance = new Controller();
  return *instance;
}

// Called in an entry point's catch-all: what it threw stays here (the callers are the library's
// C callback frames and the service).
void log_entry_failure(const char* entry) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    VLOG_E(ld, "%s failed: %s", entry, e.what());
  } catch (...) {
    VLOG_E(ld, "%s failed with an unknown exception", entry);
  }
}

// Runs a module call whose failure is only logged, as "<what>: <exception text>".
template <typename Call>
void logged(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    VLOG_E(ld, "%s: %s", what, e.what());
  }
}

sockaddr_storage ipv4_address(uint32_t network_order) {
  sockaddr_storage out{};
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_addr.s_addr = network_order;
  std::memcpy(&out, &ipv4, sizeof(ipv4));
  return out;
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    sockaddr_in x{};
    sockaddr_in y{};
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
  }
  if (a.ss_family == AF_INET6) {
    sockaddr_in6 x{};
    sockaddr_in6 y{};
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return true;
}

bool same_state(const DemSdpState& a, const DemSdpState& b) {
  return a.tunnel_state == b.tunnel_state && a.pop_id == b.pop_id &&
         a.configure_interval == b.configure_interval &&
         a.oot_interface_mac_address == b.oot_interface_mac_address &&
         a.oot_interface_name == b.oot_interface_name &&
         same_address(a.tunnel_interface_address, b.tunnel_interface_address) &&
         same_address(a.pop_address, b.pop_address) &&
         same_address(a.oot_adapter_address, b.oot_adapter_address) &&
         same_address(a.oot_gw_address, b.oot_gw_address) &&
         same_address(a.pop_service_address, b.pop_service_address);
}

// The out-of-tunnel side: the physical default route the tunnel remembered (or a fresh look-up),
// its interface's MAC and address.
void fill_out_of_tunnel(void* context, bool connected, DemSdpState* state) {
  uint32_t gateway = 0;
  int interface = 0;
  vesk_get_default_route(&gateway, &interface);
  state->oot_gw_address = ipv4_address(gateway);
  if (interface < 1) {
    VLOG_D(ld, "No out-of-tunnel interface index available for MAC lookup: error=%d", interface);
  } else {
    char mac[18] = {};
    const int rc = vesk_get_interface_mac_address(interface, mac, sizeof(mac));
    if (rc != 0) {
      VLOG_D(ld, "Failed to get out-of-tunnel interface MAC address: interface_index=%d, error=%d",
             interface, rc);
    } else {
      state->oot_interface_mac_address = mac;
    }
  }
  if (connected) {
    vesk_get_local_if_addr(context, &state->oot_adapter_address);
  } else {
    vesk_get_interface_ipv4_address(interface, &state->oot_adapter_address);
  }
}

std::optional<DemClientState> context_to_state(void* context) {
  const Controller& c = controller();
  device_info info{};
  if (platform_fill_device_information(context, &info) != 0) {
    VLOG_E(ld, "Failed to fetch device info for DEM init");
    return std::nullopt;
  }
  DemClientState state;
  DemSdpState& sdp = state.sdp;
  const bool session_connected =
      context != nullptr && context_is_connected(static_cast<const VeskContext*>(context));
  if (vesk_get_is_in_vesk_env(context) != 0) {
    sdp.tunnel_state = dembus::in_office;
  } else if (session_connected) {
    sdp.tunnel_state = dembus::connected;
  } else {
    sdp.tunnel_state = c.office_detected ? dembus::in_office : dembus::disconnected;
  }
  const bool connected = sdp.tunnel_state == dembus::connected;
  sdp.configure_interval = kConfigureIntervalSec;
  fill_out_of_tunnel(context, connected, &sdp);
  if (connected) {
    sdp.pop_id = static_cast<uint32_t>(vesk_get_pop_id(context));
    vesk_get_server_addr(context, &sdp.pop_address);
    sdp.pop_service_address = ipv4_address(pop_services_get_address(kPopServiceType));
    if (const uint32_t tun = vesk_get_tun_ip(); tun != 0) {
      sdp.tunnel_interface_address = ipv4_address(tun);
    }
  }
  DemInitRecord& init = state.init;
  init.device_id = info.device_id;
  init.log_directory = platform_log_dir();
  init.version = std::string(info.client_version_name,
                             strnlen(info.client_version_name, sizeof(info.client_version_name)));
  init.service_enabled = true;
  init.device_name =
      std::string(info.visible_device_name,
                  strnlen(info.visible_device_name, sizeof(info.visible_device_name)));
  init.work_folder = platform_log_dir();
  state.traceroute = true;
  return state;
}

// The eight messages of a (re-)initialisation, in the order vesk-demd expects them.
void init_and_start(DemIPC& link) {
  IDEMModule& module = *link.module;
  const DemInitRecord& init = link.init;
  module.init(init.device_id, init.log_directory, init.version, init.service_enabled,
              init.device_name, init.work_folder);
  module.spm_enabled(true);
  module.hw_enabled(true);
  module.init_hardware_counters(kHardwareUploadIntervalSec, nullptr, nullptr);
  module.pop_probe_enabled(true, true);
  module.tunnel_api_ignore_private_ip(controller().private_ip_check);
  module.start();
  link.link_state = DemLinkState::running;
  module.update(link.sdp_state, link.traceroute);
}

void stop_and_mark(DemIPC& link) {
  logged("DEMModuleIPC stop failure", [&] { link.module->stop(); });
  link.link_state = DemLinkState::stopped;
}

void store_state(DemIPC& link, const DemClientState& state) {
  link.sdp_state = state.sdp;
  link.traceroute = state.traceroute;
  link.init = state.init;
}

std::unique_ptr<IDEMModule> make_module(const std::filesystem::path& log_directory) {
  auto callback = [](const dembus::Dem2SdpMsg& message) { handleDemEvent(message); };
  const ModuleFactory& factory = controller().factory;
  if (factory) return factory(log_directory, std::move(callback));
  vesk::dem::DemIpcSettings settings;
  settings.socketDirectory = platform_run_dir();
  return std::make_unique<vesk::dem::DEMModuleIpc>(log_directory, std::move(callback),
                                                   std::move(settings));
}

// Nothing is sent yet: vesk-demd's ready starts the conversation. A module that cannot be made
// leaves no link, so the next push tries again.
void create_instance(const DemClientState& state) {
  auto link = std::make_unique<DemIPC>(state);
  link->module = make_module(state.init.log_directory);
  link->module->reserved(0);
  link->ready_cb = [raw = link.get()] { init_and_start(*raw); };
  controller().instance = std::move(link);
}

void apply_state(const DemClientState& state) {
  Controller& c = controller();
  if (!c.instance) {
    create_instance(state);
    return;
  }
  DemIPC& link = *c.instance;
  const bool changed =
      !same_state(state.sdp, link.sdp_state) || state.traceroute != link.traceroute;
  store_state(link, state);
  switch (link.link_state) {
    case DemLinkState::awaiting_ready:
      VLOG_D(ld, "apply_state: awaiting DEM ready, skipping");
      break;
    case DemLinkState::running:
      if (changed) {
        link.module->update(link.sdp_state, link.traceroute);
      } else {
        VLOG_D(ld, "apply_state: config unchanged, skipping update");
      }
      break;
    case DemLinkState::stopped:
      if (state.sdp.tunnel_state == dembus::disconnected) {
        VLOG_D(ld, "apply_state: stopped and still disconnected, no-op");
      } else {
        VLOG_I(ld, "apply_state: stopped and tunnel back, recovering via ready_cb");
        logged("apply_state recovery failure", [&] { link.ready_cb(); });
      }
      break;
  }
}

void apply_gp_enabled(bool value, const char* source) {
  Controller& c = controller();
  if (value == c.gp_enabled) return;
  VLOG_I(ld, "vpn_client_dem_linux_enable transitioning %s -> %s (from %s configuration)",
         text_of(c.gp_enabled), text_of(value), source);
  c.gp_enabled = value;
  if (c.instance) {
    if (value) {
      logged("set_gp_enabled re-init failure", [&] { c.instance->ready_cb(); });
    } else {
      stop_and_mark(*c.instance);
    }
  } else if (value && c.office_detected) {
    if (auto state = context_to_state(nullptr)) apply_state(*state);
  }
}

}  // namespace

void sync_from_context(void* context) {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (!c.gp_enabled) {
      VLOG_D(ld, "sync_from_context: GP disabled, skipping");
      return;
    }
    if (auto state = context_to_state(context)) apply_state(*state);
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void set_office_detected(bool detected) {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (c.office_detected != detected) {
      VLOG_I(ld, "Office mode without tunnel transitioning %s -> %s", text_of(c.office_detected),
             text_of(detected));
      c.office_detected = detected;
    }
    if (!c.gp_enabled) {
      VLOG_V(ld, "set_office_detected: GP disabled, skipping");
      return;
    }
    if (!c.instance && !detected) return;
    if (!c.instance || c.instance->sdp_state.tunnel_state != dembus::connected) {
      if (auto state = context_to_state(nullptr)) apply_state(*state);
    } else {
      VLOG_V(ld, "set_office_detected: tunnel is up, keeping connected");
    }
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void set_gp_enabled(bool value, bool from_tunnelless) {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (!from_tunnelless) {
      c.gp_set_by_tunnel = true;
      apply_gp_enabled(value, "tunnel");
    } else if (c.gp_set_by_tunnel) {
      VLOG_V(ld,
             "set_gp_enabled: GP already set by the tunnel configuration, ignoring tunnel-less "
             "value");
    } else {
      apply_gp_enabled(value, "tunnel-less");
    }
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void tunnel_closed(void* context) {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (c.gp_set_by_tunnel) {
      VLOG_D(ld, "Tunnel closed, tunnel-less configuration may update vpn_client_dem_linux_enable");
      c.gp_set_by_tunnel = false;
    }
    if (c.gp_enabled) {
      if (auto state = context_to_state(context)) apply_state(*state);
    } else if (c.instance) {
      if (auto state = context_to_state(context)) store_state(*c.instance, *state);
    }
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void set_gp_private_ip_check(bool value) {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (value == c.private_ip_check) return;
    VLOG_I(ld, "vpn_client_tunnel_api_ignore_private_ip transitioning %s -> %s",
           text_of(c.private_ip_check), text_of(value));
    c.private_ip_check = value;
    if (c.instance) {
      logged("DEMModuleIPC failure to send private_ip state",
             [&] { c.instance->module->tunnel_api_ignore_private_ip(value); });
    }
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void stop() {
  try {
    Controller& c = controller();
    std::lock_guard lock(c.mutex);
    if (c.instance) {
      stop_and_mark(*c.instance);
    } else {
      VLOG_E(ld, "DEMModuleIPC stop called before init");
    }
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void shutdown() {
  try {
    Controller& c = controller();
    std::unique_ptr<DemIPC> link;
    {
      std::lock_guard lock(c.mutex);
      link = std::move(c.instance);
      if (!link) return;
      try {
        link->module->stop();
      } catch (const std::exception& e) {
        VLOG_E(ld, "DemIPC dtor: DEM module stop() threw: %s", e.what());
      } catch (...) {
        VLOG_E(ld, "DemIPC dtor: DEM module stop() threw unknown exception");
      }
    }
    // Destroying the module joins its thread, which may be waiting for the mutex in
    // handleDemEvent; it then finds no link and returns.
    link.reset();
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void set_dem_telemetry_handler(TelemetryHandler handler) {
  try {
    Controller& c = controller();
    TelemetryHandler previous;
    std::lock_guard lock(c.mutex);
    previous = std::exchange(c.telemetry_handler, std::move(handler));
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void handleDemEvent(const dembus::Dem2SdpMsg& message) {
  try {
    Controller& c = controller();
    // Telemetry leaves on a copy of the handler once the mutex is released, so a slow
    // consumer never holds up the link.
    TelemetryHandler handler;
    std::string telemetry;
    {
      std::lock_guard lock(c.mutex);
      if (!c.instance) {
        VLOG_W(ld, "Handle DEM message: _instancePtr is not set");
        return;
      }
      DemIPC& link = *c.instance;
      switch (message.type()) {
        case dembus::Dem2SdpMsg::ready:
          if (c.gp_enabled && link.link_state != DemLinkState::stopped) {
            VLOG_I(ld, "Handle DEM message: service is ready");
            link.ready_cb();
          } else {
            VLOG_W(ld, "Handle DEM message: service is ready but GP is disabled, sending stop");
            stop_and_mark(link);
          }
          break;
        case dembus::Dem2SdpMsg::telemetry:
          if (!c.telemetry_handler) {
            VLOG_E(ld, "Handle DEM message: no telemetry handler registered");
          } else if (message.body_case() != dembus::Dem2SdpMsg::kDemEndpointTelemetry) {
            VLOG_E(ld,
                   "Handle DEM message: telemetry message has no dem_endpoint_telemetry payload");
          } else {
            telemetry = message.dem_endpoint_telemetry().SerializeAsString();
            handler = c.telemetry_handler;
          }
          break;
        case dembus::Dem2SdpMsg::serviceEnabled:
          if (message.body_case() == dembus::Dem2SdpMsg::kSvcEnabled) {
            VLOG_I(ld, "Handle DEM message: %s",
                   message.svc_enabled().enabled() ? "Service enabled" : "Service disabled");
          }
          break;
        default:
          VLOG_I(ld, "Handle DEM message: Unknown type: %d", static_cast<int>(message.type()));
          break;
      }
    }
    if (handler) handler(reinterpret_cast<const uint8_t*>(telemetry.data()), telemetry.size());
  } catch (...) {
    log_entry_failure(__func__);
  }
}

void set_module_factory(ModuleFactory factory) {
  Controller& c = controller();
  std::lock_guard lock(c.mutex);
  c.factory = std::move(factory);
}

void reset_for_testing() {
  shutdown();
  Controller& c = controller();
  std::lock_guard lock(c.mutex);
  c.gp_enabled = false;
  c.gp_set_by_tunnel = false;
  c.office_detected = false;
  c.private_ip_check = false;
  c.telemetry_handler = nullptr;
  c.factory = nullptr;
}

}  // namespace dem_ipc
