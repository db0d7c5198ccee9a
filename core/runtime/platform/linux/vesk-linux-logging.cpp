/*
 * Turns a log call into a coloured console line on standard output or a line in a rotating file,
 * each prefixed with the connection's identity. linux_init_logs opens the file and clears the
 * identity, so a custom path has to be set before it and the identity after it; both writers
 * assert that it ran. The setters change the identity under a lock, and each prefixed line formats
 * from its own copy. When the file cannot be opened, console lines still go out and file lines are
 * dropped.
 */
#include "platform/linux/vesk-linux-logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/vesk_os_posix.h"
#include "vesk-log.h"

namespace {

constexpr int64_t kLogMaxBytes = 1048576;
constexpr int32_t kLogMaxFiles = 10;
constexpr size_t kFieldMax = 20;
constexpr char kEsc = '\x1b';

struct identity {
  char account[kFieldMax + 1];
  char user[kFieldMax + 1];
  char tunnel_id[kFieldMax + 1];
  char server[kFieldMax + 1];
  char pop_group[kFieldMax + 1];
  char transport;
};

struct writer_state {
  bool initialized = false;
  // Null before init, after a failed open and after linux_term_logs; linux_log_to_file drops its
  // lines in each case.
  rotating_log_file* logfile = nullptr;
  std::string path;
  bool file_disabled = false;
  bool raw_console = false;
  // Lines copy the identity under this lock, so a line never shows half of a changing field.
  std::mutex identity_lock;
  identity id = {};
};

writer_state& state() {
  static writer_state* s = new writer_state();  // lives until exit, past static destructors
  return *s;
}

// A null source clears the field, and a longer one is cut to kFieldMax characters: of a
// 36-character id the first 20 stay, and the last byte holds the terminator.
void copy_field(char (&dst)[kFieldMax + 1], const char* src) {
  std::snprintf(dst, sizeof(dst), "%s", src != nullptr ? src : "");
}

identity snapshot() {
  std::lock_guard<std::mutex> lock(state().identity_lock);
  return state().id;
}

// Indexes the letters by level, so 0 gives V and 4 gives E; the range check keeps other values
// from reading outside the string.
char level_letter(int level) { return (level >= 0 && level <= 4) ? "VDIWE"[level] : '.'; }

// The sequences lack their leading escape character, which linux_log puts in front; nullptr means
// that the line starts without a colour.
const char* level_colour(int level) {
  switch (level) {
    case LOG_LEVEL_VERBOSE:
    case LOG_LEVEL_DEBUG:
      return "[0m";
    case LOG_LEVEL_INFO:
      return "[32m";
    case LOG_LEVEL_WARNING:
      return "[33m";
    case LOG_LEVEL_ERROR:
      return "[41m";
    default:
      return nullptr;
  }
}

// Writes the whole buffer to standard output, so one console line is one write where it fits.
void write_stdout(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, data, len);
    if (n < 0) {
      // A signal before any byte went out is no failure, so the same bytes are tried again; any
      // other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void linux_set_log_file_path(const char* path) { state().path = path != nullptr ? path : ""; }

void linux_init_logs() {
  writer_state& s = state();
  VESK_ASSERT(!s.initialized && !s.logfile);
  if (s.path.empty()) s.path = "vesk.log";
  s.logfile = log_file_open(s.path.c_str(), kLogMaxBytes, kLogMaxFiles);
  if (s.logfile == nullptr) {
    int err = errno;
    std::printf("%c[31m****** ERROR- cant create log file \"%s\" (errno %d) ******\n%c[0m", kEsc,
                s.path.c_str(), err, kEsc);
    std::fflush(stdout);
    s.file_disabled = true;
  }
  {
    std::lock_guard<std::mutex> lock(s.identity_lock);
    s.id = identity{};
  }
  // Unbuffered, so text printed through stdio keeps its order with the lines that write_stdout
  // sends straight to the descriptor.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  s.initialized = true;
}

void linux_term_logs() {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  log_file_close(s.logfile);
  // `initialized` stays set, so linux_log still prints after this, while linux_log_to_file finds
  // no file and returns.
  s.logfile = nullptr;
}

void linux_set_log_identity(const char* account, const char* user, const char* tunnel_id,
                            char transport) {
  std::lock_guard<std::mutex> lock(state().identity_lock);
  copy_field(state().id.account, account);
  copy_field(state().id.user, user);
  copy_field(state().id.tunnel_id, tunnel_id);
  state().id.transport = transport;
}

void linux_set_log_server(const char* server) {
  std::lock_guard<std::mutex> lock(state().identity_lock);
  copy_field(state().id.server, server);
}

void linux_set_log_pop_group(const char* group) {
  VESK_ASSERT(group != nullptr);
  static const char kProduction[] = "production";
  size_t len = std::strlen(group);
  // Only the shorter length is compared, so both "prod" and "production-2" count as production and
  // are shown as "p".
  size_t n = len < 10 ? len : 10;
  bool production = std::strncmp(group, kProduction, n) == 0;
  std::lock_guard<std::mutex> lock(state().identity_lock);
  copy_field(state().id.pop_group, production ? "p" : group);
}

void linux_set_console_raw_mode() { state().raw_console = true; }

void linux_log(const log_desc* ld, int level, const char* func, int line, const char* fmt,
               va_list ap) {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  char stack_msg[2048];
  std::unique_ptr<char[]> heap_msg;
  const char* msg = stack_msg;
  va_list again;
  // The first vsnprintf uses up `ap`, so a second pass for a long message needs its own copy, made
  // beforehand.
  va_copy(again, ap);
  int n = std::vsnprintf(stack_msg, sizeof(stack_msg), fmt, ap);
  // A formatting error leaves an empty message; the line still goes out with its prefix.
  if (n < 0) n = 0, stack_msg[0] = '\0';
  // vsnprintf returns the full length without the terminator: 2047 still fits the stack buffer,
  // while 2048 needs a heap buffer of 2049 bytes.
  if (static_cast<size_t>(n) >= sizeof(stack_msg)) {
    heap_msg.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (heap_msg && std::vsnprintf(heap_msg.get(), static_cast<size_t>(n) + 1, fmt, again) == n) {
      msg = heap_msg.get();
    } else {
      // Without the heap copy, the line carries the first 2047 characters, which the stack buffer
      // already holds.
      n = sizeof(stack_msg) - 1;
    }
  }
  va_end(again);

  std::string out;
  if (s.raw_console) {
    out.reserve(static_cast<size_t>(n) + 1);
    out.append(msg, static_cast<size_t>(n));
    out.push_back('\n');
    write_stdout(out.data(), out.size());
    return;
  }
  identity id = snapshot();
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char prefix[512];
  size_t prefix_len = format_bounded(
      prefix, sizeof(prefix), "%02d:%02d:%02d [%c][%-8.8s][%-20.20s:%5d][%s:%s:%s][%s:%s] ",
      local.tm_hour, local.tm_min, local.tm_sec, level_letter(level), ld->name, func, line,
      id.pop_group, id.account, id.user, id.server, id.tunnel_id);
  // The 16 spare bytes cover the colour codes and the newline: at most 5 in front and 5 behind.
  out.reserve(prefix_len + static_cast<size_t>(n) + 16);
  if (const char* colour = level_colour(level)) {
    out.push_back(kEsc);
    out.append(colour);
  }
  out.append(prefix, prefix_len);
  out.append(msg, static_cast<size_t>(n));
  out.push_back(kEsc);
  out.append("[0m\n");
  write_stdout(out.data(), out.size());
}

void linux_log_to_file(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                       va_list ap) {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  if (s.file_disabled || s.logfile == nullptr) return;
  identity id = snapshot();
  // Before the connection code names a transport the field shows "_", never a NUL byte.
  char transport = id.transport != '\0' ? id.transport : '_';
  char prefix[512];
  size_t prefix_len =
      format_bounded(prefix, sizeof(prefix), "[%c][%-8.8s][%-35.35s:%5d][%s:%s][%s:%s][%c:%s] ",
                     level_letter(level), ld->name, func, line, id.account, id.user, id.pop_group,
                     id.server, transport, id.tunnel_id);
  log_file_write(s.logfile, prefix, prefix_len, fmt, ap);
}
