// The client side of the tunnel benchmark: connects to a PoP, puts a tun device behind the
// tunnel and runs the packet loop until SIGINT or SIGTERM.
//
//   vesk-tunnel-bench-client --transport dtls|tls --server ADDR --port N --tun NAME [--log FILE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VeskSSLClientOpenSSL.h"
#include "platform/linux/vesk-linux-logging.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"
#include "vesk-log.h"

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

tunnel_link g_link;
int g_pipe_write = -1;

void on_signal(int) {
  g_link.is_interrupted.set();
  int32_t record[5] = {INTERNAL_MSG_LOCAL, 0, 4, 0, LOCAL_MSG_STOP};
  // Wakes the loop's wait; write() is safe in a signal handler.
  if (write(g_pipe_write, record, 20) < 0) _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string transport = "dtls", server = "127.0.0.1", tun = "vbtun", log = "/dev/null";
  int port = 4443;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--transport") transport = argv[i + 1];
    if (name == "--server") server = argv[i + 1];
    if (name == "--port") port = std::atoi(argv[i + 1]);
    if (name == "--tun") tun = argv[i + 1];
    if (name == "--log") log = argv[i + 1];
  }
  linux_set_log_file_path(log.c_str());
  linux_init_logs();
  set_file_log_level(LOG_LEVEL_INFO);
  set_global_log_level(LOG_LEVEL_NUM);
  vesk::UniqueFd tun_fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", tun.c_str());
  if (!tun_fd || ioctl(tun_fd.get(), TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  // The script addresses the device and brings it up; packets from the PoP need it up.
  std::printf("tun ready\n");
  std::fflush(stdout);
  {
    vesk::UniqueFd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int i = 0; i < 100; i++) {
      ifreq flags{};
      std::snprintf(flags.ifr_name, IFNAMSIZ, "%s", tun.c_str());
      if (ioctl(ctl.get(), SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP)) break;
      usleep(50000);
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, server.c_str(), &remote.sin_addr) != 1) return 2;
  const int layer = transport == "tls" ? 1 : 0;
  // Connect time: from building the client to the moment the packet loop takes over.
  const double connect_start = now_ms();
  VeskSSLClientOpenSSL ssl;
  tunnel_socket_record record;
  if (ssl.initClient(layer) != 0 || ssl.setupSocket(layer, reinterpret_cast<sockaddr*>(&remote),
                                                    sizeof(remote), 0, &record) != 0) {
    return 1;
  }
  int rc = ssl.handshake(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 5, nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "handshake failed: %d\n", rc);
    return 1;
  }
  worker_pipe pipe;
  if (worker_pipe_open(&pipe) != 0) return 1;
  g_pipe_write = pipe.write_fd.get();
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers(timer_init());
  g_link.ssl = &ssl;
  g_link.timers = timers.get();
  g_link.pipe = &pipe;
  g_link.udp_socket = layer == 0 ? &record : nullptr;
  g_link.local_tunnel_fd = tun_fd.get();
  std::memcpy(&g_link.server_addr, &remote, sizeof(remote));
  g_link.state = STATE_CONNECTED_UNAUTH;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  std::printf("connected in %.1f ms\n", now_ms() - connect_start);
  std::fflush(stdout);
  bool reconnect = false;
  rc = tunnel_loop(&g_link, &reconnect);
  std::printf("loop ended: %s, tx_pkts=%llu rx_pkts=%llu drops=%u\n", error_to_str(rc),
              (unsigned long long)g_link.counters.tx_pkts,
              (unsigned long long)g_link.counters.rx_pkts, g_link.counters.counter_packet_drop);
  return rc == ERR_USER_INTERRUPTED ? 0 : 1;
}
