/*
 * Runs the posture worker as a child process and checks how its exit code, output and running time
 * become a collection status and an optional report. Most tests put a shell script in the worker's
 * place, which lets them choose the exit code and output freely; others start the real worker with
 * fixture answers. The last two go one level higher and run a probe program from a temporary
 * directory, where the presence of a worker file next to it decides between spawning and
 * collecting in-process. After every test the fixture checks that no child was left unreaped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "SpawnWorkProcess.h"
#include "posture-status.h"
#include "posture-worker-launch.h"
#include "posture_fixture.h"
#include "rt_utils.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Written exactly as dump_pb_report_to_string prints it, without spaces and in its key order,
// because the round trip is compared as text. It must not contain a single quote, since the stub
// scripts wrap it in them.
const char kReport[] =
    R"({"oesis_version":"4.3.2","products":[{"type":"firewall","vendor_name":"nft"}]})";

struct outcome {
  // Stays 99 if the collector returns without writing a status.
  uint32_t status = 99;
  std::unique_ptr<posture_report> report;
};

outcome launch(const std::string& worker, uint64_t bitmask = 0x97, bool skip = false,
               uint32_t max_wait = 10) {
  outcome o;
  o.report = collect_opswat_report_via_worker_process(worker, bitmask, skip, max_wait, &o.status);
  return o;
}

class WorkerLaunch : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(posture_test::zombie_children().empty()); }
  // The path is the same on every call, so a new stub replaces the previous one and a test can
  // have one at a time.
  std::string stub(const std::string& body) {
    std::string path = dir.file("vesk-posture");
    posture_test::write_script(path, body);
    return path;
  }
  vesk::test::TempDir dir;
};

TEST_F(WorkerLaunch, ExitCodesBecomeCollectionStatuses) {
  // The report is an argument of printf and not its format, so a percent sign or backslash in it
  // would be printed unchanged.
  const std::string report = std::string("printf '%s\\n' '") + kReport + "'";
  // The exit code is judged before the output: codes 64, 66, 72 and 3 give no report although
  // valid JSON was printed. With 0 or 65 the output is read, and it can still fail: empty output
  // has a status of its own, while an unknown key, an unknown product type or truncated JSON makes
  // it invalid, even with 65. A worker killed by SIGKILL is reported with the signal number, 9, as
  // its exit code.
  struct probe {
    std::string body;
    uint32_t status;
    bool report;
    const char* log;  // null: no error line
  } cases[] = {
      {report + "; exit 0", POSTURE_RESULT_OK, true, nullptr},
      {report + "; exit 65", POSTURE_RESULT_PARTIAL, true, nullptr},
      {report + "; echo 'bad usage' >&2; exit 64", POSTURE_RESULT_INVALID_EXIT_CODE, false,
       "DevicePostureWorker exited with unrecognized exit code 64, stderr=bad usage"},
      {report + "; exit 66", POSTURE_RESULT_UNKNOWN, false, nullptr},
      {report + "; exit 72", POSTURE_RESULT_INVALID_EXIT_CODE, false, "unrecognized exit code 72"},
      {report + "; exit 3", POSTURE_RESULT_INVALID_EXIT_CODE, false, "unrecognized exit code 3"},
      {"exit 0", POSTURE_RESULT_STDOUT_EMPTY, false, nullptr},
      {"printf '{\"oesis_version\":\"1\",\"colour\":\"red\"}'", POSTURE_RESULT_JSON_INVALID, false,
       "Failed parsing DevicePostureWorker JSON output"},
      {"printf '{\"products\":[{\"type\":\"toaster\"}]}'", POSTURE_RESULT_JSON_INVALID, false,
       "Failed parsing DevicePostureWorker JSON output"},
      {"printf '{\"products\":['; exit 65", POSTURE_RESULT_JSON_INVALID, false,
       "Failed parsing DevicePostureWorker JSON output"},
      {report + "; kill -KILL $$", POSTURE_RESULT_INVALID_EXIT_CODE, false,
       "unrecognized exit code 9"},
  };
  for (const probe& p : cases) {
    // A capture per case keeps a message logged for one script from satisfying the check of the
    // next.
    vesk::test::LogCapture log;
    const outcome o = launch(stub(p.body));
    EXPECT_EQ(o.status, p.status) << p.body;
    EXPECT_EQ(o.report != nullptr, p.report) << p.body;
    if (o.report) {
      EXPECT_EQ(dump_pb_report_to_string(*o.report), kReport);
    }
    if (p.log != nullptr) {
      EXPECT_TRUE(log.contains(p.log)) << p.body;
    } else {
      EXPECT_FALSE(log.contains("DevicePostureWorker")) << p.body;
    }
  }
}

TEST_F(WorkerLaunch, TimeOutAndMissingProgram) {
  vesk::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The script writes to stderr before it sleeps, so the log line below also shows that output
  // produced before the timeout is kept.
  outcome o = launch(stub("echo started >&2; sleep 30"), 0x97, false, 1);
  EXPECT_EQ(o.status, POSTURE_RESULT_TIMEOUT);
  EXPECT_EQ(o.report, nullptr);
  // The limit lies between the 1 second wait and the 30 second sleep, so it fails if the launcher
  // waits for the script to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.contains("DevicePostureWorker timeout, stderr=started"));

  o = launch(dir.file("absent"));
  EXPECT_EQ(o.status, POSTURE_RESULT_LAUNCH_FAILED);
  EXPECT_TRUE(log.contains("DevicePostureWorker process error with no exit code, stderr="));
}

TEST_F(WorkerLaunch, CommandLine) {
  const std::string args = dir.file("args");
  // The redirection truncates the file on every run, so each read sees the latest command line
  // alone. The empty object is enough to count as a report, which gives the OK status.
  const std::string worker = stub("echo \"$*\" > '" + args + "'; printf '{}'");
  // Bits outside 0x97 do not reach the worker: all ones arrive as 151, and 0x1C04 & 0x97 leaves 4.
  EXPECT_EQ(launch(worker, ~uint64_t{0}).status, POSTURE_RESULT_OK);
  EXPECT_EQ(vesk::test::read_file(args), "--bitmask 151\n");
  EXPECT_EQ(launch(worker, 0x1C04, true).status, POSTURE_RESULT_OK);
  EXPECT_EQ(vesk::test::read_file(args), "--bitmask 4 --skip-rtp-check\n");
}

TEST_F(WorkerLaunch, SpawnStatusesOfTheLauncher) {
  using vesk::platform::SpawnResult;
  using vesk::platform::SpawnStatus;
  // These results are filled in by hand, so the mapping is checked without starting a process.
  SpawnResult aborted;
  aborted.status = SpawnStatus::Aborted;
  SpawnResult not_found;
  not_found.status = SpawnStatus::NotFound;
  SpawnResult failed_zero;  // a code 0 reported as a failure still reads the report
  failed_zero.status = SpawnStatus::Failed;
  failed_zero.exit_code = 0;
  vesk::test::LogCapture log;
  EXPECT_EQ(posture_worker_spawn_status(aborted), POSTURE_RESULT_ABORTED);
  EXPECT_EQ(posture_worker_spawn_status(not_found), POSTURE_RESULT_EXECUTABLE_UNAVAILABLE);
  EXPECT_EQ(posture_worker_spawn_status(failed_zero), POSTURE_RESULT_OK);
  EXPECT_TRUE(log.contains("DevicePostureWorker was aborted, stderr="));
  EXPECT_TRUE(log.contains("DevicePostureWorker executable is unavailable, stderr="));
}

// The real worker program, answering from the stand-in framework's fixture.
TEST_F(WorkerLaunch, RealWorkerProgram) {
  VESK_NEED_ROOT();  // it logs to /var/log by default: a private one is mounted for it
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  // Status and report are packed into one string inside the callback, and the comparison is made
  // after it has returned.
  const std::string verdict = posture_test::run_with_private_var_log([]() -> std::string {
    const outcome o = launch(VESK_POSTURE_WORKER, ~uint64_t{0}, false, 30);
    return std::to_string(o.status) + " " + (o.report ? dump_pb_report_to_string(*o.report) : "");
  });
  std::string golden = vesk::test::read_file(posture_test::fixture("framework-report.golden.json"));
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // The golden file has no version, so its opening brace is dropped with substr(1) and the version
  // is put in as the first key. The file must not be empty, or substr would throw.
  EXPECT_EQ(verdict, "0 {\"oesis_version\":\"4.3.2-fixture\"," + golden.substr(1));
}

TEST_F(WorkerLaunch, RealWorkerPartialCollection) {
  VESK_NEED_ROOT();
  // The second answer has a result but no detected_products. The collection then ends with status
  // 1 and still delivers a report, which holds the version and no products.
  posture_test::use_fixture(dir.file("fixture.json"), R"({"machine": false, "answers": [
      {"method": 0, "category": 5, "answer": {"result": {"detected_products": []}}},
      {"method": 0, "category": 7, "answer": {"result": {"timing": 1}}}]})");
  const std::string verdict = posture_test::run_with_private_var_log([]() -> std::string {
    const outcome o = launch(VESK_POSTURE_WORKER, 0x5, false, 30);
    return std::to_string(o.status) + " " + (o.report ? dump_pb_report_to_string(*o.report) : "");
  });
  EXPECT_EQ(verdict, "1 {\"oesis_version\":\"4.0.0-standin\"}");
}

// Runs the probe program from a directory of its own, as the daemon would run from its
// install directory; returns what it printed, its log in *log.
std::string run_probe(const std::string& directory, const std::string& args, std::string* log) {
  const std::string probe = directory + "/vesk-clientd";
  std::error_code ec;
  // A hard link gives the program a real path in this directory, which matters because the worker
  // is looked for beside it. A symbolic link would still resolve to the build location.
  std::filesystem::create_hard_link(VESK_POSTURE_RUN_PROBE, probe, ec);
  // Linking fails across file systems, for example, so a copy is tried next. It overwrites ec, and
  // the check below therefore sees the outcome of the last attempt.
  if (ec) std::filesystem::copy_file(VESK_POSTURE_RUN_PROBE, probe, ec);
  if (ec) return "cannot place the probe: " + ec.message();
  posture_test::RecordingLogger logger;
  vesk::platform::SpawnWorkProcess spawner(probe, logger);
  std::vector<std::string> argv = vesk::rt::split(args, " ");
  // Added after the split, so a space in the directory name cannot break the path in two. The
  // probe insists on exactly four arguments, so args must hold three.
  argv.push_back(directory + "/probe.log");
  // The limit is above the 30 seconds the callers allow for the collection, so the probe can
  // report its own timeout before it is stopped.
  const vesk::platform::SpawnResult r = spawner.spawn(argv, 60s);
  *log = vesk::test::read_file(directory + "/probe.log");
  // Anything on stderr is appended, so in a test that compares the whole text an unexpected
  // message shows up as a difference.
  return r.std_out + r.std_err;
}

TEST_F(WorkerLaunch, RunUsesTheWorkerBesideTheDaemon) {
  VESK_NEED_ROOT();
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  ASSERT_EQ(::symlink(VESK_POSTURE_WORKER, dir.file("vesk-posture").c_str()), 0);
  const std::string directory = dir.path();
  const std::string verdict = posture_test::run_with_private_var_log([&]() -> std::string {
    std::string log;
    const std::string out = run_probe(directory, "4 1 30", &log);
    // The report alone does not tell where it was collected, so the probe's log is searched for
    // the mode and the answer is added to the verdict.
    const bool spawned = log.find(
                             "initiated device posture collection (max_wait: 30 seconds, "
                             "spawn process? yes)") != std::string::npos;
    return out + (spawned ? "spawned" : "in-process");
  });
  // The versions "12" and "1.0.0" of the first two products come from the probe's
  // device_info_fill, and the configuration version 7 from the record it builds.
  EXPECT_EQ(
      verdict,
      "status=0\n"
      R"({"oesis_version":"4.3.2-fixture","products":[)"
      R"({"type":"client_os","properties":[{"id":"version","value":"12"}],"vendor_name":"OS","product_name":"linux"},)"
      R"({"type":"client_sdp","product_id":3,"properties":[{"id":"version","value":"1.0.0"}],"vendor_name":"Vesk Networks","product_name":"Vesk Client"},)"
      R"({"type":"firewall","vendor_id":201,"product_id":2101,"properties":[{"id":"version","value":"1.0.6"}],"attributes":[1],"vendor_name":"Netfilter","product_name":"nftables"}],)"
      R"("capabilities":"17399","posture_config_version":7})"
      "\nspawned");
}

TEST_F(WorkerLaunch, RunFallsBackToInProcessWithoutAWorkerFile) {
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  // A directory named like the worker must count as no worker at all, just like a missing file.
  for (bool directory_in_its_place : {false, true}) {
    vesk::test::TempDir run;
    if (directory_in_its_place) {
      ASSERT_EQ(::mkdir(run.file("vesk-posture").c_str(), 0755), 0);
    }
    std::string log;
    // The middle argument still asks for spawning, so the "spawn process? no" found in the log
    // below comes from the fallback and not from the request.
    const std::string out = run_probe(run.path(), "4 1 30", &log);
    EXPECT_EQ(out.substr(0, 9), "status=0\n");
    EXPECT_NE(out.find("\"oesis_version\":\"4.3.2-fixture\""), std::string::npos);
    EXPECT_NE(out.find("\"product_name\":\"nftables\""), std::string::npos);
    EXPECT_NE(log.find("DevicePostureWorker executable not found; falling back to in-process "
                       "collection"),
              std::string::npos);
    EXPECT_NE(log.find("spawn process? no)"), std::string::npos);
  }
}

}  // namespace
