#include <gtest/gtest.h>

#include <climits>

#include "formation.h"
#include "vesk-errors.h"

TEST(ErrorNames, SignIgnoredAndEndOfTable) {
  EXPECT_STREQ(error_to_str(7), "ERR_OS");
  EXPECT_STREQ(error_to_str(-7), "ERR_OS");
  EXPECT_STREQ(error_to_str(0), "ERR_OK");
  EXPECT_STREQ(error_to_str(-19), "ERR_NOT_SUPPORTED");
  EXPECT_STREQ(error_to_str(109), "ERR_NETWORK_CHANGE_IN_PREFLIGHT");
  EXPECT_STREQ(error_to_str(110), "BAD_ERR_CODE");
  EXPECT_STREQ(error_to_str(-110), "BAD_ERR_CODE");
  EXPECT_STREQ(error_to_str(INT_MIN), "BAD_ERR_CODE");
  // 101 was never assigned: it has no name, and the start-up self-check knows it.
  EXPECT_STREQ(error_to_str(101), "BAD_ERR_CODE");
  EXPECT_TRUE(error_verify_total_error_strings());
}
