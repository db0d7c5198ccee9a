/*
 * Prepares the surroundings of a posture test: environment variables naming the fixture and trace
 * files, shell scripts, a scan of /proc for zombies and a private /var/log. The variables are
 * process-wide and stay set until overwritten, so a later call replaces an earlier one's path.
 */
#include "posture_fixture.h"

#include <sched.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace posture_test {

void use_fixture(const std::string& path, const std::string& document) {
  vesk::test::write_file(path, document);
  use_fixture_file(path);
}

void use_fixture_file(const std::string& path) { setenv("VESK_WAAPI_FIXTURE", path.c_str(), 1); }

void use_trace(const std::string& path) { setenv("VESK_WAAPI_TRACE", path.c_str(), 1); }

// A trace file that cannot be opened gives an empty list, just like one without a match.
std::vector<std::string> trace_lines(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

void write_script(const std::string& path, const std::string& body) {
  vesk::test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<int> zombie_children() {
  std::vector<int> zombies;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Skips entries of /proc that are not processes, and processes that went away during the scan.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a) b) Z 7" the text after the last parenthesis is " Z 7": state Z, parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) zombies.push_back(std::stoi(entry.path().filename()));
  }
  return zombies;
}

std::string run_with_private_var_log(const std::function<std::string()>& fn) {
  return vesk::test::run_in_child([&fn]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    // Must come before the tmpfs: with shared propagation that mount would also appear in the
    // host's namespace. If a step fails, its text is returned and fn does not run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount failed";
    if (::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0) return "tmpfs failed";
    return fn();
  });
}

std::string fixture(const std::string& name) {
  return std::string(VESK_POSTURE_FIXTURES) + "/" + name;
}

}  // namespace posture_test
