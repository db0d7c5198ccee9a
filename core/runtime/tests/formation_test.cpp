#include "formation.h"

#include <gtest/gtest.h>

namespace {

struct connect_target {
  char server[64];
};

TEST(Formation, FromServerNameAndFormationName) {
  struct {
    const char* server;
    const char* formation_name;
    formation_t expected;
  } cases[] = {
      {"$pop1", nullptr, 1},   {"#$pop1", nullptr, 1},  {"#1pop", nullptr, 0},
      {"#apop", "sta", 0},     {"apop", "STA", 12},     {"apop", nullptr, 24},
      {"apop", "", 24},        {"apop", "unknown", 24}, {"", "sta", 0},
      {"^ci-pop", nullptr, 6}, {"!dev", nullptr, 10},   {"/office", nullptr, 20},
      {"?pop", "canary", 1},   {"#?pop", nullptr, 24},  {"#-pop", "dev", 10},
  };
  for (const auto& c : cases) {
    connect_target target = {};
    std::snprintf(target.server, sizeof(target.server), "%s", c.server);
    EXPECT_EQ(
        formation_from_server(reinterpret_cast<const connect_arg*>(&target), c.formation_name),
        c.expected)
        << c.server << " / " << (c.formation_name ? c.formation_name : "(null)");
  }
  EXPECT_EQ(formation_from_server(nullptr, "sta"), 0);
}

TEST(Formation, CharsNamesAndEnvironments) {
  EXPECT_EQ(formation_from_char('?'), 24);  // "?" fills the code table but is never a code
  EXPECT_EQ(formation_from_char('$'), 1);
  EXPECT_EQ(formation_from_char('*'), 19);
  EXPECT_EQ(formation_from_char('x'), 24);
  EXPECT_EQ(formation_from_str("Unknown"), 0);  // row 24 is never matched by name
  EXPECT_EQ(formation_from_str("CANARY2"), 3);
  EXPECT_EQ(formation_from_str(nullptr), 0);
  EXPECT_EQ(formation_from_str(""), 0);
  EXPECT_EQ(formation_from_str("nosuch"), 0);
  EXPECT_STREQ(formation_to_str(0), "production");
  EXPECT_STREQ(formation_to_str(23), "int");
  EXPECT_STREQ(formation_to_str(24), "unknown");
  EXPECT_STREQ(formation_to_str(25), "unknown");
  EXPECT_STREQ(formation_to_str(static_cast<uint32_t>(-1)), "unknown");
  EXPECT_EQ(formation_to_environment(20), 6);
  EXPECT_EQ(formation_to_environment(24), 6);
  EXPECT_EQ(formation_to_environment(1), 0);
  EXPECT_EQ(formation_to_environment(19), 5);
  EXPECT_EQ(formation_to_environment(-1), 6);
  EXPECT_STREQ(environment_to_str(formation_to_environment(12)), "sta");
  EXPECT_TRUE(formation_verify_total_formation_strs_and_chars());
  EXPECT_TRUE(formation_verify_total_environment_strs());
}

}  // namespace
