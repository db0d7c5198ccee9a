// The JSON form of the two reports: the members each message writes (and leaves out), and the
// text judged by Python's json.dumps(sort_keys=True, indent=4, ensure_ascii=False) over the
// same value, for texts beyond ASCII, escapes, 64-bit numbers and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ReportJson.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using ::proto::dataflow::measures::Measures;

// What Python makes of the text: loaded, then dumped the way the log and the files are.
std::string pythonForm(const std::string& text) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("in.json"), text);
  const std::string command =
      "python3 -c 'import json,sys; v=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "open(sys.argv[2], \"w\", encoding=\"utf-8\").write(json.dumps(v, sort_keys=True, "
      "indent=4, ensure_ascii=False))' " +
      dir.file("in.json") + " " + dir.file("out.json");
  std::string out;
  EXPECT_EQ(vesk::test::run_command(command, &out), 0) << out;
  return vesk::test::read_file(dir.file("out.json"));
}

::proto::tunnel_last_mile_info lastMile() {
  ::proto::tunnel_last_mile_info m;
  m.mutable_site_key()->set_account_id(5);
  m.mutable_site_key()->set_site_id(0);
  m.set_device_id(4660);
  m.set_interface_name("VESK");
  m.set_account_id(5);
  m.set_user_id(77);
  auto* entry = m.add_last_mile_stats();
  entry->set_timestamp(1700000000);
  entry->set_interface_name("VESK");
  entry->set_spm_transport_type(::proto::tunnel);
  auto* d = entry->add_destinations();
  d->set_destination("10.1.0.2");
  d->set_packet_loss(0);
  d->set_rtt(12);
  d->set_sample_count(3);
  d->set_spm_destination_type(::proto::pop_dest);
  d->set_spm_monitor_type(::proto::icmp);
  d->set_sample_interval_sec(30);
  auto* empty = m.add_last_mile_stats();
  empty->set_spm_transport_type(::proto::internet);
  empty->set_mac_address("aa:bb:cc:dd:ee:ff");
  return m;
}

Measures tracerouteEnvelope() {
  Measures m;
  m.mutable_common()->set_account_id(5);
  auto* t = m.mutable_probe_measure()->add_traceroutes();
  t->set_interface("VESK");
  t->set_destination("10.1.0.2");
  t->set_transport_type(::proto::tunnel);
  t->set_monitor_type(::proto::traceroute);
  t->set_device_id(1);
  t->set_destination_port(33434);
  for (int i = 0; i < 2; ++i) {
    auto* cycle = t->add_cycles();
    cycle->set_time_stamp(1);
    auto* sequence = cycle->add_sequences();
    sequence->set_time_stamp(2);
    sequence->set_dest_reached(true);
    sequence->add_hops()->set_ttl(1);
    if (i == 1) sequence->add_hops();
  }
  t->add_sequences()->add_hops()->set_ttl(9);  // never written
  return m;
}

TEST(ReportJsonTest, TheLastMileReportsMembers) {
  EXPECT_EQ(reportJsonText(nlohmann::json(lastMile())), R"({
    "account_id": 5,
    "device_id": 4660,
    "interface_name": "VESK",
    "last_mile_stats": [
        {
            "destinations": [
                {
                    "destination": "10.1.0.2",
                    "packet_loss": 0,
                    "rtt": 12,
                    "sample_count": 3,
                    "spm_destination_type": "pop_dest",
                    "spm_monitor_type": "icmp"
                }
            ],
            "interface_name": "VESK",
            "spm_transport_type": "tunnel",
            "timestamp": 1700000000
        },
        {
            "destinations": [],
            "interface_name": "",
            "mac_address": "aa:bb:cc:dd:ee:ff",
            "spm_transport_type": "internet",
            "timestamp": 0
        }
    ],
    "physical_port": 0,
    "pop_id": 0,
    "site_id": 0,
    "site_key": {
        "account_id": 5,
        "site_id": 0
    },
    "user_id": 77
})");
  ::proto::tunnel_last_mile_info named = lastMile();
  named.set_device_name("host-1");
  named.set_device_connection_origin(::proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  const nlohmann::json json(named);
  EXPECT_EQ(json["device_name"], "host-1");
  EXPECT_EQ(json["device_connection_origin"], "DEVICE_CONNECTION_ORIGIN_CLIENT");
}

TEST(ReportJsonTest, TheTracerouteReportsMembers) {
  EXPECT_EQ(reportJsonText(nlohmann::json(tracerouteEnvelope())), R"({
    "common": {
        "account_id": 5
    },
    "probe_measure": {
        "traceroutes": [
            {
                "cycles": [
                    {
                        "sequences": [
                            {
                                "hops": [
                                    {
                                        "ttl": 1
                                    }
                                ]
                            }
                        ]
                    },
                    {
                        "sequences": [
                            {
                                "hops": [
                                    {
                                        "ttl": 1
                                    },
                                    {}
                                ]
                            }
                        ]
                    }
                ],
                "destination": "10.1.0.2",
                "device_name": "",
                "interface": "VESK",
                "pop_id": 0,
                "prob_id": 0,
                "sample_interval": 0,
                "site_id": 0,
                "spm_destination_type": "internet_dest",
                "spm_monitor_type": "traceroute",
                "spm_transport_type": "tunnel",
                "time_stamp": 0,
                "user_id": 0
            }
        ]
    }
})");
  Measures bare;
  bare.mutable_common();
  EXPECT_EQ(reportJsonText(nlohmann::json(bare)), "{\n    \"common\": {}\n}");
}

TEST(ReportJsonTest, TextEqualsPythonsRendering) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    nlohmann::json json;
  };
  std::vector<Case> cases;
  cases.push_back({"plain last mile", nlohmann::json(lastMile())});
  ::proto::tunnel_last_mile_info wide = lastMile();
  wide.set_device_id(kMax64);
  wide.set_account_id(std::numeric_limits<std::uint32_t>::max());
  wide.set_device_name("Zürich ☃ 東京 \"quoted\" back\\slash\nline\ttab\x01\x7f");
  wide.mutable_last_mile_stats(0)->set_timestamp(std::numeric_limits<std::int64_t>::min());
  cases.push_back({"wide values and texts", nlohmann::json(wide)});
  cases.push_back({"traceroute", nlohmann::json(tracerouteEnvelope())});
  Measures big = tracerouteEnvelope();
  auto* t = big.mutable_probe_measure()->mutable_traceroutes(0);
  t->set_user_id(kMax64);
  t->set_site_id(kMax64 - 1);
  t->set_time_stamp(1766000000000);
  t->set_device_name("ñandú");
  t->mutable_cycles(0)->mutable_sequences(0)->mutable_hops(0)->set_ip(0xFFFFFFFF);
  cases.push_back({"64-bit traceroute", nlohmann::json(big)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = reportJsonText(c.json);
    EXPECT_EQ(text, pythonForm(text));
  }
  const nlohmann::json wideJson(wide);
  EXPECT_EQ(wideJson["device_id"].get<std::uint64_t>(), kMax64);
  EXPECT_NE(reportJsonText(wideJson).find("\"device_name\": \"Zürich ☃ 東京 \\\"quoted\\\" "
                                          "back\\\\slash\\nline\\ttab\\u0001\x7f\""),
            std::string::npos);
}

// A byte that is not UTF-8 costs nothing but itself: it is written as U+FFFD.
TEST(ReportJsonTest, BytesThatAreNotUtf8AreReplaced) {
  ::proto::tunnel_last_mile_info broken = lastMile();
  broken.set_device_name("host\xff\xfe-1");
  std::string text;
  ASSERT_NO_THROW(text = reportJsonText(nlohmann::json(broken)));
  EXPECT_NE(text.find("\"device_name\": \"host\xEF\xBF\xBD\xEF\xBF\xBD-1\""), std::string::npos)
      << text;
  EXPECT_EQ(text, pythonForm(text));
}

}  // namespace
}  // namespace vesk::dem
