// What the experience-monitoring link costs the session's threads: the time inside each entry
// point, called as the session calls it (a connected context whose state changes each time),
// with vesk-demd's stand-in present, absent, and wedged (listening, accepting nothing). Each
// line: the peer, the entry point, the calls, the 99th percentile and the maximum, and what
// "vesk_dem.log" grew by per call. The link's own log lines (its console output) are left out.
//
//   vesk-dem-link-bench [calls per entry point, default 2000]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VeskContext.h"
#include "dem-ipc.h"
#include "dem_peer.h"
#include "platform/linux/vesk-linux-logging.h"
#include "vesk-api.h"
#include "vesk-log.h"

namespace {

using Clock = std::chrono::steady_clock;

FILE* g_out = stdout;

// "vesk_dem.log" with the files it rotated into. The rotated ones of earlier cases go first, so
// that no rotation drops a file within one case.
void drop_rotated_logs(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vesk_dem.", 0) == 0 && name != "vesk_dem.log") {
      std::filesystem::remove(entry.path());
    }
  }
}
long log_bytes(const std::string& dir) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("vesk_dem", 0) == 0) {
      total += static_cast<long>(entry.file_size());
    }
  }
  return total;
}

void measure(const char* peer, const char* entry, int calls, const std::string& dir,
             const std::function<void(int)>& call) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  drop_rotated_logs(dir);
  const long log_before = log_bytes(dir);
  for (int i = 0; i < calls; ++i) {
    const auto started = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::sort(us.begin(), us.end());
  const double p99 = us[static_cast<size_t>(static_cast<double>(us.size() - 1) * 0.99)];
  // The log is flushed once a second; what a call adds is read after the next flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::fprintf(g_out,
               "dem-link peer=%-7s entry=%-23s calls=%d p99=%.1fus max=%.1fus log=%ldB/call\n",
               peer, entry, calls, p99, us.back(), (log_bytes(dir) - log_before) / calls);
  std::fflush(g_out);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  // The link's logger also writes to standard output; the figures go to the original one.
  g_out = fdopen(dup(1), "w");
  const int null_fd = ::open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);

  char pattern[] = "/tmp/vesk-dem-bench.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The daemon's own log as it runs: lines to its file, none to the console.
  const std::string daemon_log = dir + "/vesk-clientd.log";
  linux_set_log_file_path(daemon_log.c_str());
  linux_init_logs();
  set_global_log_level(LOG_LEVEL_NUM);
  vesk_init(VESK_FEATURES_ALL);
  create_context_args args{};
  callbacks cb{};
  void* context = vesk_create_context(&args, &cb, nullptr);
  auto* ctx = static_cast<VeskContext*>(context);
  ctx->tunnel.state = STATE_AUTHENTICATED;

  dem_ipc::set_module_factory(
      [&](const std::filesystem::path&, vesk::dem::DEMModuleIpc::MessageCallback callback) {
        vesk::dem::DemIpcSettings settings;
        settings.socketDirectory = dir;
        return std::make_unique<vesk::dem::DEMModuleIpc>(dir, std::move(callback), settings);
      });
  dem_ipc::set_gp_enabled(true, false);
  dem_ipc::sync_from_context(context);

  struct Case {
    const char* entry;
    std::function<void(int)> call;
  };
  const Case cases[] = {
      // A new PoP id each time: every push is an update.
      {"sync_from_context",
       [&](int i) {
         ctx->tunnel.pop_id = static_cast<uint32_t>(i);
         dem_ipc::sync_from_context(context);
       }},
      {"set_gp_private_ip_check", [&](int i) { dem_ipc::set_gp_private_ip_check(i % 2 == 0); }},
      {"set_office_detected", [&](int i) { dem_ipc::set_office_detected(i % 2 == 0); }},
      // Closed and open again: two updates a round.
      {"tunnel_closed",
       [&](int i) {
         ctx->tunnel.state = STATE_DISCONNECTED;
         dem_ipc::tunnel_closed(context);
         ctx->tunnel.state = STATE_AUTHENTICATED;
         ctx->tunnel.pop_id = static_cast<uint32_t>(i);
         dem_ipc::sync_from_context(context);
       }},
      // Off sends stop, on the whole sequence of eight.
      {"set_gp_enabled", [&](int i) { dem_ipc::set_gp_enabled(i % 2 == 1, false); }},
  };
  const auto run_all = [&](const char* peer) {
    for (const Case& c : cases) measure(peer, c.entry, calls, dir, c.call);
    dem_ipc::set_gp_enabled(true, false);
  };
  {
    vesk::test::DemPeer peer(dir);
    // Connected, and its ready answered: the link runs.
    if (!peer.connect_within(std::chrono::seconds(5)) || !peer.wait_for(8)) {
      std::fprintf(stderr, "the peer did not connect\n");
      return 1;
    }
    run_all("present");
  }
  run_all("absent");
  {
    vesk::test::WedgedPeer wedged(dir + "/dem-app.sock");
    if (!wedged.ok()) {
      std::perror("wedged peer");
      return 1;
    }
    run_all("wedged");
  }
  dem_ipc::shutdown();
  vesk_delete_context(context);
  std::filesystem::remove_all(dir);
  return 0;
}
