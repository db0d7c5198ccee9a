#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UiIpcServer.h"
#include "ipc_test_util.h"

namespace ui_ipc_server_test {

using vesk::ipc_test::frame;
using vesk::ipc_test::RawPeer;
using vesk::test::eventually;
using vesk::test::LogCapture;
using vesk::test::TempDir;
using vesk::uiipc::UiIpcServer;
using vesk::uiipc::UiIpcServerOptions;

// The service's side of the requests: what the request callback received.
class Requests {
 public:
  UiIpcServer::RequestCallback callback() {
    return [this](const uint8_t* data, size_t length, uid_t peer, int32_t connection) {
      std::lock_guard lock(mutex_);
      received_.emplace_back(reinterpret_cast<const char*>(data), length);
      senders_.push_back(peer);
      connections_.push_back(connection);
    };
  }
  bool wait_for(const std::string& request) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      for (const auto& r : received_) {
        if (r == request) return true;
      }
      return false;
    });
  }
  // The connection a request came on, once it arrived (-1: it did not).
  int32_t connection_of(const std::string& request) {
    if (!wait_for(request)) return -1;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < received_.size(); ++i) {
      if (received_[i] == request) return connections_[i];
    }
    return -1;
  }
  // Who sent the request (the peer's uid), once it arrived.
  std::optional<uid_t> sender_of(const std::string& request) {
    if (!wait_for(request)) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < received_.size(); ++i) {
      if (received_[i] == request) return senders_[i];
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<uid_t> senders_;
  std::vector<int32_t> connections_;
};

UiIpcServerOptions options_in(const TempDir& dir, const std::string& group = "nogroup") {
  UiIpcServerOptions options;
  options.runDirectory = dir.path();
  options.clientGroup = group;
  return options;
}

// The newest UI is the current one and gets every frame, the configuration frame first; every
// UI's requests reach the service; when the current UI goes, frames are dropped until the next
// one connects.
TEST(UiIpcServer, CurrentUiAndConfigurationFrame) {
  TempDir dir;
  Requests requests;
  UiIpcServer server(requests.callback(), options_in(dir));
  std::string socket = UiIpcServer::socketPath(dir.path());
  EXPECT_EQ(socket, dir.path() + "/vesk-sdp-ui.sock");
  EXPECT_FALSE(server.isConnected());
  server.send("lost: nobody listens");
  server.setConfigurationFrame("configuration 1");

  RawPeer a(socket);
  EXPECT_EQ(a.read_frame(), "configuration 1");
  EXPECT_TRUE(server.isConnected());
  server.send("status to a");
  EXPECT_EQ(a.read_frame(), "status to a");

  RawPeer b(socket);
  EXPECT_EQ(b.read_frame(), "configuration 1");
  server.send("status to b");
  EXPECT_EQ(b.read_frame(), "status to b");
  ASSERT_TRUE(a.write_all(frame("request from a")));
  ASSERT_TRUE(b.write_all(frame("request from b")));
  EXPECT_TRUE(requests.wait_for("request from a"));
  EXPECT_TRUE(requests.wait_for("request from b"));

  b.close();
  ASSERT_TRUE(eventually([&] { return !server.isConnected(); }));
  server.send("dropped");
  server.setConfigurationFrame("configuration 2");
  // A, still open, is not current again: nothing of the above reaches it.
  EXPECT_TRUE(a.quiet_for(100));

  RawPeer c(socket);
  EXPECT_EQ(c.read_frame(), "configuration 2");
  server.setConfigurationFrame("configuration 3");
  server.send("status to c");
  EXPECT_EQ(c.read_frame(), "configuration 3");
  EXPECT_EQ(c.read_frame(), "status to c");
}

// The socket lies in the run directory given, not where the environment points, with the
// client group and mode 0660; stopping closes the UIs, twice is harmless, and the file goes
// with the server.
TEST(UiIpcServer, SocketFileAndStop) {
  VESK_NEED_ROOT();
  TempDir dir;
  TempDir elsewhere;
  setenv("VESK_IPC_SOCKET_DIR", elsewhere.path().c_str(), 1);
  std::string socket = UiIpcServer::socketPath(dir.path());
  {
    UiIpcServer server(nullptr, options_in(dir));
    EXPECT_STREQ(getenv("VESK_IPC_SOCKET_DIR"), elsewhere.path().c_str());
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getgrnam("nogroup")->gr_gid);

    RawPeer ui(socket);
    ASSERT_TRUE(eventually([&] { return server.isConnected(); }));
    // Requests without a callback are ignored.
    ASSERT_TRUE(ui.write_all(frame("ignored")));
    server.stop();
    EXPECT_TRUE(ui.closed_by_peer());
    EXPECT_FALSE(server.isConnected());
    server.stop();
  }
  unsetenv("VESK_IPC_SOCKET_DIR");
  struct stat st {};
  EXPECT_NE(stat(socket.c_str(), &st), 0);
}

// Only root and members of the client group get in; the group may be the user's primary one
// or one it is listed in. Peers run as another user through setpriv.
TEST(UiIpcServer, ChecksThePeer) {
  VESK_NEED_ROOT();
  if (getgrnam("nogroup") == nullptr || getgrnam("users") == nullptr ||
      getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "needs the user nobody and the groups nogroup and users";
  }
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  vesk::test::write_file(dir.file("ui.py"), R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)
try:
    if len(s.recv(4)) == 4:
        print('frame')
        s.sendall(struct.pack('>I', len(sys.argv[2])) + sys.argv[2].encode())
    else:
        print('closed')
except ConnectionResetError:
    print('closed')
)PY");
  struct Case {
    const char* client_group;
    const char* run_as;  // setpriv options; empty: root
    const char* expected;
  };
  const Case cases[] = {
      {"nogroup", "", "frame\n"},
      {"nogroup", "--reuid=nobody --regid=nogroup --clear-groups", "frame\n"},
      // The socket's group lets it reach the file, but nobody is no member of "users".
      {"users", "--reuid=nobody --regid=users --clear-groups", "closed\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    LogCapture log;
    Requests requests;
    UiIpcServer server(requests.callback(), options_in(dir, c.client_group));
    server.setConfigurationFrame("configuration");
    const std::string request = "request " + std::to_string(n++);
    std::string command = std::string(*c.run_as ? "setpriv " : "") + c.run_as +
                          " /usr/bin/python3 " + dir.file("ui.py") + " " +
                          UiIpcServer::socketPath(dir.path()) + " '" + request + "'";
    std::string output;
    EXPECT_EQ(vesk::test::run_command(command, &output), 0) << command;
    EXPECT_EQ(output, c.expected) << command;
    bool refused = log.contains("UI IPC client refused: uid=65534");
    EXPECT_EQ(refused, std::string(c.expected) == "closed\n") << command;
    // An admitted UI's requests arrive with the uid of the user behind it.
    if (!refused) {
      EXPECT_EQ(requests.sender_of(request), std::optional<uid_t>(*c.run_as ? 65534 : 0))
          << command;
    }
  }
}

TEST(UiIpcServer, CapsTheNumberOfUis) {
  TempDir dir;
  UiIpcServerOptions options = options_in(dir);
  options.maxConnections = 2;
  UiIpcServer server(nullptr, options);
  server.setConfigurationFrame("configuration");
  std::string socket = UiIpcServer::socketPath(dir.path());
  RawPeer a(socket), b(socket);
  EXPECT_EQ(a.read_frame(), "configuration");
  EXPECT_EQ(b.read_frame(), "configuration");
  RawPeer c(socket);
  EXPECT_TRUE(c.closed_by_peer());
  // The refused UI did not take over: frames still reach b.
  server.send("to b");
  EXPECT_EQ(b.read_frame(), "to b");
}

// The command line's socket: no current connection and no configuration frame; each frame goes
// to the connection named (or to one of the user named) and to no other; one user holds at most
// its share of connections; a connection can be closed; open access makes the file 0666.
TEST(UiIpcServer, CommandLineConnectionsAreEachTheirOwn) {
  VESK_NEED_ROOT();
  TempDir dir;
  Requests requests;
  UiIpcServerOptions options = options_in(dir);
  options.endpoint = UiIpcServer::kCommandLineEndpoint;
  options.keepsCurrent = false;
  options.maxConnectionsPerUser = 2;
  options.openAccess = true;
  UiIpcServer server(requests.callback(), options);
  const std::string socket = UiIpcServer::socketPath(dir.path(), UiIpcServer::kCommandLineEndpoint);
  EXPECT_EQ(socket, dir.path() + "/vesk-sdp-cli.sock");
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  server.setConfigurationFrame("configuration");

  RawPeer a(socket), b(socket);
  ASSERT_TRUE(a.write_all(frame("from a")));
  ASSERT_TRUE(b.write_all(frame("from b")));
  const int32_t id_a = requests.connection_of("from a");
  const int32_t id_b = requests.connection_of("from b");
  ASSERT_GE(id_a, 0);
  ASSERT_GE(id_b, 0);
  EXPECT_FALSE(server.isConnected());
  EXPECT_EQ(server.currentUid(), std::nullopt);
  server.send("to nobody");
  EXPECT_TRUE(server.sendTo(id_a, "to a"));
  EXPECT_EQ(a.read_frame(), "to a");  // neither the configuration nor the send came first
  EXPECT_TRUE(b.quiet_for(100));
  EXPECT_TRUE(server.hasUser(0));
  EXPECT_FALSE(server.hasUser(4321));
  EXPECT_TRUE(server.sendToUser(0, "to root's newest"));
  EXPECT_EQ(b.read_frame(), "to root's newest");
  EXPECT_FALSE(server.sendToUser(4321, "to nobody"));

  // A third connection of the same user is refused; the two stay served.
  RawPeer c(socket);
  EXPECT_TRUE(c.closed_by_peer());
  server.close(id_b);
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return !server.isOpen(id_b); }));
  EXPECT_FALSE(server.sendTo(id_b, "gone"));
  EXPECT_TRUE(server.sendTo(id_a, "still a"));
  EXPECT_EQ(a.read_frame(), "still a");
}

// A caller past a cap (its user's share, or all connections) reads the refusal frame before its
// connection ends, so that it can tell a busy server from one that went away; without a refusal
// frame (the UI socket's) it is closed without a word. A connection that ends makes room again.
TEST(UiIpcServer, ACallerPastACapReadsTheRefusal) {
  struct Case {
    size_t per_user;
    size_t all;
    const char* refusal;
  };
  const Case cases[] = {{2, 8, "busy"}, {0, 2, "busy"}, {2, 8, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_user) + "/" + std::to_string(c.all) + " " + c.refusal);
    TempDir dir;
    Requests requests;
    UiIpcServerOptions options = options_in(dir);
    options.endpoint = UiIpcServer::kCommandLineEndpoint;
    options.keepsCurrent = false;
    options.openAccess = true;
    options.maxConnectionsPerUser = c.per_user;
    options.maxConnections = c.all;
    options.refusalFrame = c.refusal;
    UiIpcServer server(requests.callback(), options);
    const std::string socket =
        UiIpcServer::socketPath(dir.path(), UiIpcServer::kCommandLineEndpoint);
    auto a = std::make_unique<RawPeer>(socket);
    RawPeer b(socket);
    ASSERT_TRUE(a->write_all(frame("from a")));
    ASSERT_TRUE(b.write_all(frame("from b")));
    ASSERT_TRUE(requests.wait_for("from a"));
    ASSERT_TRUE(requests.wait_for("from b"));
    {
      RawPeer refused(socket);
      ASSERT_TRUE(refused.write_all(frame("from refused")));
      if (*c.refusal != '\0') {
        EXPECT_EQ(refused.read_frame(), std::string(c.refusal));
      }
      EXPECT_TRUE(refused.closed_by_peer());
    }
    const int32_t id_a = requests.connection_of("from a");
    a.reset();
    ASSERT_TRUE(eventually([&] { return !server.isOpen(id_a); }));
    RawPeer next(socket);
    ASSERT_TRUE(next.write_all(frame("from next")));
    EXPECT_TRUE(requests.wait_for("from next"));
    EXPECT_TRUE(next.quiet_for(100));
  }
}

// A caller that ends its connection between two frames has simply finished: no error (debug
// level at most), also when answers were still on their way to it (its requests no longer read
// while they wait). One that ends it inside a frame cut its message short: an error.
TEST(UiIpcServer, AnEndBetweenFramesIsNoError) {
  TempDir dir;
  Requests requests;
  UiIpcServerOptions options = options_in(dir);
  options.openAccess = true;
  options.readPauseBytes = 1;
  UiIpcServer server(requests.callback(), options);
  const std::string socket = UiIpcServer::socketPath(dir.path());
  LogCapture log;
  {
    RawPeer peer(socket);
    ASSERT_TRUE(peer.write_all(frame("whole")));
    ASSERT_TRUE(requests.wait_for("whole"));
  }
  ASSERT_TRUE(eventually([&] { return log.contains("The peer closed the connection"); }));
  {
    RawPeer peer(socket);
    ASSERT_TRUE(peer.write_all(frame("answer me")));
    const int32_t id = requests.connection_of("answer me");
    ASSERT_TRUE(server.sendTo(id, std::string(size_t{4} << 20, 'a')));
    ASSERT_TRUE(peer.write_all(frame("and again")));
    ASSERT_TRUE(requests.wait_for("and again"));
    peer.close();
    EXPECT_TRUE(eventually([&] { return !server.isOpen(id); }));
  }
  EXPECT_TRUE(log.contains("bytes unwritten"));
  for (const std::string& line : log.lines()) {
    if (line.find("The peer closed the connection") != std::string::npos) {
      EXPECT_NE(line.find("[D]"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("[E]"), std::string::npos) << line;
  }
  {
    RawPeer peer(socket);
    ASSERT_TRUE(peer.write_all(frame("second") + frame("cut short").substr(0, 6)));
    ASSERT_TRUE(requests.wait_for("second"));
  }
  ASSERT_TRUE(eventually([&] { return log.contains("encountered error: End of file"); }));
  for (const std::string& line : log.lines()) {
    if (line.find("encountered error") != std::string::npos) {
      EXPECT_NE(line.find("[E]"), std::string::npos) << line;
    }
  }
}

}  // namespace ui_ipc_server_test
