#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon-settings.h"
#include "ipc-cmd.h"
#include "sandbox.h"
#include "caller-cred.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

using vesk::pbc_ptr;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::TestCaller;
using vesk::test::write_file;

// protoc's reading of packed IPC_Command bytes.
std::string protoc_decode(const uint8_t* data, size_t len) {
  vesk::test::TempDir dir;
  write_file(dir.file("in.bin"), std::string(reinterpret_cast<const char*>(data), len));
  std::string out;
  std::string cmd = std::string(VESK_PROTOC) + " -I" VESK_PROTO_ROOT +
                    " --decode=IPC_Command common/ipc.proto < " + dir.file("in.bin");
  EXPECT_EQ(vesk::test::run_command(cmd, &out), 0) << out;
  return out;
}

// Restores the thread's request id when a test ends.
struct RequestIdScope {
  uint32_t saved = get_cmd_request_id();
  ~RequestIdScope() { set_cmd_request_id(saved); }
};

TEST(CommandSerialization, CodesAreMagnitudesAndRequestIdsFollowTheThread) {
  RequestIdScope scope;
  uint8_t buf[256];
  set_cmd_request_id(0);
  ssize_t n = serialize_cmd(IPC__COMMAND__ID__Status, -14, "busy", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(protoc_decode(buf, static_cast<size_t>(n)),
            "command_id: Status\ncommand_payload: \"busy\"\ncommand_code: 14\n"
            "response_format: Text\n");
  n = serialize_cmd_format(IPC__COMMAND__ID__configuration, 0, nullptr, IPC__RESPONSE__FORMAT__Json,
                           buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(protoc_decode(buf, static_cast<size_t>(n)),
            "command_id: configuration\ncommand_code: 0\nresponse_format: Json\n");

  set_cmd_request_id(7);
  n = serialize_cmd(IPC__COMMAND__ID__Version, 0, "v", buf, sizeof(buf));
  EXPECT_EQ(protoc_decode(buf, static_cast<size_t>(n)),
            "command_id: Version\ncommand_payload: \"v\"\ncommand_code: 0\n"
            "response_format: Text\nrequest_id: 7\n");
  // Another thread handles no request.
  std::string other;
  std::thread([&] {
    uint8_t local[64];
    ssize_t m = serialize_cmd(IPC__COMMAND__ID__Verbose, 0, nullptr, local, sizeof(local));
    other = protoc_decode(local, static_cast<size_t>(m));
  }).join();
  EXPECT_EQ(other, "command_id: Verbose\ncommand_code: 0\nresponse_format: Text\n");

  // A buffer one byte short takes nothing.
  vesk::test::LogCapture log;
  std::vector<uint8_t> exact(static_cast<size_t>(n));
  EXPECT_EQ(serialize_cmd(IPC__COMMAND__ID__Version, 0, "v", exact.data(), exact.size()), n);
  EXPECT_EQ(serialize_cmd(IPC__COMMAND__ID__Version, 0, "v", exact.data(), exact.size() - 1), -1);
  EXPECT_TRUE(log.contains("no enough space for cmd (" + std::to_string(n - 1) + "/" +
                           std::to_string(n) + ")"));
}

TEST(CommandSerialization, ProtobufPayloadSizeQueryAndShortBuffers) {
  RequestIdScope scope;
  set_cmd_request_id(0);
  const uint8_t payload[] = {0x0a, 0x02, 'h', 'i'};
  ssize_t size = serialize_cmd_protobuf(IPC__COMMAND__ID__user_notification, -5, payload,
                                        sizeof(payload), nullptr, 0);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  EXPECT_EQ(serialize_cmd_protobuf(IPC__COMMAND__ID__user_notification, -5, payload,
                                   sizeof(payload), buf.data(), buf.size() - 1),
            -90);
  EXPECT_EQ(serialize_cmd_protobuf(IPC__COMMAND__ID__user_notification, -5, payload,
                                   sizeof(payload), nullptr, buf.size() - 1),
            -90);
  ASSERT_EQ(serialize_cmd_protobuf(IPC__COMMAND__ID__user_notification, -5, payload,
                                   sizeof(payload), buf.data(), buf.size()),
            size);
  EXPECT_EQ(protoc_decode(buf.data(), buf.size()),
            "command_id: user_notification\ncommand_code: 5\nresponse_format: Protobuf\n"
            "protobuf_payload: \"\\n\\002hi\"\n");
  EXPECT_EQ(serialize_cmd_protobuf(IPC__COMMAND__ID__Diagnostics, 0, nullptr, 3, nullptr, 0), -22);
  // An empty payload is still present.
  uint8_t small[32];
  ssize_t n =
      serialize_cmd_protobuf(IPC__COMMAND__ID__Diagnostics, 0, nullptr, 0, small, sizeof(small));
  ASSERT_GT(n, 0);
  EXPECT_EQ(protoc_decode(small, static_cast<size_t>(n)),
            "command_id: Diagnostics\ncommand_code: 0\nresponse_format: Protobuf\n"
            "protobuf_payload: \"\"\n");
}

TEST(CommandSerialization, UpdateMessage) {
  RequestIdScope scope;
  set_cmd_request_id(9);  // update messages carry no request id
  uint8_t buf[128];
  size_t n = serialize_update_msg(UPDATE__STATUS__Installing, "6.1.0", nullptr, buf, sizeof(buf));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(
      protoc_decode(buf, n),
      "command_id: update_msg\nupdate_msg {\n  status: Installing\n  version: \"6.1.0\"\n}\n");
  EXPECT_EQ(serialize_update_msg(UPDATE__STATUS__Idle, "6.1.0", "p.deb", buf, 4), 0u);
}

client_cfg sample_cfg() {
  client_cfg c{};
  c.custom_dev_id = 0x1122334455667788ull;
  std::strcpy(c.user, "alice");
  std::strcpy(c.account, "acme");
  std::strcpy(c.password, "PW-secret");
  std::strcpy(c.server_addr, "pop.example");
  c.server_port = 443;
  c.dns_status_port = 53;
  std::strcpy(c.user_defined_cc, "de");
  c.reconnect_timeout_sec = 30;
  c.to_tun_prefix = 0x0000000a;
  c.to_tun_prefix_len = 8;
  c.route_metric = 600;
  c.dns_append = 1;
  c.use_systemd_resolv = 1;
  std::strcpy(c.mfa_pincode, "123456");
  std::strcpy(c.certificate_path, "/w/dev.p12");
  std::strcpy(c.certificate_pass, "CP-secret");
  std::strcpy(c.working_path, "/w");
  c.headless = 1;
  c.tun_protocol = 2;
  c.office_mode_detection = true;
  return c;
}

TEST(CommandSerialization, ConfigurationAndItsConnectArgumentsForm) {
  client_cfg c = sample_cfg();
  uint8_t buf[1024];
  size_t n = serialize_cfg(IPC__COMMAND__ID__Connect, &c, buf, sizeof(buf));
  ASSERT_GT(n, 0u);
  const std::string common =
      "  server_port: 443\n  dns_status_port: 53\n  user_defined_cc: \"de\"\n"
      "  reconnect_timeout_sec: 30\n  to_tun_prefix: 10\n  to_tun_prefix_len: 8\n"
      "  route_metric: 600\n  dns_append: 1\n  use_systemd_resolv: true\n";
  EXPECT_EQ(protoc_decode(buf, n),
            "command_id: Connect\ncommand_cfg {\n  custom_dev_id: 1234605616436508552\n"
            "  user: \"alice\"\n  account: \"acme\"\n  password: \"PW-secret\"\n"
            "  server_addr: \"pop.example\"\n" +
                common +
                "  mfa_pincode: \"123456\"\n  certificate_path: \"/w/dev.p12\"\n"
                "  working_path: \"/w\"\n  headless: 1\n  reset_cred: false\n"
                "  certificate_pass: \"CP-secret\"\n  tun_protocol: 2\n  check_update: false\n"
                "  office_mode_detection: true\n  telemetry_failure_chains_enabled: false\n"
                "  enable_tdt_login: 0\n}\nresponse_format: Text\n");

  size_t m = serialize_cfg_format_without_secrets(IPC__COMMAND__ID__Connect, &c,
                                                  IPC__RESPONSE__FORMAT__Text, buf, sizeof(buf));
  ASSERT_GT(m, 0u);
  std::string args = protoc_decode(buf, m);
  for (const char* secret :
       {"password", "mfa_pincode", "certificate_pass", "PW-secret", "123456", "CP-secret"}) {
    EXPECT_EQ(args.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(args.find("certificate_path: \"/w/dev.p12\""), std::string::npos);
  EXPECT_NE(args.find("user: \"alice\""), std::string::npos);

  // Exactly the packed size fits; one byte less takes nothing.
  std::vector<uint8_t> exact(n);
  EXPECT_EQ(serialize_cfg(IPC__COMMAND__ID__Connect, &c, exact.data(), n), n);
  vesk::test::LogCapture log;
  EXPECT_EQ(serialize_cfg(IPC__COMMAND__ID__Connect, &c, exact.data(), n - 1), 0u);
  EXPECT_TRUE(log.contains("no enough space for cfg"));
}

// Bytes from python's protobuf runtime, read into the record: widths, 16-bit and one-byte
// fields, and the office-mode rule against the stored preference.
TEST(CommandSerialization, ForeignBytesIntoTheRecord) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    make_dirs("/py");
    std::string out;
    ASSERT_EQ(vesk::test::run_command(std::string(VESK_PROTOC) + " -I" VESK_PROTO_ROOT +
                                          " --python_out=/py common/ipc.proto",
                                      &out),
              0)
        << out;
    write_file("/py/make.py",
               "import sys\n"
               "sys.path.insert(0, '/py/common')\n"
               "import ipc_pb2 as p\n"
               "c = p.IPC_Command(command_id=p.Connect, request_id=11)\n"
               "g = c.command_cfg\n"
               "g.user = 'u' * 100\n"
               "g.account = 'acme'\n"
               "g.server_port = 70000\n"
               "g.route_metric = 65536 + 25\n"
               "g.user_defined_cc = 'dexx'\n"
               "g.mfa_pincode = '123456789'\n"
               "g.certificate_path = 'c' * 200\n"
               "g.working_path = 'w' * 120\n"
               "g.device_posture_mock_file = 'm' * 120\n"
               "g.telemetry_file_path = '/none/' + 't' * 200\n"
               "g.headless = 257\n"
               "g.enable_tdt_login = 2\n"
               "g.reset_cred = True\n"
               "if len(sys.argv) > 2: g.office_mode_detection = sys.argv[2] == '1'\n"
               "open(sys.argv[1], 'wb').write(c.SerializeToString())\n");
    auto read_record = [](const std::string& office_arg, client_cfg* cfg) {
      std::string cmd = VESK_PYTHON3 " /py/make.py /py/cmd.bin " + office_arg;
      std::string output;
      ASSERT_EQ(vesk::test::run_command(cmd, &output), 0) << output;
      std::string wire = vesk::test::read_file("/py/cmd.bin");
      pbc_ptr<IPCCommand> msg(ipc__command__unpack(nullptr, wire.size(),
                                                   reinterpret_cast<const uint8_t*>(wire.data())));
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->command_id, IPC__COMMAND__ID__Connect);
      EXPECT_EQ(msg->request_id, 11u);
      *cfg = client_cfg{};
      ASSERT_EQ(deserialize_cfg(msg->command_cfg, cfg), 0);
    };

    client_cfg cfg{};
    read_record("", &cfg);
    EXPECT_EQ(std::string(cfg.user), std::string(63, 'u'));
    EXPECT_STREQ(cfg.account, "acme");
    EXPECT_EQ(cfg.server_port, 70000 & 0xffff);
    EXPECT_EQ(cfg.route_metric, 25);
    EXPECT_STREQ(cfg.user_defined_cc, "de");
    EXPECT_STREQ(cfg.mfa_pincode, "1234567");
    EXPECT_EQ(std::string(cfg.certificate_path), std::string(127, 'c'));
    EXPECT_EQ(std::string(cfg.working_path), std::string(95, 'w'));
    EXPECT_EQ(std::string(cfg.device_posture_mock_file), std::string(95, 'm'));
    EXPECT_EQ(std::strlen(cfg.telemetry_file_path), 127u);
    EXPECT_EQ(cfg.headless, 1);
    EXPECT_EQ(cfg.enable_tdt_login, 2);
    EXPECT_EQ(cfg.reset_cred, 1);
    EXPECT_EQ(cfg.regional.multi_region_is_enabled_override, 1);
    EXPECT_FALSE(cfg.office_mode_detection);  // no preference stored: detection on

    ASSERT_TRUE(set_office_mode_detection(false));
    read_record("", &cfg);
    EXPECT_TRUE(cfg.office_mode_detection);
    ASSERT_TRUE(set_office_mode_detection(true));
    read_record("", &cfg);
    EXPECT_FALSE(cfg.office_mode_detection);
    read_record("1", &cfg);  // the request's own value wins
    EXPECT_TRUE(cfg.office_mode_detection);
    ASSERT_TRUE(set_office_mode_detection(false));
    read_record("0", &cfg);
    EXPECT_FALSE(cfg.office_mode_detection);

    vesk::test::LogCapture log;
    EXPECT_EQ(deserialize_cfg(nullptr, &cfg), -1);
    EXPECT_TRUE(log.contains("empty ipcCfg"));
  });
}

// What the daemon packs it reads back the same. Unpacking reads no file the request names;
// the command that takes the request reads the named credential and the telemetry file of the
// caller's folder once that folder is known to be the caller's.
TEST(CommandSerialization, RecordRoundTrip) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/w");
    write_file("/w/vesk_cred.cfg", R"({"workspace": "acme", "user_name": "alice"})");
    write_file("/w/vesk_telemetry.cfg", "1\nhttps://telemetry.test/in");
    client_cfg c = sample_cfg();
    std::strcpy(c.cred_file_path, "/w/vesk_cred.cfg");
    std::strcpy(c.telemetry_file_path, "/elsewhere/telemetry.cfg");
    c.office_mode_detection = false;
    uint8_t buf[1024];
    size_t n = serialize_cfg(IPC__COMMAND__ID__add_user, &c, buf, sizeof(buf));
    pbc_ptr<IPCCommand> msg(ipc__command__unpack(nullptr, n, buf));
    ASSERT_TRUE(msg);
    client_cfg back{};
    ASSERT_EQ(deserialize_cfg(msg->command_cfg, &back), 0);
    EXPECT_STREQ(back.cred.workspace, "");
    EXPECT_EQ(back.telemetry_state, 0);
    back.regional = c.regional;
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both start zero-filled ({})
    EXPECT_EQ(std::memcmp(&back, &c, sizeof(c)), 0);

    // The caller's own folder: the files are read from it, the telemetry file always the one
    // of the folder.
    const TestCaller owner = TestCaller::ui(0);
    back = client_cfg{};
    ASSERT_EQ(service_cfg_from_request(msg->command_cfg, &back), REQUEST_CFG_OK);
    EXPECT_STREQ(back.cred.workspace, "acme");
    EXPECT_STREQ(back.cred.user_name, "alice");
    EXPECT_STREQ(back.telemetry_file_path, "/w/vesk_telemetry.cfg");
    EXPECT_EQ(back.telemetry_state, 1);
    EXPECT_STREQ(back.telemetry_url, "https://telemetry.test/in");
    EXPECT_TRUE(back.working_folder.set);

    // Another user's folder is not read at all.
    const TestCaller other = TestCaller::ui(4321);
    back = client_cfg{};
    EXPECT_EQ(service_cfg_from_request(msg->command_cfg, &back), REQUEST_CFG_FOLDER_REFUSED);
    EXPECT_STREQ(back.cred.workspace, "");
    EXPECT_EQ(back.telemetry_state, 0);
  });
}

}  // namespace
