// The readers of the office information and the DEM configuration: one table per document of
// texts and what they must give, then the rules that need a record or configuration kept
// across calls.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommConfigUtils.h"
#include "ProbingEnumTexts.h"
#include "dem_logs.h"

namespace vesk::dem {
namespace {

using test::DemLogs;

// The types matter as much as the values: the account is a number, the revision and both ids are
// texts, and the traceroute switch is the text "1".
constexpr const char* kOfficeInfo =
    R"({"acc": 7, "revision_dem": "12", "enable_dem_in_office_mode": true, "gw_ip": "10.0.0.1",
        "user_id": "42", "site_id": "9",
        "account_configuration": {"vpn_client_dem_traceroute_enable": "1"}})";

// An id left empty in the expected record means that the document has none, and the loop then
// fills in what the record held before. For a row that must fail, the expected record is not
// looked at.
struct OfficeCase {
  const char* name;
  std::string text;
  bool ok;
  OfficeInfo expected;  // when ok
};

// Builds the expected record of a row. The gateway address is fixed to the one that the documents
// here use, so the rows need not repeat it.
OfficeInfo office(std::uint64_t account, std::optional<std::uint64_t> user,
                  std::optional<std::uint64_t> site, std::uint64_t revision, bool office_mode,
                  bool traceroute) {
  OfficeInfo info;
  info.account_id = account;
  info.user_id = user;
  info.site_id = site;
  info.revision = revision;
  info.gw_ip = "10.0.0.1";
  info.enable_in_office = office_mode;
  info.traceroute_enabled = traceroute;
  return info;
}

// The revision is pasted in as raw JSON, so the caller supplies the quotes: R"("5")" gives a text
// and "12" a number. The extra part lands right after the gateway address and must therefore begin
// with a comma. Doubled braces are how fmt writes a single one.
std::string officeDoc(const std::string& revision, const std::string& extra = "") {
  return fmt::format(
      R"({{"acc": 7, "revision_dem": {}, "enable_dem_in_office_mode": false, "gw_ip": "10.0.0.1"{}}})",
      revision, extra);
}

// The revision is the number at the start of its text: "  +34abc" gives 34, "abc" gives 0, and
// "-1" wraps around to the largest 64-bit value. Account 7.9 is cut to 7. Traceroute is on for the
// exact text "1"; "true" and "01" leave it off, while the number 1 fails the whole document. An
// account configuration that is a plain text counts as traceroute off and is no failure.
TEST(OfficeInfoParse, Table) {
  const std::vector<OfficeCase> cases = {
      {"full", kOfficeInfo, true, office(7, 42, 9, 12, true, true)},
      {"no ids", officeDoc(R"("5")"), true, office(7, {}, {}, 5, false, false)},
      {"digits then letters", officeDoc(R"("  +34abc")"), true,
       office(7, {}, {}, 34, false, false)},
      {"no digits", officeDoc(R"("abc")"), true, office(7, {}, {}, 0, false, false)},
      {"minus one", officeDoc(R"("-1")"), true, office(7, {}, {}, ~0ULL, false, false)},
      {"float account", R"({"acc": 7.9, "revision_dem": "1", "enable_dem_in_office_mode": false,
                           "gw_ip": "10.0.0.1"})",
       true, office(7, {}, {}, 1, false, false)},
      {"traceroute true text", officeDoc(R"("1")", R"(, "account_configuration":
          {"vpn_client_dem_traceroute_enable": "true"})"),
       true, office(7, {}, {}, 1, false, false)},
      {"traceroute 01", officeDoc(R"("1")", R"(, "account_configuration":
          {"vpn_client_dem_traceroute_enable": "01"})"),
       true, office(7, {}, {}, 1, false, false)},
      {"account configuration a string", officeDoc(R"("1")", R"(, "account_configuration": "x")"),
       true, office(7, {}, {}, 1, false, false)},
      {"unknown keys ignored", officeDoc(R"("1")", R"(, "Acc": "x", "more": [1, {}])"), true,
       office(7, {}, {}, 1, false, false)},
      {"revision a number", officeDoc("12"), false, {}},
      {"traceroute number 1",
       officeDoc(R"("1")", R"(, "account_configuration":
          {"vpn_client_dem_traceroute_enable": 1})"),
       false,
       {}},
      {"missing gw_ip",
       R"({"acc": 7, "revision_dem": "1", "enable_dem_in_office_mode": false})",
       false,
       {}},
      {"trailing second value", officeDoc(R"("1")") + " {}", false, {}},
      {"comment", "/* c */" + officeDoc(R"("1")"), false, {}},
      {"office mode a string",
       R"({"acc": 7, "revision_dem": "1",
          "enable_dem_in_office_mode": "true", "gw_ip": "10.0.0.1"})",
       false,
       {}},
      {"not an object", "[1]", false, {}},
      {"not utf-8", officeDoc(R"("1")", ", \"gw_ip\": \"\xff\""), false, {}},
  };
  DemLogs logs;
  for (const OfficeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A record that was filled before: a failure must leave every field as it was.
    OfficeInfo info = office(1, 2, 3, 4, true, true);
    // Differs from the address in the documents, so a success must overwrite it and a failure must
    // visibly leave it.
    info.gw_ip = "192.0.2.1";
    const OfficeInfo before = info;
    EXPECT_EQ(CommConfigUtils().parseOfficeInfo(c.text, info), c.ok);
    if (c.ok) {
      // A copy, because the table is constant. For "no ids" the expected ids become 2 and 3, the
      // ones the record was filled with; for "full" they stay 42 and 9.
      OfficeInfo expected = c.expected;
      // Absent ids keep what the record had.
      if (!expected.user_id) expected.user_id = before.user_id;
      if (!expected.site_id) expected.site_id = before.site_id;
      EXPECT_EQ(info, expected) << fmt::format("{}", info);
    } else {
      // Comparing the whole record shows that a late error, such as a missing gateway address,
      // does not leave earlier fields already written.
      EXPECT_EQ(info, before) << fmt::format("{}", info);
    }
  }
}

TEST(OfficeInfoParse, TextFormAndFailureLines) {
  DemLogs logs;
  OfficeInfo info;
  ASSERT_TRUE(CommConfigUtils().parseOfficeInfo(officeDoc(R"("5")"), info));
  // Starts from an empty record, so the absent ids stay empty and are spelled out in words.
  EXPECT_EQ(fmt::format("{}", info),
            "account_id[7]; user_id[No user_id provided]; site_id[No site_id provided]; "
            "revision[5]; gw_ip[10.0.0.1] enable_in_office[false]; service_enabled[false]");
  // An empty text has its own log line and is not reported as a parse exception.
  EXPECT_FALSE(CommConfigUtils().parseOfficeInfo("", info));
  EXPECT_EQ(logs.sink().count("Failed (or empty) office_info json"), 1u);
  EXPECT_FALSE(CommConfigUtils().parseOfficeInfo("{", info));
  bool logged = false;
  // Searches by the start of the line, because what follows is the text of the exception. Logger
  // and level are checked on the same line.
  for (const auto& line : logs.sink().lines()) {
    if (line.logger == kCommLogger && line.level == spdlog::level::err &&
        line.text.starts_with("Failed to parse office_info json. Exception: ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// --- DEM configuration ---

std::string demDoc(const std::string& body) {
  // The body is a list of members without braces of its own. The two closing braces end the
  // configuration object and the document around it.
  return R"({"proto.SyntheticProbingConfig": {)" + body + "}}";
}

// A usable destination that the rows reuse. Its "ping" is read as icmp, which a later test checks.
const std::string kDestination =
    R"({"host": "example.org", "monitor_type": "ping", "transport": "tunnel",
        "interval_user": 60, "dst_port_ho": 443, "id": 3})";

// The defaults describe the configuration after a failed parse: disabled, interval 120, no hosts
// and no predefined destinations. A failing row therefore gives just its name, its text and false.
// The fields are filled by position, so a new one belongs at the end, with a default.
struct DemCase {
  const char* name;
  std::string text;
  bool ok;
  bool enabled = false;
  std::uint32_t report_interval = 120;
  std::vector<std::string> hosts = {};
  int predefined = 0;
  bool apply = true;  // the flag the configuration had stays without the key
};

// The two lists treat bad entries differently. In "destinations" an unusable host drops that entry
// alone, but a missing host, an entry that is no object or an interval of the wrong type fails the
// document. In "predefined_destinations" an incomplete entry, or even a plain 5, is passed over
// and the document still succeeds. "destinations" may be null or empty but not absent.
TEST(DemConfigParse, Table) {
  // Has the four keys a predefined destination needs: monitor_type, transport, destination_type
  // and interval_user.
  const std::string predefinedFull =
      R"({"monitor_type": "dns", "transport": "internet", "destination_type": "pop_dest",
          "interval_user": 30, "id": 1})";
  // Lacks interval_user and must be skipped.
  const std::string predefinedNoInterval =
      R"({"monitor_type": "dns", "transport": "internet", "destination_type": "pop_dest"})";
  // The report interval counts only when the configuration is enabled: disabled with 30 gives 120,
  // and enabled with 3 is raised to 10. The apply flag ends up false when no usable predefined
  // destination is left, even if the document sets it to true, so it does not stay on with an
  // empty list.
  const std::vector<DemCase> cases = {
      {"one destination",
       demDoc(R"("enabled": true, "report_interval": 60, "destinations": [)" + kDestination + "]"),
       true,
       true,
       60,
       {"example.org"}},
      {"disabled keeps 120", demDoc(R"("enabled": false, "report_interval": 30,
                                       "destinations": [])"),
       true, false, 120},
      {"no report interval", demDoc(R"("enabled": true, "destinations": [])"), true, true, 120},
      {"report interval floor", demDoc(R"("enabled": true, "report_interval": 3,
                                          "destinations": [])"),
       true, true, 10},
      {"destinations as object values",
       demDoc(R"("enabled": true, "destinations": {"a": )" + kDestination + "}"),
       true,
       true,
       120,
       {"example.org"}},
      {"destinations null", demDoc(R"("enabled": true, "destinations": null)"), true, true, 120},
      {"underscore host passes",
       demDoc(R"("enabled": true, "destinations": [{"host": "_sip._udp.example.org",
          "monitor_type": "dns", "transport": "internet", "interval_user": 60}])"),
       true,
       true,
       120,
       {"_sip._udp.example.org"}},
      {"host with space skipped",
       demDoc(R"("enabled": true, "destinations": [{"host": "a b", "monitor_type": "dns",
          "transport": "internet", "interval_user": 60}, )" +
              kDestination + "]"),
       true,
       true,
       120,
       {"example.org"}},
      {"host with newline skipped",
       demDoc(R"("enabled": true, "destinations": [{"host": "a\nb", "monitor_type": "dns",
          "transport": "internet", "interval_user": 60}])"),
       true, true, 120},
      {"label over 63 skipped",
       demDoc(R"("enabled": true, "destinations": [{"host": ")" + std::string(64, 'a') +
              R"(.org", "monitor_type": "dns", "transport": "internet", "interval_user": 60}])"),
       true, true, 120},
      {"predefined one of two",
       demDoc(R"("enabled": true, "destinations": [],
          "apply_predefined_destinations": true, "predefined_destinations": [)" +
              predefinedFull + ", " + predefinedNoInterval + ", 5]"),
       true,
       true,
       120,
       {},
       1,
       true},
      {"predefined without any one of its four keys",
       demDoc(R"("enabled": true, "destinations": [],
          "apply_predefined_destinations": true, "predefined_destinations": [
          {"transport": "internet", "destination_type": "pop_dest", "interval_user": 30},
          {"monitor_type": "dns", "destination_type": "pop_dest", "interval_user": 30},
          {"monitor_type": "dns", "transport": "internet", "interval_user": 30},
          )" + predefinedNoInterval +
              ", " + predefinedFull + "]"),
       true,
       true,
       120,
       {},
       1,
       true},
      {"predefined none usable",
       demDoc(R"("enabled": true, "destinations": [],
          "apply_predefined_destinations": true, "predefined_destinations": [)" +
              predefinedNoInterval + "]"),
       true,
       true,
       120,
       {},
       0,
       false},
      {"predefined absent",
       demDoc(R"("enabled": true, "destinations": [],
          "apply_predefined_destinations": true)"),
       true,
       true,
       120,
       {},
       0,
       false},
      {"predefined not applied",
       demDoc(R"("enabled": true, "destinations": [],
          "apply_predefined_destinations": false, "predefined_destinations": [)" +
              predefinedFull + "]"),
       true,
       true,
       120,
       {},
       0,
       false},
      {"destination without host",
       demDoc(R"("enabled": true, "destinations": [{"monitor_type": "dns",
          "transport": "internet", "interval_user": 60}])"),
       false},
      {"destination not an object", demDoc(R"("enabled": true, "destinations": [5])"), false},
      {"enabled a string", demDoc(R"("enabled": "true", "destinations": [])"), false},
      {"no destinations", demDoc(R"("enabled": true)"), false},
      {"no configuration object", R"({"enabled": true, "destinations": []})", false},
      {"trailing second value", demDoc(R"("enabled": true, "destinations": [])") + " 1", false},
      {"comment", demDoc(R"("enabled": true, "destinations": [])") + " // c", false},
      {"interval a string",
       demDoc(R"("enabled": true, "destinations": [{"host": "a.org", "monitor_type": "dns",
          "transport": "internet", "interval_user": "60"}])"),
       false},
      {"interval out of range float",
       demDoc(R"("enabled": true, "destinations": [{"host": "a.org", "monitor_type": "dns",
          "transport": "internet", "interval_user": 1e300}])"),
       false},
  };
  DemLogs logs;
  for (const DemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a filled, enabled configuration: a failure must disable and empty it.
    proto::SyntheticProbingConfig config;
    config.set_enabled(true);
    // Neither 120 nor a value from a document, so a 120 in the result proves a reset and not a
    // leftover.
    config.set_report_interval(77);
    config.add_destinations()->set_host("old.example");
    config.add_predefined_destinations()->set_host("old.example");
    config.set_apply_predefined_destinations(true);
    config.set_hardware_metrics_interval(99);
    // Unlike the office information, a failure here does write to its target.
    EXPECT_EQ(CommConfigUtils().parseDemConfigJson(c.text, config), c.ok);
    EXPECT_EQ(config.enabled(), c.enabled);
    EXPECT_EQ(config.report_interval(), c.report_interval);
    // Collected in order, so the comparison covers the sequence as well, and "old.example" would
    // show up if the list were added to instead of replaced.
    std::vector<std::string> hosts;
    for (const auto& destination : config.destinations()) hosts.push_back(destination.host());
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(config.predefined_destinations_size(), c.predefined);
    // The flag is compared after a success only; the table does not fix what a failure leaves in
    // it.
    if (c.ok) {
      EXPECT_EQ(config.apply_predefined_destinations(), c.apply);
    }
    EXPECT_EQ(config.hardware_metrics_interval(), 99u);  // never touched
  }
}

TEST(DemConfigParse, DestinationFieldsAndWarnings) {
  DemLogs logs;
  proto::SyntheticProbingConfig config;
  // The second destination has wrong values in fields where that is tolerated: an unknown monitor
  // text, a number as transport and an interval of 0. The second predefined one lacks three of its
  // needed keys.
  const std::string text = demDoc(R"("enabled": true, "destinations": [)" + kDestination +
                                  R"(, {"host": "b.org", "monitor_type": "nonsense", "transport": 2,
                  "destination_type": "wan_dest", "interval_user": 0}],
             "apply_predefined_destinations": true,
             "predefined_destinations": [{"monitor_type": "tcp", "transport": "internet",
                  "destination_type": "lan_gw_dest", "interval_user": 5, "host": "ignored"},
                  {"monitor_type": "tcp", "ü": 1}])");
  ASSERT_TRUE(CommConfigUtils().parseDemConfigJson(text, config));
  ASSERT_EQ(config.destinations_size(), 2);
  const auto& first = config.destinations(0);
  EXPECT_EQ(first.monitor_type(), proto::icmp);  // "ping" reads as icmp
  EXPECT_EQ(first.transport(), proto::tunnel);
  // The document gives no destination type, so the field stays unset and reading it yields the
  // default, internet_dest.
  EXPECT_FALSE(first.has_destination_type());
  EXPECT_EQ(first.destination_type(), proto::internet_dest);
  EXPECT_EQ(first.interval_user(), 60u);
  EXPECT_EQ(first.dst_port_ho(), 443u);
  EXPECT_EQ(first.id(), 3u);
  const auto& second = config.destinations(1);
  EXPECT_EQ(second.monitor_type(), proto::icmp);   // unknown text: the first value
  EXPECT_EQ(second.transport(), proto::internet);  // not a string: the first value
  EXPECT_EQ(second.destination_type(), proto::wan_dest);
  EXPECT_EQ(second.interval_user(), 1u);  // raised to the probes' floor
  ASSERT_EQ(config.predefined_destinations_size(), 1);
  // A host in a predefined destination is accepted but not taken over.
  EXPECT_FALSE(config.predefined_destinations(0).has_host());
  EXPECT_EQ(config.predefined_destinations(0).destination_type(), proto::lan_gw_dest);
  // The skipped entry is logged as compact JSON, without the spaces of the document and with the
  // "ü" as it is, not escaped.
  EXPECT_EQ(logs.sink().count(
                R"(Skipping incomplete predefined destination: {"monitor_type":"tcp","ü":1})"),
            1u);

  // The parse is independent of an earlier one: a document without
  // "apply_predefined_destinations" leaves the flag as it was.
  ASSERT_TRUE(CommConfigUtils().parseDemConfigJson(demDoc(R"("enabled": true, "destinations": [])"),
                                                   config));
  EXPECT_TRUE(config.apply_predefined_destinations());
  // The flag survives but the list does not: the entry from the first parse is gone although this
  // document does not mention the key.
  EXPECT_EQ(config.predefined_destinations_size(), 0);

  // An empty text leaves the configuration as it was.
  config.set_report_interval(55);
  // An empty text differs from a broken one: a broken one disables the configuration and puts the
  // interval back to 120, while here the 55 stays.
  EXPECT_FALSE(CommConfigUtils().parseDemConfigJson("", config));
  EXPECT_EQ(config.report_interval(), 55u);
  EXPECT_EQ(logs.sink().count("Failed (or empty) json config"), 1u);
}

TEST(DemConfigParse, SkippedHostIsNotLogged) {
  DemLogs logs;
  proto::SyntheticProbingConfig config;
  // In the raw string the backslashes reach the JSON reader, which turns them into a real carriage
  // return and line feed. The parse still succeeds, as an unusable host costs only its own
  // destination.
  ASSERT_TRUE(CommConfigUtils().parseDemConfigJson(
      demDoc(R"("enabled": true, "destinations": [{"host": "evil\r\nInjected: x",
          "monitor_type": "http", "transport": "internet", "interval_user": 60}])"),
      config));
  EXPECT_EQ(config.destinations_size(), 0);
  // Copied into a log line, such a host could start a new line that looks like a separate entry,
  // so its text must not appear in any of the others.
  for (const auto& line : logs.sink().lines()) {
    if (line.text.starts_with("configJson")) continue;  // the document itself, at debug
    EXPECT_EQ(line.text.find("Injected"), std::string::npos) << line.text;
  }
  // The line names the destination by position, counted from 1, and gives the reason in place of
  // the host.
  EXPECT_EQ(
      logs.sink().count("Skipping the destination at position 1: its host is not usable (a control "
                        "character)"),
      1u);
}

// The function answers with an error or with nothing, so false means that the host is usable. A
// label may have 63 characters but not 64.
TEST(DestinationHost, Limits) {
  EXPECT_FALSE(destinationHostError("example.org"));
  EXPECT_FALSE(destinationHostError("10.1.2.3"));
  EXPECT_FALSE(destinationHostError(std::string(63, 'a') + ".org"));
  EXPECT_TRUE(destinationHostError(std::string(64, 'a') + ".org"));
  // Adds labels of nine letters and a dot until there are 260 characters. The cut to 254 leaves 25
  // full labels and "abcd", so each label is short enough and only the total length can be the
  // cause.
  std::string longName;
  while (longName.size() < 254) longName += "abcdefghi.";
  EXPECT_TRUE(destinationHostError(longName.substr(0, 254)));
  EXPECT_TRUE(destinationHostError("a\tb"));
  // The length is given because the constructor would otherwise stop at the null character and
  // test a plain "a".
  EXPECT_TRUE(destinationHostError(std::string("a\0b", 3)));
  // 0x7f is a control character above the printable range, so a check for values below 0x20 alone
  // would miss it.
  EXPECT_TRUE(destinationHostError("a\x7f"));
}

}  // namespace
}  // namespace vesk::dem

namespace vesk::dem {
namespace {

// Covers the enum texts in both directions. What has no match falls back to the first row of its
// table and does not throw, which is why an odd monitor type or transport in a document does not
// fail the parse.
TEST(ProbingEnumTexts, BothWays) {
  using nlohmann::json;
  // traceroute_tcp is left out because it does not survive the way there and back; it is checked
  // on its own below.
  const std::vector<std::pair<proto::spm_monitor_type, const char*>> monitors = {
      {proto::icmp, "icmp"}, {proto::http, "http"}, {proto::https, "https"},
      {proto::dns, "dns"},   {proto::tcp, "tcp"},   {proto::traceroute, "traceroute"}};
  for (const auto& [value, name] : monitors) {
    EXPECT_EQ(json(value), json(name));
    EXPECT_EQ(json(name).get<proto::spm_monitor_type>(), value);
  }
  // Writing this value loses it: it becomes "icmp" and would be read back as icmp.
  EXPECT_EQ(json(proto::traceroute_tcp), json("icmp"));  // no row: the first text
  // "ping" has no row of its own and reaches icmp through the fallback.
  EXPECT_EQ(json("ping").get<proto::spm_monitor_type>(), proto::icmp);
  // A number is not taken as the value of the enum; like any other unmatched input here it gives
  // the first row.
  EXPECT_EQ(json(3).get<proto::spm_monitor_type>(), proto::icmp);
  EXPECT_EQ(json(proto::tunnel), json("tunnel"));
  EXPECT_EQ(json("internet").get<proto::spm_transport_type>(), proto::internet);
  // The texts are case-sensitive, so "TUNNEL" does not match "tunnel" and falls back to internet.
  EXPECT_EQ(json("TUNNEL").get<proto::spm_transport_type>(), proto::internet);
  const std::vector<std::pair<proto::spm_destination_type, const char*>> destinations = {
      {proto::internet_dest, "internet_dest"},
      {proto::wan_dest, "wan_dest"},
      {proto::pop_dest, "pop_dest"},
      {proto::lan_gw_dest, "lan_gw_dest"}};
  for (const auto& [value, name] : destinations) {
    EXPECT_EQ(json(value), json(name));
    EXPECT_EQ(json(name).get<proto::spm_destination_type>(), value);
  }
  // A null also gives the first row, without an exception.
  EXPECT_EQ(json(nullptr).get<proto::spm_destination_type>(), proto::internet_dest);
}

}  // namespace
}  // namespace vesk::dem
