// The client side of the tunnel benchmark, driving the library as the client session does: a
// context, tunnel connect (timed from the call to a registered tunnel, several times), the tun
// descriptor, the library's tunnel loop until SIGINT or SIGTERM, then the stop, the disconnect
// and the status getters. It sends the session's keepalive requests, so a one-way run (UDP
// into the tunnel, nothing back) keeps the tunnel up.
//
//   vesk-tunnel-bench-client --transport dtls|tls --server ADDR --port N --tun NAME
//                            [--runs N] [--log FILE] [--receive-buffer BYTES] [--send-buffer BYTES]
//
// --receive-buffer and --send-buffer set the tunnel socket's buffers once it is connected (as
// SO_RCVBUF and SO_SNDBUF take them: the kernel doubles them), so that the benchmark can
// measure the client at another client's buffers; the client's own are left alone without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_device.h"
#include "VeskContext.h"
#include "platform/linux/vesk-linux-logging.h"
#include "register-messages.h"
#include "tunnel-cmd.h"
#include "tunnel-connect.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-status.h"
#include "vesk-tunnel-api.h"

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

int bench_device_info(void*, device_info* d) {
  vesk::tunnel_test::fill_test_device(d);
  return 0;
}

int open_tun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The script addresses the device and brings it up; packets from the PoP need it up.
void wait_tun_up(const std::string& name) {
  vesk::UniqueFd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int i = 0; i < 100; i++) {
    ifreq flags{};
    std::snprintf(flags.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(ctl.get(), SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP)) return;
    usleep(50000);
  }
}

// The keepalive request of the session: a keepalive command through the worker pipe; its
// answer is a read, which is all the loop's liveness check asks for.
void send_keepalive(void* arg) {
  auto* ctx = static_cast<VeskContext*>(arg);
  if (ctx->tunnel.pipe == nullptr) return;
  uint8_t message[32];
  size_t size = sizeof(message);
  tunnel_cmd_msg head{};
  head.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive;
  if (prepare_tun_cmd_v2(head.command_id, TUN_CMD_REQUEST, nullptr, 0, message, &size, 0) != 0) {
    return;
  }
  head.packed_length = uint32_t(size);
  worker_pipe_write_tunnel_cmd(ctx->tunnel.pipe->write_fd.get(), head, message);
}

struct BenchOptions {
  std::string transport = "dtls";
  std::string server = "127.0.0.1";
  std::string tun = "vbtun";
  std::string log = "/dev/null";
  int port = 4443;
  int runs = 9;
  int receive_buffer = 0;
  int send_buffer = 0;
};

BenchOptions read_options(int argc, char** argv) {
  BenchOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--transport") o.transport = argv[i + 1];
    if (name == "--server") o.server = argv[i + 1];
    if (name == "--port") o.port = std::atoi(argv[i + 1]);
    if (name == "--tun") o.tun = argv[i + 1];
    if (name == "--log") o.log = argv[i + 1];
    if (name == "--runs") o.runs = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--receive-buffer") o.receive_buffer = std::max(0, std::atoi(argv[i + 1]));
    if (name == "--send-buffer") o.send_buffer = std::max(0, std::atoi(argv[i + 1]));
  }
  return o;
}

// Connects runs times, each timed from the call to a registered tunnel into *times. Every run
// but the last is closed again; the PoP is given a moment to see the close before the next.
bool connect_runs(tunnel_connect_args* connect, int runs, std::vector<double>* times) {
  for (int run = 0; run < runs; run++) {
    tunnel_info info{};
    const double start = now_ms();
    const int rc = tunnel_connect(connect, &info);
    if (rc != 0) {
      std::fprintf(stderr, "connect failed: %s\n", error_to_str(rc));
      return false;
    }
    times->push_back(now_ms() - start);
    if (run + 1 < runs) {
      vesk_lib_disconnect(connect->ctx);
      usleep(200000);
    }
  }
  return true;
}

// The buffers asked for on the connected tunnel's socket; those not asked for stay as they are.
bool set_socket_buffers(int fd, const BenchOptions& o) {
  if (o.receive_buffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof(o.receive_buffer)) != 0) {
    std::perror("SO_RCVBUF");
    return false;
  }
  if (o.send_buffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.send_buffer, sizeof(o.send_buffer)) != 0) {
    std::perror("SO_SNDBUF");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options = read_options(argc, argv);
  const std::string& transport = options.transport;
  const std::string& server = options.server;
  const std::string& tun = options.tun;
  const std::string& log = options.log;
  const int port = options.port;
  const int runs = options.runs;
  linux_set_log_file_path(log.c_str());
  linux_init_logs();
  set_file_log_level(LOG_LEVEL_INFO);
  set_global_log_level(LOG_LEVEL_NUM);
  // SIGINT and SIGTERM are taken by a thread of their own, which asks the loop to stop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vesk::UniqueFd tun_fd(open_tun(tun));
  if (!tun_fd) return 1;
  std::printf("tun ready\n");
  std::fflush(stdout);
  wait_tun_up(tun);

  vesk_init(0);
  callbacks cb{};
  cb.get_device_info = bench_device_info;
  create_context_args args{};
  auto* ctx = static_cast<VeskContext*>(vesk_create_context(&args, &cb, nullptr));
  if (ctx == nullptr) return 1;

  tunnel_connect_args connect{};
  connect.ctx = ctx;
  connect.tries = 1;
  connect.ports[0] = connect.ports[1] = htons(uint16_t(port));
  connect.transport_layer = transport == "tls" ? 1 : 0;
  sockaddr_in* remote = reinterpret_cast<sockaddr_in*>(&connect.address);
  remote->sin_family = AF_INET;
  if (inet_pton(AF_INET, server.c_str(), &remote->sin_addr) != 1) return 2;

  // Connect time: from the call to a registered tunnel.
  std::vector<double> times;
  if (!connect_runs(&connect, runs, &times)) return 1;
  if (!set_socket_buffers(ctx->tunnel.ssl->getSocket(), options)) return 1;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("connected in %.1f ms (median of %d, min %.1f, max %.1f)\n",
              sorted[sorted.size() / 2], runs, sorted.front(), sorted.back());
  std::fflush(stdout);

  vesk_set_local_tun_fd(ctx, tun_fd.get());
  ctx->tunnel.session.arg = ctx;
  ctx->tunnel.session.send_keepalive_request = send_keepalive;
  ctx->tunnel.state = STATE_CONNECTED_UNAUTH;  // tunnel creation's step once connected
  std::thread stopper([ctx, &stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    vesk_stop(ctx);
  });
  bool reconnect = false;
  const int rc = vesk_tunnel_loop(ctx, &reconnect);
  if (stopper.joinable()) {
    // The loop may end by itself; the stopper still waits for its signal.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): SIGTERM is blocked; sigwait takes it
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  vesk_lib_disconnect(ctx);
  counters_t counters{};
  vesk_get_counters(ctx, &counters);
  uint32_t n = 0, min = 0, max = 0, avg = 0, last = 0;
  vesk_get_rtt(ctx, &n, &min, &max, &avg, &last);
  std::printf("loop ended: %s, tx_pkts=%d rx_pkts=%d bio_tx=%llu bio_rx=%llu write_errors=%llu\n",
              error_to_str(rc), vesk_get_tx_pkts(ctx), vesk_get_rx_pkts(ctx),
              (unsigned long long)vesk_get_bio_tx_bytes(ctx),
              (unsigned long long)vesk_get_bio_rx_bytes(ctx),
              (unsigned long long)counters.COUNTER_ERR_SSL_WRITE);
  vesk_delete_context(ctx);
  vesk_cleanup();
  return rc == ERR_USER_INTERRUPTED ? 0 : 1;
}
