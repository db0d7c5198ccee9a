/*
 * The three entry points share no state and report trouble through g_warning and their results,
 * never by ending the process. Taking the broker descriptor goes parse, clear the variable, check
 * the socket, so a refused descriptor leaves no variable for child processes either. It changes
 * the environment, so it belongs before other threads start.
 */
#include "startup.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

constexpr char kBrokerVariable[] = "VESK_BROWSER_BROKER_FD";
constexpr char kClientGroup[] = "vesk-client";

// A decimal descriptor number in 3..INT_MAX, as strtol reads it; -1 otherwise.
int parse_descriptor(const char* text) {
  // strtol reports overflow only through errno, so a stale value would refuse a good number.
  // "12abc" stops at "a" and an empty text reads no digit: both give -1.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 3 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

void close_refused(int fd) {
  if (close(fd) != 0) g_warning("failed to close browser broker socket: %s", g_strerror(errno));
}

bool is_broker_socket(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  if (length != sizeof(type) || type != SOCK_SEQPACKET) {
    // A socket of another type: the message names that rather than an errno left at 0.
    errno = EPROTOTYPE;
    return false;
  }
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

int vesk_startup_take_broker_fd() {
  const char* value = g_getenv(kBrokerVariable);
  if (value == nullptr) return -1;
  const int fd = parse_descriptor(value);
  // Comes after parsing, as value points into the environment.
  if (unsetenv(kBrokerVariable) != 0) {
    g_warning("failed to clear browser broker environment: %s", g_strerror(errno));
    if (fd >= 0) close_refused(fd);
    return -1;
  }
  if (fd < 0) {
    g_warning("invalid browser broker descriptor");
    return -1;
  }
  errno = 0;
  if (!is_broker_socket(fd)) {
    g_warning("invalid browser broker socket: %s", g_strerror(errno));
    close_refused(fd);
    return -1;
  }
  return fd;
}

gboolean vesk_startup_direct_launch_allowed() {
  const group* client = getgrnam(kClientGroup);
  if (client == nullptr) return TRUE;
  // Copied because getgrnam's result lives in static storage that a later lookup may overwrite.
  const gid_t gid = client->gr_gid;
  // Checked apart from the list below, which need not contain the effective group.
  if (getgid() == gid || getegid() == gid) return FALSE;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return TRUE;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  if (got < 0) return TRUE;
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return FALSE;
  }
  return TRUE;
}

void vesk_startup_ensure_working_directory() {
  char buffer[4096];
  // A failure of getcwd for whatever reason leads to the move.
  if (getcwd(buffer, sizeof(buffer)) != nullptr) return;
  const char* home = g_getenv("HOME");
  if (home != nullptr && home[0] != '\0' && chdir(home) == 0) return;
  if (chdir("/") != 0) g_warning("failed to set a valid working directory: %s", g_strerror(errno));
}
