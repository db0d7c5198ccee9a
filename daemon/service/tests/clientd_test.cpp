// The daemon program through its real entry, in the sandbox (its /var/run, /var/log and
// /opt/vesk are private): framed requests on the command line's socket and their replies,
// "logs.cfg", the exit status after SIGTERM, and the status of a start that cannot open its
// socket.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "caller-cred.h"
#include "common/ipc.pb-c.h"
#include "ipc-cmd.h"
#include "sandbox.h"
#include "test_support.h"
#include "token-crypt.h"
#include "ui_peer.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::eventually;

constexpr char kCliSocket[] = "/var/run/vesk-sdp-cli.sock";
constexpr char kLogFile[] = "/var/log/vesk-clientd.log";

// One daemon started in a working folder of its own ("" for a plain start, which detaches).
class Daemon {
 public:
  Daemon(const char* mode, const std::string& logs_cfg = "") {
    char tmpl[] = "/tmp/vesk-clientd-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!logs_cfg.empty()) std::ofstream(dir_ + "/logs.cfg") << logs_cfg;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      const int out = open((dir_ + "/console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (*mode != '\0') {
        execl(VESK_CLIENTD_PATH, "vesk-clientd", mode, static_cast<char*>(nullptr));
      } else {
        execl(VESK_CLIENTD_PATH, "vesk-clientd", static_cast<char*>(nullptr));
      }
      _exit(121);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // What the daemon printed (a sanitizer's report among it) goes with a failed test.
    if (::testing::Test::HasFailure()) {
      std::ifstream console(dir_ + "/console");
      std::cerr << "--- the daemon's console ---\n" << console.rdbuf() << "--- end ---\n";
    }
    std::remove((dir_ + "/logs.cfg").c_str());
    std::remove((dir_ + "/console").c_str());
    rmdir(dir_.c_str());
  }
  // The exit status (or 128 + the signal that killed it); nullopt when it is still running
  // after the time limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

struct Reply {
  IPCCommandId id;
  int code;
  std::string payload;
};

// The command-line client's side: a connection of its own to the daemon's socket.
class Client {
 public:
  bool connect() {
    if (!eventually([&] {
          struct stat st {};
          return stat(kCliSocket, &st) == 0 && S_ISSOCK(st.st_mode);
        })) {
      return false;
    }
    peer_ = std::make_unique<vesk::test::UiPeer>(kCliSocket);
    return peer_->connected();
  }
  std::optional<Reply> ask(IPCCommandId id, IPCResponseFormat format = IPC__RESPONSE__FORMAT__Text,
                           IPCCfg* cfg = nullptr) {
    IPCCommand cmd = IPC__COMMAND__INIT;
    cmd.command_id = id;
    cmd.has_response_format = true;
    cmd.response_format = format;
    cmd.command_cfg = cfg;
    // As vesk-sdp: a request id of its own.
    cmd.has_request_id = true;
    cmd.request_id = ++last_request_id_;
    std::string frame(4 + ipc__command__get_packed_size(&cmd), '\0');
    const size_t length = frame.size() - 4;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(frame.data() + 4));
    if (::send(peer_->fd(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      return std::nullopt;
    }
    return next();
  }
  // The first message that matches, skipping the run's progress and other messages.
  std::optional<Reply> await(const std::function<bool(const Reply&)>& match,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (reply && match(*reply)) return reply;
    }
    return std::nullopt;
  }
  // The next message on the connection, within the time limit.
  std::optional<Reply> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto got = peer_->next(static_cast<int>(limit.count()));
    if (!got) return std::nullopt;
    return Reply{got->id, got->code, got->payload};
  }

 private:
  std::unique_ptr<vesk::test::UiPeer> peer_;
  uint32_t last_request_id_ = 0;
};

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void make_daemon_dirs() {
  make_dirs("/var/run");
  make_dirs("/var/log");
  make_dirs("/opt/vesk");
}

TEST(Clientd, ServesItsSocketUntilSigterm) {
  struct Case {
    const char* mode;
    int socket_mode;
  };
  for (const Case& c : {Case{"systemd", 0660}, Case{"debug", 0666}}) {
    SCOPED_TRACE(c.mode);
    in_sandbox([&] {
      make_daemon_dirs();
      ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network
      // A settings write the last daemon was killed in.
      const std::string unfinished = "/opt/vesk/.vesk-write-00000000000000aa";
      make_dirs(unfinished, 0700);
      std::ofstream(unfinished + "/payload") << "{\"initial_pop";
      Daemon daemon(c.mode);
      Client client;
      ASSERT_TRUE(client.connect());
      EXPECT_NE(access(unfinished.c_str(), F_OK), 0);
      EXPECT_NE(read_file(kLogFile).find("Removed 1 unfinished write(s) in /opt/vesk"),
                std::string::npos);
      struct stat st {};
      ASSERT_EQ(stat(kCliSocket, &st), 0);
      EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(c.socket_mode));

      auto version = client.ask(IPC__COMMAND__ID__Version);
      ASSERT_TRUE(version);
      EXPECT_EQ(version->id, IPC__COMMAND__ID__Status);
      EXPECT_EQ(version->payload, "Vesk Client: 6.0.1.9678\n");

      auto status = client.ask(IPC__COMMAND__ID__Status);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->id, IPC__COMMAND__ID__Status);
      EXPECT_EQ(status->code, 0);
      EXPECT_EQ(status->payload.rfind("Vesk Client: 6.0.1.9678\nVesk client is disconnected\n", 0),
                0u)
          << status->payload;

      // JSON mode: the version document.
      auto json = client.ask(IPC__COMMAND__ID__Version, IPC__RESPONSE__FORMAT__Json);
      ASSERT_TRUE(json);
      EXPECT_NE(json->payload.find("6.0.1.9678"), std::string::npos) << json->payload;
      EXPECT_EQ(json->payload.front(), '{');

      // The class-based front's request handler lives as long as the service.
      EXPECT_NE(read_file(kLogFile).find("Worker started, queue capacity 64"), std::string::npos);
      struct stat config {};
      EXPECT_EQ(stat("/opt/vesk/config", &config), 0);
      EXPECT_TRUE(S_ISDIR(config.st_mode));

      ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
      EXPECT_EQ(daemon.wait_exit(), std::optional<int>(SIGTERM));
      const std::string log = read_file(kLogFile);
      EXPECT_NE(log.find("caught signal 15"), std::string::npos);
      EXPECT_NE(log.find("Worker stopped, 0 request(s) discarded"), std::string::npos) << log;
      EXPECT_EQ(log.find("UI request handler initialization failed"), std::string::npos);
      // The update manager runs from before the service starts until after it stopped.
      const size_t manager_start = log.find("update_manager_start (6.0.1.9678)");
      const size_t manager_stop = log.find("update_manager_stop: DONE");
      EXPECT_LT(manager_start, log.find("caught signal 15"));
      EXPECT_NE(manager_stop, std::string::npos);
      EXPECT_LT(log.find("caught signal 15"), manager_stop);
    });
  }
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The detached daemon: the program's process whose working folder is "/" and which leads a
// session other than the test's (foreground daemons of other tests run in their test folders).
pid_t find_detached_daemon() {
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    if (link_target(base + "/exe") == VESK_CLIENTD_PATH && link_target(base + "/cwd") == "/" &&
        getsid(pid) != getsid(0)) {
      found = pid;
    }
  }
  closedir(proc);
  return found;
}

TEST(Clientd, PlainStartDetaches) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network
    Daemon launcher("");
    EXPECT_EQ(launcher.wait_exit(), std::optional<int>(0));
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.ask(IPC__COMMAND__ID__Version));
    pid_t pid = -1;
    ASSERT_TRUE(eventually([&] { return (pid = find_detached_daemon()) > 0; }));
    struct Reap {
      pid_t pid;
      ~Reap() { kill(pid, SIGKILL); }
    } reap{pid};
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                "/dev/null");
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] {
      std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat_file, text);
      const size_t paren = text.rfind(')');
      return text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0);
    }));
    EXPECT_NE(read_file(kLogFile).find("caught signal 15"), std::string::npos);
  });
}

TEST(Clientd, AppliesLogsCfgLineByLine) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network
    Daemon daemon("systemd",
                  "ipccom 0\n"
                  "update_mngr 0\n"
                  "service 7\n"
                  "no_such_module 2\n"
                  "support\n"
                  "siteblcklst 0\n"
                  "office_det 0\n");
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.ask(IPC__COMMAND__ID__Version));
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(SIGTERM));
    const std::string log = read_file(kLogFile);
    for (const char* text :
         {"loading log descriptors levels from file logs.cfg",
          "illegal log level service => 7, ignoring...",
          "error setting log level of no_such_module => 2", "error parsing [support], ignoring...",
          "ipccom = 0", "update_mngr = 0", "service = 1", "siteblcklst = 0", "office_det = 0"}) {
      EXPECT_NE(log.find(text), std::string::npos) << text;
    }
    // Every module of the daemon is registered, in its order; the listing shows the latest
    // registered first.
    const std::vector<std::string> modules = {
        "client",          "http",        "linux",       "cred",      "config",
        "routes",          "ipc_cmd",     "ipccom",      "unauth",    "ua_hdlr",
        "office_det",      "net_monitor", "update_mngr", "wconsole",  "sslutils",
        "tchain",          "siteblcklst", "service",     "svc-users", "user-del",
        "regional_config", "support",     "diagnostics", "ui-ipc",    "dem-ipc",
        "net_health",      "core"};
    std::vector<std::string> listed;
    std::istringstream lines(log.substr(log.find("log levels:")));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.rfind(" = ");
      if (eq == std::string::npos) continue;
      const size_t start = line.rfind(' ', eq - 1) + 1;
      const std::string name = line.substr(start, eq - start);
      if (std::find(modules.begin(), modules.end(), name) != modules.end()) listed.push_back(name);
    }
    EXPECT_EQ(listed, std::vector<std::string>(modules.rbegin(), modules.rend()));
  });
}

TEST(Clientd, ExitsWithMinusSevenWhenItsSocketCannotOpen) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network
    // A directory where the command line's socket belongs is neither removed nor bound.
    make_dirs(kCliSocket);
    Daemon daemon("systemd");
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(256 - 7));
    const std::string log = read_file(kLogFile);
    EXPECT_NE(log.find("failed to start daemon!!!"), std::string::npos);
  });
}

constexpr char kWorking[] = "/home/tester/.vesk";
constexpr char kCredPath[] = "/home/tester/.vesk/vesk_cred.cfg";
constexpr char kConnectArgs[] = "/opt/vesk/connect_args.pb";

// A signed-in user of an earlier run: the credential files and the token file beside them.
void store_user(bool connect_on_boot) {
  make_dirs(kWorking, 0770);
  CallerFolder folder;
  ASSERT_EQ(CallerFolder::open(kWorking, &folder), 0);
  user_cred cred{};
  std::strcpy(cred.workspace, "acme");
  std::strcpy(cred.account_name, "acme");
  std::strcpy(cred.user_name, "bob");
  cred.connect_on_boot = connect_on_boot;
  ASSERT_TRUE(caller_cred_store(folder, "vesk_cred.cfg", &cred));
  ASSERT_TRUE(caller_token_save(folder, "vesk_cred.cfg", "token-4411"));
}

struct ConnectCfg {
  IPCCfg cfg = IPC__CFG__INIT;
  explicit ConnectCfg(const char* account) {
    cfg.account = const_cast<char*>(account);
    cfg.user = const_cast<char*>("bob");
    cfg.working_path = const_cast<char*>(kWorking);
    cfg.cred_file_path = const_cast<char*>(kCredPath);
  }
};

// Connect with the stored token reaches the session and ends in a status row that says the run
// failed (no tunnel can be built here), never in silence; then Disconnect and the status
// document.
TEST(Clientd, ConnectDisconnectAndStatusDocument) {
  in_sandbox([] {
    make_daemon_dirs();
    // The run may look for PoPs: in a network namespace of its own nothing leaves the test.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    store_user(false);
    Daemon daemon("systemd");
    Client client;
    ASSERT_TRUE(client.connect());

    ConnectCfg request("acme");
    auto reply = client.ask(IPC__COMMAND__ID__Connect, IPC__RESPONSE__FORMAT__Text, &request.cfg);
    ASSERT_TRUE(reply);
    // Progress may come first; the run's outcome is a Status with an error code.
    if (!(reply->id == IPC__COMMAND__ID__Status && reply->code != 0)) {
      reply = client.await(
          [](const Reply& r) { return r.id == IPC__COMMAND__ID__Status && r.code != 0; },
          std::chrono::seconds(30));
    }
    ASSERT_TRUE(reply) << read_file(kLogFile);

    // Disconnect ends the run, whether it gave up or is about to try again.
    client.ask(IPC__COMMAND__ID__Disconnect);
    auto disconnected = client.await(
        [](const Reply& r) {
          return r.id == IPC__COMMAND__ID__Status && r.payload == "Disconnected";
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(disconnected) << read_file(kLogFile);
    EXPECT_EQ(disconnected->code, 0);
    ASSERT_TRUE(eventually(
        [&] {
          auto status = client.ask(IPC__COMMAND__ID__Status);
          return status && status->payload.find("Vesk client is disconnected") != std::string::npos;
        },
        std::chrono::seconds(10)));

    auto document = client.ask(IPC__COMMAND__ID__Status, IPC__RESPONSE__FORMAT__Json);
    ASSERT_TRUE(document);
    vesk::cjson_ptr doc(cJSON_Parse(document->payload.c_str()));
    ASSERT_TRUE(doc) << document->payload;
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "state")->valuestring, "STATE_DISCONNECTED");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "version")->valuestring, "6.0.1.9678");
    const cJSON* user = cJSON_GetObjectItem(doc.get(), "user");
    ASSERT_TRUE(cJSON_IsObject(user));
    EXPECT_STREQ(cJSON_GetObjectItem(user, "user_name")->valuestring, "bob");
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(doc.get(), "network")));

    // A credential of another account is refused before any run.
    ConnectCfg other("other");
    reply = client.ask(IPC__COMMAND__ID__Connect, IPC__RESPONSE__FORMAT__Text, &other.cfg);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->payload.find("doesn't match previous credentials"), std::string::npos);

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(20)), std::optional<int>(SIGTERM));
  });
}

// The connect arguments an earlier run saved: used at start when the credential still matches,
// kept afterwards only for a credential that connects on boot.
TEST(Clientd, ResumesSavedConnectArguments) {
  struct Case {
    const char* name;
    const char* account;
    bool connect_on_boot;
    const char* log_line;
    bool kept;
  };
  for (const Case& c :
       {Case{"once", "acme", false, nullptr, false}, Case{"on boot", "acme", true, nullptr, true},
        Case{"other user", "other", true, "Reconnect credential does not match requested identity",
             false}}) {
    SCOPED_TRACE(c.name);
    in_sandbox([&] {
      make_daemon_dirs();
      ASSERT_EQ(unshare(CLONE_NEWNET), 0);
      store_user(c.connect_on_boot);
      ConnectCfg saved(c.account);
      IPCCommand cmd = IPC__COMMAND__INIT;
      cmd.command_id = IPC__COMMAND__ID__Connect;
      cmd.command_cfg = &saved.cfg;
      std::string bytes(ipc__command__get_packed_size(&cmd), '\0');
      ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(bytes.data()));
      std::ofstream(kConnectArgs) << bytes;

      Daemon daemon("systemd");
      Client client;
      ASSERT_TRUE(client.connect());
      // The service thread resumes before it serves its first request.
      ASSERT_TRUE(client.ask(IPC__COMMAND__ID__Version));
      const std::string log = read_file(kLogFile);
      EXPECT_NE(log.find("connect arguments FOUND (reconnecting)"), std::string::npos) << log;
      EXPECT_EQ(
          log.find("Reconnect credential does not match requested identity") != std::string::npos,
          c.log_line != nullptr);
      EXPECT_EQ(access(kConnectArgs, F_OK) == 0, c.kept);
      ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
      EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(20)), std::optional<int>(SIGTERM))
          << read_file(kLogFile);
    });
  }
}

// The desktop UI's end of the UI socket: framed requests (4-byte big-endian length, body) and
// framed replies.
class UiClient {
 public:
  bool connect_socket() {
    return eventually([&] {
      fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/var/run/vesk-sdp-ui.sock");
      return fd_.get() >= 0 &&
             connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    });
  }
  bool send(IPCCommandId id) {
    IPCCommand cmd = IPC__COMMAND__INIT;
    cmd.command_id = id;
    std::string frame(4 + ipc__command__get_packed_size(&cmd), '\0');
    const uint32_t length = htonl(static_cast<uint32_t>(frame.size() - 4));
    std::memcpy(frame.data(), &length, 4);
    ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(frame.data() + 4));
    return write(fd_.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  // The next reply of the given id (other frames, such as the configuration, are skipped).
  std::optional<Reply> next(IPCCommandId id) {
    std::optional<Reply> reply;
    eventually([&] {
      read_available();
      return take_reply(id, &reply);
    });
    return reply;
  }

 private:
  // What the socket holds now, without waiting for more.
  void read_available() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    char chunk[4096];
    const ssize_t n = read(fd_.get(), chunk, sizeof(chunk));
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
  }

  // Takes the whole frames read so far up to the first reply of the given id; true when it
  // came.
  bool take_reply(IPCCommandId id, std::optional<Reply>* reply) {
    while (buffer_.size() >= 4) {
      uint32_t length = 0;
      std::memcpy(&length, buffer_.data(), 4);
      length = ntohl(length);
      if (buffer_.size() < 4 + length) return false;
      IPCCommand* got = ipc__command__unpack(nullptr, length,
                                             reinterpret_cast<const uint8_t*>(buffer_.data() + 4));
      buffer_.erase(0, 4 + length);
      if (got == nullptr) continue;
      if (got->command_id == id) {
        *reply = Reply{got->command_id, got->has_command_code ? got->command_code : 0,
                       got->command_payload != nullptr ? got->command_payload : ""};
      }
      ipc__command__free_unpacked(got, nullptr);
      if (*reply) return true;
    }
    return false;
  }

  vesk::UniqueFd fd_;
  std::string buffer_;
};

// The UI's requests reach the dispatcher through the service thread and are answered on the
// socket; while a UI is connected the command line may not connect.
TEST(Clientd, ServesTheUiSocket) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the daemon reaches no outside network
    Daemon daemon("systemd");
    Client client;
    ASSERT_TRUE(client.connect());
    UiClient ui;
    ASSERT_TRUE(ui.connect_socket());
    ASSERT_TRUE(ui.send(IPC__COMMAND__ID__Version));
    // The answer is a Status; skip pushes the UI may get first.
    std::optional<Reply> version;
    for (int i = 0; i < 5 && !(version && version->payload == "Vesk Client: 6.0.1.9678\n"); ++i) {
      version = ui.next(IPC__COMMAND__ID__Status);
    }
    ASSERT_TRUE(version);
    EXPECT_EQ(version->payload, "Vesk Client: 6.0.1.9678\n");

    ConnectCfg request("acme");
    auto refused = client.ask(IPC__COMMAND__ID__Connect, IPC__RESPONSE__FORMAT__Text, &request.cfg);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 84);
    EXPECT_EQ(refused->payload,
              "The Vesk Client UI is running. Use the UI to manage the connection, or quit the UI "
              "before using the CLI.");

    ASSERT_TRUE(ui.send(IPC__COMMAND__ID__Status));
    std::optional<Reply> status;
    for (int i = 0; i < 5 && !(status && status->payload.find("Vesk client is disconnected") !=
                                             std::string::npos);
         ++i) {
      status = ui.next(IPC__COMMAND__ID__Status);
    }
    ASSERT_TRUE(status);
    EXPECT_NE(status->payload.find("Vesk client is disconnected"), std::string::npos);

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(SIGTERM));
  });
}

// Diagnostics are served to the UI only: a command-line request gets no answer; the UI's gets
// the acknowledgement, a second one during the run is refused as busy, and the result decodes
// as the run's message with the report.
TEST(Clientd, ServesDiagnosticsToTheUiOnly) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the checks reach no outside network
    Daemon daemon("systemd");
    Client client;
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.ask(IPC__COMMAND__ID__Diagnostics));
    EXPECT_TRUE(eventually([] {
      return read_file(kLogFile).find("Ignoring Diagnostics request from a non-UI client") !=
             std::string::npos;
    }));

    std::unique_ptr<vesk::test::UiPeer> ui;
    ASSERT_TRUE(eventually([&] {
      ui = std::make_unique<vesk::test::UiPeer>("/var/run/vesk-sdp-ui.sock");
      return ui->connected();
    }));
    // The next Diagnostics frame, skipping the pushes a UI gets on connecting.
    const auto next_diagnostics = [&](int timeout_ms) -> std::optional<vesk::test::Received> {
      for (int i = 0; i < 20; ++i) {
        auto frame = ui->next(timeout_ms);
        if (!frame || frame->id == IPC__COMMAND__ID__Diagnostics) return frame;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(ui->send(IPC__COMMAND__ID__Diagnostics, 7));
    auto ack = next_diagnostics(5000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, 0);
    EXPECT_EQ(ack->payload, "");
    ASSERT_TRUE(ui->send(IPC__COMMAND__ID__Diagnostics, 8));
    auto busy = next_diagnostics(5000);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, 16);
    EXPECT_EQ(busy->payload, "Diagnostics are already running.");
    // The run ends at the latest at its 55 s limit.
    auto result = next_diagnostics(70000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->format, IPC__RESPONSE__FORMAT__Protobuf);
    const std::string text = vesk::test::protoc_decode("diagnostics.DiagnosticRunResult",
                                                       "diagnostics.proto", result->payload);
    EXPECT_NE(text.find("id: \"local.active_interface\""), std::string::npos) << text;
    EXPECT_NE(text.find("report_text: "), std::string::npos);

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(SIGTERM));
  });
}

// A network change in the daemon's network namespace reaches the user-identity handler (which
// tells network health and wakes the client loop).
TEST(Clientd, ReportsNetworkChanges) {
  in_sandbox([] {
    make_daemon_dirs();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    Daemon daemon("systemd");
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.ask(IPC__COMMAND__ID__Version));
    ASSERT_EQ(std::system("ip link add vesk-t0 type veth peer name vesk-t1 && "
                          "ip link set vesk-t0 up && ip addr add 198.51.100.2/24 dev vesk-t0"),
              0);
    EXPECT_TRUE(eventually(
        [] { return read_file(kLogFile).find("Network was changed....") != std::string::npos; },
        std::chrono::seconds(20)))
        << read_file(kLogFile);
    // The daemon runs its user-awareness processor: the change reaches it, and shutting down
    // stops it.
    const std::string log = read_file(kLogFile);
    EXPECT_EQ(log.find("No user-awareness processor"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to create ua agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to start ua agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("UA agent not initialized"), std::string::npos) << log;
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), std::optional<int>(SIGTERM));
    EXPECT_EQ(read_file(kLogFile).find("UA agent not initialized"), std::string::npos);
  });
}

}  // namespace
