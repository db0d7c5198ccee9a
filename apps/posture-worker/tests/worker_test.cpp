#include <gtest/gtest.h>

#include "SpawnWorkProcess.h"
#include "posture-report.h"
#include "posture_fixture.h"
#include "test_support.h"

namespace {

using vesk::platform::SpawnResult;
using vesk::platform::SpawnStatus;
using namespace std::chrono_literals;

int exit_code(const SpawnResult& r) {
  if (r.status == SpawnStatus::Success) return 0;
  // A run that ended without an exit code becomes -1, which matches none of the expected values.
  return r.exit_code.value_or(-1);
}

// `vesk-posture` as built by the tree, answering from the stand-in framework's fixture.
class PostureWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  }
  SpawnResult worker(std::vector<std::string> args, bool with_log = true) {
    // Tests that pass their own -l, or expect parsing to fail, turn this off: a second -l would
    // itself be a usage error. The arguments are taken by value, so the caller's table stays
    // unchanged.
    if (with_log) {
      args.push_back("-l");
      args.push_back(log_path());
    }
    vesk::platform::SpawnWorkProcess program(VESK_POSTURE_WORKER, logger);
    return program.spawn(args, 60s);
  }
  std::string log_path() const { return dir.file("worker.log"); }
  std::string log() const { return vesk::test::read_file(log_path()); }

  vesk::test::TempDir dir;
  posture_test::RecordingLogger logger;
};

std::string golden_report() {
  std::string golden = vesk::test::read_file(posture_test::fixture("framework-report.golden.json"));
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // The stored report lacks the version that the worker adds, so the opening brace is cut off and
  // put back together with that field. The file must therefore hold a non-empty object. Its
  // trailing newlines go because callers add the one the worker prints.
  return "{\"oesis_version\":\"4.3.2-fixture\"," + golden.substr(1);
}

TEST_F(PostureWorker, ProductSelection) {
  // Expected masks follow from the product ids. The five names of the third case give 0x2 | 0x10 |
  // 0x80 | 0x4 | 0x1 = 0x97, in any order, and decimal 18 is 0x12.
  struct probe {
    std::vector<std::string> args;
    const char* mask;
    std::string warnings;
  } cases[] = {
      {{}, "0xFFFF", ""},
      {{"--products", "am,fw"}, "0x5", ""},
      {{"-P", "disk-encryption,pm,dlp,firewall,antimalware"}, "0x97", ""},
      {{"-P", "am,bogus"}, "0x1", "Warning: unknown product 'bogus', ignoring.\n"},
      // Names are matched exactly; the empty name is unknown too. Nothing selected still runs.
      {{"--products", "AM,"},
       "0x0",
       "Warning: unknown product 'AM', ignoring.\nWarning: unknown product '', ignoring.\n"},
      {{"--bitmask", "18"}, "0x12", ""},
      {{"-b", "0"}, "0x0", ""},
  };
  for (const probe& p : cases) {
    // Emptied for each case, or a mask logged by an earlier run could satisfy the search below.
    vesk::test::write_file(log_path(), "");
    const SpawnResult r = worker(p.args);
    const std::string name = p.args.empty() ? "(none)" : p.args.back();
    EXPECT_EQ(exit_code(r), 0) << name;
    EXPECT_EQ(r.std_err, p.warnings) << name;
    // The newline after the mask keeps 0x1 from matching a line that ends in 0x12.
    EXPECT_NE(
        log().find(std::string("Worker starting OPSWAT collection for bitmask: ") + p.mask + "\n"),
        std::string::npos)
        << name;
    posture_report report;
    EXPECT_EQ(posture_report_from_json(r.std_out, &report), 0) << name;
    EXPECT_EQ(report.oesis_version(), "4.3.2-fixture") << name;
  }
}

TEST_F(PostureWorker, StandardOutputHoldsOnlyTheReport) {
  SpawnResult r = worker({});
  EXPECT_EQ(exit_code(r), 0);
  EXPECT_EQ(r.std_out, golden_report() + "\n");
  EXPECT_EQ(r.std_err, "");
  EXPECT_NE(log().find("Starting DevicePostureWorker..."), std::string::npos);
  EXPECT_EQ(log().find("Query for firewall succeeded"), std::string::npos);  // debug lines off

  // This run writes debug lines to the same log, so the check that they are absent had to come
  // first.
  r = worker({"-p", "--debug"});
  EXPECT_EQ(exit_code(r), 0);
  EXPECT_NE(r.std_out.find("\n \"products\": [\n"), std::string::npos);
  posture_report pretty;
  ASSERT_EQ(posture_report_from_json(r.std_out, &pretty), 0);
  std::string compact;
  // Parsing the indented text and printing it compactly removes the layout, so the comparison
  // shows that both forms carry the same data.
  ASSERT_EQ(posture_report_to_json(pretty, false, &compact), 0);
  EXPECT_EQ(compact, golden_report());
  EXPECT_NE(log().find("Query for firewall succeeded"), std::string::npos);

  // Log lines reach standard output only when asked for.
  r = worker({"--log-to-console", "-b", "4"});
  // Log lines now mix with the report, so the output is searched instead of compared whole.
  EXPECT_NE(r.std_out.find("Starting DevicePostureWorker..."), std::string::npos);
}

TEST_F(PostureWorker, PartialCollectionEndsWith64PlusStatus) {
  // Replaces the answers chosen in SetUp: antimalware gets an empty product list, while the
  // firewall query gets no list at all and fails.
  posture_test::use_fixture(dir.file("partial.json"), R"({"machine": false, "answers": [
      {"method": 0, "category": 5, "answer": {"result": {"detected_products": []}}},
      {"method": 0, "category": 7, "answer": {"result": {"no_list": true}}}]})");
  const SpawnResult r = worker({"-P", "am,fw"});
  // The collection as a whole ends with status 1, hence 64 + 1 = 65. The status=2 in the log
  // belongs to the firewall step alone. A report is still printed, holding just the version.
  EXPECT_EQ(exit_code(r), 65);
  EXPECT_EQ(r.std_out, "{\"oesis_version\":\"4.0.0-standin\"}\n");
  EXPECT_NE(log().find("Failed to collect firewall, status=2"), std::string::npos);
}

TEST_F(PostureWorker, UsageErrors) {
  // The numeric cases cover a hexadecimal form, a sign, and 2^64, which is one more than the mask
  // can hold.
  struct probe {
    std::vector<std::string> args;
    const char* std_err;  // its start
  } cases[] = {
      {{"--bitmask", "0x12"}, "Error: the argument ('0x12') for option '--bitmask' is invalid"},
      {{"--bitmask", "-5"}, "Error: the argument ('-5') for option '--bitmask' is invalid"},
      {{"--bitmask", "18446744073709551616"}, "Error: the argument ("},
      {{"--bitmask"}, "Error: "},
      {{"--colour"}, "Error: unrecognised option '--colour'"},
      {{"-b", "1", "-P", "am"}, "Error: --bitmask and --products are mutually exclusive.\n"},
  };
  for (const probe& p : cases) {
    const SpawnResult r = worker(p.args, false);
    EXPECT_EQ(exit_code(r), 74) << p.args[0];
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the library's wording is left open.
    EXPECT_EQ(r.std_err.rfind(p.std_err, 0), 0u) << r.std_err;
    EXPECT_EQ(r.std_out, "") << p.args[0];
  }
  const SpawnResult help = worker({"-h"}, false);
  // Help shares the usage exit code, but its text goes to standard output and standard error stays
  // empty.
  EXPECT_EQ(exit_code(help), 74);
  EXPECT_EQ(help.std_out.rfind("Allowed options:\n", 0), 0u);
  EXPECT_NE(help.std_out.find("  -b [ --bitmask ] arg"), std::string::npos);
  EXPECT_NE(help.std_out.find("antimalware (am), disk-encryption (de)"), std::string::npos);
  EXPECT_EQ(help.std_err, "");
}

TEST_F(PostureWorker, UnusableLogPath) {
  const std::string file = dir.file("plain-file");
  vesk::test::write_file(file, "");
  // A path below a regular file cannot be created even by root, so the failure does not depend on
  // who runs the test.
  const SpawnResult r = worker({"-l", file + "/worker.log"}, false);
  EXPECT_EQ(exit_code(r), 77);
  EXPECT_EQ(r.std_err.rfind("Log initialization failed: ", 0), 0u) << r.std_err;
  EXPECT_NE(r.std_err.find(", use -l to set log file location\n"), std::string::npos);
  EXPECT_EQ(r.std_out, "");
}

}  // namespace
