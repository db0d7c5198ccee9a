// A client, the test PoP and a server behind it, each in a namespace made for the test:
//   client ns --veth 10.99.0.0/24-- PoP ns --veth 10.98.0.0/24-- server ns
// The client's tun (10.200.0.2) routes 10.98.0.0/24 into the tunnel; the PoP's tun
// (10.200.0.1) forwards to the server (10.98.0.2).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskSSLClientOpenSSL.h"
#include "test_support.h"
#include "tun-cmd-payloads.h"
#include "tunnel-cmd.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "tunnel_test_util.h"

namespace vesk::tunnel_test {

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::vector<int> expired_codes;
  std::vector<std::string> confs;
  std::vector<bool> conf_enabled;
  std::atomic<int> disconnected_error{0};
  std::atomic<int> keepalive_notices{0};
  bool has_report(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& r : reports) {
      if (r == text) return true;
    }
    return false;
  }
};

class TunnelLab {
 public:
  explicit TunnelLab(bool dtls) : dtls_(dtls), client_("cl"), pop_("pop"), server_("srv") {}
  ~TunnelLab() {
    stop_loop();
    pop_process_.stop();
    for (int fd : {control_, tun_fd_, pipe_read_, pipe_write_}) {
      if (fd >= 0) close(fd);
    }
    if (timers_) {
      tun_cmd_clear_pending(&link);
      timer_destroy(timers_);
      traffic_history_free(&history_);
    }
  }

  bool ok() const { return client_.ok() && pop_.ok() && server_.ok(); }

  // Wires the namespaces, starts the PoP and connects the client. False with a failure added.
  bool start() {
    if (!make_test_chain(dir_.path(), &chain_)) return false;
    const std::string tag = std::to_string(getpid() % 100000) + std::to_string(serial());
    const std::string a = "vc" + tag, b = "vp" + tag, c = "vq" + tag, d = "vs" + tag;
    const std::string cmds = "ip link add " + a + " netns " + client_.name() +
                             " type veth peer name " + b + " netns " + pop_.name() +
                             " && ip link add " + c + " netns " + pop_.name() +
                             " type veth peer name " + d + " netns " + server_.name();
    if (vesk::test::run_command(cmds + " 2>&1") != 0) return fail("veth");
    if (client_.exec("ip addr add 10.99.0.1/24 dev " + a + " && ip link set " + a + " up") ||
        pop_.exec("ip addr add 10.99.0.2/24 dev " + b + " && ip link set " + b +
                  " up && ip addr add 10.98.0.1/24 dev " + c + " && ip link set " + c +
                  " up && sysctl -qw net.ipv4.ip_forward=1") ||
        server_.exec("ip addr add 10.98.0.2/24 dev " + d + " && ip link set " + d +
                     " up && ip route add 10.200.0.0/24 via 10.98.0.1")) {
      return fail("addresses");
    }
    const std::string fifo = dir_.file("control");
    if (mkfifo(fifo.c_str(), 0600) != 0) return fail("fifo");
    std::string cmd = "ip netns exec " + pop_.name() + " " + VESK_TEST_POP_PATH + " --transport " +
                      (dtls_ ? "dtls" : "tls") + " --listen 10.99.0.2 --port 4443 --cert " +
                      chain_.leaf + " --key " + chain_.leaf_key + " --chain " + chain_.chain +
                      " --tun ptun --control " + fifo;
    if (!pop_process_.start(cmd, dir_.file("pop.out"))) return fail("pop start");
    if (!pop_process_.wait_output("pop: listening", 5000)) return fail("pop listening");
    if (pop_.exec("ip addr add 10.200.0.1/24 dev ptun && ip link set ptun up")) {
      return fail("pop tun");
    }
    control_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (control_ < 0) return fail("control open");

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return fail("pipe");
    pipe_read_ = pipe_fds[0];
    pipe_write_ = pipe_fds[1];
    int handshake = -100;
    client_.run([&] {
      tun_fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "ctun");
      if (tun_fd_ < 0 || ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) return;
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(4443);
      inet_pton(AF_INET, "10.99.0.2", &remote.sin_addr);
      const int layer = dtls_ ? 0 : 1;
      if (ssl_.initClient(layer) != 0) return;
      if (ssl_.setupSocket(layer, reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 0,
                           &socket_record_) != 0) {
        return;
      }
      handshake = ssl_.handshake(reinterpret_cast<sockaddr*>(&remote), sizeof(remote), 5, nullptr);
      std::memcpy(&link.server_addr, &remote, sizeof(remote));
    });
    if (handshake != 0) return fail("handshake " + std::to_string(handshake));
    if (client_.exec("ip addr add 10.200.0.2/24 dev ctun && ip link set ctun up && "
                     "ip route add 10.98.0.0/24 dev ctun")) {
      return fail("client tun");
    }
    if (!pop_process_.wait_output("pop: session up", 3000)) return fail("session up");
    link.ssl = &ssl_;
    link.worker_pipe_fd = pipe_read_;
    link.worker_pipe_write_fd = pipe_write_;
    link.local_tunnel_fd = tun_fd_;
    link.state = TUNNEL_STATE_CONNECTED_UNAUTH;
    timers_ = timer_init();
    link.timers = timers_;
    link.seq_tracker = &seq_tracker_;
    traffic_history_init(&history_, 64, 8);
    link.history = &history_;
    link.cb.user_data = &recorded;
    link.cb.report_failure = [](void* ud, const char*, const char*, const char* text, int) {
      auto* r = static_cast<Recorded*>(ud);
      std::lock_guard<std::mutex> lock(r->mutex);
      r->reports.emplace_back(text);
    };
    link.cb.on_disconnected = [](void* ud, int error, bool) {
      static_cast<Recorded*>(ud)->disconnected_error = error;
    };
    link.cb.on_keepalive_notice = [](void* ud) { static_cast<Recorded*>(ud)->keepalive_notices++; };
    link.cb.on_received_conf = [](const char* text, int length, const void* record, void* ud) {
      auto* r = static_cast<Recorded*>(ud);
      std::lock_guard<std::mutex> lock(r->mutex);
      r->confs.emplace_back(text, size_t(length));
      r->conf_enabled.push_back(static_cast<const always_on_update*>(record)->enabled);
    };
    link.session.arg = &recorded;
    link.session.session_expired = [](void* arg, int code) {
      auto* r = static_cast<Recorded*>(arg);
      std::lock_guard<std::mutex> lock(r->mutex);
      r->expired_codes.push_back(code);
    };
    loop_ = std::thread([this] {
      bool reconnect = false;
      loop_result_ = tunnel_loop(&link, &reconnect);
      loop_done_ = true;
    });
    return true;
  }

  // Writes a control line and waits for the PoP to confirm it.
  bool control(const std::string& line) {
    std::string l = line + "\n";
    if (write(control_, l.data(), l.size()) != ssize_t(l.size())) return false;
    return pop_process_.wait_output("pop: control " + line, 3000);
  }
  bool pop_saw(const std::string& text, int ms = 3000) {
    return pop_process_.wait_output(text, ms);
  }
  std::string pop_output() const { return pop_process_.output(); }

  // Waits for the loop to end by itself; its result, or -1 when it did not end in time.
  int wait_loop_end(int ms) {
    for (int waited = 0; waited < ms && !loop_done_; waited += 10) usleep(10000);
    if (!loop_done_) return -1;
    loop_.join();
    return loop_result_;
  }

  // The user's stop: the flag, then a STOP record to wake the loop.
  int stop_loop() {
    if (!loop_.joinable()) return loop_result_;
    link.is_interrupted = true;
    worker_pipe_write_local(pipe_write_, LOCAL_MSG_STOP, 0, nullptr);
    loop_.join();
    return loop_result_;
  }

  // A signal that asks for no stop, delivered to the loop's thread during its wait.
  void signal_loop_thread(int sig) { pthread_kill(loop_.native_handle(), sig); }

  const vesk::test::Netns& client_ns() const { return client_; }
  const vesk::test::Netns& server_ns() const { return server_; }
  int pipe_write() const { return pipe_write_; }

  tunnel_link link;
  Recorded recorded;

 private:
  static int serial() {
    static int n = 0;
    return n++;
  }
  bool fail(const std::string& what) {
    ADD_FAILURE() << "lab: " << what << "\n" << pop_process_.output();
    return false;
  }

  bool dtls_;
  vesk::test::TempDir dir_;
  vesk::test::Netns client_;
  vesk::test::Netns pop_;
  vesk::test::Netns server_;
  TestChain chain_;
  Child pop_process_;
  VeskSSLClientOpenSSL ssl_;
  tunnel_socket_record socket_record_;
  timer_list* timers_ = nullptr;
  vesk_seq_tracker seq_tracker_{};
  traffic_history history_{};
  int control_ = -1;
  int tun_fd_ = -1;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
  int loop_result_ = -1;
};

}  // namespace vesk::tunnel_test
