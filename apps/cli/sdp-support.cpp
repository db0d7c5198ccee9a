/*
 * Packs the client's log files into a tar file under the user directory. sdp_support_prepare
 * checks the path, copies the logs into a folder named after the current second, has tar pack that
 * folder and then removes it, so only the bundle stays. Each tool is started through run, which
 * waits for it, because every step needs the one before it finished.
 */
#include "sdp-support.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sdp-log-modules.h"
#include "vesk-unique.h"

extern char** environ;

namespace {

log_desc* const ld = &ld_sdp_support;

bool safe_path(const char* path) {
  if (path[0] != '/') return false;
  for (const char* p = path; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Refuses ".." anywhere, even inside a name such as "/a..b".
  return std::strstr(path, "..") == nullptr;
}

// Runs a program with its arguments (no shell) and waits for it: true for exit status 0.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  // The argument array must end with a null pointer, hence the extra slot reserved above.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool sdp_support_prepare(const char* user_dir, char* out, size_t size) {
  if (user_dir == nullptr || user_dir[0] == '\0') {
    VLOG_E(ld, "Empty user path");
    return false;
  }
  if (!safe_path(user_dir)) {
    VLOG_E(ld, "Rejecting unsafe support path");
    return false;
  }
  if (size == 0) return false;
  const long stamp = static_cast<long>(std::time(nullptr));
  const std::string support = std::string(user_dir) + "/support";
  const std::string folder = support + "/" + std::to_string(stamp);
  (void)::mkdir(support.c_str(), 0700);
  // Also fails when the folder already exists, as with a second call within the same second.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    VLOG_E(ld, "Failed to create folder: %s", folder.c_str());
    return false;
  }
  std::vector<std::string> copy = {"cp", "-p", "--"};
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(user_dir), ::closedir);
    while (dir != nullptr) {
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      // Compares only the first 12 characters, so names such as "vesk-sdp.log.1" match too.
      if (std::strncmp(entry->d_name, "vesk-sdp.log", 12) == 0) {
        copy.push_back(std::string(user_dir) + "/" + entry->d_name);
      }
    }
  }
  copy.push_back(folder);
  const std::string bundle = folder + ".tar";
  // A size of 4 means three fixed words plus the target and no log found; cp would fail without a
  // source, so it is skipped and the empty folder is packed.
  const bool ok = (copy.size() == 4 || run(copy)) &&
                  run({"tar", "-cf", bundle, "-C", support, std::to_string(stamp)});
  run({"rm", "-rf", "--", folder});
  // A path as long as size leaves no room for the terminating null.
  if (!ok || bundle.size() >= size) {
    VLOG_E(ld, "Failed to pack support file: %s", bundle.c_str());
    return false;
  }
  std::snprintf(out, size, "%s", bundle.c_str());
  return true;
}
