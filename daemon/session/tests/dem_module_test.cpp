// The module client's messages byte for byte, with protoc as the outside reader and writer of the
// bus schema.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DEMModuleIpc.h"
#include "dem_test_util.h"
#include "test_support.h"

namespace {

using vesk::dem::DEMModuleIpc;
using vesk::dem::DemSdpState;
using vesk::dem_test::ipv4;
using vesk::dem_test::ipv6;
using vesk::test::protoc_decode;
using vesk::test::protoc_encode;

// Keeps each message as the manager would put it on the wire.
class RecordingManager final : public vesk::dem::IDEMIpcManager {
 public:
  explicit RecordingManager(std::vector<std::string>* sent) : sent_(sent) {}
  bool sendMessageToDem(const dembus::Sdp2DemMsg& message) override {
    sent_->push_back(message.SerializeAsString());
    return true;
  }

 private:
  std::vector<std::string>* sent_;
};

class ModuleClient : public ::testing::Test {
 protected:
  std::string only(const std::function<void(DEMModuleIpc&)>& call) {
    sent_.clear();
    call(module_);
    EXPECT_EQ(sent_.size(), 1u);
    return sent_.empty() ? std::string() : sent_.back();
  }
  std::string decoded(const std::string& bytes) {
    return protoc_decode("dembus.Sdp2DemMsg", "dembus.proto", bytes);
  }

  std::vector<std::string> sent_;
  DEMModuleIpc module_{"/var/log/vesk", std::make_unique<RecordingManager>(&sent_)};
};

// One message per operation: its type and its body, and nothing else; the reserved slot sends
// nothing. The byte examples of the bus are protoc's own encoding of the same text.
TEST_F(ModuleClient, EveryOperationSendsItsMessage) {
  struct Case {
    const char* what;
    std::function<void(DEMModuleIpc&)> call;
    const char* bytes;
    const char* text;  // the same message as protoc writes it from text; empty: not checked
  };
  const Case cases[] = {
      {"start", [](DEMModuleIpc& m) { m.start(); }, "0802", "type: start"},
      {"stop", [](DEMModuleIpc& m) { m.stop(); }, "0803", "type: stop"},
      {"stopHwCounters", [](DEMModuleIpc& m) { m.stop_hardware_counters(); }, "0809", ""},
      {"startHwCounters", [](DEMModuleIpc& m) { m.start_hardware_counters(); }, "080a", ""},
      {"spmEnabled off", [](DEMModuleIpc& m) { m.spm_enabled(false); }, "08042200",
       "type: spmEnabled spm_enabled {}"},
      {"spmEnabled on", [](DEMModuleIpc& m) { m.spm_enabled(true); }, "080422020801",
       "type: spmEnabled spm_enabled { enabled: true }"},
      {"hwEnabled", [](DEMModuleIpc& m) { m.hw_enabled(true); }, "08062a020801", ""},
      {"popProbeEnabled", [](DEMModuleIpc& m) { m.pop_probe_enabled(false, true); }, "080832021001",
       "type: popProbeEnabled pop_probe_enabled { enabled_in_tunnel: true }"},
      {"initHwCounters 30", [](DEMModuleIpc& m) { m.init_hardware_counters(30, {}, {}); },
       "08053a02081e", "type: initHwCounters init_hw_counters { dataUploadIntervals: 30 }"},
      {"initHwCounters without interval",
       [](DEMModuleIpc& m) { m.init_hardware_counters(std::nullopt, {}, {}); }, "0805", ""},
      {"NoUsersOfficeMode",
       [](DEMModuleIpc& m) { m.SupportsDisconnectedNoUsersAsPotentialOfficeMode(true); },
       "080742020801", ""},
      {"updateDeviceId", [](DEMModuleIpc& m) { m.update_device_id(0x1234); }, "080b4a0308b424",
       "type: updateDeviceId device_id { device_id: 4660 }"},
      {"tunnelApiIgnorePrivateIp", [](DEMModuleIpc& m) { m.tunnel_api_ignore_private_ip(true); },
       "080c52020801",
       "type: tunnelApiIgnorePrivateIp tunnel_api_ignore_private_ip { enabled: true }"},
      {"antiTampering", [](DEMModuleIpc& m) { m.anti_tampering_state(true); }, "080d5a020801",
       "type: antiTampering anti_tampering_state { is_protected: true }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = only(c.call);
    EXPECT_EQ(vesk::test::to_hex(bytes), c.bytes);
    if (*c.text != '\0') {
      EXPECT_EQ(vesk::test::to_hex(protoc_encode("dembus.Sdp2DemMsg", "dembus.proto", c.text)),
                c.bytes);
    }
  }
  sent_.clear();
  module_.reserved(7);
  EXPECT_TRUE(sent_.empty());
}

// What vesk-demd sends, as protoc writes it from text: ready is no bytes at all (its frame is a
// bare zero length), serviceEnabled carries its body also when it is off.
TEST(BusSchema, MonitoringDaemonMessagesOnTheWire) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"type: ready", ""},
      {"type: serviceEnabled svc_enabled { enabled: true }", "080212020801"},
      {"type: serviceEnabled svc_enabled {}", "08021200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string bytes = protoc_encode("dembus.Dem2SdpMsg", "dembus.proto", c.text);
    EXPECT_EQ(vesk::test::to_hex(bytes), c.bytes);
    dembus::Dem2SdpMsg parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.SerializeAsString(), bytes);
  }
}

// init has no type on the wire (0 is implicit); the log directory is the module's own, the
// optional texts only when given, the service switch always; texts that are not UTF-8 go as
// U+FFFD, so the monitoring daemon can parse the message.
TEST_F(ModuleClient, InitCarriesTheModulesLogDirectoryAndValidText) {
  const std::string full = only([](DEMModuleIpc& m) {
    m.init(0x00AABBCCDDEEFF11ULL, "/ignored", "6.0.1.9678", true, std::string("host-\xff\xfe"),
           std::filesystem::path("/var/log/vesk"));
  });
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(static_cast<unsigned char>(full[0]), 0x12);
  EXPECT_EQ(decoded(full),
            "dem_init {\n  device_id: 48057234611961617\n  log_directory: \"/var/log/vesk\"\n"
            "  version: \"6.0.1.9678\"\n  device_name: \"host-\\357\\277\\275\\357\\277\\275\"\n"
            "  work_folder: \"/var/log/vesk\"\n  service_enabled: true\n}\n");
  dembus::Sdp2DemMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(full));  // the receiver's strict UTF-8 check
  EXPECT_EQ(parsed.dem_init().device_name(), "host-\xEF\xBF\xBD\xEF\xBF\xBD");

  const std::string bare =
      only([](DEMModuleIpc& m) { m.init(1, "", "1.2.3.4", false, std::nullopt, std::nullopt); });
  EXPECT_EQ(decoded(bare),
            "dem_init {\n  device_id: 1\n  log_directory: \"/var/log/vesk\"\n"
            "  version: \"1.2.3.4\"\n  service_enabled: false\n}\n");

  // Well-formed multi-byte characters stay; overlong forms, surrogates and cut sequences go.
  const std::string mixed = only([](DEMModuleIpc& m) {
    m.init(1, "", "v", true,
           std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82|\xc0\xaf|\xed\xa0\x80|\xe2\x82"),
           std::nullopt);
  });
  ASSERT_TRUE(parsed.ParseFromString(mixed));
  EXPECT_EQ(parsed.dem_init().device_name(),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82|\xEF\xBF\xBD\xEF\xBF\xBD|"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Fields 1 to 9 are always written, addresses as numbers with the first octet on top and 0 for
// none or for another family; the MAC goes normalised, or not at all.
TEST_F(ModuleClient, UpdateWritesEveryFieldAndTheMacOnlyWhenItIsOne) {
  DemSdpState unknown;
  const std::string empty = only([&](DEMModuleIpc& m) { m.update(unknown, false); });
  EXPECT_EQ(vesk::test::to_hex(empty),
            "0801"
            "1a14"
            "0801"
            "1000"
            "1800"
            "2000"
            "2800"
            "3000"
            "3800"
            "4000"
            "4a020800");
  EXPECT_EQ(vesk::test::to_hex(
                protoc_encode("dembus.Sdp2DemMsg", "dembus.proto",
                              "type: update sdp_update { tunnel_state: disconnected "
                              "tunnel_interface_address: 0 pop_address: 0 pop_id: 0 "
                              "oot_adapter_address: 0 oot_gw_address: 0 configure_interval: 0 "
                              "pop_service_address: 0 enablers { traceroute: false } }")),
            vesk::test::to_hex(empty));

  DemSdpState state;
  state.tunnel_state = dembus::connected;
  state.tunnel_interface_address = ipv4("10.200.0.7");
  state.pop_address = ipv6("2001:db8::1");
  state.pop_id = 41;
  state.oot_adapter_address = ipv4("10.77.1.1");
  state.oot_gw_address = ipv4("10.77.1.254");
  state.configure_interval = 10;
  state.pop_service_address = ipv4("10.1.2.3");
  state.oot_interface_mac_address = "AA-BB-CC-DD-EE-FF";
  state.oot_interface_name = "eth0";
  const std::string full = only([&](DEMModuleIpc& m) { m.update(state, true); });
  EXPECT_EQ(
      decoded(full),
      "type: update\nsdp_update {\n  tunnel_state: connected\n"
      "  tunnel_interface_address: 180879367\n  pop_address: 0\n  pop_id: 41\n"
      "  oot_adapter_address: 172818689\n  oot_gw_address: 172818942\n"
      "  configure_interval: 10\n  pop_service_address: 167838211\n"
      "  enablers {\n    traceroute: true\n  }\n"
      "  oot_interface_mac_address: \"aa:bb:cc:dd:ee:ff\"\n  oot_interface_name: \"eth0\"\n}\n");

  for (const char* mac :
       {"aa:bb-cc:dd:ee:ff", "00:00:00:00:00:00", "aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:fx"}) {
    SCOPED_TRACE(mac);
    state.oot_interface_mac_address = mac;
    dembus::Sdp2DemMsg sent;
    ASSERT_TRUE(sent.ParseFromString(only([&](DEMModuleIpc& m) { m.update(state, true); })));
    EXPECT_FALSE(sent.sdp_update().has_oot_interface_mac_address());
    EXPECT_TRUE(sent.sdp_update().has_oot_interface_name());
  }
}

}  // namespace
