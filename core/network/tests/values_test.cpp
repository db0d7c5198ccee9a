// The plain tables of network awareness: the return values, the OS-type conversion, the
// captive-portal API's document and the portal-URL buffer rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capport-api.h"
#include "captive-portal.h"
#include "network-ret-val.h"
#include "test_support.h"
#include "vesk-errors.h"
#include "vesk-os-type.h"

namespace {

TEST(NetworkReturnValues, NamesAndErrorsByMagnitude) {
  const struct {
    int value;
    const char* name;
    int error;
  } cases[] = {
      {0, "NETWORK__RET_VAL__SUCCESS", ERR_OK},
      {4, "NETWORK__RET_VAL__HAS_CONNECTIVITY", ERR_OK},
      {3, "NETWORK__RET_VAL__USER_INTERRUPTED", ERR_USER_INTERRUPTED},
      {-5, "NETWORK__RET_VAL__NO_CONNECTIVITY", ERR_NO_CONNECTIVITY},
      {6, "NETWORK__RET_VAL__CAPTIVE_PORTAL", ERR_CAPTIVE_PORTAL},
      {7, "NETWORK__RET_VAL__ERR_DNS", ERR_ADDR_RESOLVE},
      {1, "NETWORK__RET_VAL__FAILURE", ERR_UNKNOWN},
      {8, "NETWORK__RET_VAL__ERR_GENERAL", ERR_UNKNOWN},
      {9, "BAD_NETWORK__RET_VAL", ERR_UNKNOWN},
      {INT32_MIN, "BAD_NETWORK__RET_VAL", ERR_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(network_ret_val_to_str(c.value), c.name) << c.value;
    EXPECT_EQ(network_ret_val_to_error(c.value), c.error) << c.value;
  }
  EXPECT_TRUE(network_verify_total_return_value_strings());
}

TEST(OsType, BothBindingsAndTheQueryName) {
  const struct {
    uint32_t os_type;
    int expected;
    const char* name;
  } cases[] = {
      {3, 3, "OS_LINUX"},   {8, 8, "OS_CHROME"},   {0, 0, "OS_UNKNOWN"},
      {9, 0, "OS_UNKNOWN"}, {12, 0, "OS_UNKNOWN"}, {0xFFFFFFFF, 0, "OS_UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_type_to_pbc_client_os_type(c.os_type), c.expected) << c.os_type;
    EXPECT_EQ(os_type_to_pb_client_os_type(c.os_type), c.expected) << c.os_type;
    EXPECT_STREQ(os_type_to_client_os_type_name(c.os_type), c.name) << c.os_type;
  }
}

TEST(CapportDocument, ResultsAndThePortalUrl) {
  const std::string long_url = "https://portal.example/" + std::string(2030, 'a');
  const struct {
    std::string text;
    int result;
    std::string url;
  } cases[] = {
      {R"({"captive":true,"user-portal-url":"https://portal.example/login"})", 2,
       "https://portal.example/login"},
      {R"({"captive":false,"user-portal-url":"https://portal.example/"})", 1, ""},
      {R"({"captive":false})", 1, ""},
      // RFC 8908 portals are https; a plain-HTTP page is no answer.
      {R"({"captive":true,"user-portal-url":"http://portal.example/"})", 0, ""},
      {R"({"captive":true,"user-portal-url":"https://portal.example/#frag"})", 0, ""},
      {R"({"captive":true})", 0, ""},
      {R"({"captive":true,"user-portal-url":7})", 0, ""},
      {R"({"captive":"true"})", 0, ""},
      {R"({"Captive":false})", 0, ""},
      {R"([{"captive":false}])", 0, ""},
      {R"({"captive":false} {})", 0, ""},
      {"", 0, ""},
      {R"({"captive":true,"user-portal-url":")" + long_url + R"("})", 0, ""},
  };
  for (const auto& c : cases) {
    char out[2048] = "stale";
    EXPECT_EQ(capport_parse_api_response(c.text.c_str(), out, sizeof(out)), c.result) << c.text;
    EXPECT_EQ(std::string(out), c.url) << c.text;
  }
  // A URL that passes but does not fit the caller's buffer is refused, not cut.
  vesk::test::LogCapture log;
  char small[16];
  EXPECT_EQ(
      capport_parse_api_response(R"({"captive":true,"user-portal-url":"https://portal.example/"})",
                                 small, sizeof(small)),
      0);
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(log.contains("Response rejected: user-portal-url does not fit output buffer"));
  EXPECT_EQ(capport_parse_api_response(nullptr, small, sizeof(small)), 0);
  EXPECT_EQ(capport_parse_api_response("{}", nullptr, 0), 0);
}

TEST(CapportQuery, TheUnrestrictedNameAndMissingUrlsSendNothing) {
  vesk::test::LogCapture log;
  char out[64];
  EXPECT_EQ(capport_query_api(std::string(CAPPORT_UNRESTRICTED_URN), out, sizeof(out), nullptr),
            CAPPORT_API_UNRESTRICTED);
  EXPECT_TRUE(log.contains("API query skipped: result=unrestricted"));
  EXPECT_EQ(capport_query_api(std::string(), out, sizeof(out), nullptr), CAPPORT_API_UNAVAILABLE);
  EXPECT_TRUE(log.contains("API query skipped: no API URI"));
  AtomicStopFlag stop;
  stop.set();
  EXPECT_EQ(capport_query_api(std::string("https://capport.invalid/"), out, sizeof(out), &stop),
            CAPPORT_API_UNAVAILABLE);
  EXPECT_TRUE(log.contains("API query skipped: cancelled"));
  EXPECT_EQ(capport_query_api(std::string("https://capport.invalid/"), out, 0, nullptr),
            CAPPORT_API_UNAVAILABLE);
  EXPECT_FALSE(log.contains("API query started"));
}

TEST(CaptivePortalUrlBuffer, EmptyGetsTheFirstProbeAndUnterminatedIsCut) {
  captive_portal_set_probe_urls("http://probe1.test/connecttest.txt", nullptr);
  char buffer[8] = {};
  EXPECT_EQ(captive_portal_default_url(buffer, sizeof(buffer)), 7u);
  EXPECT_STREQ(buffer, "http://");
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(captive_portal_default_url(full, sizeof(full)), 3u);
  EXPECT_STREQ(full, "abc");
  char kept[32] = "http://portal/";
  EXPECT_EQ(captive_portal_default_url(kept, sizeof(kept)), 14u);
  EXPECT_EQ(captive_portal_default_url(nullptr, 8), 0u);
  EXPECT_EQ(captive_portal_default_url(kept, 0), 0u);
}

}  // namespace
