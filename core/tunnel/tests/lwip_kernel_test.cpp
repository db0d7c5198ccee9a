// The in-tunnel TCP endpoint against the Linux TCP stack: a tun device in a namespace of its
// own stands for the PoP side of the tunnel, so curl and real sockets there talk to the
// endpoint at 169.254.1.3, and the endpoint's requests reach a real HTTP server bound to the
// PoP service address 169.254.254.253. The test thread moves the packets between the tun and
// the loop's read handler and runs the endpoint's timers, as the tunnel loop does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeskContext.h"
#include "fake_channel.h"
#include "lab.h"
#include "pop-tdt.h"
#include "tdt_pages.h"
#include "tdt_rig.h"
#include "tunnel-loop.h"
#include "vesk-api.h"
#include "vesk-lwip.h"
#include "vesk-timer.h"

namespace {

using vesk::tdt_test::g_later;
using vesk::tdt_test::g_sized_request_sum;
using vesk::tdt_test::GetProbe;
using vesk::tdt_test::hex32;
using vesk::tdt_test::PostProbe;
using namespace vesk::vesklib;
using Clock = std::chrono::steady_clock;

vesk::UniqueFd tcp_listener(const char* address, uint16_t port) {
  vesk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd.get(), 8) != 0) {
    return {};
  }
  return fd;
}

// An HTTP server at the PoP service address: each connection reads one request (head and
// Content-Length body) and gets the next scripted answer, then the server closes it. An empty
// answer keeps the connection open and silent until the server stops.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer(const vesk::lab::Node& node, std::vector<std::string> answers)
      : answers_(std::move(answers)) {
    node.run([&] { listener_ = tcp_listener("169.254.254.253", 80); });
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bool(listener_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  // The endpoint's local port of each connection, in order.
  std::vector<uint16_t> ports() {
    std::lock_guard<std::mutex> lock(lock_);
    return ports_;
  }

 private:
  void serve() {
    std::vector<vesk::UniqueFd> silent;
    for (size_t next = 0; !stop_;) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      vesk::UniqueFd conn(
          accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request = read_request(conn.get());
      {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request);
        ports_.push_back(ntohs(from.sin_port));
      }
      const std::string answer = next < answers_.size() ? answers_[next] : "";
      next++;
      if (answer.empty()) {
        silent.push_back(std::move(conn));
        continue;
      }
      if (::write(conn.get(), answer.data(), answer.size()) != ssize_t(answer.size())) {
        ADD_FAILURE() << "answer write";
      }
    }
  }

  static std::string read_request(int fd) {
    std::string in;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    return in;
  }

  std::vector<std::string> answers_;
  vesk::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;  // guarded by lock_
  std::vector<uint16_t> ports_;        // guarded by lock_
};

class LwipPeer {
 public:
  LwipPeer() : lab("lwipk"), node(lab.node("k")) {}
  bool start() {
    tun = node.open_tun("lw0", "169.254.254.253/16");
    if (tun < 0) return false;
    channel = std::make_unique<TunChannel>(tun);
    link.ssl = channel.get();
    link.timers = timers.get();
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    create_context_args args{};
    context = veskCreateContext(&args, nullptr, nullptr);
    context->tunnel.pop_name = "pop-lwip";
    lwip = createVeskLwip(&link, context);
    link.lwip = lwip.get();
    return lwip->init() == 0 && lwip->isInitialized();
  }
  ~LwipPeer() {
    if (lwip) lwip->destroy();
    if (context != nullptr) vesk_delete_context(context);
  }

  // Moves packets from the tun to the loop's read handler and runs the endpoint's timers until
  // done() holds; false when it did not within the time.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (!done()) {
      if (Clock::now() >= until) return false;
      pollfd p{tun, POLLIN, 0};
      if (poll(&p, 1, lwip->nextTimeoutMs(20)) == 1) {
        const ssize_t n = read(tun, msg.buffer + TUN_MSG_HEADER_SIZE, TUN_MSG_MAX_PAYLOAD);
        if (n >= 20 && (msg.buffer[TUN_MSG_HEADER_SIZE] >> 4) == 4) {  // not IPv6 chatter
          tun_msg_write_header(msg.buffer, TUN_MSG_TYPE_DATA, uint32_t(n));
          msg.already_read = int(TUN_MSG_HEADER_SIZE + size_t(n));
          tunnel_read_handler(&link, nullptr, &msg);
        }
      }
      lwip->processTimeouts();
    }
    return true;
  }

  // Runs a shell command in the namespace while the packets move; its output.
  std::string run_while_pumping(const std::string& command, int* rc = nullptr) {
    std::string out;
    std::atomic<bool> finished{false};
    int status = -1;
    std::thread t([&] {
      status = node.try_sh(command, &out);
      finished = true;
    });
    EXPECT_TRUE(pump_until([&] { return finished.load(); }, std::chrono::seconds(15))) << command;
    t.join();
    if (rc != nullptr) *rc = status;
    return out;
  }

  vesk::lab::Lab lab;
  vesk::lab::Node& node;
  int tun = -1;
  std::unique_ptr<TunChannel> channel;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers{timer_init()};
  tunnel_link link;
  VeskContext* context = nullptr;
  std::unique_ptr<VeskLwip> lwip;
  read_msg_context msg;
};

// The output of a command followed by " rc=<its exit status>".
std::string with_rc(const std::string& command) { return command + "; echo \" rc=$?\""; }

TEST(LwipKernel, CurlFetchesPagesFromTheEndpoint) {
  LwipPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());

  // The status page, and one of many segments, and an upload larger than the interface's MTU.
  const std::string status =
      peer.run_while_pumping("curl -sS --max-time 10 http://169.254.1.3/getstatus.json");
  EXPECT_NE(status.find("\"pop_name\": \"pop-lwip\""), std::string::npos) << status;
  EXPECT_EQ(peer.run_while_pumping(
                "curl -sS --max-time 10 'http://169.254.1.3/tdt-test/sized?n=20000'"),
            pop::tdt_pattern_body(20000));
  EXPECT_EQ(peer.run_while_pumping("head -c 30000 /dev/zero | tr '\\0' u | curl -sS --max-time 10 "
                                   "-H 'Expect:' --data-binary @- "
                                   "'http://169.254.1.3/tdt-test/sized?n=3'"),
            pop::tdt_pattern_body(3));
  EXPECT_EQ(g_sized_request_sum, hex32(pop::tdt_body_sum(std::string(30000, 'u'))));

  // A page that answers later: the connection stays open until the answer, then gets it.
  g_later.clear();
  std::string out;
  std::atomic<bool> finished{false};
  std::thread curl([&] {
    peer.node.try_sh("curl -sS --max-time 10 http://169.254.1.3/tdt-test/later", &out);
    finished = true;
  });
  EXPECT_TRUE(peer.pump_until([] { return !g_later.empty(); }, std::chrono::seconds(5)));
  if (!g_later.empty()) {
    vesk_http_res_append(g_later[0], "answered later", 14);
    vesk_http_response_complete(g_later[0]);
  }
  EXPECT_TRUE(peer.pump_until([&] { return finished.load(); }, std::chrono::seconds(10)));
  curl.join();
  EXPECT_EQ(out, "answered later");
  g_later.clear();

  // A request over the size limit is reset, not served.
  const std::string over = peer.run_while_pumping(
      with_rc("head -c 300000 /dev/zero | curl -sS --max-time 10 -H 'Expect:' --data-binary @- "
              "'http://169.254.1.3/tdt-test/sized?n=3'"));
  EXPECT_EQ(over.find(" rc=0"), std::string::npos) << over;
}

TEST(LwipKernel, ASilentClientIsResetAfterItsDeadline) {
  LwipPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());
  vesk::UniqueFd fd;
  peer.node.run([&] { fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); });
  ASSERT_TRUE(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "169.254.1.3", &to.sin_addr);
  ASSERT_NE(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const auto connected_at = Clock::now();
  auto readiness = [&](short events) {
    return [&fd, events] {
      pollfd p{fd.get(), events, 0};
      return poll(&p, 1, 0) == 1;
    };
  };
  ASSERT_TRUE(peer.pump_until(readiness(POLLOUT), std::chrono::seconds(3)));
  ASSERT_TRUE(peer.pump_until(readiness(POLLIN), std::chrono::seconds(14)));
  const auto after = Clock::now() - connected_at;
  char byte;
  EXPECT_LT(recv(fd.get(), &byte, 1, 0), 0);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_GE(after, std::chrono::milliseconds(LWIP_DEADLINE_MS));
  EXPECT_LT(after, std::chrono::milliseconds(LWIP_DEADLINE_MS + 2500));
}

TEST(LwipKernel, RequestsReachTheServiceAddressAndOnlySuccessCompletes) {
  LwipPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());
  const std::string big = pop::tdt_pattern_body(100000);
  const std::string upload = pop::tdt_pattern_body(200000);
  struct Case {
    const char* name;
    std::string answer_sent;
    int completions;
    int32_t state;
    std::string answer;
    std::string upload;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, HTTP_REQUEST_COMPLETED,
       "hello", ""},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 0,
       HTTP_REQUEST_FAILED, "", ""},
      {"100-then-200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal", 1,
       HTTP_REQUEST_COMPLETED, "final", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       1, HTTP_REQUEST_COMPLETED, "abcde", ""},
      {"to-the-end", "HTTP/1.1 200 OK\r\n\r\n" + big, 1, HTTP_REQUEST_COMPLETED, big, ""},
      {"over-the-limit", "HTTP/1.1 200 OK\r\n\r\n" + pop::tdt_pattern_body(300000), 0,
       HTTP_REQUEST_FAILED, "", ""},
      {"garbage", "SSH-2.0-not-http\r\n\r\n", 0, HTTP_REQUEST_FAILED, "", ""},
      {"post", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 1, HTTP_REQUEST_COMPLETED,
       "ok", upload},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.push_back(c.answer_sent);
  ScriptedHttpServer server(peer.node, answers);
  ASSERT_TRUE(server.ok());

  for (const Case& c : cases) {
    const std::string path = std::string("/case?") + c.name;
    const auto run = [&](auto probe) {
      ASSERT_NE(peer.lwip->sendRequestAsync(probe), 0u) << c.name;
      EXPECT_TRUE(peer.pump_until([&] { return probe->ended(); }, std::chrono::seconds(8)))
          << c.name;
      EXPECT_EQ(probe->completions, c.completions) << c.name;
      EXPECT_EQ(probe->end_state, c.state) << c.name;
      EXPECT_EQ(probe->answer, c.answer) << c.name;
    };
    if (c.upload.empty()) {
      run(std::make_shared<GetProbe>(path));
    } else {
      run(std::make_shared<PostProbe>(path, c.upload));
    }
  }
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0], "GET /case?200 HTTP/1.1\r\nHost: 169.254.254.253\r\nAccept: */*\r\n"
                     "Connection: close\r\n\r\n");
  const std::string post_head =
      "POST /case?post HTTP/1.1\r\nHost: 169.254.254.253\r\nContent-Type: application/binary\r\n"
      "Content-Length: 200000\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(seen.back(), post_head + upload);
  // Local ports from the endpoint's random start on, one after another in lwIP's range.
  const std::vector<uint16_t> ports = server.ports();
  ASSERT_EQ(ports.size(), std::size(cases));
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_GE(ports[i], 0xC000) << i;
    if (i > 0 && ports[i - 1] != 0xFFFF) {
      EXPECT_EQ(ports[i], ports[i - 1] + 1) << i;
    }
  }
}

// The random source: a device that cannot be made gives way to the fallback, said once; the
// device is asked again by the next call.
TEST(LwipRandom, FallsBackOnceAndTriesTheDeviceAgain) {
  vesk::test::LogCapture log;
  const auto count = [&log](const std::string& text) {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
  };
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(vesk_lwip_rand_from("no-such-device"));
  EXPECT_GT(seen.size(), 60u);
  EXPECT_EQ(count("random_device failed, using fallback generator: "), 1);
  for (int i = 0; i < 64; ++i) seen.insert(vesk_lwip_rand());
  EXPECT_GT(seen.size(), 120u);
  EXPECT_EQ(count("random_device failed"), 1);
}

TEST(LwipKernel, TeardownAbortsWhatIsInFlight) {
  LwipPeer peer;
  VESK_NEED_LAB(peer.lab);
  ASSERT_TRUE(peer.start());
  ScriptedHttpServer server(peer.node, {""});  // never answers
  ASSERT_TRUE(server.ok());

  // A request the server holds, and a page of ours still answering when the tunnel ends.
  auto probe = std::make_shared<GetProbe>("/held");
  ASSERT_NE(peer.lwip->sendRequestAsync(probe), 0u);
  g_later.clear();
  std::string out;
  std::atomic<bool> finished{false};
  std::thread curl([&] {
    peer.node.try_sh(with_rc("curl -sS --max-time 10 http://169.254.1.3/tdt-test/later"), &out);
    finished = true;
  });
  EXPECT_TRUE(peer.pump_until([&] { return !g_later.empty() && !server.requests().empty(); },
                              std::chrono::seconds(5)));
  peer.lwip->destroy();
  EXPECT_FALSE(peer.lwip->isInitialized());
  EXPECT_EQ(probe->failures, 1);
  EXPECT_EQ(probe->end_state, HTTP_REQUEST_ABORTED);
  curl.join();  // reset by the teardown
  EXPECT_EQ(out.find(" rc=0"), std::string::npos) << out;

  // The late answer finds no session; a request after the teardown is refused at once.
  if (!g_later.empty()) vesk_http_response_complete(g_later[0]);
  g_later.clear();
  auto late = std::make_shared<GetProbe>("/late");
  EXPECT_EQ(peer.lwip->sendRequestAsync(late), 0u);
  EXPECT_EQ(late->state(), HTTP_REQUEST_FAILED);
  EXPECT_FALSE(late->ended());

  // The endpoint comes back for the next tunnel.
  ASSERT_EQ(peer.lwip->init(), 0);
  EXPECT_EQ(peer.run_while_pumping("curl -sS --max-time 10 'http://169.254.1.3/tdt-test/sized?n=7'"),
            pop::tdt_pattern_body(7));
}

TEST(LwipEndpoint, OneEndpointAtATimeAndTheLoopsWaitFollowsItsTimers) {
  tunnel_link link;
  auto first = createVeskLwip(&link, nullptr);
  auto second = createVeskLwip(&link, nullptr);
  EXPECT_EQ(first->nextTimeoutMs(2000), 2000);  // not initialised
  ASSERT_EQ(first->init(), 0);
  EXPECT_EQ(first->init(), 0);  // ignored
  EXPECT_NE(second->init(), 0);
  EXPECT_FALSE(second->isInitialized());
  // The listener alone keeps no TCP timer running; a connection attempt does (250 ms tick).
  auto probe = std::make_shared<GetProbe>("/x");
  ASSERT_NE(first->sendRequestAsync(probe), 0u);  // its SYN goes nowhere (no ssl)
  const int wait = first->nextTimeoutMs(2000);
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 251);
  EXPECT_EQ(first->nextTimeoutMs(1), 1);
  EXPECT_LE(first->nextTimeoutMs(-1), 251);
  first->destroy();
  EXPECT_EQ(probe->end_state, HTTP_REQUEST_ABORTED);
  ASSERT_EQ(second->init(), 0);
  second->destroy();
}

}  // namespace
