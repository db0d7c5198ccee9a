// vesk-dem-probe: one run of one monitoring probe, for tests and the demo (built with the tests,
// never installed). The destination is a synthetic-probing destination in JSON, e.g.
//
//   vesk-dem-probe --oot 10.1.0.1 '{"host": "10.1.0.2", "monitorType": "icmp",
//                                   "transport": "internet", "intervalUser": 60}'
//
// It runs the probe once, without its start delay, on a context of its own, prints the run's
// record in protobuf text form (or "no record") on standard output and the probe's log lines
// on standard error. Exit status: 0 with a record, 1 without, 2 for a usage error.
#include <google/protobuf/util/json_util.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "DNSProbe.h"
#include "DemLog.h"
#include "DualContext.h"
#include "HTTPProbe.h"
#include "HTTPSProbe.h"
#include "InterfaceAddresses.h"
#include "PingProbe.h"
#include "ProbeResult.h"
#include "TCPConnectProbe.h"
#include "TracerouteProbe.h"
#include "enums.pb.h"
#include "probe_run.h"
#include "spm.pb.h"

namespace {

using vesk::dem::DualContext;
using vesk::dem::InterfaceAddresses;
using vesk::dem::ProbeResult;

using RunProbe = std::function<ProbeResult(DualContext&, const InterfaceAddresses&,
                                           proto::SyntheticProbingDestinations)>;

template <typename Probe>
ProbeResult runProbe(DualContext& context, const InterfaceAddresses& interfaces,
                     proto::SyntheticProbingDestinations destination) {
  auto probe = std::make_shared<Probe>(context, interfaces, std::move(destination),
                                       [](const ProbeResult&) {});
  return vesk::dem::test::runProbeOnce(probe);
}

// The probe class of each monitor type, as the module makes them.
const std::map<int, RunProbe>& probeKinds() {
  static const std::map<int, RunProbe> kinds = [] {
    std::map<int, RunProbe> table;
    // ping
    table.emplace(proto::icmp, runProbe<vesk::dem::PingProbe>);
    // TCP connect
    table.emplace(proto::tcp, runProbe<vesk::dem::TCPConnectProbe>);
    // DNS
    table.emplace(proto::dns, runProbe<vesk::dem::DNSProbe>);
    // HTTP and HTTPS
    table.emplace(proto::http, runProbe<vesk::dem::HTTPProbe>);
    table.emplace(proto::https, runProbe<vesk::dem::HTTPSProbe>);
    // traceroute
    table.emplace(proto::traceroute, runProbe<vesk::dem::TracerouteProbe>);
    return table;
  }();
  return kinds;
}

void usage() {
  std::fprintf(stderr,
               "usage: vesk-dem-probe [--oot ADDRESS] [--tunnel ADDRESS] [--log-level LEVEL] "
               "DESTINATION_JSON\n"
               "  --oot, --tunnel  the out-of-tunnel and tunnel interface addresses (0.0.0.0)\n"
               "  --log-level      trace, debug, info (default), warn, err, off\n");
}

bool parseAddress(std::string_view option, const char* text, boost::asio::ip::address& out) {
  boost::system::error_code ec;
  out = boost::asio::ip::make_address(text, ec);
  if (ec)
    std::fprintf(stderr, "vesk-dem-probe: %.*s: not an address: %s\n",
                 static_cast<int>(option.size()), option.data(), text);
  return !ec;
}

void setUpLoggers(spdlog::level::level_enum level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  for (std::string_view name : {vesk::dem::kMainLogger, vesk::dem::kProbeLogger}) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
    logger->set_pattern("[%L] [%n] %v");
    logger->set_level(level);
    spdlog::register_logger(logger);
  }
}

int run(int argc, char** argv) {
  InterfaceAddresses interfaces;
  spdlog::level::level_enum level = spdlog::level::info;
  const char* json = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--oot" && hasValue) {
      if (!parseAddress(arg, argv[++i], interfaces.oot_interface_ip)) return 2;
    } else if (arg == "--tunnel" && hasValue) {
      if (!parseAddress(arg, argv[++i], interfaces.tunnel_interface_ip)) return 2;
    } else if (arg == "--log-level" && hasValue) {
      level = spdlog::level::from_str(argv[++i]);
    } else if (json == nullptr && !arg.starts_with("--")) {
      json = argv[i];
    } else {
      usage();
      return 2;
    }
  }
  if (json == nullptr) {
    usage();
    return 2;
  }

  proto::SyntheticProbingDestinations destination;
  const auto parsed = google::protobuf::util::JsonStringToMessage(json, &destination);
  if (!parsed.ok()) {
    std::fprintf(stderr, "vesk-dem-probe: bad destination: %s\n", parsed.ToString().c_str());
    return 2;
  }
  const auto kind = probeKinds().find(destination.monitor_type());
  if (kind == probeKinds().end()) {
    std::fprintf(stderr, "vesk-dem-probe: no probe for monitor type %s\n",
                 proto::spm_monitor_type_Name(destination.monitor_type()).c_str());
    return 2;
  }

  setUpLoggers(level);
  DualContext context;
  context.run();
  ProbeResult result;
  try {
    result = kind->second(context, interfaces, std::move(destination));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-dem-probe: the run failed: %s\n", e.what());
  }
  context.stop();
  if (!result) {
    std::printf("no record\n");
    return 1;
  }
  std::visit([](const auto& record) { std::printf("%s", record.DebugString().c_str()); }, *result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-dem-probe: %s\n", e.what());
    return 1;
  }
}
