#include <sys/stat.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IIpc.h"
#include "ipc-peer.h"
#include "ipc_test_util.h"

namespace ipc_mgr_test {

using vesk::ipc_test::EventRecorder;
using vesk::ipc_test::frame;
using vesk::ipc_test::RawPeer;
using vesk::platform::IIpc;
using vesk::platform::IpcOptions;
using vesk::test::eventually;
using vesk::test::TempDir;

using IpcMgrTest = vesk::ipc_test::IpcFixture;

// A second process serves an endpoint of its own and talks to ours: each side sees one new
// connection, the other side's messages in order, and one closing.
TEST_F(IpcMgrTest, TwoProcessesExchangeFramedMessages) {
  auto ipc = make("vesk-test-main");
  EventRecorder events(*ipc);
  auto replies =
      ipc->onDataReceived().subscribe([&](const vesk::platform::IpcEventDataReceived& e) {
        std::string text(e.data);
        ipc->data_send(e.connectionId, "reply " + text.substr(4));
      });
  const int count = 50;
  std::string output;
  int status =
      vesk::test::run_command(std::string(VESK_IPC_TEST_PEER) + " " + dir.path() +
                                  " vesk-test-peer vesk-test-main " + std::to_string(count),
                              &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("connected 0\nok\n"), std::string::npos) << output;
  ASSERT_TRUE(events.wait_for("closed 0"));
  std::vector<std::string> expected = {"new 0"};
  for (int i = 0; i < count; ++i) expected.push_back("data 0 msg " + std::to_string(i));
  expected.push_back("closed 0");
  EXPECT_EQ(events.texts(), expected);
  // Both endpoints' files were bound in the directory; the peer's left with it.
  EXPECT_TRUE(vesk::test::eventually([&] {
    struct stat st {};
    return stat(path("vesk-test-peer").c_str(), &st) != 0;
  }));
}

// A connection to the own endpoint is two connections: the outbound one, published on the
// caller's thread, and the inbound one, on the I/O thread. Which takes id 0 depends on whether
// the I/O thread accepts before connect registers its end.
TEST_F(IpcMgrTest, ConnectToOwnEndpointAndClose) {
  auto ipc = make("self");
  EventRecorder events(*ipc);
  const int32_t out = ipc->connect("self");
  ASSERT_TRUE(out == 0 || out == 1) << out;
  const int32_t in = 1 - out;
  const std::string o = std::to_string(out);
  const std::string i = std::to_string(in);
  ASSERT_TRUE(events.wait_for("new " + i));
  EXPECT_EQ(events.thread_of("new " + o), std::this_thread::get_id());
  EXPECT_EQ(events.thread_of("new " + i), io.id());

  ipc->data_send(out, "to inbound");
  ipc->data_send(in, "to outbound");
  ipc->data_send(in, "");
  ASSERT_TRUE(events.wait_for("data " + i + " to inbound"));
  ASSERT_TRUE(events.wait_for("data " + o + " to outbound"));
  ASSERT_TRUE(events.wait_for("data " + o + " "));

  ipc->close_connection(out);
  EXPECT_EQ(events.count("closed " + o), 1u);  // published before close_connection returned
  EXPECT_EQ(events.thread_of("closed " + o), std::this_thread::get_id());
  ASSERT_TRUE(events.wait_for("closed " + i));
  EXPECT_EQ(events.thread_of("closed " + i), io.id());
  EXPECT_TRUE(logger->contains("Closing connection: " + o));

  ipc->close_connection(out);
  EXPECT_TRUE(
      logger->contains("close_connection: connection " + o + " not found (already closed?)"));
  ipc->data_send(in, "late");
  EXPECT_TRUE(logger->contains("Connection not found: " + i));
  EXPECT_EQ(events.count("closed " + o), 1u);
  EXPECT_EQ(events.count("closed " + i), 1u);
}

TEST_F(IpcMgrTest, ConnectFailuresThrowWithoutEvents) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  try {
    ipc->connect("missing");
    FAIL() << "connect to a missing endpoint returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to socket");
  }
  EXPECT_TRUE(logger->contains("Failed to connect to socket: missing, error: "));
  EXPECT_TRUE(logger->contains("Exception during connect: Failed to connect to socket"));

  // A path of 108 bytes or more cannot be a socket address.
  try {
    ipc->connect(std::string(120, 'n'));
    FAIL() << "connect with an overlong path returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
  EXPECT_TRUE(events.texts().empty());
  // Failed connects took no id: the two ends of the next one get 0 and 1.
  int32_t id = ipc->connect("main");
  EXPECT_TRUE(id == 0 || id == 1) << id;
  EXPECT_TRUE(events.wait_for("new " + std::to_string(1 - id)));
}

// A listening socket that never accepts, with a queue of `backlog` waiting connections.
class SilentServer {
 public:
  SilentServer(const std::string& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, backlog) == 0;
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// A server whose queue is full holds connect() only for the time-out; one that is refused by
// the check fails it without an event, and the check sees who serves the socket.
TEST_F(IpcMgrTest, ConnectTimeOutAndServerCheck) {
  IpcOptions options;
  options.connectTimeout = std::chrono::milliseconds(200);
  std::atomic<pid_t> server_pid{0};
  std::atomic<bool> admit{false};
  options.admitServer = [&](int fd) {
    auto peer = vesk::platform::ipc_peer_credentials(fd);
    server_pid = peer ? peer->pid : -1;
    return admit.load();
  };
  auto ipc = make("main", options);
  EventRecorder events(*ipc);

  SilentServer wedged(path("wedged"), 0);
  ASSERT_TRUE(wedged.listening());
  RawPeer first(path("wedged"));  // takes the queue's one place
  ASSERT_TRUE(first.connected());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(ipc->connect("wedged"), std::runtime_error);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(logger->contains("Failed to connect to socket: wedged, error: Connection timed out"));
  EXPECT_EQ(server_pid.load(), 0);  // never asked about a socket that did not connect

  SilentServer quiet(path("quiet"), 8);
  ASSERT_TRUE(quiet.listening());
  try {
    ipc->connect("quiet");
    FAIL() << "connect to a refused server returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Server refused");
  }
  EXPECT_EQ(server_pid.load(), getpid());
  EXPECT_TRUE(logger->contains("Refused the server of socket: quiet"));
  EXPECT_TRUE(events.texts().empty());

  admit = true;
  EXPECT_EQ(ipc->connect("quiet"), 0);
  EXPECT_EQ(events.texts(), std::vector<std::string>{"new 0"});
}

TEST_F(IpcMgrTest, StopClosesEveryConnectionAndKeepsListening) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  RawPeer a(path("main")), b(path("main")), c(path("main"));
  ASSERT_TRUE(events.wait_for("new 2"));
  ipc->stop();
  EXPECT_EQ(events.count("closed 0") + events.count("closed 1") + events.count("closed 2"), 3u);
  for (const char* closed : {"closed 0", "closed 1", "closed 2"}) {
    EXPECT_EQ(events.thread_of(closed), std::this_thread::get_id()) << closed;
  }
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(c.closed_by_peer());
  ipc->data_send(1, "x");
  EXPECT_TRUE(logger->contains("Connection not found: 1"));

  RawPeer later(path("main"));
  ASSERT_TRUE(events.wait_for("new 3"));
  ipc->stop();
  EXPECT_EQ(events.count("closed 3"), 1u);
  ipc->stop();
  EXPECT_EQ(logger->count("Stopping IpcMgr"), 3u);
}

// A subscriber closes the connection from inside its data event: no deadlock, the closed
// event arrives inside that call, and the failed read that follows closes nothing twice.
TEST_F(IpcMgrTest, CloseFromInsideTheDataCallback) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  auto closer = ipc->onDataReceived().subscribe([&](const vesk::platform::IpcEventDataReceived& e) {
    if (e.data == "close me") ipc->close_connection(e.connectionId);
  });
  RawPeer peer(path("main"));
  ASSERT_TRUE(peer.write_all(frame("first") + frame("close me") + frame("never")));
  ASSERT_TRUE(events.wait_for("closed 0"));
  EXPECT_TRUE(peer.closed_by_peer());
  ASSERT_TRUE(eventually([&] { return logger->contains("encountered error: "); }));
  EXPECT_EQ(events.texts(),
            (std::vector<std::string>{"new 0", "data 0 first", "data 0 close me", "closed 0"}));
}

// A registration beyond the connection limit fails and still takes its id.
TEST_F(IpcMgrTest, FailedRegistrationUsesAnId) {
  IpcOptions options;
  options.maxConnections = 1;
  auto ipc = make("main", options);
  EventRecorder events(*ipc);
  RawPeer first(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  RawPeer second(path("main"));
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_TRUE(logger->contains("Exception during registration: Too many connections"));
  first.close();
  ASSERT_TRUE(events.wait_for("closed 0"));
  RawPeer third(path("main"));
  ASSERT_TRUE(events.wait_for("new 2"));
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"new 0", "closed 0", "new 2"}));
}

// One subscriber that throws neither ends the I/O thread nor keeps the others from their
// events.
TEST_F(IpcMgrTest, ThrowingSubscriberKeepsTheIoThreadRunning) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  auto thrower = ipc->onDataReceived().subscribe(
      [](const vesk::platform::IpcEventDataReceived&) { throw std::runtime_error("boom"); });
  RawPeer peer(path("main"));
  ASSERT_TRUE(peer.write_all(frame("one") + frame("two")));
  ASSERT_TRUE(events.wait_for("data 0 two"));
  EXPECT_EQ(logger->count("Subscriber failed: boom"), 2u);
  RawPeer next(path("main"));
  ASSERT_TRUE(events.wait_for("new 1"));
}

// Frames written by an outside program (python3), cut at every kind of place, glued together,
// empty, and at and beyond the receive limit.
TEST_F(IpcMgrTest, FramesFromARawPeer) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  std::atomic<size_t> largest{0};
  auto sizes = ipc->onDataReceived().subscribe([&](const vesk::platform::IpcEventDataReceived& e) {
    if (e.data.size() > largest) largest = e.data.size();
  });
  // Each step writes its bytes with a pause before the next, so the reader sees the pieces.
  const char* script = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
def f(b): return struct.pack('>I', len(b)) + b
pieces = [f(b'abc')[:1], f(b'abc')[1:4], f(b'abc')[4:], f(b'split body')[:7], f(b'split body')[7:],
          f(b'') + f(b'glued-1') + f(b'glued-2'), f(b'x' * 4194304)[:100000], f(b'x' * 4194304)[100000:]]
for p in pieces:
    s.sendall(p); time.sleep(0.02)
s.sendall(struct.pack('>I', 4194305) + b'never read')
s.settimeout(10)
try:
    print('eof' if s.recv(1) == b'' else 'data')
except ConnectionResetError:
    print('eof')
)PY";
  TempDir scripts;
  vesk::test::write_file(scripts.file("peer.py"), script);
  std::string output;
  EXPECT_EQ(vesk::test::run_command(
                "/usr/bin/python3 " + scripts.file("peer.py") + " " + path("main"), &output),
            0)
      << output;
  EXPECT_EQ(output, "eof\n");
  ASSERT_TRUE(events.wait_for("closed 0"));
  std::vector<std::string> texts = events.texts();
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6),
            (std::vector<std::string>{"new 0", "data 0 abc", "data 0 split body", "data 0 ",
                                      "data 0 glued-1", "data 0 glued-2"}));
  EXPECT_EQ(texts[6].size(), std::string("data 0 ").size() + 4194304);
  EXPECT_EQ(texts[7], "closed 0");
  EXPECT_EQ(largest.load(), 4194304u);
  EXPECT_TRUE(
      logger->contains("Attempting to receive message larger than buffer. Close connection."));

  // The top bit set is a length like any other above the limit.
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 1"));
  ASSERT_TRUE(peer.write_all(std::string("\x80\x00\x00\x00", 4)));
  EXPECT_TRUE(peer.closed_by_peer());
  ASSERT_TRUE(events.wait_for("closed 1"));
}

TEST_F(IpcMgrTest, PeerThatClosesInsideABody) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  {
    RawPeer peer(path("main"));
    ASSERT_TRUE(events.wait_for("new 0"));
    ASSERT_TRUE(peer.write_all(frame("whole") + frame("cut short").substr(0, 8)));
  }
  ASSERT_TRUE(events.wait_for("closed 0"));
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"new 0", "data 0 whole", "closed 0"}));
  EXPECT_TRUE(logger->contains("encountered error: "));
}

// Sends are written whole and in order; a peer that has gone is a write error, never SIGPIPE.
TEST_F(IpcMgrTest, SendsInOrderAndAGonePeer) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  ipc->data_send(0, "one");
  ipc->data_send(0, std::string(300000, 'b'));
  ipc->data_send(0, "three");
  EXPECT_EQ(peer.read_frame(), "one");
  EXPECT_EQ(peer.read_frame(), std::string(300000, 'b'));
  EXPECT_EQ(peer.read_frame(), "three");
  ASSERT_TRUE(eventually([&] { return logger->contains("Sent 9 bytes"); }));
  EXPECT_EQ(logger->count("Sent 7 bytes"), 1u);
  EXPECT_EQ(logger->count("Sent 300004 bytes"), 1u);

  // The peer goes without reading; whichever of the read and the write notices first closes
  // the connection, once.
  peer.close();
  for (int i = 0; i < 20; ++i) ipc->data_send(0, std::string(70000, 'c'));
  ASSERT_TRUE(events.wait_for("closed 0"));
  ipc->data_send(0, "after");
  EXPECT_TRUE(eventually([&] { return logger->contains("Connection not found: 0"); }));
  EXPECT_EQ(events.count("closed 0"), 1u);
}

// A peer that stops reading is closed once its queue holds more than the limit.
TEST_F(IpcMgrTest, StuckPeerIsClosedWhenItsQueueIsFull) {
  IpcOptions options;
  options.maxQueuedBytes = 1u << 20;
  auto ipc = make("main", options);
  EventRecorder events(*ipc);
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  for (int i = 0; i < 64; ++i) ipc->data_send(0, std::string(size_t{256} * 1024, 'q'));
  ASSERT_TRUE(events.wait_for("closed 0"));
  EXPECT_TRUE(logger->contains("Write queue full ("));
  EXPECT_EQ(events.count("closed 0"), 1u);
}

// A manager's body limit below the frame format's: a header announcing more closes the
// connection as soon as the header is complete, before any of its body has come; a body at the
// limit is taken.
TEST_F(IpcMgrTest, AHeaderAboveTheBodyLimitClosesAtOnce) {
  IpcOptions options;
  options.maxMessageSize = 4092;
  auto ipc = make("main", options);
  EventRecorder events(*ipc);
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  ASSERT_TRUE(peer.write_all(frame(std::string(4092, 'x'))));
  ASSERT_TRUE(events.wait_for("data 0 " + std::string(4092, 'x')));
  ASSERT_TRUE(peer.write_all(frame(std::string(4093, 'y')).substr(0, 4)));
  EXPECT_TRUE(peer.closed_by_peer());
  ASSERT_TRUE(events.wait_for("closed 0"));
  EXPECT_TRUE(
      logger->contains("Attempting to receive message larger than buffer. Close connection."));
}

// A peer that sends requests without reading their answers: once readPauseBytes of answers wait
// for it, its next request is not read, so nothing more piles up and it is not closed; when it
// reads, every request is read and answered, in order.
TEST_F(IpcMgrTest, APeerThatReadsNothingHasItsRequestsWait) {
  IpcOptions options;
  options.readPauseBytes = 16u << 10;
  options.maxQueuedBytes = 1u << 20;
  auto ipc = make("main", options);
  EventRecorder events(*ipc);
  std::atomic<int> answered{0};
  const std::string answer(4096, 'a');
  auto answers =
      ipc->onDataReceived().subscribe([&](const vesk::platform::IpcEventDataReceived& e) {
        ipc->data_send(e.connectionId, answer + std::string(e.data));
        ++answered;
      });
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  // 4 MiB of answers: far more than the socket's buffer and the limit hold.
  constexpr int kRequests = 1000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += frame("r" + std::to_string(i));
  ASSERT_TRUE(peer.write_all(requests));
  // Answered until the socket's buffer and the pause's bytes are full, then no more.
  int seen = 0;
  ASSERT_TRUE(eventually([&] {
    const int now = answered.load();
    const bool still = now > 0 && now == seen;
    seen = now;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return still;
  }));
  EXPECT_LT(seen, kRequests / 4);
  EXPECT_EQ(events.count("closed 0"), 0u);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(peer.read_frame(), answer + "r" + std::to_string(i)) << i;
  }
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(events.count("closed 0"), 0u);
}

// Concurrent closers, senders and a peer closing at the same time: every registered
// connection still ends with exactly one closed event.
TEST_F(IpcMgrTest, ConcurrentClosesAndSends) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  const int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    auto peer = std::make_unique<RawPeer>(path("main"));
    std::string id_text = std::to_string(round);
    ASSERT_TRUE(events.wait_for("new " + id_text));
    std::thread sender([&] {
      for (int i = 0; i < 20; ++i) ipc->data_send(round, "payload");
    });
    std::thread closer([&] { ipc->close_connection(round); });
    peer.reset();
    ipc->close_connection(round);
    sender.join();
    closer.join();
    ASSERT_TRUE(events.wait_for("closed " + id_text));
  }
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(events.count("closed " + std::to_string(round)), 1u) << round;
  }
}

}  // namespace ipc_mgr_test
