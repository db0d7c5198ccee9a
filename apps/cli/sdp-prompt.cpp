#include "sdp-prompt.h"

#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sdp-channel.h"
#include "sdp-fields.h"
#include "sdp-log-modules.h"
#include "sdp-state.h"

namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// 1 readable, 0 time out, -1 a failed or interrupted wait.
int wait_stdin(int timeout_sec) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  timespec ts{timeout_sec, 0};
  return ::ppoll(&p, 1, &ts, sdp_wait_sigmask());
}

// Reads what is left of a line that did not fit, so that it does not answer the next prompt.
void drop_rest_of_line() {
  char c = 0;
  while (wait_stdin(0) > 0 && ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

}  // namespace

bool fgetsTimeout(char* buffer, size_t size) {
  std::memset(buffer, 0, size);
  const int ready = wait_stdin(kInputTimeoutSec);
  if (ready == 0) {
    VLOG_W(&ld_sdp_service, "Timeout! please try again later");
    return false;
  }
  if (ready < 0) return false;
  // Up to the line end and no further: when standard input is not a terminal one read could
  // take several answers at once.
  const time_t deadline = std::time(nullptr) + kInputTimeoutSec;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(STDIN_FILENO, buffer + got, 1);
    if (n < 0 && errno == EAGAIN) {
      const time_t left = deadline - std::time(nullptr);
      if (left > 0 && wait_stdin(static_cast<int>(left)) > 0) continue;
      break;
    }
    if (n <= 0) break;
    if (buffer[got++] == '\n') break;
  }
  return got > 0;
}

size_t read_line(char* buffer, size_t size, bool echo_off) {
  termios saved{};
  const bool restore = echo_off && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::memset(buffer, 0, size);
  size_t length = 0;
  while (buffer[0] == '\0') {
    if (!fgetsTimeout(buffer, size - 1)) {
      std::memset(buffer, 0, size);
      length = 0;
      break;
    }
    length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
      buffer[--length] = '\0';
    } else if (length == size - 1) {
      // No line end within the buffer: the answer is too long to be the one typed.
      drop_rest_of_line();
      VLOG_E(&ld_sdp_app, "The answer is longer than %zu characters", size - 2);
      std::memset(buffer, 0, size);
      length = 0;
      break;
    }
  }
  if (restore) {
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The typed line end was not echoed either.
    if (isatty(STDOUT_FILENO)) (void)!::write(STDOUT_FILENO, "\n", 1);
  }
  return length;
}

bool vesk_read_pin_from_user(char* pin, uint32_t* out, bool sms) {
  for (;;) {
    if (sms) {
      vesk_log(&ld_sdp_service, LOG_LEVEL_INFO, "vesk_read_pin_from_user", __LINE__,
               "SMS was sent, please check your device and enter the 6 digit code: ");
    } else {
      vesk_log(&ld_sdp_service, LOG_LEVEL_INFO, "vesk_read_pin_from_user", __LINE__,
               "Enter the 6 digit code from your MFA authenticator: ");
    }
    char buffer[128];
    if (!fgetsTimeout(buffer, sizeof(buffer) - 1)) {
      if (out != nullptr) *out = 0;
      return false;
    }
    if (std::strlen(buffer) == 7 && buffer[6] == '\n' && parse_six_digit_code(buffer, out)) {
      if (pin != nullptr) {
        std::memcpy(pin, buffer, 6);
        pin[6] = '\0';
      }
      return true;
    }
    if (std::strchr(buffer, '\n') == nullptr) drop_rest_of_line();
    vesk_log(&ld_sdp_service, LOG_LEVEL_ERROR, "vesk_read_pin_from_user", __LINE__,
             "Invalid code entered, please try again");
  }
}

bool read_yes_no() {
  char answer[2] = {};
  if (!fgetsTimeout(answer, 1)) return false;
  const bool yes = answer[0] == 'y' || answer[0] == 'Y';
  if (answer[0] != '\n') drop_rest_of_line();
  return yes;
}

bool prompt_user_upload_support_file() {
  VLOG_I(&ld_sdp_app, "Would you like to upload this file to Vesk? [y/N]");
  if (!read_yes_no()) return false;
  VLOG_D(&ld_sdp_app, "-->Yes");
  return true;
}

void check_headless() {
  client_cfg& cfg = sdp().cfg;
  cfg.headless = 1;
  if (std::getenv("DISPLAY") != nullptr) {
    cfg.headless = 0;
    VLOG_D(&ld_sdp_app, "DISPLAY found\n");
  } else if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    cfg.headless = 0;
    VLOG_D(&ld_sdp_app, "WAYLAND_DISPLAY found\n");
  } else {
    VLOG_D(&ld_sdp_app, "headless linux");
  }
}

namespace {

void sighandler(int signal_number) {
  sdp().caught_signal = signal_number;
  sdp().interrupted = 1;
}

}  // namespace

void vesk::cli::setup_signal() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : kSignals) {
    VLOG_D(&ld_sdp_app, "setting sigaction for signal %d...", signal_number);
    struct sigaction action {};
    action.sa_handler = sighandler;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in progress is broken off
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      VLOG_E(&ld_sdp_app, "error setting signal handler for %d, errno=%d", signal_number, errno);
      continue;
    }
    sigaddset(&blocked, signal_number);
  }
  // Outside the waits the signals stay pending; every wait lets them in atomically, so one that
  // arrives just before a wait still breaks it off at once.
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  sdp_set_wait_sigmask(&previous);
}

bool sdp_check_signal() {
  sdp_state& s = sdp();
  const int caught = s.caught_signal;
  if (caught != 0 && caught != s.handled_signal) {
    s.handled_signal = caught;
    VLOG_W(&ld_sdp_app, "[tid=%d] caught signal %d", static_cast<int>(::syscall(SYS_gettid)),
           caught);
    if (s.connecting) {
      VLOG_I(&ld_sdp_app, "Disconnecting...");
      service_client_send_command_format(IPC__COMMAND__ID__Disconnect, nullptr, false);
    }
  }
  return s.interrupted != 0;
}
