#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "OpswatWrapper.h"
#include "posture_fixture.h"
#include "rt_utils.h"
#include "test_support.h"

namespace {

using posture_test::RecordingLogger;

class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override { posture_test::use_trace(trace()); }
  std::string trace() const { return dir.file("trace"); }
  void fixture(const std::string& document) {
    posture_test::use_fixture(dir.file("fixture.json"), document);
  }
  vesk::test::TempDir dir;
  RecordingLogger logger;
};

TEST_F(Wrapper, SetUpReadsTheFrameworkVersion) {
  fixture(R"({"machine": false, "setup": {"answer":
      {"configs": [{"name": "core"}, 7, {"build": 1, "version": "4.3.2"}, {"version": "9"}]}}})");
  OpswatWrapper wrapper(logger);
  EXPECT_TRUE(wrapper.initialised());
  EXPECT_EQ(wrapper.version(), "4.3.2");
  EXPECT_TRUE(logger.contains("OESIS SDK initialized successfully, version: [4.3.2]"));
  const auto setup = posture_test::trace_lines(trace(), "setup ");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0],
            "setup {\"config\":{\"enable_pretty_print\":false,\"online_mode\":false,"
            "\"support_set_gid_protection\":true}}");
}

TEST_F(Wrapper, SetUpOutcomesDoNotDependOnTheVersion) {
  struct probe {
    const char* setup;
    bool initialised;
    const char* version;
    const char* log;
  } cases[] = {
      // Set up, but no version: the two failure lines, an initialised wrapper.
      {R"({"code": 0, "answer": {"product": "x"}})", true, "",
       "received invalid config JSON - missing 'configs' field"},
      {R"({"code": 0, "text": "not json"})", true, "",
       "received invalid config - failed to parse as JSON"},
      {R"({"code": 0, "answer": {"configs": [{"version": 4}]}})", true, "",
       "received invalid config JSON - failed to find 'version'"},
      // A version, but a failed set-up.
      {R"({"code": -7, "answer": {"configs": [{"version": "4.3.2"}]}})", false, "4.3.2",
       "Setup failed with error code: -7"},
  };
  for (const probe& p : cases) {
    fixture(std::string(R"({"machine": false, "setup": )") + p.setup + "}");
    RecordingLogger log;
    OpswatWrapper wrapper(log);
    EXPECT_EQ(wrapper.initialised(), p.initialised) << p.setup;
    EXPECT_EQ(wrapper.version(), p.version) << p.setup;
    EXPECT_TRUE(log.contains(p.log)) << p.setup;
    if (p.initialised) {
      EXPECT_TRUE(log.contains("OPSWAT setup failed - result (origin, base64): ")) << p.setup;
      EXPECT_TRUE(log.contains("OPSWAT setup failed - result (after strncpy): ")) << p.setup;
    } else {
      int code = 0;
      EXPECT_EQ(wrapper.query(0, 5, 0, &code), nullptr);
      EXPECT_EQ(code, -1);
    }
  }
}

TEST_F(Wrapper, RequestForms) {
  fixture(R"({"machine": false, "answers": [{"answer": {"result": {}}}]})");
  OpswatWrapper wrapper(logger);
  ASSERT_TRUE(wrapper.initialised());
  int code = -5;
  EXPECT_NE(wrapper.query(1000, 5, 0, &code), nullptr);
  EXPECT_EQ(code, 0);
  wrapper.query(1000, 0, 11);
  wrapper.query(1009, 0, 31);
  const auto invokes = posture_test::trace_lines(trace(), "invoke ");
  ASSERT_EQ(invokes.size(), 3u);
  // Signature 0 asks by category, also for the anti-malware method.
  EXPECT_EQ(invokes[0], "invoke { \"input\" : { \"method\" : 1000, \"category\" : 5 } }");
  EXPECT_EQ(invokes[1],
            "invoke { \"input\" : { \"method\" : 1000, \"signature\" : 11, "
            "\"skip_connection_check\" : true } }");
  EXPECT_EQ(invokes[2], "invoke { \"input\" : { \"method\" : 1009, \"signature\" : 31 } }");
}

TEST_F(Wrapper, QueryFailuresAndNarrowing) {
  fixture(R"({"machine": false, "answers": [
      {"method": 0, "code": -4, "text": "busy \u00e9"},
      {"method": 100, "text": "{\"result\": \u00fc"},
      {"method": 101, "text": "{\"result\": {\"name\": \"\u00c5ngstr\u00f6m\u20ac\ud83d\ude00\"}}"}]})");
  OpswatWrapper wrapper(logger);
  int code = 0;
  EXPECT_EQ(wrapper.query(0, 5, 0, &code), nullptr);
  EXPECT_EQ(code, -4);
  EXPECT_TRUE(logger.contains("OPSWAT query failed with error code: -4 (busy  )"));

  code = -9;
  EXPECT_EQ(wrapper.query(100, 0, 1, &code), nullptr);
  EXPECT_EQ(code, 0);  // reached the framework; the answer was no JSON
  const std::u32string raw = U"{\"result\": \u00fc";
  const std::string base64 = vesk::rt::base64Encode(reinterpret_cast<const uint8_t*>(raw.data()),
                                                    raw.size() * sizeof(char32_t));
  EXPECT_TRUE(logger.contains(
      "OPSWAT query failed - received invalid JSON response (origin, base64): " + base64));
  EXPECT_TRUE(logger.contains(
      "OPSWAT query failed - received invalid JSON response: (copied) {\"result\":  "));

  // Every character from 128 up reaches the parser as one space.
  const vesk::cjson_ptr answer = wrapper.query(101, 0, 1, &code);
  ASSERT_NE(answer, nullptr);
  const cJSON* name = cJSON_GetObjectItem(cJSON_GetObjectItem(answer.get(), "result"), "name");
  ASSERT_TRUE(cJSON_IsString(name));
  EXPECT_STREQ(name->valuestring, " ngstr m  ");
}

TEST_F(Wrapper, TeardownIsIdempotent) {
  fixture(R"({"machine": false, "teardown": {"code": -2}})");
  OpswatWrapper wrapper(logger);
  ASSERT_TRUE(wrapper.initialised());
  wrapper.teardown();
  EXPECT_TRUE(logger.contains("OPSWAT teardown failed with error code: -2"));
  EXPECT_FALSE(wrapper.initialised());
  wrapper.teardown();
  EXPECT_TRUE(logger.contains("OPSWAT wrapper not initialized, return"));
  int code = 0;
  EXPECT_EQ(wrapper.query(0, 5, 0, &code), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(posture_test::trace_lines(trace(), "teardown").size(), 1u);
  EXPECT_TRUE(posture_test::trace_lines(trace(), "invoke").empty());
}

}  // namespace
