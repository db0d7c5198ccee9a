#include "sdp-main.h"

#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client-cfg.h"
#include "platform-paths.h"
#include "sdp-channel.h"
#include "sdp-log-modules.h"
#include "sdp-log-writers.h"
#include "sdp-options.h"
#include "sdp-outcome.h"
#include "sdp-prompt.h"
#include "sdp-reply.h"
#include "sdp-state.h"
#include "sdp-support.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-errors.h"

namespace {

log_desc* const ld = &ld_sdp_app;

constexpr unsigned kWaitDefault = 20;
constexpr unsigned kWaitSupport = 120;
constexpr unsigned kWaitConnect = 300;
constexpr int kResultUsage = -1;
constexpr int kResultBadArgument = -ERR_ARG;
// A prompt that got no answer (exit status 245, as for a start's).
constexpr int kResultNotAnswered = -ERR_USER_INTERRUPTED;
// The support bundle could not be made here (exit status 249).
constexpr int kResultNoBundle = -ERR_OS;

// "--json" anywhere on the line, as the option parser reads it; the parser's state is left as
// it was found.
bool scan_json(int argc, char** argv) {
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  static const option kJson[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
  const int saved_opterr = opterr;
  opterr = 0;
  optind = 0;
  bool found = false;
  for (;;) {
    const int c = getopt_long(argc, copy.data(), "", kJson, nullptr);
    if (c == -1) break;
    if (c == 'j') found = true;
  }
  opterr = saved_opterr;
  optind = 0;  // the next parser starts afresh
  return found;
}

bool prepare_user_dir(char* dir, size_t size) {
  std::snprintf(dir, size, "%s", platform_user_dir());
  (void)::mkdir(dir, 0775);
  if (::chmod(dir, 0775) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed to set permissions on \"%s\", errno=%d (%s)\n", dir, err,
                 std::strerror(err));
    return false;
  }
  if (::chown(dir, static_cast<uid_t>(-1), ::getegid()) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed to set group on \"%s\", errno=%d (%s)\n", dir, err,
                 std::strerror(err));
    return false;
  }
  // The daemon reaches the folder without following a link: it is named as it really is.
  char resolved[PATH_MAX];
  if (::realpath(dir, resolved) != nullptr && std::strlen(resolved) < size) {
    std::snprintf(dir, size, "%s", resolved);
  }
  return true;
}

void dump_args(int argc, char** argv) {
  char line[4096];
  format_args_for_log(argc, argv, line, sizeof(line));
  vesk_log(ld, LOG_LEVEL_DEBUG, "dump_args", __LINE__, "%s", line);
}

// Sends with the action's failure message; false (and the channel closed) when it was not sent.
// A daemon that refused the connection as busy is reported as such instead.
bool request_sent(bool ok, const char* failure) {
  if (ok) return true;
  if (service_client_failure() == sdp_channel_failure::busy) {
    report_unreachable();
  } else {
    VLOG_E(ld, "%s", failure);
  }
  service_client_stop();
  return false;
}

// The result of a request that could not be sent.
int unsent_result() {
  return service_client_failure() == sdp_channel_failure::busy ? kResultBusy : kResultUnreachable;
}

bool read_secret_answer(char* field, size_t size, bool echo_off) {
  return read_line(field, size, echo_off) != 0 && !sdp_check_signal();
}

// The sign-in a headless start needs and the command line did not give, asked for on the
// terminal; false when a prompt was not answered.
bool ask_missing_credentials() {
  sdp_state& s = sdp();
  client_cfg& cfg = s.cfg;
  if (cfg.account[0] == '\0') {
    VLOG_I(ld, "Please enter Vesk Subdomain: ");
    if (!read_secret_answer(cfg.account, sizeof(cfg.account), false)) return false;
  }
  if (!s.no_sso) return true;
  if (cfg.user[0] == '\0') {
    VLOG_I(ld, "Please enter Vesk user: ");
    if (!read_secret_answer(cfg.user, sizeof(cfg.user), false)) return false;
  }
  if (cfg.password[0] == '\0') {
    VLOG_I(&ld_sdp_app_args, "Please enter your VESK password: ");
    return read_secret_answer(cfg.password, sizeof(cfg.password), true);
  }
  return true;
}

int action_start(int argc, char** argv, bool* channel_closed) {
  sdp_state& s = sdp();
  client_cfg& cfg = s.cfg;
  VLOG_D(ld, "*** Connect ***");
  s.connecting = true;
  s.location_retries = 0;
  const int rc = populate_cfg_with_args(argc, argv, &cfg, s.user_dir, cfg.headless);
  if (rc != 0) {
    s.connecting = false;
    service_client_stop();
    *channel_closed = true;
    if (rc == kOptionsDone) {
      VLOG_D(ld, "done");
      return 0;
    }
    VLOG_E(ld, "done with configuration error");
    return rc;
  }
  set_global_log_level(cfg.g_log_level);
  set_file_log_level(cfg.g_log_level);
  if (cfg.reset_cred != 0) {
    std::memset(static_cast<void*>(&cfg.cred), 0, sizeof(cfg.cred));
  } else {
    cfg.check_update = true;
  }
  log_cfg(&cfg);
  print_cfg(&cfg);
  if (cfg.headless != 0 && (cfg.reset_cred != 0 || !file_exists(cfg.cred_file_path)) &&
      cfg.reg_code[0] == '\0' && !ask_missing_credentials()) {
    // Nothing was sent: not connected, or broken off by a signal.
    s.connecting = false;
    service_client_stop();
    const int signalled = vesk::cli::signal_outcome();
    return signalled != 0 ? signalled : kResultNotConnected;
  }
  VLOG_I(ld, "Connecting... (Please wait)");
  if (!request_sent(
          service_client_set_connect_command_format(IPC__COMMAND__ID__Connect, &cfg, false),
          "Failed to send connect cmd to Vesk client daemon")) {
    s.connecting = false;
    return unsent_result();
  }
  return vesk::cli::ipc_parser(kWaitConnect, true);
}

// The result of an action whose answer says whether it was done: a refusal or a failure ends
// the run with its error.
int answered(int result) { return vesk::cli::answer_outcome(result); }

int action_simple(IPCCommandId id, const char* banner, const char* failure) {
  VLOG_D(ld, "%s", banner);
  if (!request_sent(service_client_send_command_format(id, nullptr, sdp().json_mode), failure)) {
    return unsent_result();
  }
  return vesk::cli::ipc_parser(kWaitDefault, false);
}

int action_users(int, char**, bool*) {
  sdp_state& s = sdp();
  VLOG_D(ld, "*** Users ***");
  std::memset(static_cast<void*>(&s.cfg), 0, sizeof(s.cfg));
  char cred_path[kUserDirSize + 16];
  std::snprintf(cred_path, sizeof(cred_path), "%s/vesk_cred.cfg", s.user_dir);
  copy_bounded(s.cfg.working_path, sizeof(s.cfg.working_path), s.user_dir, std::strlen(s.user_dir));
  copy_bounded(s.cfg.cred_file_path, sizeof(s.cfg.cred_file_path), cred_path,
               std::strlen(cred_path));
  if (!request_sent(
          service_client_set_connect_command_format(IPC__COMMAND__ID__Users, &s.cfg, true),
          "Failed to send users cmd to Vesk client daemon")) {
    return unsent_result();
  }
  return answered(vesk::cli::ipc_parser(kWaitDefault, false));
}

int action_loglevel(int argc, char** argv, bool*) {
  VLOG_D(ld, "*** Set log level ***");
  const char* level = argc > 2 ? argv[2] : "";
  if (std::strlen(level) != 1 || level[0] < '0' || level[0] > '5') {
    VLOG_E(ld, "Usage: %s loglevel <0-%d> (0=verbose, %d=off)", argv[0], 5, 5);
    service_client_stop();
    return kResultBadArgument;
  }
  if (!request_sent(
          service_client_send_command_code(IPC__COMMAND__ID__set_log_level, level[0] - '0'),
          "Failed to send set log level cmd to Vesk client daemon")) {
    return unsent_result();
  }
  return answered(vesk::cli::ipc_parser(kWaitDefault, false));
}

int action_import_cert(int argc, char** argv, bool*) {
  client_cfg& cfg = sdp().cfg;
  if (argc < 3) {
    VLOG_E(ld, "Please add a certificate to be imported");
    service_client_stop();
    return kResultBadArgument;
  }
  char resolved[PATH_MAX];
  if (::realpath(argv[2], resolved) == nullptr || std::strlen(resolved) >= kCfgPathSize) {
    VLOG_E(ld, "Cannot find file: %s", argv[2]);
    service_client_stop();
    return kResultBadArgument;
  }
  copy_bounded(cfg.certificate_path, sizeof(cfg.certificate_path), resolved, std::strlen(resolved));
  // The folder the request proves the caller's: the daemon reads only a file of its owner.
  copy_bounded(cfg.working_path, sizeof(cfg.working_path), sdp().user_dir,
               std::strlen(sdp().user_dir));
  VLOG_W(ld, "certificate: %s", cfg.certificate_path);
  VLOG_E(ld, "Please enter the certificate passphrase: ");
  if (read_line(cfg.certificate_pass, sizeof(cfg.certificate_pass), true) == 0 ||
      sdp_check_signal()) {
    VLOG_E(ld, "Failed to get user passcode");
    service_client_stop();
    const int signalled = vesk::cli::signal_outcome();
    return signalled != 0 ? signalled : kResultNotAnswered;
  }
  if (!request_sent(
          service_client_set_connect_command_format(IPC__COMMAND__ID__import_cert, &cfg, false),
          "Failed to send import cert cmd to Vesk client daemon")) {
    return unsent_result();
  }
  return answered(vesk::cli::ipc_parser(kWaitDefault, false));
}

int action_support(int, char**, bool*) {
  VLOG_D(ld, "*** Contact support ***");
  VLOG_I(ld, "Preparing support file... (please wait)");
  char bundle[256] = {};
  if (!sdp_support_prepare(sdp().user_dir, bundle, sizeof(bundle))) {
    VLOG_W(ld, "Failed to prepare support file, please contact your administrator");
    service_client_stop();
    return kResultNoBundle;
  }
  VLOG_I(ld, "Ready: [%s]", bundle);
  // Declined (or not answered: the prompt's default is no): the bundle is the user's to send,
  // which is what the run was asked for.
  if (!prompt_user_upload_support_file()) {
    VLOG_I(ld, "Please send: [%s] to your IT administrator", bundle);
    service_client_stop();
    return vesk::cli::signal_outcome();
  }
  VLOG_I(ld, "Uploading... (please wait)");
  if (!request_sent(service_client_send_command_format(IPC__COMMAND__ID__Support, bundle, false),
                    "Failed to send Support cmd to Vesk client daemon")) {
    VLOG_E(ld, "Please send: [%s] to your IT administrator", bundle);
    return unsent_result();
  }
  return answered(vesk::cli::ipc_parser(kWaitSupport, false));
}

// The status is the answer, whatever state or error it reports.
int action_status(int, char**, bool*) {
  return action_simple(IPC__COMMAND__ID__Status, "*** STATUS ***",
                       "Failed to send status cmd to Vesk client daemon");
}

int action_stop(int, char**, bool*) {
  return answered(action_simple(IPC__COMMAND__ID__Disconnect, "*** Disconnect ***",
                                "Failed to send disconnect cmd to Vesk client daemon"));
}

int action_version(int, char**, bool*) {
  return answered(action_simple(IPC__COMMAND__ID__Version, "*** Version ***",
                                "Failed to send Version cmd to Vesk client daemon"));
}

int action_update(int, char**, bool*) {
  VLOG_D(ld, "Send update message");
  sdp().awaiting_update = true;
  if (!request_sent(
          service_client_send_command_format(IPC__COMMAND__ID__update_cmd, nullptr, false),
          "Failed to send update cmd to Vesk client daemon")) {
    return unsent_result();
  }
  return answered(vesk::cli::ipc_parser(kWaitDefault, false));
}

enum class json_reply {
  none,      // "--json" is refused
  optional,  // "--json" asks for the reply as one JSON object
  always,    // the reply is JSON whether asked or not
};

// One row per action, in the usage's order: the word that names it, its usage line (none for an
// action the usage does not list), how it answers in JSON, and what runs it. A row without a
// word only adds a usage line; "help" runs nothing and shows the usage.
struct sdp_action {
  const char* word;
  const char* usage;
  const char* description;
  json_reply json;
  int (*run)(int argc, char** argv, bool* channel_closed);
};

constexpr sdp_action kActions[] = {
    {"help", "help", "Display this information", json_reply::none, nullptr},
    {"start", "start", "Connect to Vesk cloud with additional (optional) arguments",
     json_reply::none, action_start},
    {nullptr, "start --help", "Display all arguments allowed to connect", json_reply::none,
     nullptr},
    {"stop", "stop", "Disconnect from Vesk cloud", json_reply::optional, action_stop},
    {"status", "status", "Check connectivity status", json_reply::optional, action_status},
    {"version", "version", "Display version", json_reply::optional, action_version},
    {"support", "support", "Contact support", json_reply::none, action_support},
    {"update", "update", "Update new client version (if needed)", json_reply::none, action_update},
    {"import-cert", "import-cert", "Import device certificate", json_reply::none,
     action_import_cert},
    {"loglevel", "loglevel <0-5>", "Set daemon log verbosity (0=verbose, 5=off)", json_reply::none,
     action_loglevel},
    {"users", nullptr, nullptr, json_reply::always, action_users},
};

// In JSON mode a run that printed nothing prints the JSON status object of its result, with the
// code's text (a busy daemon's own words, which the code's usual text would not say). The
// results of the plain design become the object's code negated; a refusal's and a signal's
// statuses stay (sdp-outcome.h).
int finish_json(int result) {
  const int code = (result >= -109 && result <= -2) ? -result : 12;
  print_json_status_text(code, result == kResultBusy ? busy_text() : status_text(code));
  return result <= 0 ? -code : result;
}

void print_usage(const char* program) {
  std::printf("usage: %s [Actions] [Arguments]\n", program);
  std::printf("\n  Actions:\n");
  for (const sdp_action& action : kActions) {
    if (action.usage != nullptr) std::printf("  %-20s %-20s\n", action.usage, action.description);
  }
  std::printf("\n");
}

// The action a word names; none for "help" or a word that names no action.
const sdp_action* find_action(const char* word) {
  for (const sdp_action& action : kActions) {
    if (action.word != nullptr && action.run != nullptr && std::strcmp(word, action.word) == 0) {
      return &action;
    }
  }
  return nullptr;
}

}  // namespace

int sdp_main(int argc, char** argv) {
  sdp_state& s = sdp();
  s.program = argv[0];
  s.json_mode = scan_json(argc, argv);
  if (!prepare_user_dir(s.user_dir, sizeof(s.user_dir))) return 1;

  char log_path[272];
  std::snprintf(log_path, sizeof(log_path), "%s/%s", s.user_dir, "vesk-sdp.log");
  set_log_writers({sdp_log, sdp_log_to_file});
  sdp_set_log_file_path(log_path);
  sdp_set_log_console(!s.json_mode);
  sdp_init_logs();
  sdp_register_log_modules();
  set_global_log_level(LOG_LEVEL_INFO);

  int result = 0;
  if (::geteuid() == 0) {
    VLOG_W(ld,
           "Warning: vesk-sdp should not be run as root or with sudo. Run it as a normal user.");
  }
  const sdp_action* action = argc < 2 ? nullptr : find_action(argv[1]);
  if (action == nullptr) {
    print_usage(argv[0]);
    result = kResultUsage;
  } else {
    if (action->json == json_reply::always) s.json_mode = true;
    if (s.json_mode && action->json == json_reply::none) {
      VLOG_E(ld, "--json is supported only for status, version, stop, and users");
      result = kResultBadArgument;
    } else {
      bool options_outcome = false;
      dump_args(argc, argv);
      vesk::cli::setup_signal();
      if (!service_client_start()) {
        service_client_stop();
        result = report_unreachable();
      } else {
        check_headless();
        result = action->run(argc, argv, &options_outcome);
        service_client_stop();
      }
      // The start options' own outcomes have been reported already.
      if (result != 0 && !options_outcome) {
        VLOG_D(ld, "done with error: %s", status_text(result));
      }
    }
  }

  if (s.json_mode && !s.json_printed) result = finish_json(result);
  sdp_unregister_log_modules();
  sdp_term_logs();
  // A busy daemon's refusal exits with the magnitude of its status, as its busy answer does.
  return result == kResultBusy ? -kResultBusy : result;
}
