// The engine's value types as their readers see them: the text report and the overall verdict,
// the result message as protoc decodes it, the evidence and location texts, the run options and
// the checks' applicability.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "DiagnosticCheckBase.h"
#include "DiagnosticRunOptions.h"
#include "DiagnosticRunResult.h"
#include "EvidenceText.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using std::chrono::system_clock;

CheckResult result(CheckStatus status, std::string title, std::string summary,
                   std::string evidence = "") {
  CheckResult r;
  r.id = "check." + title;
  r.title = std::move(title);
  r.status = status;
  r.summary = std::move(summary);
  r.evidence = std::move(evidence);
  return r;
}

const PlatformInfo kPlatform{"Linux", "6.1.0-18-amd64", "desk-7"};

// 1 May 2024 09:30:00.750 UTC; the report drops the fraction.
system_clock::time_point reportTime() {
  return system_clock::from_time_t(1714555800) + std::chrono::milliseconds(750);
}

std::string header(const std::string& counts, const std::string& status) {
  return "=== Vesk SDP Connectivity Check Report ===\n"
         "Platform: Linux 6.1.0-18-amd64\n"
         "Host: desk-7\n"
         "Generated: 2024-05-01T09:30:00Z\n"
         "\n"
         "Overall: " +
         counts + "\n" + status + "\n\n--- Checks ---\n";
}
const char kFooter[] = "\n=== End of Report ===\n";

TEST(DiagnosticReport, GoldenTextsAndVerdicts) {
  struct Case {
    const char* name;
    std::vector<CheckResult> results;
    OverallStatus overall;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"empty",
       {},
       OverallStatus::not_run,
       header("0 pass, 0 warn, 0 fail, 0 skipped, 0 timed out", "Status: NOT_RUN") + kFooter},
      {"fail and timed out",
       {result(CheckStatus::fail, "Route", "No default route.", "ip route printed nothing"),
        result(CheckStatus::timed_out, "Ping", "Too slow.", "")},
       OverallStatus::blocked,
       header("0 pass, 0 warn, 1 fail, 0 skipped, 1 timed out",
              "Status: BLOCKED (partial results)") +
           "[FAIL] Route - No default route.\n  Evidence: ip route printed nothing\n"
           "[TIMEOUT] Ping - Too slow.\n  Evidence: \n" +
           kFooter},
      {"pass and skipped",
       {result(CheckStatus::pass, "DNS", "Resolved.", "10.0.0.1"),
        result(CheckStatus::skipped, "Wi-Fi", "No Wi-Fi.", "")},
       OverallStatus::ready,
       header("1 pass, 0 warn, 0 fail, 1 skipped, 0 timed out", "Status: READY") +
           "[PASS] DNS - Resolved.\n  Evidence: 10.0.0.1\n"
           "[SKIP] Wi-Fi - No Wi-Fi.\n  Evidence: \n" +
           kFooter},
      {"pass and timed out",
       {result(CheckStatus::pass, "DNS", "Resolved."),
        result(CheckStatus::timed_out, "Portal", "Not finished.")},
       OverallStatus::inconclusive,
       header("1 pass, 0 warn, 0 fail, 0 skipped, 1 timed out",
              "Status: INCONCLUSIVE (partial results)") +
           "[PASS] DNS - Resolved.\n  Evidence: \n"
           "[TIMEOUT] Portal - Not finished.\n  Evidence: \n" +
           kFooter},
      {"warn, running and a value outside the enumeration",
       {result(CheckStatus::warn, "Wi-Fi", "Weak signal.", "signal 20%"),
        result(CheckStatus::running, "Gateway", "Still going."),
        result(static_cast<CheckStatus>(9), "Odd", "Unknown.")},
       OverallStatus::degraded,
       header("0 pass, 1 warn, 0 fail, 2 skipped, 0 timed out", "Status: DEGRADED") +
           "[WARN] Wi-Fi - Weak signal.\n  Evidence: signal 20%\n"
           "[----] Gateway - Still going.\n  Evidence: \n"
           "[----] Odd - Unknown.\n  Evidence: \n" +
           kFooter},
      {"hidden results and labels are reported alike",
       [] {
         CheckResult hidden = result(CheckStatus::pass, "Posture", "Cached.", "written");
         hidden.show_in_ui = false;
         hidden.status_label = "Out";
         return std::vector<CheckResult>{hidden};
       }(),
       OverallStatus::ready,
       header("1 pass, 0 warn, 0 fail, 0 skipped, 0 timed out", "Status: READY") +
           "[PASS] Posture - Cached.\n  Evidence: written\n" + kFooter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computeOverallStatus(c.results), c.overall);
    EXPECT_EQ(formatDiagnosticReport(c.results, kPlatform, reportTime()), c.report);
  }
}

// protoc's text form of the message, as the UI's reader of the wire sees it.
std::string decoded(const diagnostics::DiagnosticRunResult& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return vesk::test::protoc_decode("diagnostics.DiagnosticRunResult", "diagnostics.proto", bytes);
}

TEST(DiagnosticRunResult, ProtocReadsShiftedStatusesAndExplicitShowInUi) {
  CheckResult hidden = result(CheckStatus::pass, "Posture", "Cached.");
  hidden.show_in_ui = false;
  CheckResult labelled = result(CheckStatus::fail, "Portal", "Intercepted.", "302 to login");
  labelled.status_label = "In";
  const std::vector<CheckResult> results = {hidden, labelled,
                                            result(CheckStatus::timed_out, "Ping", ""),
                                            result(static_cast<CheckStatus>(-1), "Odd", "")};
  EXPECT_EQ(decoded(buildDiagnosticRunResult(results, kPlatform, "the report\n")),
            "overall_status: OVERALL_STATUS_BLOCKED\n"
            "checks {\n  id: \"check.Posture\"\n  title: \"Posture\"\n"
            "  status: CHECK_STATUS_PASS\n  summary: \"Cached.\"\n  show_in_ui: false\n}\n"
            "checks {\n  id: \"check.Portal\"\n  title: \"Portal\"\n"
            "  status: CHECK_STATUS_FAIL\n  status_label: \"In\"\n  summary: \"Intercepted.\"\n"
            "  evidence: \"302 to login\"\n  show_in_ui: true\n}\n"
            "checks {\n  id: \"check.Ping\"\n  title: \"Ping\"\n"
            "  status: CHECK_STATUS_TIMED_OUT\n  show_in_ui: true\n}\n"
            "checks {\n  id: \"check.Odd\"\n  title: \"Odd\"\n  show_in_ui: true\n}\n"
            "report_text: \"the report\\n\"\n"
            "platform_os: \"Linux\"\n"
            "platform_os_version: \"6.1.0-18-amd64\"\n"
            "platform_hostname: \"desk-7\"\n");

  EXPECT_EQ(decoded(buildDiagnosticRunResult({}, kPlatform, "")),
            "overall_status: OVERALL_STATUS_NOT_RUN\n"
            "platform_os: \"Linux\"\n"
            "platform_os_version: \"6.1.0-18-amd64\"\n"
            "platform_hostname: \"desk-7\"\n");
}

TEST(EvidenceText, ListsAndNumbers) {
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(joinEvidenceList({}, 3), "no addresses");
  EXPECT_EQ(joinEvidenceList(seven, 3), "a, b, c (+4 more)");
  EXPECT_EQ(joinEvidenceList(seven, 7), "a, b, c, d, e, f, g");
  EXPECT_EQ(joinEvidenceList({"a", "b"}, 0), " (+2 more)");

  const auto object = nlohmann::json::parse(
      R"({"lat": 37.7749, "lon": 10.0, "n": 42, "s": "52.5", "empty": "", "t": "x"})");
  EXPECT_EQ(firstNumberField(object, "lat", "lon"), "37.7749");
  EXPECT_EQ(firstNumberField(object, "missing", "lon"), "10");
  EXPECT_EQ(firstNumberField(object, "n", "lat"), "42");
  EXPECT_EQ(firstNumberField(object, "s", "t"), "");
  EXPECT_EQ(firstStringField(object, {"lat", "empty", "t"}), "x");
  EXPECT_EQ(firstStringField(object, {"missing"}), "");
}

TEST(EvidenceText, LocationSummaries) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"country":"","countryCode":"NL"})", "country NL"},
      {R"({"latitude":52.5,"lon":13.4})", "loc 52.5,13.4"},
      {R"({"loc":"1.5,2.5","latitude":52.5,"longitude":13.4})", "loc 1.5,2.5"},
      {R"({"latitude":"52.5","longitude":13.4})", ""},
      {R"({"ip":"198.51.100.7","city":"Utrecht","region_name":"UT","country_code":"NL",)"
       R"("location":"52.09,5.12"})",
       "country NL, region UT, city Utrecht, loc 52.09,5.12, ip 198.51.100.7"},
      {R"({"externalIp":"203.0.113.1","regionName":"Bavaria"})", "region Bavaria, ip 203.0.113.1"},
      {R"([{"country":"DE"}])", ""},
      {"42", ""},
      {"country DE", ""},
      {R"({"country":"DE" /* comment */})", ""},
      {R"({"other":"x"})", ""},
  };
  for (const auto& [text, summary] : cases) {
    EXPECT_EQ(summarizeLocationJson(text), summary) << text;
  }
}

TEST(DiagnosticRunOptions, RequestRules) {
  DiagnosticsRequest request;
  request.accountId = uint64_t{1} << 32;
  request.tunnelConnected = true;
  request.steeringUrl = "https://segments.test/a";
  DiagnosticRunOptions wide(request);
  EXPECT_EQ(wide.timeLimitMs, 55000u);
  EXPECT_EQ(wide.accountId, 0u);
  EXPECT_FALSE(wide.userId.has_value());
  EXPECT_TRUE(wide.tunnelConnected);
  EXPECT_EQ(wide.steeringUrl, "https://segments.test/a");

  request.accountId = std::numeric_limits<uint32_t>::max();
  request.userId = 0;
  DiagnosticRunOptions fits(request);
  EXPECT_EQ(fits.accountId, std::numeric_limits<uint32_t>::max());
  ASSERT_TRUE(fits.userId.has_value());
  EXPECT_EQ(*fits.userId, 0u);
}

class FixedCheck : public DiagnosticCheckBase {
 public:
  explicit FixedCheck(CheckApplicability applicability)
      : DiagnosticCheckBase("test.fixed", "Fixed", "Answers pass.", applicability) {}
  CheckResult run(const DiagnosticRunOptions&) const override { return {}; }
};

TEST(DiagnosticCheck, Applicability) {
  struct Case {
    int32_t applicability;
    bool whenConnected;
    bool whenDisconnected;
  };
  for (const Case& c :
       std::vector<Case>{{0, true, true}, {1, false, true}, {2, true, false}, {7, false, false}}) {
    const FixedCheck check(static_cast<CheckApplicability>(c.applicability));
    EXPECT_EQ(check.isApplicable(true), c.whenConnected) << c.applicability;
    EXPECT_EQ(check.isApplicable(false), c.whenDisconnected) << c.applicability;
  }
}

}  // namespace
}  // namespace vesk::diag
