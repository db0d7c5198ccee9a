// A connect request on its way from the command-line client's record over the command channel
// into the daemon's record and on to the run's connect arguments: each hop converts in one
// function, and every field arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <protobuf-c/protobuf-c.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "ipc-cmd.h"
#include "session-driver.h"
#include "vesk-connect-records.h"

namespace {

struct CommandDeleter {
  void operator()(IPCCommand* command) const { ipc__command__free_unpacked(command, nullptr); }
};
using CommandPtr = std::unique_ptr<IPCCommand, CommandDeleter>;

// A record with every field the channel carries set apart from its default.
client_cfg every_field_set() {
  client_cfg c{};
  c.custom_dev_id = 0x1122334455667788ull;
  std::strcpy(c.user, "alice");
  std::strcpy(c.account, "acme");
  std::strcpy(c.password, "PW-secret");
  std::strcpy(c.reg_code, "REG-1");
  std::strcpy(c.server_addr, "pop.example");
  c.server_port = htons(8443);
  c.dns_status_port = htons(5353);
  std::strcpy(c.user_defined_cc, "de");
  c.reconnect_timeout_sec = 30;
  c.to_tun_prefix = htonl(0x0a000000);
  c.to_tun_prefix_len = 8;
  c.route_metric = 600;
  c.dns_append = 1;
  c.use_systemd_resolv = 1;
  std::strcpy(c.mfa_pincode, "123456");
  std::strcpy(c.certificate_path, "/w/dev.p12");
  std::strcpy(c.certificate_pass, "CP-secret");
  std::strcpy(c.cred_file_path, "/w/vesk_cred.cfg");
  std::strcpy(c.telemetry_file_path, "/w/vesk_telemetry.cfg");
  std::strcpy(c.working_path, "/w");
  std::strcpy(c.device_posture_mock_file, "/w/posture.json");
  c.headless = 1;
  c.enable_tdt_login = 1;
  c.reset_cred = 1;
  c.tun_protocol = 2;
  c.check_update = true;
  c.office_mode_detection = true;
  c.telemetry_failure_chains_enabled = true;
  return c;
}

CommandPtr packed_and_read(const client_cfg& c, std::vector<uint8_t>* bytes) {
  bytes->assign(4096, 0);
  const size_t n = serialize_cfg(IPC__COMMAND__ID__Connect, &c, bytes->data(), bytes->size());
  bytes->resize(n);
  return CommandPtr(ipc__command__unpack(nullptr, bytes->size(), bytes->data()));
}

// The names of the message's fields that are not present.
std::set<std::string> absent_fields(const ProtobufCMessage* message) {
  std::set<std::string> absent;
  const ProtobufCMessageDescriptor* d = message->descriptor;
  const auto* base = reinterpret_cast<const uint8_t*>(message);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor& f = d->fields[i];
    bool present = false;
    if (f.type == PROTOBUF_C_TYPE_STRING) {
      const char* text = nullptr;
      std::memcpy(&text, base + f.offset, sizeof(text));
      present = text != nullptr && text[0] != '\0';
    } else {
      protobuf_c_boolean has = 0;
      std::memcpy(&has, base + f.quantifier_offset, sizeof(has));
      present = has != 0;
    }
    if (!present) absent.insert(f.name);
  }
  return absent;
}

// The channel carries every field of the record, and what the daemon unpacks packs again to
// the same bytes. A field added to the message must be carried or named here as one the
// record does not hold.
TEST(ConnectRequest, EveryFieldCrossesTheChannelAndBack) {
  const client_cfg sent = every_field_set();
  std::vector<uint8_t> first;
  CommandPtr command = packed_and_read(sent, &first);
  ASSERT_TRUE(command);
  ASSERT_NE(command->command_cfg, nullptr);
  const std::set<std::string> not_in_the_record = {
      "file_log_level",  // the client's own log level stays with the client
      "bwtest_enabled", "os_type", "using_steering", "support_upload",  // read by no one
  };
  EXPECT_EQ(absent_fields(&command->command_cfg->base), not_in_the_record);

  client_cfg taken{};
  ASSERT_EQ(deserialize_cfg(command->command_cfg, &taken), 0);
  std::vector<uint8_t> again;
  ASSERT_TRUE(packed_and_read(taken, &again));
  EXPECT_EQ(again, first);
}

// The daemon's record, with the credential the service chose for it, becomes the connect
// arguments of the run.
TEST(ConnectRequest, TheDaemonsRecordBecomesTheConnectArguments) {
  std::vector<uint8_t> bytes;
  CommandPtr command = packed_and_read(every_field_set(), &bytes);
  ASSERT_TRUE(command);
  client_cfg cfg{};
  ASSERT_EQ(deserialize_cfg(command->command_cfg, &cfg), 0);
  std::strcpy(cfg.cred.token, "stored-token");
  std::strcpy(cfg.cred.workspace, "acme-ws");
  cfg.cred.account_id = 77;
  cfg.requested_start = true;

  connect_arg args{};
  std::memset(&args, 0x5a, sizeof(args));  // nothing of an earlier run survives
  build_connect_args(cfg, &args);
  EXPECT_STREQ(args.server, "pop.example");
  EXPECT_EQ(ntohs(args.server_port), 8443);
  EXPECT_EQ(ntohs(args.dns_status_port), 5353);
  EXPECT_STREQ(args.identity, "alice.acme");
  EXPECT_STREQ(args.user, "alice");
  EXPECT_STREQ(args.account, "acme");
  EXPECT_STREQ(args.workspace, "acme-ws");
  EXPECT_STREQ(args.country_code, "de");
  EXPECT_STREQ(args.token, "stored-token");
  EXPECT_EQ(args.account_id, 77u);
  EXPECT_TRUE(args.disable_office_mode_detection);
  EXPECT_TRUE(args.is_initiated_by_user);
  EXPECT_EQ(args.mfa_pin, CONNECT_ARG_NO_MFA_PIN);
  EXPECT_TRUE(args.captive_portal_detection);
  EXPECT_STREQ(args.formation, "");
  EXPECT_EQ(args.tunnelless_collector, nullptr);

  // Without a stored workspace the account stands for it.
  cfg.cred.workspace[0] = '\0';
  build_connect_args(cfg, &args);
  EXPECT_STREQ(args.workspace, "acme");
}

}  // namespace
