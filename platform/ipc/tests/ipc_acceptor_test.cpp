#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "IIpc.h"
#include "ipc_test_util.h"

namespace ipc_acceptor_test {

using vesk::ipc_test::EventRecorder;
using vesk::ipc_test::RawPeer;
using vesk::platform::CreateIpc;
using vesk::platform::IIpc;
using vesk::platform::ipc_socket_path;
using vesk::platform::IpcOptions;
using vesk::test::eventually;
using vesk::test::TempDir;

class IpcAcceptorTest : public vesk::ipc_test::IpcFixture {
 protected:
  std::shared_ptr<IIpc> make_in(const std::string& name, const std::string& directory) {
    IpcOptions options;
    options.socketDirectory = directory;
    return make(name, options);
  }
};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A socket file left by a process that was killed: bound, never removed.
void leave_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

TEST_F(IpcAcceptorTest, ReplacesAStaleSocketFileWithMode0660) {
  leave_stale_socket(path("main"));
  ASSERT_FALSE(RawPeer(path("main")).connected());
  auto ipc = make("main");
  EventRecorder events(*ipc);
  struct stat st {};
  ASSERT_EQ(stat(path("main").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  RawPeer a(path("main")), b(path("main")), c(path("main"));
  ASSERT_TRUE(events.wait_for("new 2"));
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"new 0", "new 1", "new 2"}));
}

TEST_F(IpcAcceptorTest, SetupFailuresThrowAndLeaveNoFile) {
  std::string missing = dir.file("missing");
  EXPECT_THROW(make_in("main", missing), boost::system::system_error);
  EXPECT_TRUE(logger->contains("Failed to build Acceptor: "));
  EXPECT_FALSE(exists(ipc_socket_path(missing, "main")));

  try {
    make(std::string(110, 'n'));
    FAIL() << "an overlong socket path was bound";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
}

// The manager removes the file it bound when it goes, and only that file: a later instance
// that took over the path keeps its socket reachable.
TEST_F(IpcAcceptorTest, RemovesExactlyTheFileItBound) {
  auto first = make("main");
  ASSERT_TRUE(exists(path("main")));
  first.reset();
  EXPECT_FALSE(exists(path("main")));

  auto older = make("main");
  auto newer = make("main");
  EventRecorder events(*newer);
  older.reset();
  ASSERT_TRUE(exists(path("main")));
  RawPeer peer(path("main"));
  ASSERT_TRUE(events.wait_for("new 0"));
  peer.close();
  ASSERT_TRUE(events.wait_for("closed 0"));
  newer.reset();
  EXPECT_TRUE(eventually([&] { return !exists(path("main")); }));

  // The directory is fixed when the manager is made; a later change of the environment does
  // not move what it removes.
  TempDir other;
  setenv("VESK_IPC_SOCKET_DIR", dir.path().c_str(), 1);
  auto from_environment = CreateIpc(io.io(), "env", logger);
  setenv("VESK_IPC_SOCKET_DIR", other.path().c_str(), 1);
  leave_stale_socket(ipc_socket_path(other.path(), "env"));
  from_environment.reset();
  unsetenv("VESK_IPC_SOCKET_DIR");
  EXPECT_FALSE(exists(path("env")));
  EXPECT_TRUE(exists(ipc_socket_path(other.path(), "env")));
}

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Out of descriptors while a client waits: the acceptor backs off, one attempt every 100 ms,
// and takes the client as soon as a descriptor is free.
TEST_F(IpcAcceptorTest, BacksOffWhileOutOfDescriptors) {
  auto ipc = make("main");
  EventRecorder events(*ipc);
  TempDir scripts;
  vesk::test::write_file(scripts.file("client.py"), R"PY(
import socket, sys
sys.stdin.readline()
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
sys.stdin.readline()
)PY");
  FILE* client =
      popen(("/usr/bin/python3 " + scripts.file("client.py") + " " + path("main")).c_str(), "w");
  ASSERT_NE(client, nullptr);

  // The sanitizers' run-time type checks probe memory through a pipe the first time they meet
  // a call; make those calls once while descriptors are still to be had.
  EXPECT_EQ(logger->count("Resource exhaustion"), 0u);
  EXPECT_EQ(events.count("new 0"), 0u);
  EXPECT_FALSE(logger->find("Resource exhaustion"));
  boost::asio::steady_timer warm(io.io(), std::chrono::milliseconds(1));
  std::promise<void> fired;
  warm.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
  fired.get_future().wait();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);

  std::fputs("connect\n", client);
  std::fflush(client);
  bool backed_off =
      eventually([&] { return logger->count("Resource exhaustion, backing off...") >= 3; });
  bool accepted_while_exhausted = events.count("new 0") != 0;
  for (int i = 0; i < 4; ++i) {
    close(held.back());
    held.pop_back();
  }
  bool accepted = events.wait_for("new 0");
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  std::fputs("done\n", client);
  pclose(client);

  EXPECT_TRUE(backed_off);
  EXPECT_FALSE(accepted_while_exhausted);
  EXPECT_TRUE(accepted);
  auto line = logger->find("Resource exhaustion, backing off...");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, vesk::rt::LogLevel::Error);
}

}  // namespace ipc_acceptor_test
