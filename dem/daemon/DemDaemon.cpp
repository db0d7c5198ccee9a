#include "DemDaemon.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>

#include "ApplicationHost.h"
#include "CommandLine.h"
#include "DemApp.h"
#include "DemLog.h"
#include "ipc-peer.h"
#include "platform/spdlog/SpdLogManager.h"

namespace vesk::dem {

namespace {

constexpr const char* kApplicationName = "vesk_dem_app_daemon";
// connect() to the client daemon runs on the host's thread: a client daemon whose socket
// accepts nothing must not hold every bus message behind it.
constexpr std::chrono::milliseconds kConnectTimeout{1000};

}  // namespace

bool admitRootPeer(int fd) {
  const std::optional<platform::IpcPeer> peer = platform::ipc_peer_credentials(fd);
  return peer && (peer->uid == 0 || peer->uid == ::geteuid());
}

platform::IpcOptions demAppIpcOptions() {
  platform::IpcOptions options;
  options.admit = admitRootPeer;
  options.connectTimeout = kConnectTimeout;
  return options;
}

int runDemDaemon(int argc, const char* const argv[]) {
  CommandLineArguments args;
  if (parseCommandLine(argc, argv, args, std::cout, std::cerr)) return 1;
  try {
    auto log_manager =
        std::make_shared<platform::SpdLogManager>(args.log_file, args.debug, kApplicationName);
    std::shared_ptr<rt::ILogger> logger = log_manager->getLogger(DemApp::kName);
    DEM_LOG_IN("main", logger, info, "Starting DEM...");

    auto host =
        platform::ApplicationHost::create<platform::impl::ConsoleApplicationHost>(DemApp::kName);
    host->setLogManager(log_manager);
    host->setIpc(platform::CreateIpc(host->ioContext(), DemApp::kName,
                                     log_manager->getLogger("ipc"), demAppIpcOptions()));
    host->createApplication<DemApp>(args);
    host->init();

    // An orderly end on SIGTERM and SIGINT: the applications shut down (the module stops and
    // its log is flushed) before the host's run returns.
    {
      boost::asio::signal_set signals(host->ioContext(), SIGTERM, SIGINT);
      signals.async_wait([&host, &logger](const boost::system::error_code& error, int signal) {
        if (error) return;
        DEM_LOG_IN("main", logger, info, "Signal {}: stopping", signal);
        host->stop();
      });
      host->run();
    }  // the signal set goes before the host's context

    DEM_LOG_IN("main", logger, info, "demapp exit.");
    if (const auto ipc = host->getIpc()) ipc->stop();
    host.reset();
    logger.reset();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vesk-demd: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vesk::dem
