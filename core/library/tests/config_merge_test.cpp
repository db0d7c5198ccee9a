// Configuration merge (replace mode and RFC 7386 merge patch) and seed masking.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "test_support.h"
#include "vesk-config-merge.h"
#include "vesk-unique.h"

namespace config_merge_test {

using Json = vesk::cjson_ptr;

Json parse(const char* text) {
  Json json(cJSON_Parse(text));
  EXPECT_TRUE(json) << text;
  return json;
}

std::string print(const cJSON* json) {
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(json));
  return text ? text.get() : "";
}

// RFC 7386, Appendix A: every example, compared as JSON values (member order is free).
TEST(MergePatch, Rfc7386Examples) {
  const struct {
    const char* original;
    const char* patch;
    const char* result;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const auto& c : cases) {
    Json patch = parse(c.patch);
    Json expected = parse(c.result);
    Json result(vesk_json_merge_patch(cJSON_Parse(c.original), patch.get()));
    ASSERT_TRUE(result) << c.original << " + " << c.patch;
    EXPECT_TRUE(cJSON_Compare(result.get(), expected.get(), 1))
        << c.original << " + " << c.patch << " gave " << print(result.get());
  }
}

TEST(MergeConfig, ReplaceAndMergePatchModes) {
  const char* main_doc = R"({"a":{"y":2},"b":3})";
  const struct {
    const char* custom;
    const char* result;  // printed, so member order counts
  } cases[] = {
      // Replace mode: a is replaced whole and moves to the end.
      {R"({"a":{"x":1}})", R"({"b":3,"a":{"x":1}})"},
      {R"({"b":"__DELETE__"})", R"({"a":{"y":2}})"},
      // Replace mode compares names exactly.
      {R"({"B":5})", R"({"a":{"y":2},"b":3,"B":5})"},
      // Merge patch: nested objects merge, the flag itself is merged, names ignore case.
      {R"({"__MERGE__":true,"a":{"x":1}})", R"({"b":3,"__MERGE__":true,"a":{"y":2,"x":1}})"},
      {R"({"__MERGE__":true,"b":null})", R"({"a":{"y":2},"__MERGE__":true})"},
      {R"({"__merge__":true,"B":5})", R"({"a":{"y":2},"__merge__":true,"B":5})"},
      // A flag that is not the literal true selects replace mode.
      {R"({"__MERGE__":"true","a":1})", R"({"b":3,"__MERGE__":"true","a":1})"},
  };
  for (const auto& c : cases) {
    Json main = parse(main_doc);
    Json custom = parse(c.custom);
    mergeConfig(main.get(), custom.get());
    EXPECT_EQ(print(main.get()), c.result) << c.custom;
  }
}

TEST(MergeConfig, NonObjectsChangeNothing) {
  vesk::test::LogCapture log;
  Json main = parse("[1,2]");
  Json custom = parse(R"({"a":1})");
  mergeConfig(main.get(), custom.get());
  EXPECT_EQ(print(main.get()), "[1,2]");
  EXPECT_TRUE(
      log.contains("merging custom configuration into the main config file, only "
                   "expected in dev/automation environments"));
  EXPECT_TRUE(log.contains("merging custom configuration: objects expected"));
}

TEST(MaskSeeds, EverySeedInTheTreeIsMasked) {
  std::string text = R"({
    "always_on": {"bypass_seed" :  "abc", "enabled": true},
    "note": "\"bypass_seed\": \"decoy\"",
    "anti_tamper": {"bypass_upgrade_seed": "s3\"cr3tX", "BYPASS_UNINSTALL_SEED": "gone"},
    "later": [{"bypass_seed": "second"}, {"bypass_seed": null}, {"bypass_seed": 7}]
  })";
  ASSERT_TRUE(maskBypassSeeds(&text));
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find("cr3t"), std::string::npos);
  EXPECT_EQ(text.find("gone"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  Json masked = parse(text.c_str());
  const cJSON* always_on = cJSON_GetObjectItem(masked.get(), "always_on");
  EXPECT_STREQ(cJSON_GetObjectItem(always_on, "bypass_seed")->valuestring, "___");
  const cJSON* anti_tamper = cJSON_GetObjectItem(masked.get(), "anti_tamper");
  // The escaped quote is part of the value: all 8 characters are masked.
  EXPECT_STREQ(cJSON_GetObjectItem(anti_tamper, "bypass_upgrade_seed")->valuestring, "________");
  EXPECT_STREQ(cJSON_GetObjectItem(anti_tamper, "bypass_uninstall_seed")->valuestring, "____");
  // Text that only looks like a member is another value and stays as it is.
  EXPECT_STREQ(cJSON_GetObjectItem(masked.get(), "note")->valuestring,
               "\"bypass_seed\": \"decoy\"");
  const cJSON* later = cJSON_GetObjectItem(masked.get(), "later");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(later, 0), "bypass_seed")->valuestring,
               "______");
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetArrayItem(later, 1), "bypass_seed")));
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(later, 2), "bypass_seed")->valueint, 7);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(always_on, "enabled")));
}

TEST(MaskSeeds, TextThatIsNotJsonIsNotHandedOn) {
  std::string text = R"({"bypass_seed": "abc")";
  EXPECT_FALSE(maskBypassSeeds(&text));
  EXPECT_TRUE(text.empty());
}

TEST(MaskSeeds, KeyOnlyMasksItsOwnMembers) {
  Json doc = parse(R"({"bypass_seed_uid":"keep","x":{"bypass_seed":"hide"}})");
  EXPECT_EQ(maskJsonStringValue(doc.get(), "bypass_seed"), 1);
  EXPECT_EQ(print(doc.get()), R"({"bypass_seed_uid":"keep","x":{"bypass_seed":"____"}})");
}

}  // namespace config_merge_test
