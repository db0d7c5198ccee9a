#include "ui-request-front.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "LinuxPlatformNetwork.h"
#include "LinuxPlatformStorage.h"
#include "PlatformAdapter.h"
#include "RequestHandler.h"
#include "client-cfg.h"
#include "platform-paths.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "utils/base/vesk_file_utils.h"

namespace vesk {

std::unique_ptr<RequestHandler> create_ui_request_handler(const client_cfg& cfg,
                                                          DeviceInformationCallbacks callbacks) {
  const std::string data_dir = platform_opt_dir();
  const std::string config_dir = data_dir + "/config/";
  if (ensure_dir(data_dir.c_str(), 0775) != 0 || ensure_dir(config_dir.c_str(), 0775) != 0) {
    throw std::runtime_error("Connection directory preparation failed");
  }
  auto network =
      std::make_unique<LinuxPlatformNetwork>(cfg.route_metric, cfg.use_systemd_resolv != 0, 0);
  // The saved connect arguments go with the current user; the service owns the file.
  auto storage = std::make_unique<LinuxPlatformStorage>([] {
    if (const auto reset = session_service().reset_connect_args_file) reset();
  });
  auto adapter = std::make_unique<PlatformAdapter>(
      std::move(network), std::move(storage), std::move(callbacks), config_dir, kRedirectUriBase);
  return std::make_unique<RequestHandler>(std::move(adapter));
}

}  // namespace vesk
