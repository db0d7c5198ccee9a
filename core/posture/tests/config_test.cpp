/*
 * Checks how a posture configuration is parsed from JSON, copied, and merged into the stores kept
 * per configuration type. Parsing is tried on prefilled records, which shows the fields a document
 * overwrites and those it leaves alone. The store tests write a record, fetch a duplicate and
 * compare it, and they also read the captured log, so the wording of the log messages is part of
 * what is checked. The stores outlive a single test, so the fixture empties them afterwards.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>

#include "posture-config-store.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

// The text is duplicated with strdup because posture_configs owns its buffer and frees it. Null
// checks leave the record without text, which differs from an empty string.
vesk_dev_posture_config_t record(uint32_t version, uint64_t bitmask, bool spawn,
                                 const char* checks) {
  vesk_dev_posture_config_t c;
  c.posture_config_version = version;
  c.posture_products_bitmask = bitmask;
  c.spawn_process = spawn;
  if (checks != nullptr) c.posture_configs.reset(strdup(checks));
  return c;
}

// A null record and a record without text both give "none", so a test that must tell them apart
// has to look at the pointer itself.
std::string checks_of(const posture_config_ptr& c) {
  return c && c->posture_configs ? c->posture_configs.get() : "none";
}

class PostureConfig : public ::testing::Test {
 protected:
  void TearDown() override { dev_posture_config_store_clear(); }
};

TEST_F(PostureConfig, ParseFields) {
  // An object resets the version to 0 when it is missing or invalid, while a bad bitmask leaves
  // the old 0x5. For example 4294967296 is one above the largest uint32_t, so version 3 becomes 0,
  // not a truncated value. "12a" and "0x12" show that strings must be plain decimal throughout.
  // The largest bitmask is given as a string because cJSON keeps numbers as doubles, which cannot
  // hold it exactly. Documents that are not objects change nothing.
  struct probe {
    const char* json;
    bool parsed;
    uint32_t version;
    uint64_t bitmask;  // the record starts with 0x5
    const char* checks;
  } cases[] = {
      {R"({"posture_config_version": 12, "posture_products_bitmask": 151})", true, 12, 151,
       nullptr},
      {R"({"posture_config_version": "12", "posture_products_bitmask": "18446744073709551615"})",
       true, 12, UINT64_MAX, nullptr},
      {R"({"posture_config_version": -1})", true, 0, 0x5, nullptr},
      {R"({"posture_config_version": "12a", "posture_products_bitmask": "0x12"})", true, 0, 0x5,
       nullptr},
      {R"({"posture_config_version": 4294967296})", true, 0, 0x5, nullptr},
      {R"({"posture_config_version": 4294967295, "posture_configs": {"registry": [1]}})", true,
       4294967295u, 0x5, "{\n\t\"registry\":\t[1]\n}"},
      {R"({"posture_configs": [true]})", true, 0, 0x5, "[true]"},
      {R"([1, 2])", false, 3, 0x5, "old"},
      {R"("text")", false, 3, 0x5, "old"},
  };
  for (const probe& p : cases) {
    // Built anew for each case, so that a field left over from the previous document cannot pass
    // for a kept one.
    vesk_dev_posture_config_t c = record(3, 0x5, true, "old");
    EXPECT_EQ(parse_dev_posture_config_from_str(p.json, &c), p.parsed) << p.json;
    EXPECT_EQ(c.posture_config_version, p.version) << p.json;
    EXPECT_EQ(c.posture_products_bitmask, p.bitmask) << p.json;
    EXPECT_EQ(c.posture_configs ? std::string(c.posture_configs.get()) : "none",
              p.checks ? p.checks : "none")
        << p.json;
    EXPECT_TRUE(c.spawn_process) << p.json;  // never parsed here
  }
}

TEST_F(PostureConfig, ParseErrorsAreLogged) {
  vesk::test::LogCapture log;
  vesk_dev_posture_config_t c;
  EXPECT_FALSE(parse_dev_posture_config_from_str("{oops", &c));
  EXPECT_TRUE(log.contains("parse_dev_posture_config_from_str: failed to parse: {oops"));
  // The messages of dev_posture_config_parse carry the name parse_dev_posture_config, so the
  // expected text differs from the function called here.
  EXPECT_FALSE(dev_posture_config_parse(nullptr, &c));
  EXPECT_TRUE(log.contains("parse_dev_posture_config: json is null"));
  const vesk::cjson_ptr object(cJSON_CreateObject());
  EXPECT_FALSE(dev_posture_config_parse(object.get(), nullptr));
  EXPECT_TRUE(log.contains("parse_dev_posture_config: config is null"));
  const vesk::cjson_ptr array(cJSON_CreateArray());
  EXPECT_FALSE(dev_posture_config_parse(array.get(), &c));
  EXPECT_TRUE(log.contains("parse_dev_posture_config: json is not a JSON object"));
}

TEST_F(PostureConfig, TheLibraryParserReachesThisOne) {
  vesk_posture_install_config_parser();
  const vesk::cjson_ptr json(cJSON_Parse(R"({"posture_config_version": 9})"));
  vesk_dev_posture_config_t c;
  EXPECT_TRUE(parse_dev_posture_config(json.get(), &c));
  EXPECT_EQ(c.posture_config_version, 9u);
}

TEST_F(PostureConfig, StoreMergeRules) {
  vesk::test::LogCapture log;
  // The record and its text are destroyed when the lambda returns, so the later reads work only if
  // the store made its own copy.
  const auto store = [](uint32_t version, uint64_t bitmask, bool spawn, const char* checks) {
    const vesk_dev_posture_config_t c = record(version, bitmask, spawn, checks);
    store_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL, &c);
  };
  store(5, 0x97, false, "checks-5");
  auto stored = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  EXPECT_EQ(stored->posture_config_version, 5u);
  EXPECT_EQ(checks_of(stored), "checks-5");

  // Version 0: the bitmask and the spawn flag change, the version and the text stay.
  store(0, 0x4, true, "other");
  // The earlier result is a duplicate and does not follow the store, so it has to be fetched again
  // after a change.
  stored = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  EXPECT_EQ(stored->posture_config_version, 5u);
  EXPECT_EQ(stored->posture_products_bitmask, 0x4u);
  EXPECT_TRUE(stored->spawn_process);
  EXPECT_EQ(checks_of(stored), "checks-5");
  // The log prints the masks in decimal: 0x97 is 128 + 16 + 4 + 2 + 1 = 151.
  EXPECT_TRUE(log.contains("products bitmap changed 151 => 4"));
  EXPECT_TRUE(log.contains("posture_spawn_process changed 0 => 1"));
  EXPECT_TRUE(log.contains(
      "incoming version is 0 (no posture info in this update) - keeping stored version 5"));

  // The same version with other checks keeps the stored text.
  store(5, 0x4, true, "changed");
  EXPECT_EQ(checks_of(get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL)), "checks-5");

  // A new version without text leaves none.
  store(6, 0x4, true, nullptr);
  stored = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  EXPECT_EQ(stored->posture_config_version, 6u);
  EXPECT_EQ(checks_of(stored), "none");
  EXPECT_TRUE(log.contains("version changed 5 => 6"));
  EXPECT_TRUE(log.contains("new config: null"));

  // The other store is independent; unknown types do nothing.
  EXPECT_EQ(get_dev_posture_config_version(POSTURE_CONFIG_TUNNELLESS), 0u);
  const vesk_dev_posture_config_t c = record(8, 1, true, "x");
  store_dev_posture_config_dup(2, &c);
  EXPECT_EQ(get_dev_posture_config_dup(2), nullptr);
  EXPECT_EQ(get_dev_posture_config_version(2), 0u);
  // Nothing can be read back for an unknown type, so this call merely has to return without harm.
  reset_dev_posture_config(2);

  // A reset leaves a zeroed record in place, not an empty slot: the duplicate fetched next is
  // dereferenced.
  reset_dev_posture_config(POSTURE_CONFIG_TUNNEL);
  stored = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNEL);
  EXPECT_EQ(stored->posture_config_version, 0u);
  EXPECT_EQ(stored->posture_products_bitmask, 0u);
  EXPECT_EQ(checks_of(stored), "none");
}

TEST_F(PostureConfig, CopiesAreIndependent) {
  vesk_dev_posture_config_t original = record(4, 0x10, true, "checks");
  posture_config_ptr copy = dev_posture_config_dup(&original);
  // Frees the original's text and installs another. Had the duplicate shared the buffer, it would
  // now point to freed memory.
  original.posture_configs.reset(strdup("changed"));
  EXPECT_EQ(checks_of(copy), "checks");
  EXPECT_EQ(dev_posture_config_get_version(copy.get()), 4u);
  EXPECT_EQ(dev_posture_config_get_version(nullptr), 0u);
  EXPECT_EQ(dev_posture_config_dup(nullptr), nullptr);
  EXPECT_FALSE(dev_posture_config_copy(nullptr, &original));
  // The target differs from the original in every field, so a field the copy skipped would keep a
  // visible old value.
  vesk_dev_posture_config_t target = record(1, 1, false, "old");
  EXPECT_TRUE(dev_posture_config_copy(&target, &original));
  EXPECT_STREQ(target.posture_configs.get(), "changed");
  EXPECT_TRUE(target.spawn_process);
}

}  // namespace
