/*
 * Reads the daemon's replies one at a time and turns each into a terminal message, a prompt, a
 * further request or the end of the run. ipc_parser reads, unpacks and filters a message,
 * handle_reply picks the handler for its command, and run_stops_after combines the handler's
 * answer with the flags left in sdp(). Prompts store what was typed in the shared connection
 * record and resend_connect_command sends that record again, so one sign-in can take several
 * connect commands on the same channel. The channel must stay open until connect_outcome has run.
 */
#include "sdp-reply.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cjson/cJSON.h"
#include "sdp-channel.h"
#include "sdp-log-modules.h"
#include "sdp-outcome.h"
#include "sdp-prompt.h"
#include "sdp-state.h"
#include "vesk-error-texts.h"
#include "vesk-errors.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

extern char** environ;

namespace {

log_desc* const ld = &ld_sdp_app;

// Status codes that the dialogue branches on. A code not listed here just has its text printed,
// and its handler then asks to stop.
constexpr int kCodeNoSso = 7;
constexpr int kCodeConnectErrorA = 10;
constexpr int kCodeConnectErrorB = 68;
constexpr int kCodeInProgress = 34;
constexpr int kCodeDeviceCode = 79;
constexpr int kCodeRelocate = 87;
constexpr int kCodeAccessDenied = 84;

// The function name is fixed, so the helpers' lines are logged as ipc_parser's too;
// resend_connect_command logs under its own name and therefore calls vesk_log directly.
#define PLOG(level, ...) vesk_log(ld, (level), "ipc_parser", __LINE__, __VA_ARGS__)

bool send_disconnect() {
  return service_client_send_command_format(IPC__COMMAND__ID__Disconnect, nullptr, false);
}

// An optional protobuf string that was not sent is null; one that was sent empty has nothing to
// show either, so both count as no text.
bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// The browser opens as the real user, with its messages kept off the terminal.
void open_browser(const char* url) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  // Sets the child's effective user and group IDs back to the real ones before the program starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_RESETIDS);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY | O_APPEND, 0);
  static char kProgram[] = "/usr/bin/xdg-open";
  // The link is a single argument with no shell in between, so an & or ; in its query is passed on
  // unchanged.
  char* const args[] = {kProgram, const_cast<char*>(url), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, kProgram, &actions, &attr, args, environ);
  // posix_spawnp returns the error number and need not set errno, so the text is made from rc.
  if (rc != 0) PLOG(LOG_LEVEL_ERROR, "Error opening browser: %s", std::strerror(rc));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

// A sign-in link from the daemon goes to the browser only when it is one: an https URL
// without blanks or control characters.
bool is_sign_in_url(const char* url) {
  if (std::strncmp(url, "https://", 8) != 0 || url[8] == '\0') return false;
  for (const char* p = url; *p != '\0'; ++p) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 and count as a
    // control character, while as unsigned it is 195 and passes.
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
  }
  return true;
}

// Fills the connection record for the next connect command. A user name already there is kept, but
// the password is asked for each time. False on an empty read or a signal, and then the caller
// must not resend.
bool ask_user_and_password() {
  client_cfg& cfg = sdp().cfg;
  if (cfg.user[0] == '\0') {
    PLOG(LOG_LEVEL_INFO, "Please enter Vesk user: ");
    if (read_line(cfg.user, sizeof(cfg.user), false) == 0 || sdp_check_signal()) return false;
  }
  vesk_log(&ld_sdp_app_args, LOG_LEVEL_INFO, "ipc_parser", __LINE__,
           "Please enter your VESK password: ");
  return read_line(cfg.password, sizeof(cfg.password), true) != 0 && !sdp_check_signal();
}

// Continue (true) or stop, for a Status reply.
bool handle_status(const IPCCommand* reply, bool start_action) {
  sdp_state& s = sdp();
  const int code = status_code_of(reply->has_command_code, reply->command_code);
  const char* payload = reply->command_payload;
  // Stored before any branch can return, because the outcome of a start is worked out from the
  // last status even when the run stops here.
  s.last_status_code = code;
  // JSON mode prints one document and stops, so none of the prompts or resends below happen in it.
  if (s.json_mode) {
    if (has_text(payload)) {
      if (std::printf("%s\n", payload) > 0) s.json_printed = true;
    } else {
      print_json_status(code);
    }
    return false;
  }
  if (code == kCodeNoSso) {
    PLOG(LOG_LEVEL_DEBUG, "SSO not allowed (headlless: %d)", s.cfg.headless ? 1 : 0);
    // Only a headless run with no_sso set falls back to a typed password; otherwise the status
    // text is printed below and the handler asks to stop.
    if (s.cfg.headless != 0 && s.no_sso) {
      if (!ask_user_and_password()) return false;
      return resend_connect_command();
    }
  } else if (code == kCodeRelocate && start_action) {
    // The first two code-87 replies each send the connect again. The third makes the counter 3,
    // which resets it to 0 and falls through to print the status and stop.
    if (++s.location_retries <= 2) return resend_connect_command();
    s.location_retries = 0;
  } else if (code == kCodeConnectErrorA || code == kCodeConnectErrorB) {
    PLOG(LOG_LEVEL_ERROR, "%s", has_text(payload) ? payload : status_text(code));
    // Outside a connect, code 34 is not the final answer, so reading goes on without a message.
    // While this run is connecting it is printed below like any other status.
    return false;
  } else if (code == kCodeInProgress && !s.connecting) {
    return true;
  }
  PLOG(LOG_LEVEL_INFO, "%s", has_text(payload) ? payload : status_text(code));
  return false;
}

bool handle_update_status(const IPCCommand* reply) {
  const IPCUpdate* update = reply->update_msg;
  // Without has_status the enum field would only hold its default value, which must not be taken
  // for a reported status.
  if (update == nullptr || !update->has_status) {
    PLOG(LOG_LEVEL_ERROR, "BAD internal message (update version)");
    return false;
  }
  const char* version = update->version != nullptr ? update->version : "";
  const char* pkg = update->pkg_name != nullptr ? update->pkg_name : "";
  // An update that did not happen ends the run with an error of its own (sdp-outcome.h).
  int& failure = sdp().update_failure;
  switch (wire_enum(update->status)) {
    case UPDATE__STATUS__Download_failed:
    case UPDATE__STATUS__Check_failed:
      PLOG(LOG_LEVEL_ERROR, "Failed to download new client %s", version);
      failure = ERR_SERVER_NOT_RESPONDING;
      return false;
    case UPDATE__STATUS__Ready_to_install:
      PLOG(LOG_LEVEL_WARNING, "New client version is available [%s], please run 'vesk-sdp update'",
           version);
      // Only a notice, so the run keeps reading; the other statuses end the wait.
      return true;
    case UPDATE__STATUS__Installing:
      PLOG(LOG_LEVEL_WARNING,
           "Installing new client [version: %s] (Note: your connection will be interrupted, "
           "please run again 'vesk-sdp start')",
           version);
      return false;
    case UPDATE__STATUS__Install_failed:
      PLOG(LOG_LEVEL_ERROR, "Failed to install new [version: %s] %s", version, pkg);
      failure = ERR_OS;
      return false;
    case UPDATE__STATUS__Not_allowed:
      PLOG(LOG_LEVEL_WARNING, "Not allowed to update vesk [version: %s] %s", version, pkg);
      failure = ERR_NOT_SUPPORTED;
      return false;
    case UPDATE__STATUS__Already_updated:
      PLOG(LOG_LEVEL_WARNING, "Vesk Client is already updated");
      return false;
    default:
      PLOG(LOG_LEVEL_INFO, "Illegal status: %d, [version: %s], %s", wire_enum(update->status),
           version, pkg);
      failure = ERR_UNKNOWN;
      return false;
  }
}

bool handle_update_offer() {
  PLOG(LOG_LEVEL_INFO, "A New client version is available. Would you like to update now? [y/N]");
  const bool yes = read_yes_no();
  // A signal can arrive while the question is open, so it is checked before the answer is used and
  // neither an update nor a new connect is sent.
  if (sdp_check_signal()) {
    PLOG(LOG_LEVEL_INFO, "Ignoring update");
    return false;
  }
  if (yes) {
    PLOG(LOG_LEVEL_INFO, "update starting");
    if (service_client_send_command_format(IPC__COMMAND__ID__update_cmd, nullptr, false)) {
      return true;
    }
    PLOG(LOG_LEVEL_ERROR, "Failed to send update cmd to Vesk client daemon");
    sdp().request_unsent = true;
    return false;
  }
  PLOG(LOG_LEVEL_INFO, "Ignoring update");
  // Declining the update does not end the start: the connect is sent again, this time with
  // check_update cleared.
  return resend_connect_command();
}

bool handle_sms_offer() {
  PLOG(LOG_LEVEL_INFO, "Connect with verification code. Would you like to get SMS code now? [y/N]");
  const bool yes = read_yes_no();
  // No, no answer in time and an interrupted prompt all take the path below, which disconnects and
  // marks the run as not connected.
  if (yes && !sdp_check_signal()) {
    PLOG(LOG_LEVEL_INFO, "Sending SMS...");
    if (service_client_send_command_format(IPC__COMMAND__ID__SMS_needed, nullptr, false)) {
      // Reading goes on: the daemon's SMS_code_needed reply then leads to
      // handle_code_request(true).
      return true;
    }
    PLOG(LOG_LEVEL_ERROR, "Disconnected: Failed to send sms_needed cmd to Vesk client daemon");
    sdp().request_unsent = true;
    send_disconnect();
    return false;
  }
  PLOG(LOG_LEVEL_WARNING, "Disconnected");
  send_disconnect();
  sdp().not_connected = true;
  return false;
}

bool handle_code_request(bool sms) {
  sdp_state& s = sdp();
  // The digits go straight into the connection record, so the resend below carries them to the
  // daemon.
  if (!vesk_read_pin_from_user(s.cfg.mfa_pincode, nullptr, sms)) {
    // During a connect sdp_check_signal has already sent the disconnect, so a signal must not lead
    // to a second one or to the error message.
    if (sdp_check_signal()) return false;
    PLOG(LOG_LEVEL_ERROR,
         sms ? "Disconnected: Failed to read MFA Code" : "Failed to read MFA Code");
    send_disconnect();
    s.not_connected = true;
    return false;
  }
  if (sdp_check_signal()) return false;
  return resend_connect_command();
}

bool handle_browser(const IPCCommand* reply) {
  sdp_state& s = sdp();
  const char* payload = reply->command_payload;
  if (s.cfg.headless != 0) {
    // The device code sign-in needs no browser on this machine: its text is shown and the loop
    // waits for the user to finish elsewhere. With no text to show, the connect is cancelled, but
    // reading goes on for the daemon's reply.
    if (reply->has_command_code && reply->command_code == kCodeDeviceCode) {
      if (has_text(payload)) {
        PLOG(LOG_LEVEL_INFO, "%s", payload);
      } else {
        PLOG(LOG_LEVEL_ERROR,
             "Failed to connect with OIDC. Please try again or Contact your administrator via "
             "\"support\" command");
        send_disconnect();
      }
      return true;
    }
    PLOG(LOG_LEVEL_ERROR,
         "A browser is needed to continue with authentication process. Please try again to "
         "connect");
    send_disconnect();
    // Not connected: the run says so in its exit status too.
    s.not_connected = true;
    s.connecting = false;
    return false;
  }
  PLOG(LOG_LEVEL_INFO, "Authentication is now in progress on your browser, please check...");
  if (has_text(payload)) {
    PLOG(LOG_LEVEL_DEBUG, "External Browser, URL: %s", payload);
    if (is_sign_in_url(payload)) {
      open_browser(payload);
    } else {
      PLOG(LOG_LEVEL_ERROR, "Not opening a sign-in link that is not an https URL");
    }
  }
  // Reading goes on even when no browser was opened; the daemon's later replies decide how the
  // sign-in ends.
  return true;
}

}  // namespace

void print_json_status(int code) { print_json_status_text(code, status_text(code)); }

void print_json_status_text(int code, const char* message) {
  vesk::cjson_ptr object(cJSON_CreateObject());
  cJSON_AddStringToObject(object.get(), "type", "status");
  cJSON_AddNumberToObject(object.get(), "code", code);
  cJSON_AddStringToObject(object.get(), "message", message);
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(object.get()));
  // The flag is set only when printf reports output, so a failed write does not count as a printed
  // document.
  if (text && std::printf("%s\n", text.get()) > 0) sdp().json_printed = true;
}

bool resend_connect_command() {
  if (sdp_check_signal()) return false;
  uint8_t scratch[kSdpMessageMax];
  // A wait of 0 seconds takes only what has already arrived. Replies to the earlier connect left
  // in the channel could otherwise be read as answers to the new one.
  while (service_client_read(scratch, sizeof(scratch), 0) > 0) {
  }
  vesk_log(ld, LOG_LEVEL_INFO, "resend_connect_command", __LINE__, "Connecting... (Please wait)");
  client_cfg& cfg = sdp().cfg;
  // The record is reused as it stands, so these two requests of the first connect are cleared to
  // keep the repeated command from carrying them again.
  cfg.reset_cred = 0;
  cfg.check_update = false;
  if (!service_client_set_connect_command_format(IPC__COMMAND__ID__Connect, &cfg, false)) {
    vesk_log(ld, LOG_LEVEL_ERROR, "resend_connect_command", __LINE__,
             "Failed to send connect command to Vesk client daemon");
    sdp().request_unsent = true;
    return false;
  }
  return true;
}

const char* busy_text() {
  const std::string& said = service_client_refusal_text();
  return said.empty() ? "The Vesk service is busy with earlier requests. Try again later."
                      : said.c_str();
}

int report_unreachable() {
  switch (service_client_failure()) {
    case sdp_channel_failure::busy:
      PLOG(LOG_LEVEL_ERROR, "%s", busy_text());
      return kResultBusy;
    case sdp_channel_failure::not_member: {
      // getpwuid gives null for a user ID without an account entry; the hint then shows $USER,
      // which the user's shell fills in.
      const passwd* user = ::getpwuid(::getuid());
      PLOG(LOG_LEVEL_ERROR,
           "Permission denied: only root and the members of the group vesk-client may use the "
           "Vesk client daemon");
      PLOG(LOG_LEVEL_WARNING,
           "Ask your administrator to add you to the group (\"sudo usermod -aG vesk-client %s\"), "
           "then log in again",
           user != nullptr ? user->pw_name : "$USER");
      return kResultUnreachable;
    }
    default:
      PLOG(LOG_LEVEL_ERROR,
           "Failed to communicate with daemon, please check if vesk-client daemon is running");
      PLOG(LOG_LEVEL_WARNING, "\"systemctl status vesk-client\"");
      return kResultUnreachable;
  }
}

namespace {

// A read that gave nothing while a connect waits on a daemon that is still there: whether the
// run connected is for the daemon's state to say (a run in the foreground hears nothing for
// long once it is connected).
bool unanswered_connect() { return sdp().connecting && !service_client_peer_gone(); }

void report_undecodable(bool start_action) {
  PLOG(LOG_LEVEL_WARNING,
       "Failed to deserialize cmd, please check if vesk-client daemon is running (or contact "
       "your support)");
  PLOG(LOG_LEVEL_WARNING, "\"systemctl status vesk-client\"");
  PLOG(LOG_LEVEL_WARNING, "\"%s support\"", sdp().program);
  // A start whose reply cannot be read cannot be followed further, so the daemon is told to drop
  // it.
  if (start_action) send_disconnect();
}

// Replies to other callers' requests, and the daemon's own messages outside a connect (or, for
// an update, its progress), are not this run's answer.
bool is_for_this_run(const IPCCommand* reply, int id, bool start_action) {
  const bool unsolicited_ok =
      start_action || (sdp().awaiting_update && id == IPC__COMMAND__ID__update_msg);
  return service_client_reply_is_ours(reply, unsolicited_ok);
}

// Reacts to one reply of this run; true to read on.
bool handle_reply(const IPCCommand* reply, int id, bool start_action) {
  switch (id) {
    case IPC__COMMAND__ID__ExternalBrowser:
      return handle_browser(reply);
    case IPC__COMMAND__ID__Status:
      return handle_status(reply, start_action);
    case IPC__COMMAND__ID__Verbose:
      if (reply->command_payload != nullptr) PLOG(LOG_LEVEL_DEBUG, "%s", reply->command_payload);
      return true;
    case IPC__COMMAND__ID__MFA_needed:
      return handle_code_request(false);
    case IPC__COMMAND__ID__update_msg:
      return handle_update_status(reply);
    case IPC__COMMAND__ID__update_start:
      return handle_update_offer();
    case IPC__COMMAND__ID__SMS_needed:
      return handle_sms_offer();
    case IPC__COMMAND__ID__SMS_code_needed:
      return handle_code_request(true);
    default:
      PLOG(LOG_LEVEL_ERROR, "bad command: %d", id);
      // run_stops_after turns this into kResultUnreachable, except during a start.
      sdp().reply_unknown = true;
      return false;
  }
}

// After a handled reply: the run's result so far, and whether the run stops here.
bool run_stops_after(const IPCCommand* reply, int id, bool start_action, bool go_on, int* result) {
  sdp_state& s = sdp();
  if (start_action && id == IPC__COMMAND__ID__Status && reply->has_command_code &&
      reply->command_code == kCodeAccessDenied) {
    s.connecting = false;
    // Makes the return at the end true even for a foreground run, which would otherwise read on
    // after a refused sign-in.
    s.interrupted = 1;
    *result = kResultAccessDenied;
  }
  if (s.not_connected) {
    *result = kResultNotConnected;
    return true;
  }
  if (s.request_unsent) {
    *result = kResultUnreachable;
    return true;
  }
  // An answer this client cannot read is none (a start asks for the daemon's state instead).
  if (s.reply_unknown && !start_action) {
    *result = kResultUnreachable;
    return true;
  }
  // A handler's false ends only a run that is not in the foreground. With foreground set, the
  // final status of a connect also returns false, yet the loop goes on reading until the run is
  // interrupted.
  return (!go_on && !s.foreground) || s.interrupted;
}

}  // namespace

int vesk::cli::ipc_parser(unsigned wait_sec, bool start_action) {
  int result = 0;
  bool unanswered = false;
  uint8_t buffer[kSdpMessageMax];
  for (;;) {
    if (sdp_check_signal()) break;
    const size_t length = service_client_read(buffer, sizeof(buffer), wait_sec);
    // The read can block for up to wait_sec, so the signal is checked again before an empty result
    // is reported as an unreachable daemon.
    if (sdp_check_signal()) break;
    if (length == 0) {
      if (unanswered_connect()) {
        unanswered = true;
        break;
      }
      // No answer is no success: the result of a daemon that cannot be reached.
      result = report_unreachable();
      break;
    }
    vesk::pbc_ptr<IPCCommand> reply(ipc__command__unpack(nullptr, length, buffer));
    if (!reply) {
      report_undecodable(start_action);
      // An answer that cannot be read is none (a start asks for the daemon's state below).
      if (!start_action) result = kResultUnreachable;
      break;
    }
    const int id = wire_enum(reply->command_id);
    if (!is_for_this_run(reply.get(), id, start_action)) {
      PLOG(LOG_LEVEL_VERBOSE, "Skipping a message that answers no request of this run: %d", id);
      // The next read starts with the full wait_sec again, so wait_sec limits the gap between
      // messages and not the whole run.
      continue;
    }
    const bool go_on = handle_reply(reply.get(), id, start_action);
    if (run_stops_after(reply.get(), id, start_action, go_on, &result)) break;
  }
  // Still on the run's connection: the daemon's state is asked there.
  if (start_action) result = connect_outcome(result, unanswered);
  service_client_stop();
  // A signal's status replaces whatever result the loop or connect_outcome gave.
  if (const int signalled = signal_outcome(); signalled != 0) return signalled;
  if (result != 0) PLOG(LOG_LEVEL_DEBUG, "done with error: %s", status_text(result));
  return result;
}
