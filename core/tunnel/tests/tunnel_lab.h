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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskContext.h"
#include "VeskSSLClientOpenSSL.h"
#include "lab.h"
#include "test_support.h"
#include "tun-cmd-payloads.h"
#include "tunnel-cmd.h"
#include "tunnel-connect.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "tunnel_test_util.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-tunnel-api.h"

namespace vesk::tunnel_test {

// client --10.99.0.0/24-- PoP --10.98.0.0/24-- server: the PoP forwards, the server routes the
// tunnel's addresses back through it; with delay_ms the client's link is delayed that much in
// each direction.
inline bool wire_tunnel_lab(vesk::lab::Lab& lab, vesk::lab::Node& client, vesk::lab::Node& pop,
                            vesk::lab::Node& server, int delay_ms = 0) {
  if (delay_ms > 0) {
    lab.delayed_link(client, "10.99.0.1/24", pop, "10.99.0.2/24", delay_ms);
  } else {
    lab.link(client, "10.99.0.1/24", pop, "10.99.0.2/24");
  }
  lab.link(pop, "10.98.0.1/24", server, "10.98.0.2/24");
  return lab.ok() && pop.sh("sysctl -qw net.ipv4.ip_forward=1") &&
         server.route("10.200.0.0/24 via 10.98.0.1");
}

// The test PoP on 10.99.0.2:4443 in its namespace, with its tun (10.200.0.1) up.
inline bool start_lab_pop(PopProcess* process, const TestChain& chain, bool dtls,
                          const vesk::lab::Node& pop) {
  return process->start(chain, dtls, "10.99.0.2", 4443, "ip netns exec " + pop.netns() + " ",
                        "ptun") &&
         pop.sh("ip addr add 10.200.0.1/24 dev ptun && ip link set ptun up");
}

// The client's tun (10.200.0.2, non-blocking), routing the server's network; -1 on failure.
inline int open_client_tun(vesk::lab::Node& client) {
  const int fd = client.open_tun("ctun", "10.200.0.2/24");
  if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      !client.route("10.98.0.0/24 dev ctun")) {
    return -1;
  }
  return fd;
}

// Connects a library context to the lab's PoP (10.99.0.2:4443) from the client's namespace, as
// tunnel creation does, and marks its tunnel connected; tunnel_connect's result.
inline int connect_lab_context(vesk::lab::Node& client, VeskContext* ctx, bool dtls,
                               tunnel_info* info) {
  tunnel_connect_args connect{};
  connect.ctx = ctx;
  connect.tries = 1;
  connect.ports[0] = connect.ports[1] = htons(4443);
  connect.transport_layer = dtls ? 0 : 1;
  sockaddr_set_ipv4(inet_addr("10.99.0.2"), 0, &connect.address);
  int rc = -1;
  client.run([&] { rc = tunnel_connect(&connect, info); });
  if (rc == 0) ctx->tunnel.state = STATE_CONNECTED_UNAUTH;  // tunnel creation's step
  return rc;
}

// Starts an iperf3 server for one test on the server (10.98.0.2) and waits until it listens.
inline bool start_iperf_server(const vesk::lab::Node& server) {
  // The one-run server of a previous measurement may still hold the port while it exits: the
  // new one could not bind (it is started again then), and the listener seen would be the old.
  const char* listening = "ss -Hltn 'sport = :5201' | grep -q 5201";
  if (!vesk::test::eventually([&] { return server.try_sh(listening) != 0; })) return false;
  return vesk::test::eventually([&] {
    return server.try_sh("iperf3 -s -D -B 10.98.0.2 -1 >/dev/null 2>&1") == 0 &&
           vesk::test::eventually([&] { return server.try_sh(listening) == 0; },
                                  std::chrono::seconds(2));
  });
}

// The namespaces of a tunnel test, a chain under the pinned test root, the PoP process and the
// client's tun. Its owner holds it first, so that it goes last: the loop and the PoP end before
// their namespaces.
struct LabPeers {
  explicit LabPeers(const std::string& name)
      : lab(name), client(lab.node("cl")), pop_node(lab.node("pop")), server(lab.node("srv")) {}

  // Wires the namespaces (the client's link delayed by `delay_ms` each way), starts the PoP and
  // opens the client's tun: its descriptor, or -1 with `failed` naming the step.
  int start(bool dtls, int delay_ms, std::string* failed) {
    if (!make_test_chain(dir.path(), &chain)) {
      *failed = "chain";
      return -1;
    }
    if (!wire_tunnel_lab(lab, client, pop_node, server, delay_ms)) {
      *failed = "namespaces";
      return -1;
    }
    if (!start_lab_pop(&pop, chain, dtls, pop_node)) {
      *failed = "pop";
      return -1;
    }
    const int tun_fd = open_client_tun(client);
    if (tun_fd < 0) *failed = "client tun";
    return tun_fd;
  }

  vesk::lab::Lab lab;
  vesk::lab::Node& client;
  vesk::lab::Node& pop_node;
  vesk::lab::Node& server;
  vesk::test::TempDir dir;
  TestChain chain;
  PopProcess pop;
};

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
  // pop_args: options added to the PoP's command line.
  explicit TunnelLab(bool dtls, const std::string& pop_args = "") : dtls_(dtls), peers_("tun") {
    peers_.pop.extra_args = pop_args;
  }
  ~TunnelLab() {
    stop_loop();
    peers_.pop.stop();
    tun_cmd_clear_pending(&link);
    if (history_ready_) traffic_history_free(&history_);
  }

  bool ok() const { return peers_.lab.ok(); }

  // Wires the namespaces, starts the PoP and connects the client. False with a failure added.
  bool start() {
    std::string failed;
    const int tun_fd = peers_.start(dtls_, 0, &failed);
    if (tun_fd < 0) return fail(failed);
    if (!connect_client()) return false;
    if (!peers_.pop.saw("pop: session up")) {
      return fail("session up");
    }
    if (worker_pipe_open(&pipe_) != 0) return fail("pipe");
    link.ssl = &ssl_;
    link.pipe = &pipe_;
    link.local_tunnel_fd = tun_fd;
    link.udp_socket = dtls_ ? &socket_record_ : nullptr;
    link.state = STATE_CONNECTED_UNAUTH;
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
  bool control(const std::string& line) { return peers_.pop.control(line); }
  bool pop_saw(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return peers_.pop.saw(text, timeout);
  }
  std::string pop_output() const { return peers_.pop.output(); }
  // Lines of the PoP's output that start with `prefix`.
  int pop_lines(const std::string& prefix) const { return peers_.pop.lines(prefix); }

  // Waits for the loop to end by itself; its result, or -1 when it did not end in time.
  int wait_loop_end(std::chrono::milliseconds timeout) {
    if (!vesk::test::eventually([&] { return loop_done_.load(); }, timeout)) return -1;
    loop_.join();
    return loop_result_;
  }

  // The user's stop: the flag, then a STOP record to wake the loop.
  int stop_loop() {
    if (!loop_.joinable()) return loop_result_;
    link.is_interrupted.set();
    worker_pipe_write_local(pipe_.write_fd.get(), LOCAL_MSG_STOP, 0, nullptr);
    loop_.join();
    return loop_result_;
  }

  // A signal that asks for no stop, delivered to the loop's thread.
  void signal_loop_thread(int sig) { pthread_kill(loop_.native_handle(), sig); }

  const vesk::lab::Node& client_ns() const { return peers_.client; }
  // The loop's channel: read it on the loop's thread (on_loop) while the loop runs.
  const VeskSSLClientOpenSSL& channel() const { return ssl_; }
  const vesk::lab::Node& server_ns() const { return peers_.server; }
  int pipe_write() const { return pipe_.write_fd.get(); }

  tunnel_link link;
  Recorded recorded;

 private:
  bool fail(const std::string& what) {
    ADD_FAILURE() << "lab: " << what << "\n" << peers_.pop.output();
    return false;
  }

  // The client's socket and handshake, made inside the client's namespace.
  bool connect_client() {
    int handshake = -100;
    peers_.client.run([&] {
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
  LabPeers peers_;
  VeskSSLClientOpenSSL ssl_;
  tunnel_socket_record socket_record_;
  worker_pipe pipe_;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers_{timer_init()};
  vesk_seq_tracker seq_tracker_{};
  traffic_history history_{};
  bool history_ready_ = false;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
  int loop_result_ = -1;
};

// A library context whose tunnel runs as the client session drives it: the lab wired (the
// client's link delayed by `delay_ms` each way), the PoP started, a context made with the given
// callbacks and arguments on the client's tun, connected from the client's namespace, and the
// library's tunnel loop on a thread of its own. The fixture's SetUp calls VESK_NEED_LAB(lab)
// first, then start(); stop() (also at destruction) ends the loop, disconnects and deletes the
// context and stops the PoP.
class LibraryLab : public LabPeers {
 public:
  explicit LibraryLab(const std::string& name) : LabPeers(name) {}
  ~LibraryLab() { stop(); }
  LibraryLab(const LibraryLab&) = delete;
  LibraryLab& operator=(const LibraryLab&) = delete;

  // False with a failure added. `before_loop` runs after the connect, before the loop starts.
  bool start(bool dtls, const callbacks& cb, create_context_args args, int delay_ms = 0,
             const std::function<void()>& before_loop = {}) {
    vesk_init(0);
    initialized_ = true;
    std::string failed;
    const int tun_fd = LabPeers::start(dtls, delay_ms, &failed);
    if (tun_fd < 0) return fail(failed);
    ctx = static_cast<VeskContext*>(vesk_create_context(&args, &cb, nullptr));
    if (ctx == nullptr) return fail("context");
    vesk_set_local_tun_fd(ctx, tun_fd);
    if (connect_lab_context(client, ctx, dtls, &info) != 0) return fail("connect");
    if (before_loop) before_loop();
    vesk::test::LogCapture log;
    loop = std::thread([this] { loop_result = vesk_tunnel_loop(ctx, &reconnect); });
    if (!vesk::test::eventually([&] { return log.contains("Tunnel loop starting"); })) {
      return fail("loop start");
    }
    return true;
  }

  // `before_disconnect` runs once the loop ended, `after_delete` once the context is gone.
  void stop(const std::function<void()>& before_disconnect = {},
            const std::function<void()>& after_delete = {}) {
    if (loop.joinable()) {
      vesk_stop(ctx);
      loop.join();
    }
    if (ctx != nullptr) {
      if (before_disconnect) before_disconnect();
      vesk_lib_disconnect(ctx);
      vesk_delete_context(ctx);
      ctx = nullptr;
      if (after_delete) after_delete();
    }
    pop.stop();
    if (initialized_) vesk_cleanup();
    initialized_ = false;
  }

  VeskContext* ctx = nullptr;
  tunnel_info info{};
  std::thread loop;
  int loop_result = -1;
  bool reconnect = false;

 private:
  bool fail(const std::string& what) {
    ADD_FAILURE() << "library lab: " << what << "\n" << pop.output();
    return false;
  }
  bool initialized_ = false;
};

// Runs fn on the loop's thread (the only one the loop's parts may be used on) and waits for it.
inline bool on_loop(TunnelLab& lab, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  } job{std::move(fn)};
  void (*run)(void*) = [](void* arg) {
    auto* j = static_cast<Job*>(arg);
    j->fn();
    j->done = true;
  };
  void* arg = &job;
  uint8_t data[2 * sizeof(void*)];
  std::memcpy(data, &run, sizeof(run));
  std::memcpy(data + sizeof(run), &arg, sizeof(arg));
  if (worker_pipe_write_local(lab.pipe_write(), LOCAL_MSG_WITH_CB, sizeof(data), data) != 0) {
    return false;
  }
  return vesk::test::eventually([&] { return job.done.load(); });
}

}  // namespace vesk::tunnel_test
