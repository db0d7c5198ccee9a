// The main of every test program: the procedural log goes to a file of this process (so
// tests can assert log lines) and stays off the console unless VESK_TEST_CONSOLE is set. Every
// file the process makes lives below the run's root (see test_run_root()).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/linux/vesk-linux-logging.h"
#include "test_support.h"
#include "vesk-log.h"

namespace vesk::test {
void set_test_log_path(const std::string& path);
void set_test_run_root(const std::string& path);
std::string make_temp_dir(const std::string& parent, const std::string& prefix);
}  // namespace vesk::test

namespace {

constexpr const char* kRunRootVariable = "VESK_TEST_RUN_ROOT";
constexpr const char* kRunsVariable = "VESK_TEST_RUNS";

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The run's root: the one a parent test process handed down, that of the ctest run that
// started this process (below the build tree's runs), or one of this process's own (owned is
// then set). The processes this one starts (death tests that run the program again, tools)
// inherit it, also as their TMPDIR.
std::string open_run_root(bool* owned) {
  *owned = false;
  std::string root;
  const char* given = non_empty_env(kRunRootVariable);
  const char* runs = non_empty_env(kRunsVariable);
  if (given != nullptr || runs != nullptr) {
    root = given != nullptr ? given : vesk::test::run_root_of_parent(runs);
    if (root.empty()) return root;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    setenv(kRunRootVariable, root.c_str(), 1);
  } else {
    const char* base = std::getenv("TMPDIR");
    root =
        vesk::test::make_temp_dir(base != nullptr && *base != '\0' ? base : "/tmp", "vesk-test-");
    if (root.empty()) return root;
    *owned = true;
    setenv(kRunRootVariable, root.c_str(), 1);
  }
  setenv("TMPDIR", root.c_str(), 1);
  return root;
}

}  // namespace

// Options of the sanitizer builds (`make test SANITIZE=...`), read by the sanitizer's runtime
// before main; an option given in the environment still wins. Uninstrumented builds never call
// them. The names are the runtimes' own.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1"; }
// NOLINTEND(bugprone-reserved-identifier)

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool owned = false;
  const std::string root = open_run_root(&owned);
  if (root.empty()) {
    std::cerr << "cannot make the test run's directory\n";
    return 1;
  }
  vesk::test::set_test_run_root(root);
  int result = 0;
  {
    vesk::test::TempDir log_dir;
    const std::string path = log_dir.file("test.log");
    vesk::test::set_test_log_path(path);
    linux_set_log_file_path(path.c_str());
    linux_init_logs();
    set_file_log_level(LOG_LEVEL_VERBOSE);
    set_global_log_level(std::getenv("VESK_TEST_CONSOLE") != nullptr ? LOG_LEVEL_VERBOSE
                                                                     : LOG_LEVEL_NUM);
    result = RUN_ALL_TESTS();
  }
  if (owned) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return result;
}
