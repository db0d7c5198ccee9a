#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/vesk-linux-logging.h"
#include "test_support.h"
#include "vesk-log.h"

namespace {

using vesk::test::LogCapture;
using vesk::test::StdoutCapture;

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  list_head* head = get_log_desc_list();
  for (list_head* it = head->next; it != head; it = it->next) {
    names.push_back(log_desc_from_list(it)->name);
  }
  return names;
}

struct Thresholds {
  Thresholds(int file, int console) {
    set_file_log_level(file);
    set_global_log_level(console);
  }
  ~Thresholds() {
    set_file_log_level(LOG_LEVEL_VERBOSE);
    set_global_log_level(LOG_LEVEL_NUM);
  }
};

TEST(LogRegistry, SameNameTwiceKeepsTheFirstAndUnregisterOnlyUnlinksTheListedObject) {
  log_desc first = LOG_DESC_INIT("dup_name", LOG_LEVEL_DEBUG);
  log_desc second = LOG_DESC_INIT("dup_name", LOG_LEVEL_DEBUG);
  register_log_desc(&first);
  register_log_desc(&second);
  register_log_desc(&first);
  EXPECT_EQ(second.list.next, nullptr);

  EXPECT_EQ(set_ld_level("dup_name", LOG_LEVEL_ERROR), 0);
  EXPECT_EQ(first.level, LOG_LEVEL_ERROR);
  EXPECT_EQ(second.level, LOG_LEVEL_DEBUG);

  // The unlisted twin goes away without touching the real registration.
  unregister_log_desc(&second);
  EXPECT_EQ(set_ld_level("dup_name", LOG_LEVEL_INFO), 0);
  EXPECT_EQ(first.level, LOG_LEVEL_INFO);

  unregister_log_desc(&first);
  EXPECT_EQ(first.list.next, nullptr);
  EXPECT_EQ(first.list.prev, nullptr);
  EXPECT_EQ(set_ld_level("dup_name", LOG_LEVEL_INFO), -1);
  unregister_log_desc(&first);  // a second unregistration finds nothing
}

TEST(LogRegistry, NewestFirstAndLevelsOnlyReachRegisteredDescriptors) {
  log_desc a = LOG_DESC_INIT("reg_a", LOG_LEVEL_DEBUG);
  log_desc b = LOG_DESC_INIT("reg_b", LOG_LEVEL_DEBUG);
  log_desc never = LOG_DESC_INIT("reg_never", LOG_LEVEL_DEBUG);
  register_log_desc(&a);
  register_log_desc(&b);
  auto names = registered_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "reg_b");
  EXPECT_EQ(names[1], "reg_a");

  EXPECT_EQ(set_ld_level("reg_never", LOG_LEVEL_ERROR), -1);
  EXPECT_EQ(never.level, LOG_LEVEL_DEBUG);
  set_all_ld_level(-3);  // below 0 behaves like 0
  EXPECT_EQ(a.level, 0);
  EXPECT_EQ(b.level, 0);
  EXPECT_EQ(never.level, LOG_LEVEL_DEBUG);
  unregister_log_desc(&a);
  unregister_log_desc(&b);
}

TEST(LogRegistryDeathTest, OutOfRangeLevelsStopTheProcess) {
  EXPECT_DEATH(set_ld_level("x", 6), "level <= LOG_LEVEL_NUM");
  EXPECT_DEATH(set_global_log_level(6), "level <= LOG_LEVEL_NUM");
  log_desc ld = LOG_DESC_INIT("death", LOG_LEVEL_VERBOSE);
  EXPECT_DEATH(vesk_log(&ld, LOG_LEVEL_NUM, "f", 1, "x"), "level < LOG_LEVEL_NUM");
}

struct GateCase {
  int descriptor_level;
  int file_threshold;
  int console_threshold;
  int message_level;
  bool to_file;
  bool to_console;
};

TEST(LogCall, DescriptorThenFileAndConsoleThresholdsGateIndependently) {
  const GateCase cases[] = {
      {2, 1, 5, LOG_LEVEL_INFO, true, false},     {2, 1, 5, LOG_LEVEL_DEBUG, false, false},
      {5, 0, 0, LOG_LEVEL_ERROR, false, false},  // a descriptor at 5 drops errors too
      {0, 5, 0, LOG_LEVEL_ERROR, false, true},   // a file threshold of 5 closes the file
      {0, 3, 1, LOG_LEVEL_DEBUG, false, true},    {0, 0, 3, LOG_LEVEL_WARNING, true, true},
      {1, 2, 4, LOG_LEVEL_VERBOSE, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    log_desc ld = LOG_DESC_INIT("gate", c.descriptor_level);
    Thresholds thresholds(c.file_threshold, c.console_threshold);
    LogCapture file;
    StdoutCapture console;
    std::string marker = "gate-message-" + std::to_string(n++);
    vesk_log(&ld, c.message_level, "gate_fn", 10, "%s", marker.c_str());
    EXPECT_EQ(console.take().find(marker) != std::string::npos, c.to_console);
    EXPECT_EQ(file.contains(marker), c.to_file);
  }
}

TEST(LogLines, FileLineCarriesPrefixIdentityAndCutsNames) {
  log_desc ld = LOG_DESC_INIT("regional_config", LOG_LEVEL_VERBOSE);
  linux_set_log_identity("acct", "alice", "tid-1", 'T');
  linux_set_log_server("pop-fra-01");
  linux_set_log_pop_group("canary");
  LogCapture file;
  std::string long_func(50, 'f');
  vesk_log(&ld, LOG_LEVEL_WARNING, long_func.c_str(), 42, "hello %d", 7);
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex expected(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[W\]\[regional\]\[f{35}:   42\]\[acct:alice\]\[canary:pop-fra-01\]\[T:tid-1\] hello 7$)");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
  linux_set_log_identity("", "", "", '_');
}

TEST(LogLines, IdentityFieldsAreCutAt20AndProductionGroupsShowP) {
  struct {
    const char* group;
    const char* shown;
  } groups[] = {{"production", "p"},    {"prod", "p"},        {"", "p"},     {"p", "p"},
                {"production-eu", "p"}, {"canary", "canary"}, {"sta", "sta"}};
  log_desc ld = LOG_DESC_INIT("ident", LOG_LEVEL_VERBOSE);
  linux_set_log_identity("a-very-long-account-name-here", "u", "", 'U');
  for (const auto& g : groups) {
    linux_set_log_pop_group(g.group);
    LogCapture file;
    vesk_log(&ld, LOG_LEVEL_INFO, "fn", 1, "m");
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("[a-very-long-account-:u][") + g.shown + ":"),
              std::string::npos)
        << g.group << ": " << lines[0];
  }
  linux_set_log_identity("", "", "", '_');
  linux_set_log_pop_group("");
}

// The fields one call sets come out together on every line, whatever another thread does to
// them meanwhile; the server, set by a call of its own, may come from either.
TEST(LogLines, IdentityStaysWholeOnEveryLineWhileAnotherThreadChangesIt) {
  struct identity_set {
    const char* account;
    const char* user;
    const char* tunnel_id;
    char transport;
    const char* server;
  };
  const identity_set sets[2] = {{"acct-one", "alice", "tunnel-1111", 'U', "pop-fra-01"},
                                {"account-number-two", "bob", "t2", 'T', "lon-22"}};
  const auto apply = [](const identity_set& set) {
    linux_set_log_identity(set.account, set.user, set.tunnel_id, set.transport);
    linux_set_log_server(set.server);
  };
  log_desc ld = LOG_DESC_INIT("identity", LOG_LEVEL_VERBOSE);
  apply(sets[0]);
  LogCapture file;
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 1; !done.load(); i++) {
      apply(sets[i % 2]);
      changes++;
    }
  });
  // The lines are written while the changer runs, also when the machine is busy and the
  // thread is slow to start.
  ASSERT_TRUE(vesk::test::eventually([&] { return changes.load() > 0; }));
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; i++) vesk_log(&ld, LOG_LEVEL_INFO, "fn", 1, "line %d", i);
  done = true;
  changer.join();
  apply({"", "", "", '_', ""});
  EXPECT_GT(changes.load(), 0);

  const std::regex fields(
      R"(\]\[([^:\]]*):([^\]]*)\]\[[^:\]]*:([^\]]*)\]\[(.):([^\]]*)\] line \d+$)");
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, fields)) << line;
    bool whole = false;
    bool known_server = false;
    for (const identity_set& set : sets) {
      whole = whole || (m[1] == set.account && m[2] == set.user &&
                        m[4] == std::string(1, set.transport) && m[5] == set.tunnel_id);
      known_server = known_server || m[3] == set.server;
    }
    EXPECT_TRUE(whole && known_server) << line;
  }
}

TEST(LogLines, ConsoleLineHasColourPrefixAndReset) {
  log_desc ld = LOG_DESC_INIT("console", LOG_LEVEL_VERBOSE);
  Thresholds thresholds(LOG_LEVEL_NUM, LOG_LEVEL_VERBOSE);
  linux_set_log_identity("acct", "bob", "t9", 'U');
  linux_set_log_server("srv");
  linux_set_log_pop_group("dev");
  StdoutCapture console;
  vesk_log(&ld, LOG_LEVEL_ERROR, "a_function_name_longer_than_twenty", 5, "boom");
  std::string out = console.take();
  std::regex expected(
      "^\x1b\\[41m\\d\\d:\\d\\d:\\d\\d \\[E\\]\\[console \\]\\[a_function_name_long:    5\\]"
      "\\[dev:acct:bob\\]\\[srv:t9\\] boom\x1b\\[0m\n$");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  linux_set_log_identity("", "", "", '_');
}

TEST(LogLines, RawConsoleModeIsTheMessageAlone) {
  log_desc ld = LOG_DESC_INIT("raw", LOG_LEVEL_VERBOSE);
  Thresholds thresholds(LOG_LEVEL_NUM, LOG_LEVEL_VERBOSE);
  linux_set_console_raw_mode();
  StdoutCapture console;
  vesk_log(&ld, LOG_LEVEL_INFO, "fn", 1, "just %s", "this");
  EXPECT_EQ(console.take(), "just this\n");
}

TEST(LogLines, AfterTermFileGetsNothingConsoleStillWorks) {
  log_desc ld = LOG_DESC_INIT("term", LOG_LEVEL_VERBOSE);
  Thresholds thresholds(LOG_LEVEL_VERBOSE, LOG_LEVEL_VERBOSE);
  LogCapture file;
  linux_term_logs();
  StdoutCapture console;
  vesk_log(&ld, LOG_LEVEL_INFO, "fn", 1, "after-term");
  EXPECT_NE(console.take().find("after-term"), std::string::npos);
  EXPECT_FALSE(file.contains("after-term"));
}

TEST(HexDump, TwentyBytesGiveTitleAndTwoPaddedRows) {
  log_desc ld = LOG_DESC_INIT("hex", LOG_LEVEL_VERBOSE);
  uint8_t data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>(0x41 + i);
  data[17] = 0x00;
  LogCapture file;
  _print_buffer(&ld, LOG_LEVEL_INFO, "the title", data, sizeof(data));
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[_print_buffer"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("] the title"));
  EXPECT_TRUE(lines[1].ends_with(
      "] 0000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50    ABCDEFGHIJKLMNOP"));
  std::string hex = "51 00 53 54 ";
  EXPECT_TRUE(lines[2].ends_with("] 0010  " + hex + std::string(48 - hex.size(), ' ') + "   Q.ST"))
      << lines[2];

  file.clear();
  _print_buffer(&ld, LOG_LEVEL_INFO, nullptr, data, 0);
  EXPECT_TRUE(file.lines().empty());
  _print_buffer(&ld, LOG_LEVEL_DEBUG - 1, "filtered like any message", data, 4);
  ld.level = LOG_LEVEL_ERROR;
  _print_buffer(&ld, LOG_LEVEL_INFO, "dropped", data, 4);
  EXPECT_FALSE(file.contains("dropped"));
}

}  // namespace
