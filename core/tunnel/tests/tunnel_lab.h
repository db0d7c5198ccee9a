// A client, the test PoP and a server behind it, each in a namespace of a vesk::lab::Lab:
//   client --veth 10.99.0.0/24-- PoP --veth 10.98.0.0/24-- server
// The client's tun (10.200.0.2) routes 10.98.0.0/24 into the tunnel; the PoP's tun
// (10.200.0.1) forwards to the server (10.98.0.2).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskSSLClientOpenSSL.h"
#include "lab.h"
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
  std::atomic<int> loop_passes{0};
  int pipe_write = -1;  // set before the loop starts
  bool has_report(const std::string& text) { return count_reports(text) > 0; }
  int count_reports(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto& r : reports) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

class TunnelLab {
 public:
  explicit TunnelLab(bool dtls)
      : dtls_(dtls),
        lab_("tun"),
        client_(lab_.node("cl")),
        pop_(lab_.node("pop")),
        server_(lab_.node("srv")) {}
  ~TunnelLab() {
    stop_loop();
    pop_process_.stop();
    tun_cmd_clear_pending(&link);
    if (history_ready_) traffic_history_free(&history_);
  }

  bool ok() const { return lab_.ok(); }

  // Wires the namespaces, starts the PoP and connects the client. False with a failure added.
  bool start() {
    if (!make_test_chain(dir_.path(), &chain_)) return false;
    lab_.link(client_, "10.99.0.1/24", pop_, "10.99.0.2/24");
    lab_.link(pop_, "10.98.0.1/24", server_, "10.98.0.2/24");
    if (!lab_.ok() || !pop_.sh("sysctl -qw net.ipv4.ip_forward=1") ||
        !server_.route("10.200.0.0/24 via 10.98.0.1")) {
      return fail("namespaces");
    }
    if (!start_pop()) return false;
    const int tun_fd = client_.open_tun("ctun", "10.200.0.2/24");
    if (tun_fd < 0 || fcntl(tun_fd, F_SETFL, fcntl(tun_fd, F_GETFL) | O_NONBLOCK) != 0 ||
        !client_.route("10.98.0.0/24 dev ctun")) {
      return fail("client tun");
    }
    if (!connect_client()) return false;
    if (!pop_process_.wait_output("pop: session up", std::chrono::seconds(3))) {
      return fail("session up");
    }
    if (worker_pipe_open(&pipe_) != 0) return fail("pipe");
    link.ssl = &ssl_;
    link.pipe = &pipe_;
    link.local_tunnel_fd = tun_fd;
    link.udp_socket = dtls_ ? &socket_record_ : nullptr;
    link.state = TUNNEL_STATE_CONNECTED_UNAUTH;
    link.timers = timers_.get();
    link.seq_tracker = &seq_tracker_;
    traffic_history_init(&history_, 64, 8);
    history_ready_ = true;
    link.history = &history_;
    record_callbacks();
    vesk::test::LogCapture loop_log;
    loop_ = std::thread([this] {
      bool reconnect = false;
      loop_result_ = tunnel_loop(&link, &reconnect);
      loop_done_ = true;
    });
    // The loop's start-up empties the worker pipe: nothing may be posted to it before that.
    if (!vesk::test::eventually([&] { return loop_log.contains("Tunnel loop starting"); })) {
      return fail("loop start");
    }
    return true;
  }

  // Writes a control line and waits for the PoP to confirm it.
  bool control(const std::string& line) {
    std::string l = line + "\n";
    if (write(control_.get(), l.data(), l.size()) != ssize_t(l.size())) return false;
    return pop_process_.wait_output("pop: control " + line, std::chrono::seconds(3));
  }
  bool pop_saw(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return pop_process_.wait_output(text, timeout);
  }
  std::string pop_output() const { return pop_process_.output(); }
  // Lines of the PoP's output that start with `prefix`.
  int pop_lines(const std::string& prefix) const {
    const std::string out = pop_process_.output();
    int n = 0;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
      n += at == 0 || out[at - 1] == '\n' ? 1 : 0;
    }
    return n;
  }

  // Waits for the loop to end by itself; its result, or -1 when it did not end in time.
  int wait_loop_end(std::chrono::milliseconds timeout) {
    if (!vesk::test::eventually([&] { return loop_done_.load(); }, timeout)) return -1;
    loop_.join();
    return loop_result_;
  }

  // The user's stop: the flag, then a STOP record to wake the loop.
  int stop_loop() {
    if (!loop_.joinable()) return loop_result_;
    link.is_interrupted = true;
    worker_pipe_write_local(pipe_.write_fd.get(), LOCAL_MSG_STOP, 0, nullptr);
    loop_.join();
    return loop_result_;
  }

  // A signal that asks for no stop, delivered to the loop's thread.
  void signal_loop_thread(int sig) { pthread_kill(loop_.native_handle(), sig); }

  const vesk::lab::Node& client_ns() const { return client_; }
  const vesk::lab::Node& server_ns() const { return server_; }
  int pipe_write() const { return pipe_.write_fd.get(); }

  tunnel_link link;
  Recorded recorded;

 private:
  bool fail(const std::string& what) {
    ADD_FAILURE() << "lab: " << what << "\n" << pop_process_.output();
    return false;
  }

  bool start_pop() {
    const std::string fifo = dir_.file("control");
    if (mkfifo(fifo.c_str(), 0600) != 0) return fail("fifo");
    const std::string cmd = "ip netns exec " + pop_.netns() + " " + VESK_TEST_POP_PATH +
                            " --transport " + (dtls_ ? "dtls" : "tls") +
                            " --listen 10.99.0.2 --port 4443 --cert " + chain_.leaf + " --key " +
                            chain_.leaf_key + " --chain " + chain_.chain +
                            " --tun ptun --control " + fifo;
    if (!pop_process_.start(cmd, dir_.file("pop.out"))) return fail("pop start");
    if (!pop_process_.wait_output("pop: listening", std::chrono::seconds(5))) {
      return fail("pop listening");
    }
    if (!pop_.sh("ip addr add 10.200.0.1/24 dev ptun && ip link set ptun up")) {
      return fail("pop tun");
    }
    control_.reset(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return control_ ? true : fail("control open");
  }

  // The client's socket and handshake, made inside the client's namespace.
  bool connect_client() {
    int handshake = -100;
    client_.run([&] {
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
    return handshake == 0 ? true : fail("handshake " + std::to_string(handshake));
  }

  void record_callbacks() {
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
    link.cb.on_tunnel_loop_pass = [](void* ud) { static_cast<Recorded*>(ud)->loop_passes++; };
    link.cb.on_received_conf = [](const char* text, int length, const void* record, void* ud) {
      auto* r = static_cast<Recorded*>(ud);
      std::lock_guard<std::mutex> lock(r->mutex);
      r->confs.emplace_back(text, size_t(length));
      r->conf_enabled.push_back(static_cast<const always_on_update*>(record)->enabled);
    };
    link.session.arg = &recorded;
    // The session's in-tunnel keepalive request, as a keepalive command awaiting no answer.
    recorded.pipe_write = pipe_.write_fd.get();
    link.session.send_keepalive_request = [](void* arg) {
      const int pipe_write = static_cast<Recorded*>(arg)->pipe_write;
      uint8_t message[32];
      size_t size = sizeof(message);
      tunnel_cmd_msg h{};
      h.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive;
      if (prepare_tun_cmd_v2(h.command_id, TUN_CMD_REQUEST, nullptr, 0, message, &size, 0) == 0) {
        h.packed_length = uint32_t(size);
        worker_pipe_write_tunnel_cmd(pipe_write, h, message);
      }
    };
    link.session.session_expired = [](void* arg, int code) {
      auto* r = static_cast<Recorded*>(arg);
      std::lock_guard<std::mutex> lock(r->mutex);
      r->expired_codes.push_back(code);
    };
  }

  bool dtls_;
  // Declared first so that it goes last: the loop and the PoP end before their namespaces.
  vesk::lab::Lab lab_;
  vesk::lab::Node& client_;
  vesk::lab::Node& pop_;
  vesk::lab::Node& server_;
  vesk::test::TempDir dir_;
  TestChain chain_;
  vesk::test::Child pop_process_;
  VeskSSLClientOpenSSL ssl_;
  tunnel_socket_record socket_record_;
  worker_pipe pipe_;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers_{timer_init()};
  vesk_seq_tracker seq_tracker_{};
  traffic_history history_{};
  bool history_ready_ = false;
  vesk::UniqueFd control_;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
  int loop_result_ = -1;
};

}  // namespace vesk::tunnel_test
