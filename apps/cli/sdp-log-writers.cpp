/*
 * Writes log lines to the console and to a rotating file, both steered by one shared state. The
 * console switch and the path are set first, then sdp_init_logs opens the file; the writers assert
 * that this has happened. A file that cannot be opened turns off the file lines alone, and the run
 * goes on.
 */
#include "sdp-log-writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/vesk_os_posix.h"
#include "vesk-log.h"

namespace {

constexpr int64_t kLogMaxBytes = 1048576;
constexpr int32_t kLogMaxFiles = 10;
// The log holds user names, sign-in links and device codes: only its owner reads it.
constexpr mode_t kSdpLogMode = 0600;

struct writer_state {
  bool initialized = false;
  bool console = true;
  bool file_disabled = false;
  std::string path;
  rotating_log_file* logfile = nullptr;
};

writer_state& state() {
  static writer_state* s = new writer_state();  // lives until exit, past static destructors
  return *s;
}

// Levels 0 to 4 index the string, so 2 gives I; the range test keeps other values from reading
// outside it.
char level_letter(int level) { return (level >= 0 && level <= 4) ? "VDIWE"[level] : '.'; }

const char* level_colour(int level) {
  switch (level) {
    case LOG_LEVEL_INFO:
      return "\x1b[32m";
    case LOG_LEVEL_WARNING:
      return "\x1b[33m";
    case LOG_LEVEL_ERROR:
      return "\x1b[41m";
    default:
      return "\x1b[0m";
  }
}

}  // namespace

void sdp_set_log_console(bool on) { state().console = on; }

void sdp_set_log_file_path(const char* path) { state().path = path != nullptr ? path : ""; }

void sdp_init_logs() {
  writer_state& s = state();
  VESK_ASSERT(!s.initialized && !s.logfile);
  if (s.path.empty()) s.path = "vesk.log";
  // Rotation makes new files under the process's umask: keep them owner-only as well.
  const mode_t old_mask = ::umask(077);
  s.logfile = log_file_open(s.path.c_str(), kLogMaxBytes, kLogMaxFiles);
  if (s.logfile == nullptr) {
    // Saved before the calls below can change it.
    const int err = errno;
    ::umask(old_mask);
    // sdp_main turns the console off in JSON mode; the error then goes to stderr and stays out of
    // the output on stdout.
    std::fprintf(s.console ? stdout : stderr,
                 "\x1b[31m****** ERROR- cant create log file \"%s\" (errno %d) ******\n\x1b[0m",
                 s.path.c_str(), err);
    s.file_disabled = true;
  } else {
    // A file left by an earlier version may be wider open.
    (void)::fchmod(s.logfile->fd.get(), kSdpLogMode);
  }
  // Unbuffered, so text shows at once and none is left in a buffer if the run is killed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  s.initialized = true;
}

void sdp_term_logs() {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  if (s.logfile != nullptr) log_file_close(s.logfile);
  // With the pointer cleared, a later file line returns early instead of using a closed file;
  // initialized stays true, so its assertion still holds.
  s.logfile = nullptr;
}

void sdp_log(const log_desc* /*ld*/, int level, const char* /*func*/, int /*line*/, const char* fmt,
             va_list ap) {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  if (!s.console) return;
  std::fputs(level_colour(level), stdout);
  std::vfprintf(stdout, fmt, ap);
  std::fputs("\x1b[0m\n", stdout);
}

void sdp_log_to_file(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                     va_list ap) {
  writer_state& s = state();
  VESK_ASSERT(s.initialized);
  if (s.file_disabled || s.logfile == nullptr) return;
  char prefix[256];
  // Names are cut or padded to fixed widths so the columns line up: level 2 in module "ipccom"
  // starts with "[I][ipccom  ]".
  const size_t prefix_len = format_bounded(prefix, sizeof(prefix), "[%c][%-8.8s][%-20.20s:%5d] ",
                                           level_letter(level), ld->name, func, line);
  log_file_write(s.logfile, prefix, prefix_len, fmt, ap);
}
