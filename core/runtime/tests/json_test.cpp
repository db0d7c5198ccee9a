#include <arpa/inet.h>
#include <cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test_support.h"
#include "utils/base/vesk_json.h"
#include "vesk-unique.h"

namespace json_test {

using Doc = vesk::cjson_ptr;

Doc parse(const std::string& text) {
  Doc doc(cJSON_Parse(text.c_str()));
  EXPECT_NE(doc, nullptr) << text;
  return doc;
}

// The value {"v": <member>} gives to a getter, or nullopt when the getter refuses it.
template <typename T, typename Getter>
std::optional<T> read_member(const std::string& member, Getter getter) {
  Doc doc = parse("{\"v\": " + member + "}");
  T value{};
  if (!getter(doc.get(), "v", &value)) return std::nullopt;
  return value;
}

TEST(JsonFields, KeysIgnoreCaseAndFirstMemberWins) {
  Doc doc = parse(R"({"Port": 443, "port": 80, "PORT": "x"})");
  int32_t port = 0;
  EXPECT_TRUE(json_get_int_field(doc.get(), "port", &port));
  EXPECT_EQ(port, 443);
  EXPECT_FALSE(json_get_int_field(doc.get(), "missing", &port));
  EXPECT_FALSE(json_get_int_field(nullptr, "port", &port));
  EXPECT_FALSE(json_get_int_field(doc.get(), nullptr, &port));
  EXPECT_EQ(port, 443);
}

TEST(JsonFields, IntegerGetters) {
  struct Case {
    const char* member;
    std::optional<int32_t> as_int;
    std::optional<uint32_t> as_uint;
  };
  const Case cases[] = {
      {"42", 42, 42u},
      {"-7.9", -7, std::nullopt},
      {"3.9", 3, 3u},
      {"\"42\"", 42, 42u},
      {"\" 42\"", 42, 42u},
      {"\"\"", 0, 0u},
      {"2147483647", 2147483647, 2147483647u},
      {"-2147483648", INT32_MIN, std::nullopt},
      {"2147483648", std::nullopt, 2147483648u},
      {"4294967295", std::nullopt, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
      {"\"42 \"", std::nullopt, std::nullopt},
      {"\"0x10\"", std::nullopt, std::nullopt},
      {"\"99999999999\"", std::nullopt, std::nullopt},
      {"\"-1\"", -1, std::nullopt},
      {"-1", -1, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_member<int32_t>(c.member, json_get_int_field), c.as_int) << c.member;
    EXPECT_EQ(read_member<uint32_t>(c.member, json_get_uint_field), c.as_uint) << c.member;
  }
}

TEST(JsonFields, SixtyFourBitGettersRefuseNegativeUnsignedAndOutOfRange) {
  struct Case {
    const char* member;
    std::optional<int64_t> as_int64;
    std::optional<uint64_t> as_uint64;
  };
  const Case cases[] = {
      {"\"9223372036854775807\"", INT64_MAX, 9223372036854775807u},
      {"\"-9223372036854775808\"", INT64_MIN, std::nullopt},
      {"\"9223372036854775808\"", std::nullopt, 9223372036854775808u},
      {"\"18446744073709551615\"", std::nullopt, UINT64_MAX},
      {"\"18446744073709551616\"", std::nullopt, std::nullopt},
      {"\"-1\"", -1, std::nullopt},
      {"\" -1\"", -1, std::nullopt},
      {"\"+7\"", 7, 7u},
      {"\"\"", 0, 0u},
      {"\"12x\"", std::nullopt, std::nullopt},
      {"-5.5", -5, std::nullopt},
      {"-1", -1, std::nullopt},
      {"1e15", 1000000000000000, 1000000000000000u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      // 2^63 and 2^64 as numbers: beyond the target types, refused rather than converted.
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt},
      {"false", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_member<int64_t>(c.member, json_get_int64_field), c.as_int64) << c.member;
    EXPECT_EQ(read_member<uint64_t>(c.member, json_get_uint64_field), c.as_uint64) << c.member;
  }
}

TEST(JsonFields, BooleanAndFlagTextRules) {
  struct Case {
    const char* member;
    std::optional<bool> as_bool;
    std::optional<bool> as_flag;
  };
  const Case cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"\"true\"", true, true},
      {"\"True\"", true, true},
      {"\"trueish\"", true, true},
      {"\"1\"", true, true},
      {"\"10\"", true, true},
      {"\"false\"", false, false},
      {"\"False\"", false, false},
      {"\"0\"", false, false},
      {"\"0x\"", false, false},
      {"\"TRUE\"", std::nullopt, std::nullopt},
      {"\"yes\"", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, false},  // the empty text reads as the integer 0
      {"1", std::nullopt, true},
      {"0", std::nullopt, false},
      {"0.5", std::nullopt, false},
      {"2", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_member<bool>(c.member, json_get_bool_field), c.as_bool) << c.member;
    EXPECT_EQ(read_member<bool>(c.member, json_get_flag_field), c.as_flag) << c.member;
  }
  Doc doc = parse(R"({"a": "TRUE", "b": "True", "c": 1})");
  EXPECT_TRUE(json_get_bool_field_or(doc.get(), "a", true));
  EXPECT_FALSE(json_get_bool_field_or(doc.get(), "a", false));
  EXPECT_TRUE(json_get_bool_field_or(doc.get(), "b", false));
  EXPECT_FALSE(json_get_bool_field_or(doc.get(), "c", false));
  EXPECT_TRUE(json_get_bool_field_or(doc.get(), "none", true));
}

TEST(JsonFields, StringGetters) {
  Doc doc = parse(R"({"empty": "", "seven": "1234567", "eight": "12345678", "num": 5})");
  const char* text = nullptr;
  EXPECT_TRUE(json_get_str_field(doc.get(), "empty", &text));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(json_get_str_field(doc.get(), "num", &text));

  char* copy = nullptr;
  EXPECT_FALSE(json_get_str_field_dup(doc.get(), "empty", &copy));
  EXPECT_EQ(copy, nullptr);
  ASSERT_TRUE(json_get_str_field_dup(doc.get(), "SEVEN", &copy));
  vesk::malloc_ptr<char> owned(copy);
  EXPECT_STREQ(copy, "1234567");

  vesk::test::LogCapture log;
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_TRUE(json_get_str_field_copy(doc.get(), "seven", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "1234567");
  std::memset(buf, '#', sizeof(buf));
  EXPECT_FALSE(json_get_str_field_copy(doc.get(), "eight", buf, sizeof(buf)));
  EXPECT_EQ(buf[0], '#');
  EXPECT_TRUE(log.contains("Failed to parse string from JSON field eight: longer than max_len=8"));
  EXPECT_TRUE(log.contains("json_get_str_field_copy"));
  char small[4] = {'#', '#', '#', '#'};
  EXPECT_TRUE(json_get_str_field_copy(doc.get(), "empty", small, sizeof(small)));
  EXPECT_EQ(std::memcmp(small, "\0\0\0\0", 4), 0);
}

TEST(JsonFields, DefaultsAndPrintedText) {
  Doc doc = parse(R"({"n": 5, "s": "text", "e": "", "o": {"a": 1}, "d": 2.5, "ds": "2.5"})");
  auto take = [](char* p) {
    vesk::malloc_ptr<char> owned(p);
    return std::string(owned ? owned.get() : "(null)");
  };
  EXPECT_EQ(take(json_get_field_text_or(doc.get(), "n", "abc", 2)), "5");
  EXPECT_EQ(take(json_get_field_text_or(doc.get(), "s", "abc", 2)), "\"text\"");
  EXPECT_EQ(take(json_get_field_text_or(doc.get(), "o", "abc", 2)), "{\n\t\"a\":\t1\n}");
  EXPECT_EQ(take(json_get_field_text_or(doc.get(), "missing", "abc", 2)), "ab");
  EXPECT_EQ(take(json_get_field_text_or(doc.get(), "missing", nullptr, 2)), "(null)");
  EXPECT_EQ(take(json_get_str_field_dup_or(doc.get(), "s", "abc", 9)), "text");
  EXPECT_EQ(take(json_get_str_field_dup_or(doc.get(), "e", "abc", 9)), "abc");
  EXPECT_EQ(take(json_get_str_field_dup_or(doc.get(), "n", nullptr, 9)), "(null)");

  EXPECT_EQ(json_get_int_field_or(doc.get(), "n", -1), 5);
  EXPECT_EQ(json_get_int_field_or(doc.get(), "s", -1), -1);
  EXPECT_EQ(json_get_uint_field_or(doc.get(), "n", 9), 5u);
  EXPECT_EQ(json_get_int64_field_or(doc.get(), "missing", -3), -3);
  EXPECT_EQ(json_get_uint64_field_or(doc.get(), "d", 9), 2u);
  EXPECT_DOUBLE_EQ(json_get_double_field_or(doc.get(), "d", 0.0), 2.5);
  EXPECT_DOUBLE_EQ(json_get_double_field_or(doc.get(), "ds", 7.0), 7.0);
}

TEST(JsonFields, ArraysAndStructure) {
  Doc doc =
      parse(R"({"obj": {}, "list": [{"a": 1}, "x", "", 3], "ips": ["10.1.2.3", "::1", "bad", 7]})");
  const cJSON* list = json_get_array_field(doc.get(), "list");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(json_is_array(list));
  EXPECT_FALSE(json_is_object(list));
  EXPECT_EQ(json_get_array_field(doc.get(), "obj"), nullptr);
  EXPECT_NE(json_get_object_field(doc.get(), "obj"), nullptr);
  EXPECT_EQ(json_get_object_field(doc.get(), "list"), nullptr);
  EXPECT_EQ(json_get_array_size(list), 4);
  EXPECT_EQ(json_get_array_size(doc.get()), 0);
  EXPECT_EQ(json_get_array_size(nullptr), 0);
  EXPECT_FALSE(json_is_object(nullptr));

  EXPECT_NE(json_get_object_array_elem(list, 0), nullptr);
  EXPECT_EQ(json_get_object_array_elem(list, 1), nullptr);
  EXPECT_EQ(json_get_object_array_elem(list, 9), nullptr);
  EXPECT_EQ(json_get_object_array_elem(list, -1), nullptr);
  EXPECT_EQ(json_get_object_array_elem(doc.get(), 0), nullptr);

  char* text = nullptr;
  ASSERT_TRUE(json_get_str_array_elem_dup(list, 1, &text));
  EXPECT_STREQ(vesk::malloc_ptr<char>(text).get(), "x");
  text = nullptr;
  EXPECT_FALSE(json_get_str_array_elem_dup(list, 2, &text));
  EXPECT_FALSE(json_get_str_array_elem_dup(list, 3, &text));
  EXPECT_FALSE(json_get_str_array_elem_dup(list, -1, &text));
  EXPECT_EQ(text, nullptr);

  const cJSON* ips = json_get_array_field(doc.get(), "ips");
  in_addr v4{};
  in6_addr v6{};
  text = nullptr;
  EXPECT_TRUE(json_get_ip_array_elem(ips, 0, AF_INET, &v4, &text));
  EXPECT_EQ(v4.s_addr, inet_addr("10.1.2.3"));
  EXPECT_STREQ(vesk::malloc_ptr<char>(text).get(), "10.1.2.3");
  EXPECT_FALSE(json_get_ip_array_elem(ips, 1, AF_INET, &v4, nullptr));
  EXPECT_TRUE(json_get_ip_array_elem(ips, 1, AF_INET6, &v6, nullptr));
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6));
  EXPECT_FALSE(json_get_ip_array_elem(ips, 2, AF_INET, &v4, &text));
  EXPECT_STREQ(vesk::malloc_ptr<char>(text).get(), "bad");
  text = reinterpret_cast<char*>(1);
  EXPECT_FALSE(json_get_ip_array_elem(ips, 3, AF_INET, &v4, &text));
  EXPECT_EQ(text, nullptr);
  text = reinterpret_cast<char*>(1);
  EXPECT_FALSE(json_get_ip_array_elem(ips, 8, AF_INET, &v4, &text));
  EXPECT_EQ(text, nullptr);
}

TEST(JsonFields, NlohmannGetters) {
  auto doc = nlohmann::json::parse(
      R"({"n": 7, "neg": -1, "f": 3.9, "one": 1.0, "big": 4294967296, "s": "42", "ms": "-1",
          "sx": "4x", "max": 18446744073709551615, "b": true})");
  uint32_t u32 = 0;
  EXPECT_TRUE(json_get_u32(doc, "n", u32));
  EXPECT_EQ(u32, 7u);
  EXPECT_TRUE(json_get_u32(doc, "f", u32));
  EXPECT_EQ(u32, 3u);
  EXPECT_TRUE(json_get_u32(doc, "s", u32));
  EXPECT_EQ(u32, 42u);
  u32 = 5;
  for (const char* key : {"neg", "big", "ms", "sx", "b", "N", "missing"}) {
    EXPECT_FALSE(json_get_u32(doc, key, u32)) << key;
  }
  EXPECT_EQ(u32, 5u);
  EXPECT_EQ(json_get_u32_or(doc, "n", 9), 7u);
  EXPECT_EQ(json_get_u32_or(doc, "big", 9), 9u);
  EXPECT_FALSE(json_get_u32(nlohmann::json::array({1}), "n", u32));

  uint64_t u64 = 0;
  EXPECT_TRUE(json_get_u64(doc, "max", u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_TRUE(json_get_u64(doc, "s", u64));
  EXPECT_EQ(u64, 42u);
  u64 = 5;
  for (const char* key : {"neg", "one", "f", "ms", "sx", "b", "missing"}) {
    EXPECT_FALSE(json_get_u64(doc, key, u64)) << key;
  }
  EXPECT_EQ(u64, 5u);
}

TEST(JsonFields, ParseDouble) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},   {" 1.5 ", true, 1.5},  {"2e3", true, 2000.0}, {"-0.25\n", true, -0.25},
      {"1.5x", false, 1.5}, {"", false, 0.0},      {"inf", false, 0.0},   {"nan", false, 0.0},
      {"x", false, 0.0},    {"1e999", false, 0.0},
  };
  for (const auto& c : cases) {
    double value = -99.0;
    EXPECT_EQ(parse_double(c.text, &value), c.ok) << c.text;
    if (c.ok || std::strcmp(c.text, "1.5x") == 0) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
  }
  double value = -99.0;
  EXPECT_FALSE(parse_double(nullptr, &value));
  EXPECT_DOUBLE_EQ(value, -99.0);
}

}  // namespace json_test
