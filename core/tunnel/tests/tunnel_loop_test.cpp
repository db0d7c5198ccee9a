// The loop's own steps: the modules it logs on, the inactivity keepalive on the runtime's
// clock, and the resume after a suspend (with the route refresh of the datagram socket).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VeskSSLClientOpenSSL.h"
#include "fake_channel.h"
#include "lab.h"
#include "platform/posix/vesk_os_socket.h"
#include "test_support.h"
#include "tunnel-cmd.h"
#include "tunnel-loop.h"
#include "vesk-api.h"
#include "vesk-errors.h"

using vesk::test::eventually;

namespace {

// A scripted datagram channel the test can make readable, which wakes the loop's wait.
class WakeableChannel : public ScriptedChannel {
 public:
  WakeableChannel() : ScriptedChannel(0) {}
  void wake() {
    if (::write(peerSocket(), "w", 1) != 1) ADD_FAILURE() << "cannot wake the loop";
  }
};

// A tunnel_link wired to a fake channel, a real worker pipe and counting callbacks. tunnel_loop
// runs on it in one of two ways: start() puts it on its own thread and stop() ends it, or a test
// calls it directly and stores the result itself.
struct LoopRun {
  LoopRun() {
    EXPECT_EQ(worker_pipe_open(&pipe), 0);
    link.ssl = &channel;
    link.pipe = &pipe;
    link.timers = timers.get();
    link.state = STATE_CONNECTED_UNAUTH;
    link.cb.user_data = this;
    // The loop thread raises these counters while the test thread polls them, so both are atomics.
    // The cast needs user_data to be this LoopRun: a test that changes user_data must replace or
    // clear this callback too.
    link.cb.on_tunnel_loop_pass = [](void* ud) { static_cast<LoopRun*>(ud)->passes++; };
    // The session has an argument of its own, so keepalives are still counted when a test points
    // cb.user_data elsewhere.
    link.session.arg = this;
    link.session.send_keepalive_request = [](void* arg) {
      static_cast<LoopRun*>(arg)->keepalives++;
    };
  }
  // Destroying a joinable std::thread ends the process, so this covers a test that returns early
  // from a failed ASSERT.
  ~LoopRun() { stop(); }
  void start() {
    thread = std::thread([this] {
      bool reconnect = false;
      // The loop thread writes result without a lock; stop() reads it only after join().
      result = tunnel_loop(&link, &reconnect);
    });
  }
  void post(int32_t local_type) {
    EXPECT_EQ(worker_pipe_write_local(pipe.write_fd.get(), local_type, 0, nullptr), 0);
  }
  // One more pass than now has run to its end (the one after it has begun).
  bool pass_done() {
    // Passes are counted as they begin, and one may already be under way. With the count at 5 the
    // target is 7: the start of the 7th shows that the 6th, which began after this call, has
    // ended.
    const int target = passes.load() + 2;
    post(LOCAL_MSG_RESUME);
    post(LOCAL_MSG_RESUME);
    return eventually([&] {
      // Two messages need not make two passes, since one pass may take both, so each poll that
      // finds the count short posts another.
      if (passes.load() < target) post(LOCAL_MSG_RESUME);
      return passes.load() >= target;
    });
  }
  // Can be called again: once joined, the thread is no longer joinable and the stored result is
  // returned. It is -1 if nothing has run the loop.
  int stop() {
    if (!thread.joinable()) return result;
    // The flag goes up before the message is posted, so the loop finds it set when the message
    // ends its wait.
    link.is_interrupted.set();
    post(LOCAL_MSG_STOP);
    thread.join();
    return result;
  }

  WakeableChannel channel;
  worker_pipe pipe;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  // Holds raw pointers to the channel, pipe and timers above. Members are destroyed in reverse
  // order, so the link goes before what it points to.
  tunnel_link link;
  std::atomic<int> passes{0};
  std::atomic<int> keepalives{0};
  std::thread thread;
  int result = -1;
};

// Runs each action twice, first with its module at ERROR, where the line must be missing, then at
// VERBOSE, where it must appear. The second half shows that the action does reach the line and
// that the module name is the right one. The loop is never started: the actions call the tunnel
// functions on the link directly.
TEST(TunnelLoop, EngineLinesFollowTheLevelSetByModuleName) {
  vesk_init(VESK_FEATURES_ALL);
  struct Case {
    const char* module;
    const char* line;
    std::function<void(LoopRun&)> act;
  } cases[] = {
      {"tunnel", "sent packet! total bio tx bytes",
       [](LoopRun& r) {
         uint8_t message[TUN_MSG_HEADER_SIZE + 4] = {};
         tun_msg_write_header(message, TUN_MSG_TYPE_DATA, 4);
         tunnel_send_raw(&r.link, message, sizeof(message));
       }},
      {"veskloop", "fec data payload type is currently not supported",
       [](LoopRun& r) {
         // A header with no payload is enough, as the line depends on the message type.
         read_msg_context msg;
         tun_msg_write_header(msg.buffer, TUN_MSG_TYPE_FEC, 0);
         tunnel_read_handler(&r.link, nullptr, &msg);
       }},
      {"tuncmd", "handling echo request (payload size=0)",
       [](LoopRun& r) {
         read_msg_context msg;
         // Goes in as the room available in the buffer.
         size_t size = sizeof(msg.buffer);
         const uint8_t empty_echo[] = {0x0a, 0x00};
         prepare_tun_cmd_v2(0, TUN_CMD_REQUEST, empty_echo, sizeof(empty_echo), msg.buffer, &size,
                            5);
         tunnel_read_handler(&r.link, nullptr, &msg);
       }},
      {"veskapi", "tunnel_disconnect", [](LoopRun& r) { tunnel_disconnect(&r.link); }},
      {"ssl", "trying to write 0 bytes to ssl !",
       [](LoopRun&) {
         VeskSSLClientOpenSSL client;
         client.write("x", 0, nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    LoopRun run;
    ASSERT_EQ(set_ld_level(c.module, LOG_LEVEL_ERROR), 0);
    vesk::test::LogCapture quiet;
    c.act(run);
    EXPECT_FALSE(quiet.contains(c.line));
    ASSERT_EQ(set_ld_level(c.module, LOG_LEVEL_VERBOSE), 0);
    vesk::test::LogCapture loud;
    c.act(run);
    EXPECT_TRUE(loud.contains(c.line));
  }
}

// Pins the limit as strictly more than four seconds: at exactly 4 there is no keepalive, at 4 + 1
// = 5 there is one. The clock is made before the loop starts, so the loop measures manual time
// from its first pass. Each advance is followed by pass_done(), so that a whole pass has seen the
// new time before the counter is read.
TEST(TunnelLoop, InactivityStartsTheKeepaliveOnlyAfterMoreThanFourSeconds) {
  vesk::test::ManualClock clock;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.pass_done());
  clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(run.pass_done());
  EXPECT_EQ(run.keepalives.load(), 0);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run.pass_done());
  EXPECT_EQ(run.keepalives.load(), 1);
  EXPECT_EQ(run.stop(), ERR_USER_INTERRUPTED);
}

TEST(TunnelLoop, ResumeRefreshesTheRouteOfTheDatagramSocket) {
  struct Case {
    const char* what;
    bool go_on;
    bool route_moves;
    int result;
    const char* report;
  } cases[] = {
      {"the route moved while asleep", true, true, ERR_USER_INTERRUPTED, "resumed_continuing_loop"},
      {"the route stayed", true, false, ERR_USER_INTERRUPTED, "resumed_continuing_loop"},
      {"the device does not resume the tunnel", false, false, ERR_SUSPEND_LOOP,
       "resumed_not_continuing_loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh lab for each case, so a route moved in one case cannot leak into the next.
    vesk::lab::Lab lab("resume");
    VESK_NEED_LAB(lab);
    // Two links to the same neighbour; the PoP's address is routed through the first.
    vesk::lab::Node& node = lab.node("c");
    vesk::lab::Node& peer = lab.node("p");
    const vesk::lab::Link first = lab.link(node, "10.71.0.1/24", peer, "10.71.0.2/24");
    const vesk::lab::Link second = lab.link(node, "10.72.0.1/24", peer, "10.72.0.2/24");
    ASSERT_TRUE(node.route("10.80.0.1/32 via 10.71.0.2 dev " + first.a_if));
    const std::string moved_route = "ip route replace 10.80.0.1/32 via 10.72.0.2 dev " + second.a_if;
    LoopRun run;
    // The callbacks are lambdas without captures, so all they need travels through user_data in
    // this struct.
    struct Resume {
      vesk::lab::Node* node;
      std::string moved_route;
      LoopRun* run;
      const Case* c;
      std::vector<std::string> reports;
    } resume{&node, moved_route, &run, &c, {}};
    run.link.cb.user_data = &resume;
    // The constructor's callback would cast user_data to LoopRun, but it now points to a Resume.
    run.link.cb.on_tunnel_loop_pass = nullptr;
    run.link.cb.report_failure = [](void* ud, const char*, const char*, const char* text, int) {
      static_cast<Resume*>(ud)->reports.emplace_back(text);
    };
    run.link.cb.suspend_wait = [](void* ud) {
      auto* r = static_cast<Resume*>(ud);
      // Moved before the callback returns, so the route is already different when the loop resumes
      // and looks at it.
      if (r->c->route_moves) r->node->sh(r->moved_route);
      // The user stops while the device sleeps; the socket wakes the next wait.
      r->run->link.is_interrupted.set();
      r->run->channel.wake();
      // True lets the loop go on until it meets the interrupt set above and ends with
      // ERR_USER_INTERRUPTED; false ends it with ERR_SUSPEND_LOOP.
      return r->c->go_on;
    };
    tunnel_socket_record record;
    vesk::UniqueFd socket;
    vesk::test::LogCapture log;
    node.run([&] {
      sockaddr_storage pop{};
      auto* in = reinterpret_cast<sockaddr_in*>(&pop);
      in->sin_family = AF_INET;
      in->sin_port = htons(4443);
      inet_pton(AF_INET, "10.80.0.1", &in->sin_addr);
      int fd = -1;
      // A failed ASSERT leaves only this lambda; result then stays -1 and the checks below fail as
      // well.
      ASSERT_EQ(socket_setup_udp(&pop, 0, &fd), 0);
      // The UniqueFd owns the descriptor and outlives the loop; the record holds just its number.
      socket.reset(fd);
      record.udp_fd = fd;
      record.remote = pop;
      record.remote_len = sizeof(sockaddr_in);
      run.link.udp_socket = &record;
      // The loop flushes the pipe as it starts: the suspend comes once it runs.
      std::thread device([&] {
        EXPECT_TRUE(eventually([&] { return log.contains("Tunnel loop starting"); }));
        run.post(LOCAL_MSG_SUSPEND);
      });
      bool reconnect = false;
      // The refresh probes the route from the loop's thread: it runs inside the namespace.
      run.result = tunnel_loop(&run.link, &reconnect);
      device.join();
    });
    EXPECT_EQ(run.result, c.result);
    EXPECT_NE(std::find(resume.reports.begin(), resume.reports.end(), c.report),
              resume.reports.end());
    EXPECT_EQ(log.contains("socket details after refresh"), c.route_moves);
    EXPECT_EQ(log.contains("udp_refresh_route"), c.go_on);  // the route is looked at anew
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.route_moves ? "10.72.0.1" : "10.71.0.1");
  }
}

}  // namespace
