// Logs like the daemon: registers the daemon's and the library's descriptors, then writes from
// several threads at mixed levels until the file has rotated a few times.
// Usage: log_stress <log path> <bytes to write>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/vesk-linux-logging.h"
#include "vesk-log.h"

namespace {

struct named_level {
  const char* name;
  int level;
};

// The daemon's descriptors, then the library's, with their initial levels.
const named_level kDescriptors[] = {
    {"client", 1},          {"http", 1},       {"linux", 1},       {"cred", 1},
    {"config", 1},          {"routes", 1},     {"ipc_cmd", 1},     {"ipccom", 2},
    {"unauth", 1},          {"ua_hdlr", 1},    {"office_det", 1},  {"net_monitor", 1},
    {"update_mngr", 1},     {"wconsole", 1},   {"sslutils", 2},    {"tchain", 2},
    {"siteblcklst", 2},     {"service", 1},    {"svc-users", 1},   {"user-del", 1},
    {"regional_config", 1}, {"support", 2},    {"diagnostics", 1}, {"ui-ipc", 1},
    {"dem-ipc", 1},         {"net_health", 1}, {"core", 1},        {"veskapi", 1},
    {"tuncmd", 2},          {"gcfg", 1},       {"ssl", 2},         {"ssl_data", 1},
    {"veskos", 2},          {"dns", 0},        {"dns_clnt", 0},    {"connect", 1},
    {"resolver", 1},        {"register", 1},   {"veskcurl", 0},    {"vesktdt", 2},
    {"posture", 1},         {"telemetry", 1},  {"tunnel", 1},      {"steering", 1},
    {"network", 1},         {"capport", 1},    {"settings", 1},    {"ua", 2},
    {"tnlss", 1},           {"tnls_dp", 2},    {"network_dns", 1}, {"network_ping", 1},
    {"trstnw", 2},          {"iperf", 2},      {"tdtserv", 2},     {"veskcert", 0},
    {"veskloop", 1},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <log path> <bytes>\n", argv[0]);
    return 2;
  }
  linux_set_log_file_path(argv[1]);
  linux_init_logs();
  // The workers use levels 0 to LOG_LEVEL_NUM - 1, so each of them lies below this global level.
  set_global_log_level(LOG_LEVEL_NUM);

  // Sized in full up front: registration hands out pointers to the elements, so the vector must
  // not grow or move until they are unregistered.
  std::vector<log_desc> descriptors(std::size(kDescriptors));
  for (size_t i = 0; i < descriptors.size(); i++) {
    std::snprintf(descriptors[i].name, sizeof(descriptors[i].name), "%s", kDescriptors[i].name);
    descriptors[i].level = kDescriptors[i].level;
    descriptors[i].list = {nullptr, nullptr};
    register_log_desc(&descriptors[i]);
  }
  linux_set_log_identity("acct", "user", "tunnel-1", 'U');

  const long total = std::atol(argv[2]);
  const int threads = 8;
  const std::string payload(180, 'p');
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the joins below.
    workers.emplace_back([&, t] {
      long written = 0;
      for (long i = 0; written < total / threads; i++) {
        // Adding t starts the threads on different descriptors and levels: thread 3 begins with
        // descriptor 3.
        const log_desc* ld = &descriptors[static_cast<size_t>(i + t) % descriptors.size()];
        int level = static_cast<int>((i + t) % LOG_LEVEL_NUM);
        vesk_log(ld, level, "worker", t, "t=%d i=%ld %s end", t, i, payload.c_str());
        // A flat estimate for each message, not its measured length, so the byte total is
        // approximate. With 2048000 bytes asked for, each of the 8 threads has a share of 256000
        // and writes 1000 messages.
        written += 256;
      }
    });
  }
  // The workers read the descriptors, so they must all have ended before these are unregistered
  // and logging is shut down.
  for (auto& w : workers) w.join();
  for (auto& d : descriptors) unregister_log_desc(&d);
  linux_term_logs();
  std::printf("done\n");
  return 0;
}
