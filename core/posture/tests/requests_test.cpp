// Where a report comes from (cache, the client's callback, a run with the stand-in framework
// or a mock document), the periodic collection and send through a recording transport, and
// what the PoP's answers do to the context.
#include <sys/stat.h>
#include <unistd.h>

#include "posture-clock.h"
#include "posture-config-store.h"
#include "posture-run.h"
#include "reporting_fixture.h"
#include "vesk-errors.h"
#include "vesk-worker-pipe.h"

namespace {

using namespace reporting_test;
using namespace std::chrono_literals;
using vesk::test::LogCapture;

// The wall clock the posture code sees, moved by hand. SetUp does not reset it, so a test must
// reckon with the time an earlier one added and work with differences, not absolute values.
int64_t g_now = 1700000000;
int64_t test_now() { return g_now; }
// Global because the transport's always-on switch is a plain function pointer and cannot capture
// the fixture. It is read at each call, so a test can change it between answers.
bool g_always_on = false;

// Prepares a context with the cache enabled and a configuration of version 7. The fixture and
// trace are chosen before vesk_dev_posture_setup, because the framework reads its fixture at
// set-up; swapping the two would leave the choice without effect.
class PostureRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    use_stand_in_framework(tmp.file("trace"));
    ASSERT_GE(vesk_dev_posture_setup(), 0);
    posture_set_wall_clock(test_now);
    posture_report_mutex_destroy();  // no report of an earlier test
    record_transport([](const VeskContext*) { return g_always_on; });
    cb = recording_callbacks();
    ctx = make_context(cb);
    ASSERT_TRUE(ctx);
    ctx->posture.devposture.cache_enabled = true;
    config.posture_config_version = 7;
    config.posture_products_bitmask = kProducts;
  }
  void TearDown() override {
    posture_set_wall_clock(nullptr);
    vesk_dev_posture_teardown();
    vesk_dev_posture_set_pace(1s);
  }

  // Runs get_posture_pb into a zeroed buffer and cuts it to the reported size, so out holds
  // exactly the report. When a run fails without reporting a size, out ends up empty, which the
  // failure tests rely on.
  int produce(size_t capacity = VESK_POSTURE_PB_CAPACITY, bool force = false) {
    out.assign(capacity, 0);
    size_t size = 0;
    const int rc = get_posture_pb(&ctx->posture.devposture, ctx.get(), out.data(), &size, capacity,
                                  &config, force, COLLECT_POSTURE_INITIATOR_UT);
    out.resize(size);
    return rc;
  }
  // Counts the framework calls in the trace file. The file lies in the test's own temporary
  // directory, so the count starts at zero, and zero means that the report came from somewhere
  // else.
  size_t framework_queries() { return posture_test::trace_lines(tmp.file("trace"), "invoke").size(); }
  // Reads with version 0 and product set 0, which also finds entries written under version 7 or 8.
  // The tests can thus look at the cache without knowing which configuration filled it.
  std::vector<uint8_t> cached() { return CacheDir::read(); }

  // Anti-malware, firewall and disk encryption: what the fixture answers at once.
  static constexpr uint64_t kProducts = 0x7;
  vesk::test::TempDir tmp;
  // Its constructor sets the device id and the cache location, so both are in place before SetUp
  // creates the context.
  CacheDir dir;
  callbacks cb{};
  ContextPtr ctx;
  vesk_dev_posture_config_t config;
  std::vector<uint8_t> out;
};

TEST_F(PostureRequests, CacheFirstThenFreshRunsThatRefreshTheCache) {
  const std::vector<uint8_t> entry = packed_report(7);
  // Stored under the same version and product set as config, which makes the entry usable for
  // produce().
  write_dp_to_cache(entry.data(), static_cast<int32_t>(entry.size()), 7, kProducts);

  // A valid entry answers without a run, with the device's OS information added.
  ASSERT_EQ(produce(), 0);
  EXPECT_EQ(framework_queries(), 0u);
  EXPECT_EQ(seen().cached_used.load(), 1);
  EXPECT_TRUE(ctx->posture.cached_data.load());
  std::string text = decode_report(out);
  EXPECT_NE(text.find("product_name: \"Example Antivirus\""), std::string::npos) << text;
  EXPECT_NE(text.find("os_type: OS_LINUX"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"Debian GNU/Linux\""), std::string::npos) << text;

  // While the flag is set the cache is not read again; the complete run goes to the cache.
  ASSERT_EQ(produce(), 0);
  EXPECT_GT(framework_queries(), 0u);
  EXPECT_EQ(seen().cached_used.load(), 1);
  text = decode_report(out);
  EXPECT_NE(text.find("product_name: \"nftables\""), std::string::npos) << text;
  // The entry written above is replaced, and the cache now holds byte for byte what the caller
  // received.
  EXPECT_EQ(cached(), out);
}

// Three sources are offered at once: a valid cache entry, the client's callback and a mock
// document. Each names a different product, so the decoded report shows which one was used.
TEST_F(PostureRequests, MockPathOfTestPopGroupsBypassesCacheAndCallback) {
  const std::vector<uint8_t> entry = packed_report(7);
  write_dp_to_cache(entry.data(), static_cast<int32_t>(entry.size()), 7, kProducts);
  ctx->cb.get_posture_data_ex = posture_data_cb;
  seen().posture_data = packed_report(7, 1, "From the client");
  seen().mock_path = posture_test::fixture("mock-posture.json");
  ctx->posture.production = false;

  ASSERT_EQ(produce(), 0);
  EXPECT_EQ(seen().mock_path_calls.load(), 1);
  EXPECT_EQ(seen().posture_data_calls.load(), 0);
  EXPECT_EQ(seen().cached_used.load(), 0);
  EXPECT_NE(decode_report(out).find("Mock Antivirus"), std::string::npos);
  // The mock report must not displace the real entry, so the cache still holds what was written at
  // the start.
  EXPECT_EQ(cached(), entry);
}

TEST_F(PostureRequests, ClientReportIsUsedAndShownButNotCached) {
  ctx->cb.get_posture_data_ex = posture_data_cb;
  seen().posture_data = packed_report(7, 1, "From the client");
  ASSERT_EQ(produce(0x2000, true), 0);
  EXPECT_EQ(seen().posture_data_calls.load(), 1);
  // The client's report takes the place of a framework run, so no query may appear in the trace.
  EXPECT_EQ(framework_queries(), 0u);
  EXPECT_NE(decode_report(out).find("From the client"), std::string::npos);
  // The copy in memory holds the client's bytes unchanged, while the cache file, checked next,
  // receives nothing.
  EXPECT_EQ(to_text(get_dp_cache_memory_copy()), to_text(seen().posture_data));
  EXPECT_TRUE(cached().empty());
}

TEST_F(PostureRequests, RunsThatCannotBeUsedReturnTheirCodes) {
  // A suspend noticed during the run: nothing is cached, even with a complete collection.
  ctx->posture.cached_data = true;
  // device_info_fill sets the suspended flag when the run asks for device information, so the
  // suspend falls inside the collection and not before it. The cached_data flag set above keeps
  // the cache from answering first, which would avoid the run.
  seen().suspend_during_run = ctx.get();
  LogCapture log;
  EXPECT_EQ(produce(), -ERR_SUSPEND_LOOP);
  EXPECT_TRUE(log.contains("suspended[true, overlapped:false] - aborting posture collection"));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(cached().empty());
  // Both the trigger and the flag it set must be undone, or the next part would stop at the
  // suspend instead of reaching the size check.
  seen().suspend_during_run = nullptr;
  ctx->tunnel.suspended = false;

  // A cached report that fits, but not with the OS information added.
  const std::vector<uint8_t> entry = packed_report(7);
  write_dp_to_cache(entry.data(), static_cast<int32_t>(entry.size()), 7, kProducts);
  ctx->posture.cached_data = false;
  // The entry itself fits with two bytes to spare, but the name "Debian GNU/Linux" alone needs 16
  // more. The call fails as a whole and gives no shortened report.
  EXPECT_EQ(produce(entry.size() + 2), -ERR_POSTURE_COLLECT_FAILED);
  EXPECT_TRUE(log.contains("Posture report with OS info exceeds the maximum allowed size"));
  EXPECT_TRUE(out.empty());
}

TEST_F(PostureRequests, PeriodicCollectionFollowsIntervalAndVersion) {
  // An interval of 0 means no periodic collection: the call succeeds without a query, even though
  // nothing has been collected yet.
  EXPECT_EQ(posture_periodic_collect(0, nullptr, device_info_fill, true, nullptr, nullptr, false,
                                     &config, false, 30),
            0);
  EXPECT_EQ(framework_queries(), 0u);

  ASSERT_EQ(posture_periodic_collect(600, nullptr, device_info_fill, true, nullptr, nullptr,
                                     false, &config, false, 30),
            0);
  const size_t first = framework_queries();
  EXPECT_GT(first, 0u);
  // Only 100 of the 600 seconds have passed, so the next call returns 0 without a run and the
  // query count stays the same.
  g_now += 100;
  LogCapture log;
  EXPECT_EQ(posture_periodic_collect(600, nullptr, device_info_fill, true, nullptr, nullptr,
                                     false, &config, false, 30),
            0);
  EXPECT_TRUE(log.contains("skip periodic check - data was collected less than 600 seconds ago: "
                           "100and force is false"));
  EXPECT_EQ(framework_queries(), first);
  // The clock stands still here, so the new version alone is what overrides the interval and
  // causes another run.
  config.posture_config_version = 8;
  EXPECT_EQ(posture_periodic_collect(600, nullptr, device_info_fill, true, nullptr, nullptr,
                                     false, &config, false, 30),
            0);
  EXPECT_GT(framework_queries(), first);

  // The last periodic report goes out in-tunnel with the OS information and into the cache.
  ASSERT_EQ(posture_periodic_send(ctx.get()), 0);
  ASSERT_EQ(seen().sent(), 1u);
  const std::string text = decode_report(seen().last_sent());
  EXPECT_NE(text.find("posture_config_version: 8"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"Debian GNU/Linux\""), std::string::npos) << text;
  EXPECT_EQ(cached(), seen().last_sent());
  // The recording handler accepts the request but never delivers an answer, so the state stays at
  // "not responding" although the send itself returned 0.
  EXPECT_EQ(ctx->posture.devposture.last_report_state.load(), -ERR_SERVER_NOT_RESPONDING);

  // A stored periodic report wins, and is not cached.
  const std::vector<uint8_t> stored = packed_report(9, 1, "Stored");
  posture_store_periodic_pb(stored.data(), stored.size());
  ASSERT_EQ(posture_periodic_send(ctx.get()), 0);
  EXPECT_NE(decode_report(seen().last_sent()).find("Stored"), std::string::npos);
  // The cache still equals the first report sent, the collected one, which shows that sending the
  // stored report did not overwrite it.
  EXPECT_EQ(cached(), seen().sent_reports[0]);
}

TEST_F(PostureRequests, PeriodicSendWithoutAReportClearsTheCache) {
  const std::vector<uint8_t> entry = packed_report(7);
  write_dp_to_cache(entry.data(), static_cast<int32_t>(entry.size()), 7, kProducts);
  LogCapture log;
  // SetUp dropped the reports of earlier tests and none was collected here. The valid cache entry
  // is not used as a substitute; it is deleted, as the missing file below shows.
  EXPECT_EQ(posture_periodic_send(ctx.get()), -ERR_UNKNOWN);
  EXPECT_TRUE(log.contains("No cached posture data available for periodic report"));
  EXPECT_NE(access(dir.cache_file().c_str(), F_OK), 0);
  EXPECT_EQ(seen().sent(), 0u);

  // The loop's side: the failed send asks the loop to end the tunnel.
  ctx->tunnel.state = STATE_AUTHENTICATED;
  // The callback does not end anything by itself. The failure surfaces in the next pass of the
  // loop, as the handler's result and as one call of report_failure.
  posture_thread_loop_callback(ctx.get());
  LoopDriver loop(ctx.get());
  EXPECT_EQ(loop.pass(), ERR_POSTURE_REPORT_FAILED);
  EXPECT_EQ(loop.reports, std::vector<std::string>{"periodic_posture_check_failed 46"});
}

TEST_F(PostureRequests, TooLargeAPeriodicReportIsSentButNotCached) {
  // A mock document of many products makes a report above the cache's 8192 bytes.
  std::string mock = R"({"antimalware": [)";
  // Each vendor name has 47 characters and each product name 89, or 90 from the tenth index on.
  // That is 10 x 136 + 50 x 137 = 8210 bytes of names alone, just above 8192, so shortening the
  // padding or the loop would defeat the test.
  for (int i = 0; i < 60; ++i) {
    mock += std::string(i ? "," : "") + R"({"vendor_name": "Vendor )" + std::string(40, 'v') +
            R"(", "product_name": "Product )" + std::to_string(i) + std::string(80, 'p') +
            R"(", "version": "1.0", "in_running": true})";
  }
  mock += "]}";
  vesk::test::write_file(tmp.file("mock.json"), mock);
  // Force is true, so a collection that an earlier test made less than 600 seconds ago on the
  // shared clock cannot cause this one to be skipped.
  ASSERT_EQ(posture_periodic_collect(600, nullptr, device_info_fill, false,
                                     tmp.file("mock.json").c_str(), nullptr, false, &config,
                                     true, 30),
            0);
  LogCapture log;
  // The size limit applies to the cache only: the send succeeds, and the report goes out whole.
  ASSERT_EQ(posture_periodic_send(ctx.get()), 0);
  ASSERT_EQ(seen().sent(), 1u);
  const size_t size = seen().last_sent().size();
  EXPECT_GT(size, VESK_POSTURE_PB_CAPACITY);
  EXPECT_TRUE(log.contains("Periodic posture report too large to cache (" + std::to_string(size) +
                           " bytes)"));
  EXPECT_TRUE(cached().empty());
}

// Builds an answer as the C protobuf code would hand it over. A negative result leaves has_result
// at 0, which stands for an answer without that field. The message is borrowed, not copied, so it
// must outlive the answer, and the answer must not be passed to the generated free function.
Proto__DtlsCmdV2__DevicePostureReportResp answer(int result, const char* message = nullptr) {
  Proto__DtlsCmdV2__DevicePostureReportResp resp;
  proto__dtls_cmd_v2__device_posture_report_resp__init(&resp);
  if (result >= 0) {
    resp.has_result = 1;
    resp.result = static_cast<Proto__DtlsCmdV2__DevicePostureResult>(result);
  }
  resp.result_msg = const_cast<char*>(message);
  return resp;
}

TEST_F(PostureRequests, AnswersOfThePop) {
  constexpr int kAllowed = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_ALLOWED;
  constexpr int kBlocked = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_BLOCKED;
  constexpr int kChanged = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_CONFIG_CHANGED;
  struct Case {
    const char* name;
    int result;
    const char* message;
    int32_t state;
    bool always_on;
    int code;
    std::vector<int32_t> messages;  // local messages posted to the loop
    size_t errors;                  // shown to the user
    size_t connect_fails;
    bool interrupted;
  };
  // A block on an authenticated tunnel posts a stop and requests the interruption. With always-on
  // it posts a reconnect and leaves the tunnel uninterrupted. While still connecting it posts
  // nothing and goes to on_connect_fail instead. The user sees an error only in the case that
  // carries a message.
  const Case cases[] = {
      {"no result", -1, nullptr, STATE_AUTHENTICATED, false, 0, {}, 0, 0, false},
      {"allowed", kAllowed, nullptr, STATE_AUTHENTICATED, false, 0, {}, 0, 0, false},
      {"blocked without a message: stopped", kBlocked, nullptr, STATE_AUTHENTICATED, false,
       -ERR_POSTURE_REPORT_FAILED, {LOCAL_MSG_STOP}, 0, 0, true},
      {"blocked, always-on: reconnected", kBlocked, "Device is not compliant",
       STATE_CONNECTED_UNAUTH, true, -ERR_POSTURE_REPORT_FAILED, {LOCAL_MSG_RECONNECT}, 1, 0,
       false},
      {"blocked before the tunnel is up", kBlocked, nullptr, STATE_CONNECTING, false,
       -ERR_POSTURE_REPORT_FAILED, {}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, because the pipe and the stop request belong to the context and
    // would carry over from the case before.
    ContextPtr fresh = make_context(cb);
    fresh->tunnel.state = c.state;
    g_always_on = c.always_on;
    seen().errors.clear();
    seen().connect_fails.clear();
    auto resp = answer(c.result, c.message);
    EXPECT_EQ(posture_report_handle_response(fresh.get(), &resp), c.code);
    EXPECT_EQ(pipe_locals(fresh.get()), c.messages);
    ASSERT_EQ(seen().seen_errors().size(), c.errors);
    if (c.errors > 0) {
      // The user callback gets the negative code together with the PoP's own text, unaltered.
      EXPECT_EQ(seen().seen_errors()[0],
                std::make_pair(-ERR_POSTURE_REPORT_FAILED, std::string(c.message)));
    }
    EXPECT_EQ(seen().connect_fails.size(), c.connect_fails);
    EXPECT_EQ(fresh->tunnel.is_interrupted.isStopRequested(), c.interrupted);
  }

  // A changed configuration forces the next periodic run and asks for the configuration; the
  // flag changes only once.
  LogCapture log;
  auto changed = answer(kChanged);
  EXPECT_EQ(posture_report_handle_response(ctx.get(), &changed), 0);
  EXPECT_EQ(posture_report_handle_response(ctx.get(), &changed), 0);
  EXPECT_TRUE(get_force_periodic_posture(ctx.get()));
  // Counts the logged transitions from false to true. The second answer finds the flag already
  // set, so it must not add another.
  size_t changes = 0;
  for (const std::string& line : log.lines()) {
    changes += line.find("set_force_periodic_posture: false => true") != std::string::npos;
  }
  EXPECT_EQ(changes, 1u);
  // Unlike the flag, the request is not merged: each of the two answers posts its own message to
  // the loop.
  EXPECT_EQ(pipe_locals(ctx.get()),
            (std::vector<int32_t>{LOCAL_MSG_REQUEST_CONFIG_UPDATE, LOCAL_MSG_REQUEST_CONFIG_UPDATE}));
}

}  // namespace
