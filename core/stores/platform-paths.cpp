/*
 * Decides once per process which directory layout applies and hands out the resulting paths as C
 * strings. A marker directory on disk selects the flavour, build_paths derives the whole set from
 * it, and the getters read that one set through platform_paths_get. Later changes to HOME or to
 * the marker therefore have no effect on a running process.
 */
#include "platform-paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr char kIgelMarker[] = "/services/vesk_client";
constexpr char kIgelPrefix[] = "/services_rw/vesk_client";

bool igel_marker_present() {
  struct stat st {};
  return ::stat(kIgelMarker, &st) == 0 && S_ISDIR(st.st_mode);
}

// HOME, else the password entry of the real user, else a relative ".vesk".
std::string generic_user_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.vesk";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found has to be tested too. pw_dir
  // points into buffer and is copied before that goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir) + "/.vesk";
  }
  return ".vesk";
}

platform_paths build_paths() {
  platform_paths p;
  bool igel = igel_marker_present();
  p.flavor = igel ? PLATFORM_FLAVOR_IGEL : PLATFORM_FLAVOR_GENERIC;
  // On IGEL the logs go to /services_rw/vesk_client/igel/var/log, but opt_dir and user_dir sit
  // directly under the prefix, without the igel part.
  std::string root = igel ? std::string(kIgelPrefix) + "/igel" : std::string();
  p.log_dir = root + "/var/log";
  p.daemon_log_path = p.log_dir + "/vesk-clientd.log";
  p.opt_dir = (igel ? std::string(kIgelPrefix) : std::string()) + "/opt/vesk";
  p.user_dir = igel ? std::string(kIgelPrefix) + "/.vesk" : generic_user_dir();
  p.ui_log_dir = igel ? p.user_dir : p.log_dir;
  p.run_dir = root + "/var/run";
  return p;
}

}  // namespace

const platform_paths* platform_paths_get() {
  // Never modified after construction, which keeps the c_str() pointers of the getters valid.
  static const platform_paths paths = build_paths();
  return &paths;
}

const char* platform_log_dir() { return platform_paths_get()->log_dir.c_str(); }
const char* platform_daemon_log_path() { return platform_paths_get()->daemon_log_path.c_str(); }
const char* platform_opt_dir() { return platform_paths_get()->opt_dir.c_str(); }
const char* platform_user_dir() { return platform_paths_get()->user_dir.c_str(); }
const char* platform_ui_log_dir() { return platform_paths_get()->ui_log_dir.c_str(); }
const char* platform_run_dir() { return platform_paths_get()->run_dir.c_str(); }
bool platform_is_igel() { return platform_paths_get()->flavor == PLATFORM_FLAVOR_IGEL; }

const char* platform_flavor_name(int flavor) {
  switch (flavor) {
    case PLATFORM_FLAVOR_GENERIC:
      return "Generic";
    case PLATFORM_FLAVOR_IGEL:
      return "IgelOS";
    default:
      return "Unknown";
  }
}
