#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform-paths.h"
#include "sandbox.h"
#include "test_support.h"

namespace {

using vesk::service_test::IgelMarker;
using vesk::service_test::in_sandbox;

TEST(PlatformPaths, FlavourFollowsTheMarkerDirectory) {
  VESK_NEED_ROOT();
  struct Case {
    IgelMarker marker;
    bool igel;
  };
  for (const Case& c : {Case{IgelMarker::none, false}, Case{IgelMarker::directory, true},
                        Case{IgelMarker::regular_file, false}}) {
    SCOPED_TRACE(static_cast<int>(c.marker));
    in_sandbox(
        [&] {
          ::setenv("HOME", "/home/tester", 1);
          const platform_paths* p = platform_paths_get();
          EXPECT_EQ(platform_is_igel(), c.igel);
          EXPECT_STREQ(platform_flavor_name(p->flavor), c.igel ? "IgelOS" : "Generic");
          if (c.igel) {
            EXPECT_EQ(p->log_dir, "/services_rw/vesk_client/igel/var/log");
            EXPECT_EQ(p->daemon_log_path, "/services_rw/vesk_client/igel/var/log/vesk-clientd.log");
            EXPECT_EQ(p->opt_dir, "/services_rw/vesk_client/opt/vesk");
            EXPECT_EQ(p->user_dir, "/services_rw/vesk_client/.vesk");
            EXPECT_EQ(p->ui_log_dir, "/services_rw/vesk_client/.vesk");
            EXPECT_EQ(p->run_dir, "/services_rw/vesk_client/igel/var/run");
          } else {
            EXPECT_EQ(p->log_dir, "/var/log");
            EXPECT_EQ(p->daemon_log_path, "/var/log/vesk-clientd.log");
            EXPECT_EQ(p->opt_dir, "/opt/vesk");
            EXPECT_EQ(p->user_dir, "/home/tester/.vesk");
            EXPECT_EQ(p->ui_log_dir, "/var/log");
            EXPECT_EQ(p->run_dir, "/var/run");
          }
          // The accessors point into the same set.
          EXPECT_EQ(platform_opt_dir(), p->opt_dir.c_str());
          EXPECT_EQ(platform_run_dir(), p->run_dir.c_str());
          EXPECT_EQ(platform_log_dir(), p->log_dir.c_str());
          EXPECT_EQ(platform_daemon_log_path(), p->daemon_log_path.c_str());
          EXPECT_EQ(platform_user_dir(), p->user_dir.c_str());
          EXPECT_EQ(platform_ui_log_dir(), p->ui_log_dir.c_str());
          // Nothing is created on the way.
          EXPECT_EQ(vesk::service_test::file_info(p->opt_dir).mode, -1);
        },
        c.marker);
  }
}

// Without a usable HOME the user folder comes from the password database, and without an
// entry there it is relative.
TEST(PlatformPaths, UserFolderWithoutHome) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    ::setenv("HOME", "", 1);
    EXPECT_STREQ(platform_user_dir(), "/root/.vesk");
  });
  in_sandbox([] {
    ::unsetenv("HOME");
    EXPECT_STREQ(platform_user_dir(), "/root/.vesk");
  });
  in_sandbox([] {
    ::unsetenv("HOME");
    ASSERT_EQ(::setresuid(54321, 54321, 54321), 0);  // no entry in the password database
    EXPECT_STREQ(platform_user_dir(), ".vesk");
  });
}

TEST(PlatformPaths, FlavourNames) {
  EXPECT_STREQ(platform_flavor_name(PLATFORM_FLAVOR_GENERIC), "Generic");
  EXPECT_STREQ(platform_flavor_name(PLATFORM_FLAVOR_IGEL), "IgelOS");
  EXPECT_STREQ(platform_flavor_name(2), "Unknown");
  EXPECT_STREQ(platform_flavor_name(-1), "Unknown");
}

}  // namespace
