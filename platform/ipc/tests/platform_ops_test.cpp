/*
 * Exercises the callback table that platform_ops_init fills, feeding it recording senders and
 * device getters with fixed answers and then calling the table's entries. The recorders append to
 * g_sent and answer g_result, so a test chooses the result, calls an entry and reads back what was
 * sent. One test swaps in send_to_ui, which takes the packed command through a real UiIpcServer to
 * a connected socket peer. Host identity is compared with the running system, and once more in a
 * child process whose host name cannot be resolved.
 */
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UiIpcServer.h"
#include "ipc_test_util.h"
#include "platform-ops.h"
#include "vesk-unique.h"

namespace platform_ops_test {

using vesk::ipc_test::RawPeer;
using vesk::test::LogCapture;
using vesk::test::TempDir;

// What the service's senders were given, and what they answer.
struct Sent {
  IPCCommandId id;
  int code;
  std::string text;
  std::vector<uint8_t> payload;
};
std::mutex g_mutex;
std::vector<Sent> g_sent;
// What both recorders return. Tests set it negative to drive the failure paths; SetUp puts it back
// to 1.
ssize_t g_result = 1;
// Borrowed from the test that owns the server. While it is null, send_to_ui answers as if no UI
// were connected.
vesk::uiipc::UiIpcServer* g_server = nullptr;

ssize_t record_cmd(IPCCommandId id, int code, const char* text) {
  std::lock_guard lock(g_mutex);
  g_sent.push_back(Sent{id, code, text, {}});
  return g_result;
}

// Copies the payload, so the caller's buffer has to live only for the length of the call while the
// test unpacks the bytes later.
ssize_t record_protobuf_cmd(IPCCommandId id, int code, const uint8_t* payload, size_t length) {
  std::lock_guard lock(g_mutex);
  g_sent.push_back(Sent{id, code, "", std::vector<uint8_t>(payload, payload + length)});
  return g_result;
}

// Stands in for the service's protobuf send: packs the command and hands it to the UI socket
// server, as the daemon will.
ssize_t send_to_ui(IPCCommandId id, int code, const uint8_t* payload, size_t length) {
  // The notification entry logs this result as "no UI is connected", apart from other errors.
  if (g_server == nullptr || !g_server->isConnected()) return -107;
  IPCCommand command = IPC__COMMAND__INIT;
  command.command_id = id;
  // protobuf-c packs an optional number, enum or bytes field only if its has_ flag is set, so each
  // value below needs its flag.
  command.has_command_code = 1;
  command.command_code = code;
  command.has_response_format = 1;
  command.response_format = IPC__RESPONSE__FORMAT__Protobuf;
  command.has_protobuf_payload = 1;
  // The struct's pointer is not const, but packing only reads through it. The command borrows the
  // payload and must not be freed with it.
  command.protobuf_payload.data = const_cast<uint8_t*>(payload);
  command.protobuf_payload.len = length;
  // ipc__command__pack checks no bounds, so the buffer must first have exactly the packed size.
  std::string frame(ipc__command__get_packed_size(&command), '\0');
  ipc__command__pack(&command, reinterpret_cast<uint8_t*>(frame.data()));
  g_server->send(frame);
  return static_cast<ssize_t>(frame.size());
}

// Device getters with known answers; the texts are longer than their fields where a getter
// must cut.
void text(char* buffer, size_t size, const char* value) {
  // Writes at most size - 1 characters and a terminator, so a text too long for its field is cut
  // and stays a valid string.
  std::snprintf(buffer, size, "%s", value);
}
// Initialised by position: the order must follow the members of DeviceInfoGetters. The last getter
// fills just two rows of the block, which lets a test check that an untouched row reads as empty.
const DeviceInfoGetters kDevice{
    [] { return uint64_t{0x0000ffeeddccbbaa}; },
    [] { return 3; },
    [] { return 4; },
    [] { return uint64_t{1700000000}; },
    [](char* b, size_t n) { text(b, n, "Linux"); },
    [](char* b, size_t n) { text(b, n, "x86_64"); },
    [](char* b, size_t n) { text(b, n, "Debian GNU/Linux 12 (bookworm)"); },
    [](char* b, size_t n) { text(b, n, "thin-client-7"); },
    [](char (*block)[50]) {
      text(block[OS_INFO_FULL_VERSION], 50, "Debian GNU/Linux 12 (bookworm)");
      text(block[OS_INFO_MAJOR], 50, "12");
    },
};

class PlatformOpsTest : public ::testing::Test {
 protected:
  // Also called by hand inside a test, to start each table case with an empty record.
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_sent.clear();
    g_result = 1;
  }
  // Returns a copy, so that callers can look through it without holding the lock.
  std::vector<Sent> sent() {
    std::lock_guard lock(g_mutex);
    return g_sent;
  }
  DeviceInformationCallbacks ops() {
    // Value-initialised, so an entry that the init leaves alone is empty rather than garbage.
    DeviceInformationCallbacks table{};
    EXPECT_EQ(
        platform_ops_init(&table, kDevice, UiCommandSender{&record_cmd, &record_protobuf_cmd}),
        &table);
    return table;
  }
};

// An absent field (nullopt) is kept apart from one that is present but empty.
struct Notification {
  std::optional<std::string> title;
  std::optional<std::string> body;
};

Notification unpack(const std::vector<uint8_t>& payload) {
  vesk::pbc_ptr<IPCUserNotification> message(
      ipc__user_notification__unpack(nullptr, payload.size(), payload.data()));
  EXPECT_TRUE(message);
  Notification out;
  // The message is tested again because a failed EXPECT_TRUE does not end the function. The
  // strings are copied, as the message is freed on return.
  if (message && message->title) out.title = message->title;
  if (message && message->body) out.body = message->body;
  return out;
}

TEST_F(PlatformOpsTest, UserNotificationsAreCutAndPacked) {
  // Three bytes in UTF-8, like the euro below. That is why a title limited to 256 bytes is cut at
  // 253: 253 + 3 = 256.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  std::string long_body;
  for (int i = 0; i < 1500; ++i) long_body += euro;  // 4500 bytes
  struct Case {
    std::string title;
    std::string body;
    std::optional<std::string> title_sent;
    std::optional<std::string> body_sent;
  };
  // A title of exactly 256 bytes passes uncut, and an empty text is left out of the message. The
  // long body keeps 1364 euros, 4092 bytes, which the ellipsis brings to 4095; one more euro would
  // make 4098.
  const Case cases[] = {
      {std::string(300, 't'), "body", std::string(253, 't') + ellipsis, "body"},
      {std::string(256, 't'), "", std::string(256, 't'), std::nullopt},
      // 254 bytes of "t" and a euro straddle the cut at 253: the euro goes whole.
      {std::string(252, 't') + euro + "tt", "", std::string(252, 't') + ellipsis, std::nullopt},
      // "x" and 86 euros are 259 bytes; 253 bytes hold "x" and 84 of them.
      {std::string(1, 'x') + std::string(long_body, 0, size_t{86} * 3), "b",
       "x" + std::string(long_body, 0, size_t{84} * 3) + ellipsis, "b"},
      {"", "only a body", std::nullopt, "only a body"},
      {"", long_body, std::nullopt, std::string(long_body, 0, size_t{1364} * 3) + ellipsis},
  };
  auto table = ops();
  for (const auto& c : cases) {
    SetUp();
    table.sendUserNotification(c.title, c.body);
    auto calls = sent();
    // Must be an ASSERT: calls[0] below would be out of range if nothing had been recorded.
    ASSERT_EQ(calls.size(), 1u) << c.title.size();
    EXPECT_EQ(calls[0].id, IPC__COMMAND__ID__user_notification);
    EXPECT_EQ(calls[0].code, 0);
    Notification n = unpack(calls[0].payload);
    EXPECT_EQ(n.title, c.title_sent);
    EXPECT_EQ(n.body, c.body_sent);
  }
}

TEST_F(PlatformOpsTest, NotificationsThatAreNotSent) {
  auto table = ops();
  LogCapture log;
  table.sendUserNotification("", "");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log.contains("Ignoring an empty user notification"));
  EXPECT_TRUE(log.contains("sendUserNotification"));

  g_result = -107;
  table.sendUserNotification("title", "");
  EXPECT_TRUE(log.contains("User notification dropped because no UI is connected"));
  g_result = -5;
  table.sendUserNotification("title", "");
  EXPECT_TRUE(log.contains("Failed to send user notification to UI: error=-5"));
  // The calls answered with -107 and -5 both reached the sender; the empty notification was
  // stopped before it.
  EXPECT_EQ(sent().size(), 2u);

  // Without the service's senders the two UI entries stay empty.
  DeviceInformationCallbacks bare{};
  platform_ops_init(&bare, kDevice, UiCommandSender{nullptr, nullptr});
  EXPECT_FALSE(bare.sendStatusText);
  EXPECT_FALSE(bare.sendUserNotification);
  EXPECT_NE(bare.fillDeviceInformation, nullptr);
}

// The sender's result must come back unchanged, whether positive or negative, along with the code
// and text handed in.
TEST_F(PlatformOpsTest, StatusTextPassesTheResultOn) {
  auto table = ops();
  g_result = 42;
  EXPECT_EQ(table.sendStatusText(-21, "Authentication failed"), 42);
  g_result = -107;
  EXPECT_EQ(table.sendStatusText(0, "connected"), -107);
  auto calls = sent();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, IPC__COMMAND__ID__Status);
  EXPECT_EQ(calls[0].code, -21);
  EXPECT_EQ(calls[0].text, "Authentication failed");
}

// From the table through the UI socket server to a connected UI.
TEST_F(PlatformOpsTest, NotificationReachesTheUi) {
  // Declared before the server, so it is destroyed after it and the socket's directory outlasts
  // the socket.
  TempDir dir;
  vesk::uiipc::UiIpcServerOptions options;
  options.runDirectory = dir.path();
  vesk::uiipc::UiIpcServer server(nullptr, options);
  g_server = &server;
  DeviceInformationCallbacks table{};
  platform_ops_init(&table, kDevice, UiCommandSender{&record_cmd, &send_to_ui});

  LogCapture log;
  table.sendUserNotification("before any UI", "");
  EXPECT_TRUE(log.contains("User notification dropped because no UI is connected"));

  RawPeer ui(vesk::uiipc::UiIpcServer::socketPath(dir.path()));
  // The server notices the connection on its own time; a notification sent before that would be
  // dropped like the one above.
  ASSERT_TRUE(vesk::test::eventually([&] { return server.isConnected(); }));
  // The title is 303 bytes and is cut to 253 plus the ellipsis. The body's four-byte character
  // must arrive whole.
  table.sendUserNotification(std::string(300, 'T') + "\xE2\x82\xAC", "Body \xF0\x9F\x98\x80");
  auto frame = ui.read_frame();
  g_server = nullptr;
  ASSERT_TRUE(frame);
  vesk::pbc_ptr<IPCCommand> command(ipc__command__unpack(
      nullptr, frame->size(), reinterpret_cast<const uint8_t*>(frame->data())));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->command_id, IPC__COMMAND__ID__user_notification);
  ASSERT_TRUE(command->has_protobuf_payload);
  Notification n =
      unpack(std::vector<uint8_t>(command->protobuf_payload.data,
                                  command->protobuf_payload.data + command->protobuf_payload.len));
  EXPECT_EQ(n.title, std::string(253, 'T') + "\xE2\x80\xA6");
  EXPECT_EQ(n.body, "Body \xF0\x9F\x98\x80");
}

TEST_F(PlatformOpsTest, DeviceInformation) {
  auto table = ops();
  EXPECT_EQ(table.fillDeviceInformation(nullptr, nullptr), -14);
  device_info info;
  // Filled with a non-zero pattern, so the fields expected to be zero or empty below pass only if
  // the fill clears them.
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(table.fillDeviceInformation(nullptr, &info), 0);
  EXPECT_EQ(info.device_id, 0x0000ffeeddccbbaau);
  EXPECT_EQ(info.conn_type, 3);
  EXPECT_EQ(info.os_type, 3);
  EXPECT_EQ(info.device_category, 4);
  EXPECT_EQ(info.client_version_number, 9678u);
  EXPECT_EQ(info.device_uptime, 1700000000u);
  EXPECT_STREQ(info.client_version_name, "6.0.1.9678");
  EXPECT_STREQ(info.device_type, "Linux");
  EXPECT_STREQ(info.cpu_architecture, "x86_64");
  EXPECT_STREQ(info.os_version, "Debian GNU/Linux 12");  // 19 characters of the 20-byte field
  // The id 0x0000ffeeddccbbaa is written lowest byte first: aa, then bb, up to ff. The two zero
  // bytes at the top are left out.
  EXPECT_STREQ(info.visible_device_id, "aa:bb:cc:dd:ee:ff");
  EXPECT_STREQ(info.visible_device_name, "thin-client-7");
  EXPECT_STREQ(info.os_info[OS_INFO_FULL_VERSION], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_STREQ(info.os_info[OS_INFO_MAJOR], "12");
  EXPECT_STREQ(info.os_info[OS_INFO_MINOR], "");
  // Fields the fill does not own stay zero.
  EXPECT_EQ(info.client_release_group, 0);
  EXPECT_EQ(info.num_all_mac_addresses, 0u);
  EXPECT_EQ(info.device_uuid[0], '\0');
  EXPECT_EQ(info.device_mac_address[0], '\0');

  // Without getters only the fixed values are written.
  DeviceInformationCallbacks bare{};
  platform_ops_init(&bare, DeviceInfoGetters{}, UiCommandSender{});
  // The same struct is used again with the earlier answers still in it, so a zero id and an empty
  // type show that old values are cleared.
  ASSERT_EQ(bare.fillDeviceInformation(nullptr, &info), 0);
  EXPECT_EQ(info.device_id, 0u);
  EXPECT_STREQ(info.device_type, "");
  EXPECT_STREQ(info.client_version_name, "6.0.1.9678");
}

TEST_F(PlatformOpsTest, HostIdentity) {
  auto table = ops();
  // A null pointer must be ignored.
  table.fillHostIdentity(nullptr);
  HostIdentity identity;
  // Leaves no terminator anywhere, so the string checks hold only if the fill ends its strings
  // itself.
  std::memset(&identity, 'x', sizeof(identity));
  table.fillHostIdentity(&identity);
  char host[512] = {};
  // The last byte stays zero, because gethostname need not terminate a name it had to cut.
  gethostname(host, sizeof(host) - 1);
  EXPECT_STREQ(identity.hostName, host);
  EXPECT_EQ(std::string(identity.userId), std::to_string(getuid()));
  // The full name depends on the machine's resolver, so only its termination within the field is
  // checked.
  EXPECT_LT(strlen(identity.fqdn), sizeof(identity.fqdn));
}

// A host name that does not resolve: in a child with its own host name and its own view of
// /etc, where names come from an empty hosts file only.
TEST_F(PlatformOpsTest, HostIdentityOfAnUnresolvableName) {
  VESK_NEED_ROOT();
  TempDir etc;
  vesk::test::write_file(etc.file("hosts"), "");
  // Limits host lookups to the hosts file, which is empty, so that no DNS server can answer for
  // the name.
  vesk::test::write_file(etc.file("nsswitch.conf"), "hosts: files\n");
  // Each failing step returns its own text, so the final comparison shows which one went wrong.
  std::string result = vesk::test::run_in_child([&]() -> std::string {
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return "unshare failed";
    // Without this the bind mounts below could propagate to the parent's mount namespace where "/"
    // is shared, and replace the machine's own files.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount failed";
    for (const char* name : {"hosts", "nsswitch.conf"}) {
      std::string from = etc.file(name);
      std::string to = std::string("/etc/") + name;
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind failed";
    }
    const char* name = "vesk-unresolvable-host";
    if (sethostname(name, strlen(name)) != 0) return "sethostname failed";
    HostIdentity identity;
    platform_fill_host_identity(&identity);
    return std::string(identity.hostName) + "|" + identity.fqdn + "|" + identity.userId;
  });
  // The host name is still reported, the full name is empty and the user id is root's.
  EXPECT_EQ(result, "vesk-unresolvable-host||0");
}

}  // namespace platform_ops_test
