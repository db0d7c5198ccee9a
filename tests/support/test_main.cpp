// The main of every test program: the procedural log goes to a file of this process (so
// tests can assert log lines) and stays off the console unless VESK_TEST_CONSOLE is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/vesk-linux-logging.h"
#include "test_support.h"
#include "vesk-log.h"

namespace vesk::test {
void set_test_log_path(const std::string& path);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static vesk::test::TempDir* log_dir = new vesk::test::TempDir();
  std::string path = log_dir->file("test.log");
  vesk::test::set_test_log_path(path);
  linux_set_log_file_path(path.c_str());
  linux_init_logs();
  set_file_log_level(LOG_LEVEL_VERBOSE);
  set_global_log_level(std::getenv("VESK_TEST_CONSOLE") != nullptr ? LOG_LEVEL_VERBOSE
                                                                   : LOG_LEVEL_NUM);
  int result = RUN_ALL_TESTS();
  delete log_dir;
  return result;
}
