// Socket set-up, route refresh and the tunnel wait against the kernel, in namespaces of a lab
// that each test builds for itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ICancellation.h"
#include "lab.h"
#include "platform/posix/vesk_os_socket.h"
#include "platform/posix/vesk_os_thread.h"
#include "test_support.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::lab::Lab;
using vesk::lab::Node;

// Verbose lines of the OS layer are part of what these tests check.
struct VerboseOsLog {
  int32_t saved = log_level_load(&g_veskos_log.level);
  VerboseOsLog() { log_level_store(&g_veskos_log.level, LOG_LEVEL_VERBOSE); }
  ~VerboseOsLog() { log_level_store(&g_veskos_log.level, saved); }
};

sockaddr_storage addr(const char* text, uint16_t port = 0) {
  sockaddr_storage a;
  EXPECT_EQ(sockaddr_from_str(&a, text, strchr(text, ':') != nullptr ? AF_INET6 : AF_INET), 0);
  sockaddr_set_port(htons(port), &a);
  return a;
}

std::string local_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return sockaddr_to_str_static(&a);
}

uint16_t local_port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return sockaddr_get_port(&a);
}

vesk::UniqueFd make_listener(const char* ip, uint16_t port) {
  vesk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage a = addr(ip, port);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(listen(fd.get(), 8), 0);
  return fd;
}

// Answers "stop" from its n-th query on. The connect wait asks once before it waits and once
// after each slice, so the answer comes at a known look without a timer thread.
class StopAtQuery final : public ICancellation {
 public:
  explicit StopAtQuery(int n) : left_(n) {}
  bool isStopRequested() const override { return left_.fetch_sub(1) <= 1; }

 private:
  mutable std::atomic<int> left_;
};

// A client and a server namespace on one link: 10.31.0.1 - 10.31.0.2.
class TcpLab : public testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    client_ = &lab_.node("c");
    server_ = &lab_.node("s");
    lab_.link(*client_, "10.31.0.1/24", *server_, "10.31.0.2/24");
    ASSERT_TRUE(lab_.ok());
  }

  // Runs the set-up in the client namespace and reports its result, descriptor and duration.
  int connect_from_client(const char* ip, uint16_t port, const vesk_socket_context* ctx, int* fd,
                          double* seconds = nullptr, unsigned local_port = 0) {
    int rc = 0;
    client_->run([&] {
      sockaddr_storage target = addr(ip, port);
      auto start = Clock::now();
      rc = socket_setup_tcp(&target, local_port, ctx, fd);
      if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    return rc;
  }

  Lab lab_{"tcp"};
  Node* client_ = nullptr;
  Node* server_ = nullptr;
};

TEST_F(TcpLab, DroppedTargetTimesOut) {
  server_->drop("ip daddr 10.31.0.2 tcp dport 9");
  vesk::test::LogCapture log;
  int fd = 7;
  double took = 0;
  EXPECT_EQ(connect_from_client("10.31.0.2", 9, nullptr, &fd, &took), -ERR_SOCKET);
  EXPECT_EQ(fd, -1);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 6.5);
  EXPECT_TRUE(log.contains("TCP socket connect to 10.31.0.2:9 timed out"));
}

TEST_F(TcpLab, StopFlagEndsTheWaitPromptly) {
  server_->drop("ip daddr 10.31.0.2 tcp dport 9");
  // Stop at the third look: after two slices of 500 ms, far inside the 5 s connect limit.
  StopAtQuery stop_later(3);
  vesk_socket_context later{&stop_later, 0};
  vesk::test::LogCapture log;
  int fd = 7;
  double took = 0;
  EXPECT_EQ(connect_from_client("10.31.0.2", 9, &later, &fd, &took), -ERR_USER_INTERRUPTED);
  EXPECT_EQ(fd, -1);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 3.0);  // the flag ended it, not the time-out
  EXPECT_TRUE(log.contains("User interrupted TCP socket connect to 10.31.0.2:9"));

  // Already set when the connect starts: it does not wait even one slice.
  AtomicStopFlag stop;
  stop.set();
  vesk_socket_context ctx{&stop, 0};
  EXPECT_EQ(connect_from_client("10.31.0.2", 9, &ctx, &fd, &took), -ERR_USER_INTERRUPTED);
  EXPECT_LT(took, 0.45);
}

TEST_F(TcpLab, RefusedUnreachableAndNoRoute) {
  client_->unreachable("10.99.0.0/24");
  struct Case {
    const char* ip;
    int code;
    const char* line;
  } cases[] = {
      {"10.31.0.2", -ERR_SOCKET,
       "connect() on TCP socket to 10.31.0.2:10 failed. Socket errno 111"},
      {"10.99.0.5", -ERR_NETWORK_UNREACHABLE, "Socket errno 113"},
      {"10.77.0.1", -ERR_NETWORK_UNREACHABLE, "Socket errno 101"},
  };
  for (const auto& c : cases) {
    vesk::test::LogCapture log;
    int fd = 7;
    EXPECT_EQ(connect_from_client(c.ip, 10, nullptr, &fd), c.code) << c.ip;
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(log.contains(c.line)) << c.ip;
  }
}

TEST_F(TcpLab, ConnectedSocketModeKeepaliveAndLocalPort) {
  vesk::UniqueFd listener;
  server_->run([&] { listener = make_listener("10.31.0.2", 4433); });
  for (uint32_t non_block : {0u, 1u}) {
    vesk_socket_context ctx{nullptr, non_block};
    vesk::test::LogCapture log;
    int raw = -1;
    ASSERT_EQ(connect_from_client("10.31.0.2", 4433, &ctx, &raw, nullptr, 40100 + non_block), 0);
    vesk::UniqueFd connected(raw);
    int fd = connected.get();
    EXPECT_TRUE(log.contains("TCP socket connected successfully to 10.31.0.2:4433"));
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, non_block != 0);
    EXPECT_EQ(log.contains("Using blocking TCP socket."), non_block == 0);
    EXPECT_EQ(local_port_of(fd), 40100 + non_block);
    int value = 0;
    socklen_t len = sizeof(value);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 3);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &len);
    EXPECT_EQ(value, 4);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &len);
    EXPECT_EQ(value, 3);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);
  }
}

// Fills every descriptor number below 1100, so the next socket the code makes is above FD_SETSIZE.
struct HighDescriptors {
  std::vector<vesk::UniqueFd> held;
  bool ok = false;
  HighDescriptors() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
      limit.rlim_cur = 2048;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2048) return;
    for (;;) {
      vesk::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) return;
      bool high = fd.get() >= 1100;
      held.push_back(std::move(fd));
      if (high) break;
    }
    ok = true;
  }
};

TEST_F(TcpLab, ConnectWaitWorksAboveFdSetSize) {
  vesk::UniqueFd listener;
  server_->run([&] { listener = make_listener("10.31.0.2", 4434); });
  server_->drop("ip daddr 10.31.0.2 tcp dport 9");
  HighDescriptors high;
  if (!high.ok) GTEST_SKIP() << "cannot raise the descriptor limit";
  int fd = -1;
  ASSERT_EQ(connect_from_client("10.31.0.2", 4434, nullptr, &fd), 0);
  EXPECT_GE(vesk::UniqueFd(fd).get(), 1024);
  // A wait that runs through several slices on such a descriptor, ended by the stop flag.
  StopAtQuery stop(3);
  vesk_socket_context ctx{&stop, 0};
  EXPECT_EQ(connect_from_client("10.31.0.2", 9, &ctx, &fd), -ERR_USER_INTERRUPTED);
}

// The client has two links to the server, whose service address 10.50.0.1 sits on its
// loopback: the main route goes over link 1 (10.31.0.0/24), a second one over link 2
// (10.32.0.0/24).
class UdpLab : public testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    client_ = &lab_.node("c");
    server_ = &lab_.node("s");
    link1_ = lab_.link(*client_, "10.31.0.1/24", *server_, "10.31.0.2/24");
    link2_ = lab_.link(*client_, "10.32.0.1/24", *server_, "10.32.0.2/24");
    ASSERT_TRUE(lab_.ok());
    ASSERT_TRUE(server_->address("lo", "10.50.0.1/32"));
    ASSERT_TRUE(client_->route("10.50.0.1 via 10.31.0.2 metric 10"));
    ASSERT_TRUE(client_->route("10.50.0.1 via 10.32.0.2 metric 20"));
    server_->run([&] {
      receiver_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int on = 1;
      setsockopt(receiver_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
      sockaddr_storage a = addr("10.50.0.1", 5353);
      EXPECT_EQ(bind(receiver_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
      link2_index_ = static_cast<int>(if_nametoindex(link2_.b_if.c_str()));
      link1_index_ = static_cast<int>(if_nametoindex(link1_.b_if.c_str()));
    });
  }

  // The server-side interface index a datagram came in on, or -1 when none arrived.
  int arrival_interface() {
    pollfd p{receiver_.get(), POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    char data[64];
    char control[256];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(receiver_.get(), &msg, 0) < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        return reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      }
    }
    return -1;
  }

  int setup(const sockaddr_storage* source, int local_port, vesk::UniqueFd* fd) {
    int rc = 0;
    client_->run([&] {
      sockaddr_storage target = addr("10.50.0.1", 5353);
      int raw = -1;
      rc = socket_setup_udp_ex(&target, local_port, source, &raw);
      fd->reset(raw);
    });
    return rc;
  }

  Lab lab_{"udp"};
  Node* client_ = nullptr;
  Node* server_ = nullptr;
  vesk::lab::Link link1_, link2_;
  vesk::UniqueFd receiver_;
  int link1_index_ = 0, link2_index_ = 0;
};

TEST_F(UdpLab, SourceAddressChoosesTheInterface) {
  VerboseOsLog verbose;
  vesk::test::LogCapture log;
  vesk::UniqueFd plain, bound;
  ASSERT_EQ(setup(nullptr, 0, &plain), 0);
  EXPECT_TRUE(log.contains("no binding required"));
  EXPECT_TRUE(log.contains("Socket receive buffer: "));
  EXPECT_NE(fcntl(plain.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(send(plain.get(), "a", 1, 0), 1);
  EXPECT_EQ(arrival_interface(), link1_index_);

  sockaddr_storage source = addr("10.32.0.1");
  ASSERT_EQ(setup(&source, 40200, &bound), 0);
  EXPECT_TRUE(
      log.contains("socket bound to interface " + link2_.a_if + " for source ip 10.32.0.1"));
  EXPECT_EQ(local_of(bound.get()), "10.32.0.1");
  EXPECT_EQ(local_port_of(bound.get()), 40200);
  ASSERT_EQ(send(bound.get(), "b", 1, 0), 1);
  EXPECT_EQ(arrival_interface(), link2_index_);
}

TEST_F(UdpLab, BindingFailures) {
  struct Case {
    const char* source;
    const char* target;
    const char* line;
  } cases[] = {
      {"10.99.9.9", "10.50.0.1", "failed to map source ip 10.99.9.9:0 to a local interface"},
      {"10.31.0.1", "fd00::1", "mismatched source IP family 2, remote addr IP family 10"},
  };
  for (const auto& c : cases) {
    vesk::test::LogCapture log;
    int fd = 77;
    int rc = 0;
    client_->run([&] {
      sockaddr_storage source = addr(c.source);
      sockaddr_storage target = addr(c.target, 5353);
      rc = socket_setup_udp_ex(&target, 0, &source, &fd);
    });
    EXPECT_EQ(rc, -ERR_SOCKET) << c.source;
    EXPECT_EQ(fd, 77);
    EXPECT_TRUE(log.contains(c.line)) << c.source;
  }
  // A source of family 0 without a port is no source at all.
  VerboseOsLog verbose;
  vesk::test::LogCapture log;
  sockaddr_storage none{};
  vesk::UniqueFd fd;
  EXPECT_EQ(setup(&none, 0, &fd), 0);
  EXPECT_TRUE(log.contains("no binding required"));
  int unreachable = -1;
  client_->unreachable("10.98.0.0/16");
  client_->run([&] {
    sockaddr_storage target = addr("10.98.0.1", 53);
    EXPECT_EQ(socket_setup_udp(&target, 0, &unreachable), -ERR_NETWORK_UNREACHABLE);
  });
}

TEST_F(UdpLab, RouteRefreshAnswers) {
  vesk::UniqueFd owned;
  ASSERT_EQ(setup(nullptr, 0, &owned), 0);
  int fd = owned.get();
  sockaddr_storage target = addr("10.50.0.1", 5353);
  vesk::test::LogCapture log;
  int rc = 9;
  client_->run([&] { rc = socket_udp_refresh_route(fd, &target); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains("udp_refresh_route: local IP unchanged, skipping refresh"));

  // The main route goes away: the kernel now sends from link 2.
  ASSERT_TRUE(client_->sh("ip route del 10.50.0.1 via 10.31.0.2"));
  log.clear();
  client_->run([&] { rc = socket_udp_refresh_route(fd, &target); });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(log.contains("udp_refresh_route: local IP changed, refresh"));
  EXPECT_TRUE(log.contains("udp_refresh_route: local ip after refreshing: 10.32.0.1:"));
  EXPECT_EQ(local_of(fd), "10.32.0.1");
  ASSERT_EQ(send(fd, "c", 1, 0), 1);
  EXPECT_EQ(arrival_interface(), link2_index_);

  // No route at all: the probe cannot connect, the socket keeps its association.
  ASSERT_TRUE(client_->sh("ip route replace unreachable 10.50.0.1"));
  log.clear();
  client_->run([&] { rc = socket_udp_refresh_route(fd, &target); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.contains("udp_refresh_route: probe connect failed, deferring refresh"));
  EXPECT_EQ(local_of(fd), "10.32.0.1");
}

TEST_F(UdpLab, RouteRefreshAfterTheBoundAddressWentAway) {
  sockaddr_storage source = addr("10.31.0.1");
  vesk::UniqueFd owned;
  ASSERT_EQ(setup(&source, 0, &owned), 0);
  int fd = owned.get();
  // The network change took the address the socket was bound to (and its route with it).
  ASSERT_TRUE(client_->sh("ip addr del 10.31.0.1/24 dev " + link1_.a_if));
  sockaddr_storage target = addr("10.50.0.1", 5353);
  vesk::test::LogCapture log;
  int rc = 9;
  client_->run([&] { rc = socket_udp_refresh_route(fd, &target); });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("udp_refresh_route: connect(10.50.0.1:5353) failed: Socket errno"));
}

TEST_F(UdpLab, InterfaceOfALocalAddress) {
  client_->run([&] {
    char name[IF_NAMESIZE];
    sockaddr_storage local = addr("10.32.0.1", 999);
    EXPECT_EQ(socket_local_addr_interface_name(&local, name, sizeof(name)), 0);
    EXPECT_EQ(std::string(name), link2_.a_if);
    char tiny[3] = "xx";
    EXPECT_EQ(socket_local_addr_interface_name(&local, tiny, sizeof(tiny)), -1);
    EXPECT_STREQ(tiny, "");
    sockaddr_storage loop = addr("127.0.0.1");
    EXPECT_EQ(socket_local_addr_interface_name(&loop, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "lo");
    sockaddr_storage absent = addr("10.32.0.9");
    EXPECT_EQ(socket_local_addr_interface_name(&absent, name, sizeof(name)), -1);
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_EQ(socket_local_addr_interface_name(&unix_family, name, sizeof(name)), -1);
    EXPECT_EQ(socket_local_addr_interface_name(nullptr, name, sizeof(name)), -1);
    EXPECT_EQ(socket_local_addr_interface_name(&local, name, 0), -1);
    // IPv6: the scope id is not compared.
    sockaddr_storage v6 = addr("::1");
    reinterpret_cast<sockaddr_in6*>(&v6)->sin6_scope_id = 42;
    EXPECT_EQ(socket_local_addr_interface_name(&v6, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "lo");
  });
}

// The tunnel wait over a pipe, a UDP pair on loopback and a tun device in a namespace.
class TunnelWait : public testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    node_ = &lab_.node("w");
    ASSERT_TRUE(lab_.ok());
    tun_ = node_->open_tun("vtun0", "10.60.0.1/24");
    ASSERT_GE(tun_, 0);
    fcntl(tun_, F_SETFL, fcntl(tun_, F_GETFL) | O_NONBLOCK);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    pipe_read_.reset(ends[0]);
    pipe_write_.reset(ends[1]);
    node_->run([&] {
      udp_rx_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      udp_tx_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_storage a = addr("127.0.0.1", 6000);
      EXPECT_EQ(bind(udp_rx_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
      EXPECT_EQ(connect(udp_tx_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
      sockaddr_storage into_tun = addr("10.60.0.2", 7000);
      to_tun_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(connect(to_tun_.get(), reinterpret_cast<sockaddr*>(&into_tun), sizeof(sockaddr_in)),
                0);
    });
    sources_ = {udp_rx_.get(), pipe_read_.get(), tun_};
    ASSERT_EQ(vesk_os_poll_init(&sources_, &set_), 0);
  }
  void TearDown() override { vesk_os_poll_term(&sources_, &set_); }
  void drain() {
    char buf[2048];
    while (read(pipe_read_.get(), buf, sizeof(buf)) > 0) {
    }
    while (recv(udp_rx_.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    while (read(tun_, buf, sizeof(buf)) > 0) {
    }
  }

  Lab lab_{"wait"};
  Node* node_ = nullptr;
  int tun_ = -1;  // the lab closes it
  vesk::UniqueFd pipe_read_, pipe_write_;
  vesk::UniqueFd udp_rx_, udp_tx_, to_tun_;
  vesk_poll_sources sources_{};
  vesk_poll_set set_{};
};

TEST_F(TunnelWait, ReportsTheReadySources) {
  drain();  // the kernel may have sent router solicitations or similar into the tun
  struct Case {
    bool tunnel, worker, device;
  } cases[] = {
      {false, false, false}, {true, false, false}, {false, true, false},
      {false, false, true},  {true, true, true},
  };
  for (const auto& c : cases) {
    if (c.tunnel) {
      ASSERT_EQ(send(udp_tx_.get(), "t", 1, 0), 1);
    }
    if (c.worker) {
      ASSERT_EQ(write(pipe_write_.get(), "w", 1), 1);
    }
    if (c.device) {
      ASSERT_EQ(send(to_tun_.get(), "d", 1, 0), 1);
    }
    int expected = (c.tunnel ? 1 : 0) | (c.worker ? 2 : 0) | (c.device ? 4 : 0);
    int timeout = expected == 0 ? 0 : 1000;
    int got = vesk_os_poll_wait(&sources_, &set_, timeout);
    if (c.device && got != expected) got |= vesk_os_poll_wait(&sources_, &set_, 1000);
    EXPECT_EQ(got, expected) << c.tunnel << c.worker << c.device;
    drain();
  }
  // Without a tunnel device (0) the device is never waited on nor reported.
  ASSERT_EQ(send(to_tun_.get(), "d", 1, 0), 1);
  vesk_poll_sources no_device{udp_rx_.get(), pipe_read_.get(), 0};
  EXPECT_EQ(vesk_os_poll_wait(&no_device, &set_, 200), 0);
}

TEST_F(TunnelWait, TimeOuts) {
  drain();
  sources_.tun_fd = 0;
  auto start = Clock::now();
  EXPECT_EQ(vesk_os_poll_wait(&sources_, &set_, 0), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(120));

  start = Clock::now();
  EXPECT_EQ(vesk_os_poll_wait(&sources_, &set_, 150), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(149));
  EXPECT_LT(took, std::chrono::milliseconds(1000));

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    [[maybe_unused]] ssize_t n = write(pipe_write_.get(), "w", 1);
  });
  start = Clock::now();
  EXPECT_EQ(vesk_os_poll_wait(&sources_, &set_, -1), 2);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  writer.join();
}

TEST_F(TunnelWait, DescriptorsAboveFdSetSize) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "descriptor limit too low";
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  vesk::UniqueFd high_pipe(fcntl(pipe_read_.get(), F_DUPFD_CLOEXEC, 3000));
  vesk::UniqueFd high_udp(fcntl(udp_rx_.get(), F_DUPFD_CLOEXEC, 3100));
  ASSERT_GE(high_pipe.get(), 3000);
  vesk_poll_sources high{high_udp.get(), high_pipe.get(), 0};
  drain();
  ASSERT_EQ(write(pipe_write_.get(), "w", 1), 1);
  ASSERT_EQ(send(udp_tx_.get(), "t", 1, 0), 1);
  EXPECT_EQ(vesk_os_poll_wait(&high, &set_, 1000), 3);
  high_pipe.reset();
  high_udp.reset();
  // A closed descriptor is a failed wait, as with any bad descriptor.
  EXPECT_EQ(vesk_os_poll_wait(&high, &set_, 0), -1);
}

TEST(SocketText, ErrorTextAndBlockingSwitch) {
  EXPECT_STREQ(socket_strerror(111), "Socket errno 111=Connection refused");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vesk::UniqueFd read_end(fds[0]), write_end(fds[1]);
  VerboseOsLog verbose;
  vesk::test::LogCapture log;
  set_non_blocking_socket(read_end.get());
  EXPECT_NE(fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  set_blocking_socket(read_end.get());
  EXPECT_EQ(fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(log.contains("Set socket to non blocking mode"));
  EXPECT_TRUE(log.contains("socket is non blocking"));
  EXPECT_TRUE(log.contains("Set socket to blocking mode"));
}

}  // namespace
