// The monitoring application on its real bus: the tree's IPC manager in a temporary socket
// directory, the client daemon played by the test peer, a module that records its calls.
#include <arpa/inet.h>
#include <google/protobuf/text_format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientCommTelemetry.h"
#include "CounterCollector.h"
#include "DemApp.h"
#include "DemDaemon.h"
#include "dem_peer.h"
#include "demd_test_support.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using platform::ApplicationHost;
using test::HostThread;
using test::ModuleRecord;
using test::RecordingLogManager;
using vesk::test::DemPeer;
using vesk::test::eventually;
using vesk::test::TempDir;
using Telemetry = ::proto::dem_endpoint_telemetry::DemEndpointTelemetry;

// Lets tests write messages as protobuf text. Text that does not parse marks the test failed but
// does not end it, so a frame is still returned.
std::string frame(const std::string& text) {
  dembus::Sdp2DemMsg message;
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) {
    ADD_FAILURE() << "not a Sdp2DemMsg: " << text;
  }
  return message.SerializeAsString();
}

// The manager as the daemon makes it, with a data_send that can be made to fail once.
class FailingIpc : public platform::IIpc {
 public:
  explicit FailingIpc(std::shared_ptr<platform::IIpc> real) : real_(std::move(real)) {}
  // The topics handed out are the real manager's own, so subscribers get its events without this
  // wrapper in between.
  rt::NotificationsTopic<platform::IpcEventNewConnection>& onNewConnection() override {
    return real_->onNewConnection();
  }
  rt::NotificationsTopic<platform::IpcEventDataReceived>& onDataReceived() override {
    return real_->onDataReceived();
  }
  rt::NotificationsTopic<platform::IpcEventConnectionClosed>& onConnectionClosed() override {
    return real_->onConnectionClosed();
  }
  int32_t connect(const std::string& service) override { return real_->connect(service); }
  void data_send(const int32_t& id, std::string_view data) override {
    // exchange reads and clears the flag in one step, so one armed failure hits exactly one send.
    if (fail_next_send.exchange(false)) throw std::runtime_error("queue refused");
    real_->data_send(id, data);
  }
  void close_connection(const int32_t& id) override {
    ++closes;
    real_->close_connection(id);
  }
  void stop() override {
    ++stops;
    real_->stop();
  }

  // Atomic because the test reads and sets these while the host thread runs the calls above.
  std::atomic<bool> fail_next_send{false};
  std::atomic<int> closes{0};
  std::atomic<int> stops{0};

 private:
  std::shared_ptr<platform::IIpc> real_;
};

// Three parties meet here: the daemon on its HostThread, the peer playing the client daemon, and
// the test thread. The test sees the daemon's side through the module record and the log, or by
// running a question on the host thread with call().
class DemAppBus : public ::testing::Test {
 protected:
  // Some tests give a directory to another user or change user in a child process, which takes
  // root.
  void SetUp() override { VESK_NEED_ROOT(); }

  // The daemon's graph as start-up makes it, with the recording module, run on a thread.
  void startDaemon(bool failing_first_ready = false) {
    host_ = ApplicationHost::create<platform::impl::ConsoleApplicationHost>(DemApp::kName);
    host_->setLogManager(logs_);
    platform::IpcOptions options = demAppIpcOptions();
    options.socketDirectory = dir_.path();
    ipc_ = std::make_shared<FailingIpc>(
        platform::CreateIpc(host_->ioContext(), DemApp::kName, logs_->getLogger("ipc"), options));
    // Armed before the host thread starts, so the send that fails is the first one, the ready
    // message.
    ipc_->fail_next_send = failing_first_ready;
    host_->setIpc(ipc_);
    app_ =
        host_->createApplication<DemApp>(CommandLineArguments{}, test::recordingFactory(record_));
    host_->init();
    thread_ = std::make_unique<HostThread>(host_);
  }

  // The peer goes first, then the thread that runs the host, and the manager is stopped once
  // nothing runs on it any more. ipc_ is null when the test ended before startDaemon, since
  // TearDown runs after a skipped set-up too.
  void TearDown() override {
    peer_.reset();
    thread_.reset();
    app_.reset();
    if (ipc_) ipc_->stop();
  }

  // A client daemon serving its endpoint and connected to "dem-app".
  void startPeer() {
    peer_ = std::make_unique<DemPeer>(dir_.path(), DemPeer::Side::Client);
    ASSERT_TRUE(peer_->connect_within(5s));
  }

  // A failed ASSERT leaves only this helper; the caller goes on and then fails on its own wait.
  void send(const std::string& text) { ASSERT_TRUE(peer_->send(frame(text))); }
  // Sends and waits until the module got calls in total, or the text was logged.
  void sendExpectCalls(const std::string& text, size_t calls) {
    send(text);
    EXPECT_TRUE(eventually([&] { return record_->snapshot().size() >= calls; }, 5s)) << text;
  }
  void sendExpectLine(const std::string& text, const std::string& line) {
    // Counted before sending, so an equal line from an earlier message cannot satisfy the wait.
    const int before = logs_->count(line);
    send(text);
    EXPECT_TRUE(eventually([&] { return logs_->count(line) == before + 1; }, 5s))
        << text << " should log " << line;
  }
  // The daemon's log, for a failure's message.
  std::string logText() const {
    std::string text;
    for (const auto& line : logs_->lines()) text += line.logger + ": " + line.text + "\n";
    return text;
  }
  // Needs at least one recorded call: back() on an empty snapshot is undefined, so tests wait for
  // a call first.
  std::string lastCall() const { return record_->snapshot().back(); }
  // The connection state is read on the host thread, where the application changes it, and not
  // from the test thread.
  bool appConnected() {
    return thread_->call([this] { return app_->connected(); });
  }

  // Decodes everything the peer has got so far, not just what came since the last look, so indexes
  // count from the start of the connection.
  std::vector<dembus::Dem2SdpMsg> received() const {
    std::vector<dembus::Dem2SdpMsg> messages;
    for (const std::string& body : peer_->received()) {
      dembus::Dem2SdpMsg message;
      EXPECT_TRUE(message.ParseFromString(body));
      messages.push_back(message);
    }
    return messages;
  }

  // Declared first and so destroyed last, after everything that uses the sockets in it.
  TempDir dir_;
  std::shared_ptr<RecordingLogManager> logs_ = std::make_shared<RecordingLogManager>();
  std::shared_ptr<ModuleRecord> record_ = std::make_shared<ModuleRecord>();
  std::shared_ptr<ApplicationHost> host_;
  std::shared_ptr<FailingIpc> ipc_;
  std::shared_ptr<DemApp> app_;
  std::unique_ptr<HostThread> thread_;
  std::unique_ptr<DemPeer> peer_;
};

TEST_F(DemAppBus, APeerThatComesLaterGetsOneReadyPerConnection) {
  startDaemon();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_.file("dem-app.sock")); }));
  std::this_thread::sleep_for(300ms);  // the first attempt has failed by now
  // The first round covers a client daemon that starts late, the second one that comes back after
  // a loss; each new connection must bring its own ready.
  for (int round = 0; round < 2; ++round) {
    const auto started = std::chrono::steady_clock::now();
    peer_ = std::make_unique<DemPeer>(dir_.path(), DemPeer::Side::Client);
    ASSERT_TRUE(peer_->wait_for(1, 5s)) << "round " << round;
    // The retry runs every 2 s; a loaded machine gets a second of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The wait is meant to run out: a second message within half a second would be a duplicate
    // ready.
    EXPECT_FALSE(peer_->wait_for(2, 500ms));
    const auto messages = received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type(), dembus::Dem2SdpMsg::ready);
    EXPECT_EQ(messages[0].body_case(), dembus::Dem2SdpMsg::BODY_NOT_SET);
    peer_.reset();  // drops the connection; the daemon tries again at once, then every 2 s
    EXPECT_TRUE(eventually([&] { return !appConnected(); }, 5s));
  }
  // Losing a connection must not stop the whole manager, which also serves "dem-app".
  EXPECT_EQ(ipc_->stops.load(), 0);
}

TEST_F(DemAppBus, EveryMessageTypeReachesItsModuleOperation) {
  startDaemon();
  startPeer();
  const std::string logs = dir_.path();  // made by the test as root, mode 0700
  sendExpectCalls("type: init dem_init { device_id: 7 log_directory: '" + logs +
                      "' version: '6.0.1' device_name: 'desk' work_folder: '/w' "
                      "service_enabled: true }",
                  1);
  EXPECT_EQ(lastCall(), "init 7 " + logs + " 6.0.1 service desk /w");
  // The rows run in order against the one module made above. Absent optional values show as a
  // dash: dataUploadIntervals 30 gives "30", an empty body gives "-".
  const struct {
    const char* message;
    const char* call;
  } table[] = {
      {"type: update sdp_update { tunnel_state: in_office enablers { traceroute: true } }",
       "update on"},
      {"type: update sdp_update { pop_id: 3 }", "update off"},
      {"type: start", "start"},
      {"type: spmEnabled spm_enabled { enabled: true }", "spm_enabled on"},
      {"type: initHwCounters init_hw_counters { dataUploadIntervals: 30 }",
       "init_hardware_counters 30"},
      {"type: initHwCounters init_hw_counters { }", "init_hardware_counters -"},
      {"type: hwEnabled hw_enabled { enabled: true }", "hw_enabled on"},
      {"type: NoUsersOfficeMode no_user_office_mode { enabled: true }", "no_users_office_mode on"},
      {"type: popProbeEnabled pop_probe_enabled { enabled_out_tunnel: true }",
       "pop_probe_enabled on off"},
      {"type: stopHwCounters", "stop_hardware_counters"},
      {"type: startHwCounters", "start_hardware_counters"},
      {"type: updateDeviceId device_id { device_id: 99 }", "update_device_id 99"},
      {"type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: true }",
       "tunnel_api_ignore_private_ip on"},
      {"type: antiTampering anti_tampering_state { is_protected: true }",
       "anti_tampering_state on"},
      // A second init changes only the device id.
      {"type: init dem_init { device_id: 8 log_directory: '/elsewhere' version: '9' }",
       "update_device_id 8"},
  };
  // The init above is call 1, so the first row waits for a total of 2. The 15 rows bring it to 16,
  // and the stop after them is call 17.
  size_t calls = 1;
  for (const auto& row : table) {
    sendExpectCalls(row.message, ++calls);
    EXPECT_EQ(lastCall(), row.call) << row.message;
  }
  {
    // The host thread writes the record, so its fields are read under its mutex.
    std::lock_guard lock(record_->mutex);
    ASSERT_EQ(record_->updates.size(), 2u);
    EXPECT_EQ(record_->updates[0].tunnel_state, dembus::in_office);
    // A missing state arrives as 0, connected.
    EXPECT_EQ(record_->updates[1].tunnel_state, dembus::connected);
    EXPECT_EQ(record_->updates[1].pop_id, 3u);
    // The module is handed the OS collectors: CPU and memory, then Wi-Fi.
    ASSERT_TRUE(record_->counters);
    for (int32_t id : {1, 4, 5, 6}) EXPECT_TRUE(record_->counters->supportedCounter(id)) << id;
    // One collection pass runs before a counter's value is asked for.
    record_->counters->iterateCounters();
    EXPECT_TRUE(record_->counters->getCounter(4).has_value());
  }
  sendExpectCalls("type: stop", ++calls);
  EXPECT_EQ(lastCall(), "stop");
  EXPECT_EQ(record_->destroyedCount(), 1);
}

TEST_F(DemAppBus, MessagesThatCannotBeMetAreLoggedAndChangeNothing) {
  startDaemon();
  startPeer();
  // Before init every operation is refused; so is a frame that is no message.
  const struct {
    const char* message;
    const char* line;
  } uninitialised[] = {
      {"type: update sdp_update { }", "[update] demModule not initialized"},
      {"type: start", "[start] demModule not initialized"},
      {"type: stop", "[stop] demModule not initialized"},
      {"type: spmEnabled spm_enabled { }", "[spm_enabled] demModule not initialized"},
      {"type: initHwCounters", "[init_hardware_counters] demModule not initialized"},
      {"type: hwEnabled", "[hw_enabled] demModule not initialized"},
      {"type: NoUsersOfficeMode",
       "[SupportsDisconnectedNoUsersAsPotentialOfficeMode] demModule not initialized"},
      {"type: popProbeEnabled", "[pop_probe_enabled] demModule not initialized"},
      {"type: stopHwCounters", "[stop_hardware_counters] demModule not initialized"},
      {"type: startHwCounters", "[start_hardware_counters] demModule not initialized"},
      {"type: updateDeviceId", "[update_device_id] demModule not initialized"},
      {"type: tunnelApiIgnorePrivateIp",
       "[tunnel_api_ignore_private_ip] demModule not initialized"},
      {"type: antiTampering", "[anti_tampering_state] demModule not initialized"},
      {"type: init", "Initialization without parameter"},
      {"type: init hw_enabled { }", "Initialization without parameter"},
  };
  for (const auto& row : uninitialised) sendExpectLine(row.message, row.line);
  const int errors = logs_->count("Received Error");
  // Each byte has the continuation bit set, so the first field's tag never ends and the parse
  // fails. The length is explicit because these are raw bytes, not text.
  ASSERT_TRUE(peer_->send(std::string("\xff\xff\xff", 3)));
  EXPECT_TRUE(eventually([&] { return logs_->count("Received Error") == errors + 1; }, 5s));
  EXPECT_TRUE(record_->snapshot().empty());

  // With a module in place the same messages get past the first check and fail on the body.
  sendExpectCalls("type: init dem_init { device_id: 1 }", 1);
  // The last two rows give the type as a number, which protobuf text allows, to reach the dispatch
  // with values it has no case for.
  const struct {
    const char* message;
    const char* line;
  } bodiless[] = {
      {"type: update", "[update] msg sdp_update not populated"},
      // The wrong body counts as none.
      {"type: spmEnabled hw_enabled { enabled: true }",
       "[spm_enabled] msg spm_enabled not populated"},
      {"type: initHwCounters", "[init_hardware_counters] msg init_hw_counters not populated"},
      {"type: hwEnabled", "[hw_enabled] msg hw_enabled not populated"},
      {"type: NoUsersOfficeMode",
       "[SupportsDisconnectedNoUsersAsPotentialOfficeMode] msg no_user_office_mode not populated"},
      {"type: popProbeEnabled", "[pop_probe_enabled] msg pop_probe_enabled not populated"},
      {"type: updateDeviceId", "[update_device_id] msg device_id not populated"},
      {"type: tunnelApiIgnorePrivateIp",
       "[tunnel_api_ignore_private_ip] msg enabled not populated"},
      {"type: antiTampering", "[anti_tampering_state] msg anti_tampering_state not populated"},
      {"type: 14", "Unknown message type"},
      {"type: 1000", "Unknown message type"},
  };
  for (const auto& row : bodiless) sendExpectLine(row.message, row.line);
  // Still only the init: none of the refused messages reached the module, and none of them cost
  // the daemon its module.
  EXPECT_EQ(record_->snapshot().size(), 1u);
  EXPECT_TRUE(thread_->call([this] { return app_->moduleInitialised(); }));
}

TEST_F(DemAppBus, StopDestroysTheModuleUntilTheNextInit) {
  startDaemon();
  startPeer();
  sendExpectCalls("type: init dem_init { device_id: 1 version: 'a' }", 1);
  sendExpectCalls("type: start", 2);
  sendExpectCalls("type: stop", 3);
  sendExpectLine("type: start", "[start] demModule not initialized");
  EXPECT_EQ(record_->destroyedCount(), 1);
  // The total is 4 for init, start, stop and init; the refused start in between adds no call.
  sendExpectCalls("type: init dem_init { device_id: 2 version: 'b' }", 4);
  // The two spaces enclose an empty log directory, and the dashes stand for the device name and
  // work folder that were not given.
  EXPECT_EQ(lastCall(), "init 2  b service - -");  // a new module, initialised anew
  EXPECT_EQ(record_->made, 2);
}

TEST_F(DemAppBus, LosingTheOutboundConnectionStopsTheModuleAndReconnects) {
  startDaemon();
  startPeer();
  // The ready shows that the daemon's outbound connection is up, so its later loss is a real one.
  ASSERT_TRUE(peer_->wait_for(1, 5s));
  sendExpectCalls("type: init dem_init { device_id: 1 }", 1);
  // Only the outbound connection counts: an inbound one closing is only logged.
  auto closings = [&] {
    int n = 0;
    // The comparison adds 0 or 1 per line; only the prefix is compared, so whatever follows it in
    // the line does not matter.
    for (const auto& line : logs_->lines()) n += line.text.rfind("Connection closed: ", 0) == 0;
    return n;
  };
  const int before = closings();
  // Outbound for the peer is inbound for the daemon, so this closes the connection that must not
  // matter to the module.
  peer_->close_outbound();
  EXPECT_TRUE(eventually([&] { return closings() == before + 1; }, 5s));
  EXPECT_TRUE(thread_->call([this] { return app_->moduleInitialised(); }));
  EXPECT_EQ(record_->destroyedCount(), 0);

  // Now the endpoint the daemon connected to goes as well: the module is told to stop and is then
  // destroyed.
  peer_.reset();
  EXPECT_TRUE(eventually([&] { return record_->destroyedCount() == 1; }, 5s));
  EXPECT_EQ(lastCall(), "stop");
  EXPECT_FALSE(thread_->call([this] { return app_->moduleInitialised(); }));
  startPeer();
  ASSERT_TRUE(peer_->wait_for(1, 5s)) << logText();  // ready again
  // The new connection does not bring the module back; the client daemon has to send init again.
  sendExpectLine("type: start", "[start] demModule not initialized");
}

TEST_F(DemAppBus, TelemetryGoesOutInOrderOrIsDroppedWhileDisconnected) {
  startDaemon();
  // No init has been sent yet: the module factory gets its sender when the application comes up,
  // so telemetry can be tried this early.
  TelemetrySender sender = record_->currentSender();
  ASSERT_TRUE(sender);
  // No client daemon: dropped, and the sink hears so.
  ClientCommTelemetry sink(sender, {});
  EXPECT_FALSE(sink.sendSdpUpdateEvent());
  EXPECT_EQ(logs_->count("send_msg_to_sdp: no SDP connection, dropping msg type 1"), 1);

  startPeer();
  ASSERT_TRUE(peer_->wait_for(1, 5s));
  // The peer having the ready is not enough. The sender drops messages while the application does
  // not count itself connected, so that side is awaited too.
  ASSERT_TRUE(eventually([&] { return appConnected(); }, 5s));
  // From two threads of the module's, each in its own order.
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      Telemetry telemetry;
      telemetry.mutable_event()->set_error_msg("b" + std::to_string(i));
      EXPECT_TRUE(sender(telemetry));
    }
  });
  for (int i = 0; i < 20; ++i) {
    Telemetry telemetry;
    telemetry.mutable_event()->set_error_msg("a" + std::to_string(i));
    EXPECT_TRUE(sender(telemetry));
  }
  other.join();
  // Sent after the join, so it is the last frame of all; the loop bounds and the decoding below
  // rely on that.
  EXPECT_TRUE(sink.sendSdpUpdateEvent());
  // One ready, 20 messages from each of the two threads, and the final event make 42.
  ASSERT_TRUE(peer_->wait_for(42, 5s));
  const auto messages = received();
  int next_a = 0, next_b = 0;
  // Runs over indexes 1 to 40, leaving out the ready at 0 and the final event at 41.
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].type(), dembus::Dem2SdpMsg::telemetry);
    const std::string& text = messages[i].dem_endpoint_telemetry().event().error_msg();
    if (text[0] == 'a') {
      // The two threads may interleave in any way; only the numbering within one thread has to
      // rise without gaps.
      EXPECT_EQ(text, "a" + std::to_string(next_a++));
    } else {
      EXPECT_EQ(text, "b" + std::to_string(next_b++));
    }
  }
  EXPECT_EQ(next_a + next_b, 40);
  // The frame as the client daemon's schema reads it.
  const std::string decoded =
      vesk::test::protoc_decode("dembus.Dem2SdpMsg", "dembus.proto", peer_->received().back());
  EXPECT_NE(decoded.find("type: telemetry"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("event_type: DEM_EVENT_TYPE_SDP_UPDATE"), std::string::npos) << decoded;
}

TEST_F(DemAppBus, OnlyARootOwnedDirectoryNoOneElseWritesIsTheModulesLogDirectory) {
  startDaemon();
  startPeer();
  TempDir base;
  const std::string good = base.file("good"), shared = base.file("shared"),
                    group = base.file("group"), link = base.file("link"), user = base.file("user");
  // The modes are set with chmod afterwards because the umask can take bits away from a newly
  // created directory.
  for (const std::string& d : {good, shared, group, user}) std::filesystem::create_directory(d);
  ::chmod(good.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  ::chmod(group.c_str(), 0775);
  // Any user id other than 0 serves here; the directory then fails on its owner alone.
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  // The target is the good directory, so this case is refused for being a link and not for where
  // it leads.
  std::filesystem::create_directory_symlink(good, link);
  const struct {
    std::string requested;
    std::filesystem::path handed;
  } table[] = {
      {good, good},
      {"", ""},  // none named: the module's own rule (its executable's directory)
      {shared, kNoLogDirectory},
      {group, kNoLogDirectory},
      {user, kNoLogDirectory},
      {link, kNoLogDirectory},
      {base.file("missing"), kNoLogDirectory},
      {"relative/logs", kNoLogDirectory},
  };
  // Every row adds an init and a stop, so the eight rows end at 16 calls.
  size_t calls = 0;
  for (const auto& row : table) {
    // Marks where this row's log lines begin, so warnings from earlier rows are not counted again.
    const size_t warnings = logs_->lines().size();
    sendExpectCalls("type: init dem_init { device_id: 1 log_directory: '" + row.requested + "' }",
                    ++calls);
    {
      std::lock_guard lock(record_->mutex);
      EXPECT_EQ(record_->log_directories.back(), row.handed) << row.requested;
    }
    int warned = 0;
    const auto lines = logs_->lines();
    for (size_t i = warnings; i < lines.size(); ++i) {
      warned += lines[i].level == rt::LogLevel::Warning ? 1 : 0;
    }
    // A refusal gives exactly one warning; an accepted or an unnamed directory gives none.
    EXPECT_EQ(warned, row.handed == kNoLogDirectory ? 1 : 0) << row.requested;
    // Without this stop the next row's init would reach the living module as a device id update,
    // and its directory would not be looked at.
    sendExpectCalls("type: stop", ++calls);
  }
}

TEST_F(DemAppBus, AFailedReadyClosesOnlyTheOutboundConnection) {
  startDaemon(/*failing_first_ready=*/true);
  // Only the peer's endpoint is up at this point, so the failure concerns the daemon's outbound
  // connection alone.
  peer_ = std::make_unique<DemPeer>(dir_.path(), DemPeer::Side::Client);
  EXPECT_TRUE(eventually(
      [&] { return logs_->count("Failed to send ready msg to SDP. ex:queue refused") == 1; }, 5s));
  // The application closes the connection whose ready failed, which lets the retry open a fresh
  // one. The armed failure is used up by then, so the second ready goes through.
  EXPECT_TRUE(eventually([&] { return ipc_->closes.load() == 1; }, 5s));
  // "dem-app" still serves, and the next attempt brings the ready.
  ASSERT_TRUE(peer_->connect_within(5s));
  sendExpectCalls("type: init dem_init { device_id: 5 }", 1);
  ASSERT_TRUE(peer_->wait_for(1, 5s));
  EXPECT_EQ(received()[0].type(), dembus::Dem2SdpMsg::ready);
  EXPECT_EQ(ipc_->stops.load(), 0);
}

TEST_F(DemAppBus, OnlyRootPeersMayControlTheDaemon) {
  startDaemon();
  // Opened up so that the kernel lets the other user connect and the daemon's check decides.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(dir_.file("dem-app.sock").c_str(), 0666);
  const std::string path = dir_.file("dem-app.sock");
  // Built once in the parent, so both users send the same bytes and only their identity differs.
  const std::string init = frame("type: init dem_init { device_id: 1 }");
  // Connects as the given user from a child process, so the test itself keeps root, and returns
  // what became of the connection as text.
  auto attempt = [&](uid_t uid, long wait_sec) {
    return vesk::test::run_in_child([&]() -> std::string {
      // The group changes first: once the user id is no longer 0, the process may not change its
      // group.
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) return "setuid failed";
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return "connect failed";
      }
      // A frame on the socket is a 4-byte length in network byte order followed by the message.
      const uint32_t length = htonl(static_cast<uint32_t>(init.size()));
      std::string bytes(reinterpret_cast<const char*>(&length), 4);
      bytes += init;
      // Without MSG_NOSIGNAL, writing to a connection the daemon has already closed would kill the
      // child with SIGPIPE instead of returning an error.
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return "closed";
      char c;
      timeval wait{wait_sec, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      // A result of 0 is an orderly close and an error other than the timeout is a reset; the
      // timeout means the daemon kept the connection.
      const ssize_t n = ::recv(fd, &c, 1, 0);
      // A refused connection is closed with the frame unread, which resets it.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return "closed";
      return "open";
    });
  };
  // The read returns as soon as the daemon closes, so the 5 s are only slack for a slow machine.
  // Root's attempt below waits out its full time, hence the single second.
  EXPECT_EQ(attempt(65534, 5), "closed");
  EXPECT_TRUE(record_->snapshot().empty());
  // Root is heard (the reply never comes, so the read times out with the connection open).
  EXPECT_EQ(attempt(0, 1), "open");
  // The accepted init is the one call on record, so the refused frame did not get through late
  // either.
  EXPECT_EQ(record_->snapshot().size(), 1u);
}

TEST(DemdSdpUpdate, AddressesAndTheMacTextReachTheModuleInItsForm) {
  dembus::SdpUpdate update;
  // The field holds the address in host order, with 0x0a, or 10, as the highest byte; the
  // conversion must turn it into the network order that inet_addr gives.
  update.set_pop_address(0x0a000001);  // 10.0.0.1
  update.set_oot_interface_name("eth0");
  const SdpState state = sdpStateFromUpdate(update);
  const auto& pop = reinterpret_cast<const sockaddr_in&>(state.pop_address);
  EXPECT_EQ(pop.sin_family, AF_INET);
  EXPECT_EQ(pop.sin_port, 0);
  EXPECT_EQ(pop.sin_addr.s_addr, inet_addr("10.0.0.1"));
  const auto& gateway = reinterpret_cast<const sockaddr_in&>(state.oot_gw_address);
  EXPECT_EQ(gateway.sin_family, AF_INET);  // missing: 0.0.0.0
  EXPECT_EQ(gateway.sin_addr.s_addr, 0u);
  // Fields missing from the update arrive as their zero values, and for the tunnel state zero is
  // connected.
  EXPECT_EQ(state.tunnel_state, dembus::connected);
  EXPECT_EQ(state.configure_interval, 0u);
  EXPECT_EQ(state.oot_interface_name, "eth0");
  EXPECT_FALSE(state.oot_interface_mac_address);

  // Dashes become colons and letters lower case. The all-zero address, a text without separators
  // and one that mixes both kinds count as no address at all.
  const struct {
    const char* text;
    std::optional<std::string> mac;
  } macs[] = {
      {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
      {"00:00:00:00:00:00", std::nullopt},
      {"001A2B3C4D5E", std::nullopt},
      {"00:1A-2B:3C:4D:5E", std::nullopt},
  };
  for (const auto& row : macs) {
    // The same update is used again; each row overwrites the text of the one before.
    update.set_oot_interface_mac_address(row.text);
    EXPECT_EQ(sdpStateFromUpdate(update).oot_interface_mac_address, row.mac) << row.text;
  }
}

}  // namespace
}  // namespace vesk::dem
