// Support bundles made in the sandbox with the real archiver and tools: what the archive holds,
// the failures it names, a tool that hangs, files that must not be collected, and paths that
// are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "sandbox.h"
#include "support-bundle.h"
#include "test_support.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::read_file;
using vesk::test::write_file;

constexpr unsigned kUser = 4321;

// A tool directory with the real archiver, ip, uname and df, a "lspci" that hangs, and no
// dig, systemctl, systemd-resolve or sysctl.
void make_tools() {
  make_dirs("/opt/tools");
  ASSERT_EQ(std::system("for t in tar ip uname df sleep; do "
                        "ln -sf \"$(command -v $t)\" /opt/tools/$t || exit 1; done"),
            0);
  // It leaves the pid of what it started, which must not outlive the limit either.
  write_file("/opt/tools/lspci", "#!/bin/sh\nsleep 30 &\necho $! > /var/run/lspci-child\nwait\n");
  ::chmod("/opt/tools/lspci", 0755);
  vesk_support_set_tool_path("/opt/tools");
  vesk_support_set_tool_limit_ms(300);
}

std::string run(const std::string& command) {
  const std::string out = "/var/run/command.out";
  EXPECT_EQ(std::system(("(" + command + ") > " + out + " 2>&1").c_str()), 0) << command;
  return read_file(out);
}

// A bundle for the folder at path, opened as the daemon opens a caller's folder.
bool prepare_in(const char* path, char* out, size_t size) {
  CallerFolder folder;
  return path != nullptr && CallerFolder::open(path, &folder) == 0 &&
         vesk_support_prepare(folder, out, size);
}

TEST(SupportBundle, ArchiveHoldsTheItemsAndNamesWhatFailed) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_tools();
    make_dirs("/opt/vesk/config");
    make_dirs("/var/log");
    make_dirs("/home/user/work");
    write_file("/home/user/work/vesk-sdp.log", "cli log\n");
    write_file("/home/user/work/vesk-sdp.log.1", "older cli log\n");
    write_file("/var/log/vesk-clientd.log", "daemon log\n");
    write_file("/opt/vesk/config/policy.json", "{}");
    make_dirs("/opt/vesk/update", 0700);
    write_file("/opt/vesk/update/vesk_install_7.0.0.0_1_out.log", "Setting up\n");
    ASSERT_EQ(std::system("rm -f /var/log/vesk_dem*.log; chown -R 4321:4321 /home/user"), 0);

    char path[4096] = {};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(prepare_in("/home/user/work", path, sizeof(path)));
    const auto took = std::chrono::steady_clock::now() - started;
    // The hanging tool was stopped at its limit (plus the grace before the kill at most).
    EXPECT_LT(took, std::chrono::seconds(10));

    const std::string bundle = path;
    ASSERT_EQ(bundle.rfind("/home/user/work/support/", 0), 0u) << bundle;
    ASSERT_EQ(bundle.substr(bundle.size() - 4), ".tar");
    const auto info = file_info(bundle);
    EXPECT_EQ(info.mode, 0600);
    EXPECT_EQ(info.uid, kUser);
    EXPECT_EQ(file_info("/home/user/work/support").uid, kUser);

    const std::string listing = run("tar -tf " + bundle);
    for (const char* item :
         {"./vesk-sdp.log", "./vesk-sdp.log.1", "./vesk-clientd.log", "./policy.json",
          "./vesk_install_7.0.0.0_1_out.log", "./resolv.conf", "./hosts.txt", "./version.txt",
          "./cpuinfo.txt", "./routes.txt", "./ip_addr.txt", "./uname.txt", "./df.txt",
          "./lspci.txt", "./failures.txt"}) {
      EXPECT_NE(listing.find(std::string(item) + "\n"), std::string::npos) << item;
    }
    EXPECT_EQ(run("tar -xOf " + bundle + " ./vesk-sdp.log"), "cli log\n");
    EXPECT_NE(run("tar -xOf " + bundle + " ./uname.txt").find("Linux"), std::string::npos);

    const std::string failures = run("tar -xOf " + bundle + " ./failures.txt");
    for (const char* line : {"cp /var/log/vesk_dem*.log: Failed\n",
                             "systemd-resolve --status: Failed\n",
                             "dig +time=1 +tries=1 vesk-service.test: Failed\n",
                             "dig +time=1 +tries=1 signin.vesk-service.test: Failed\n",
                             "systemctl status vesk-client: Failed\n", "lspci: Failed\n",
                             "sysctl -a: Failed\n"}) {
      EXPECT_NE(failures.find(line), std::string::npos) << line << "in:\n" << failures;
    }
    EXPECT_EQ(failures.find("uname -a"), std::string::npos);
    EXPECT_EQ(failures.find("ip route show"), std::string::npos);

    // Nothing is left of the workshop, and the hanging tool's group is gone.
    EXPECT_EQ(run("ls -A /opt/vesk | grep -c support- || true"), "0\n");
    const std::string child = "/proc/" + std::to_string(std::stoi(read_file("/var/run/lspci-child")));
    EXPECT_TRUE(vesk::test::eventually([&] {
      std::string stat = read_file(child + "/stat");
      return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
  });
}

// Of the folder's own files only regular files of its owner with one link go in: no link is
// followed, no file another user placed there and no hard link is read.
TEST(SupportBundle, FilesOfOthersAndLinksAreLeftOut) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_tools();
    make_dirs("/opt/vesk");
    make_dirs("/home/user");
    write_file("/etc/secret-file", "SECRET\n");
    write_file("/home/user/vesk-sdp.log", "own log\n");
    write_file("/home/user/vesk-sdp.log.2", "planted\n");
    write_file("/home/user/kept", "SECRET hard linked\n");
    ASSERT_EQ(std::system("chown 4321 /home/user /home/user/vesk-sdp.log /home/user/kept && "
                          "chown 999 /home/user/vesk-sdp.log.2 && "
                          "ln -s /etc/secret-file /home/user/vesk-sdp.log.1 && "
                          "ln /home/user/kept /home/user/vesk-sdp.log.3"),
              0);
    char path[4096] = {};
    ASSERT_TRUE(prepare_in("/home/user", path, sizeof(path)));
    const std::string listing = run(std::string("tar -tf ") + path);
    EXPECT_NE(listing.find("./vesk-sdp.log\n"), std::string::npos);
    for (const char* left_out : {"./vesk-sdp.log.1", "./vesk-sdp.log.2", "./vesk-sdp.log.3"}) {
      EXPECT_EQ(listing.find(left_out), std::string::npos) << left_out;
    }
    EXPECT_EQ(run(std::string("tar -xOf ") + path + " | grep -c SECRET || true"), "0\n");
    EXPECT_NE(run(std::string("tar -xOf ") + path + " ./failures.txt")
                  .find("cp /home/user/vesk-sdp.log*: Failed"),
              std::string::npos);
  });
}

TEST(SupportBundle, UnsafeAndUnusablePathsAreRefused) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_tools();
    make_dirs("/opt/vesk");
    make_dirs("/home/user");
    make_dirs("/home/other/support");
    ASSERT_EQ(std::system("chown 4321 /home/user && chown 999 /home/other/support && "
                          "ln -s /home/user /home/link"),
              0);
    make_dirs("/home/open");
    make_dirs("/home/user dir");
    ASSERT_EQ(std::system("chmod 1777 /home/open"), 0);
    char path[4096] = {};
    for (const char* refused :
         {"", "home/user", "/home/user dir", "/home/user;reboot", "/home/us'er", "/home/us\"er",
          "/home/$(id)", "/home/link", "/home/missing", "/home/other", "/home/open",
          "/home/user/../user"}) {
      SCOPED_TRACE(refused);
      EXPECT_FALSE(prepare_in(refused, path, sizeof(path)));
    }
    EXPECT_FALSE(vesk_support_prepare(CallerFolder(), path, sizeof(path)));
    CallerFolder user;
    ASSERT_EQ(CallerFolder::open("/home/user", &user), 0);
    EXPECT_FALSE(vesk_support_prepare(user, nullptr, 10));
    EXPECT_FALSE(vesk_support_prepare(user, path, 0));
    EXPECT_FALSE(vesk_support_prepare(user, path, 10));  // the path does not fit
    EXPECT_EQ(file_info("/home/user/support").mode, -1);
    EXPECT_EQ(run("ls -A /opt/vesk | wc -l"), "0\n");
  });
}

}  // namespace
