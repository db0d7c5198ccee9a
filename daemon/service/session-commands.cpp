#include "session-commands.h"

#include <openssl/crypto.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer-later.h"
#include "caller-cred.h"
#include "client-cfg.h"
#include "ipc-cmd.h"
#include "platform-paths.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"
#include "service-users.h"
#include "tunnel-link.h"
#include "update-manager.h"
#include "utils/base/vesk_text.h"
#include "vesk-cred.h"

static log_desc* const ld = &ld_service;

namespace {

constexpr size_t kStatusTextSize = 4096;
constexpr size_t kUaLineSize = 2048;

std::atomic<int> g_wait_checks{21};
std::atomic<int> g_wait_interval_ms{500};

constexpr char kAuthInProgress[] =
    "Authentication is now in progress, please open in your browser link: %s";
constexpr char kConnectInProgress[] = "A connection is already in progress";

constexpr char kCouldNotDisconnect[] = "Couldn't disconnect. Restart the Vesk service.";

// A Connect that waits, for its silent update on the update lane or behind a Disconnect's end on
// the disconnect lane, until it goes on (service thread only): no other request starts a run or
// refills the record meanwhile, and a Disconnect ends it.
bool g_connect_waits = false;
bool g_connect_cancelled = false;

// Whether the last wait for a run's end gave up (the run still ran): a Connect that waited
// behind it gets that answer too. Written and read on the disconnect lane.
std::atomic<bool> g_disconnect_gave_up{false};

bool has_context(const service_driver_calls& d) {
  return d.has_context != nullptr && d.has_context();
}
bool is_running(const service_driver_calls& d) { return d.is_running != nullptr && d.is_running(); }

// A Status reply with the authentication-pending flag for code 0.
void reply_status(int code, const char* text) {
  service_server_send_cmd(IPC__COMMAND__ID__Status, code, text);
}

void clear_record() { std::memset(service_client_cfg(), 0, sizeof(client_cfg)); }

// A run that was asked for and did not start is answered, so the requester never waits for a
// result that cannot come.
void start_run(const service_driver_calls& d) {
  client_cfg* cfg = service_client_cfg();
  log_cfg(cfg);
  if (d.log_client_version != nullptr) d.log_client_version();
  cfg->requested_start = true;
  const int rc = d.run_client != nullptr ? d.run_client(cfg) : -ERR_OS;
  // The run's messages belong to the caller that started it.
  if (rc == 0) service_replies_claim_session();
  if (rc == 0) return;
  VLOG_E(ld, "The client run did not start (%d)", rc);
  if (rc == -1) {
    reply_status(0, kConnectInProgress);
    return;
  }
  service_server_send_status_message(rc < 0 ? rc : -rc, "Failed to start the connection", false);
}

bool wait_vesklib_still_alive(const service_driver_calls& d) {
  bool running = is_running(d);
  for (int i = 0; running && i < g_wait_checks.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_wait_interval_ms.load()));
    running = is_running(d);
  }
  VLOG_V(ld, "wait_vesklib_still_aliveL is_running: %d", running ? 1 : 0);
  return running;
}

// The answer of a Disconnect once the run ended, or once the wait for its end gave up. ended is
// the session the Disconnect found: what its end sends reaches that session alone, never one a
// later request started meanwhile.
void finish_disconnect(const service_driver_calls& d, const service_session_mark& ended) {
  const bool gave_up = wait_vesklib_still_alive(d);
  g_disconnect_gave_up.store(gave_up);
  if (gave_up) {
    service_server_send_status_message(-ERR_USER_INTERRUPTED, kCouldNotDisconnect, false);
    return;
  }
  // The monitoring link follows the session that holds it now: a later one keeps it running.
  const bool latest = service_replies_session_unchanged(ended);
  if (latest && d.stop_dem != nullptr) d.stop_dem();
  service_server_send_status_message(0, "Disconnected", false);
  // A connect still waiting in another run learns that its session was ended.
  if (!latest || service_server_get_client_state() == STATE_DISCONNECTED) {
    service_replies_tell_session_run(ended, 0, "Disconnected");
  }
}

// A request kept to be handled later, packed: the bytes are wiped when it goes (a Connect may
// carry a password).
class kept_request {
 public:
  explicit kept_request(const IPCCommand* cmd) : bytes_(ipc__command__get_packed_size(cmd)) {
    ipc__command__pack(cmd, bytes_.data());
  }
  ~kept_request() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  kept_request(const kept_request&) = delete;
  kept_request& operator=(const kept_request&) = delete;

  // The request again (null when it cannot be unpacked), freed by its deleter.
  std::unique_ptr<IPCCommand, void (*)(IPCCommand*)> unpack() const {
    return {ipc__command__unpack(nullptr, bytes_.size(), bytes_.data()), [](IPCCommand* cmd) {
              if (cmd != nullptr) ipc__command__free_unpacked(cmd, nullptr);
            }};
  }

 private:
  std::vector<uint8_t> bytes_;
};

void append_user_lines(char*& pos, char* end) {
  auto cred = std::make_unique<user_cred>();
  if (vesk_cred_load_from_file(cred.get(), vesk_cred_latest_path()) &&
      cred->account_name[0] != '\0' && cred->user_name[0] != '\0') {
    pos = append_format(pos, end, "\nAccount: %s\nUser: %s\n", cred->account_name, cred->user_name);
  }
}

}  // namespace

void service_set_disconnect_wait(int checks, int interval_ms) {
  g_wait_checks.store(checks);
  g_wait_interval_ms.store(interval_ms);
}

void service_server_handle_get_status_text(bool json) {
  const service_driver_calls d = service_driver();
  if (json) {
    const bool office = !has_context(d) && disconnected_check_in_office();
    std::string document;
    if (!build_full_status_json(office, &document)) {
      service_server_send_status_message(kGenericFailureCode, kGenericFailureText, false);
      return;
    }
    service_server_send_cmd_json(IPC__COMMAND__ID__Status, 0, document.c_str(), true);
    return;
  }
  char ua_line[kUaLineSize] = "";
  const bool ua_known = d.ua_stats != nullptr && d.ua_stats(ua_line, sizeof(ua_line)) == 0;
  char text[kStatusTextSize] = "";
  char* pos = text;
  char* const end = text + sizeof(text);
  const service_kept_texts kept = service_kept_texts_get();
  if (has_context(d)) {
    const int state = service_server_get_client_state();
    if (state == STATE_AUTHENTICATED) {
      if (d.append_connection_texts != nullptr) pos = d.append_connection_texts(pos, end);
      service_kept_texts_clear_progress();
      if (!kept.browser_url.empty()) {
        pos = append_format(pos, end, "\n");
        pos = append_format(pos, end, kAuthInProgress, kept.browser_url.c_str());
      }
    } else {
      if (!kept.browser_url.empty()) {
        pos = append_format(pos, end, "\n");
        pos = append_format(pos, end, kAuthInProgress, kept.browser_url.c_str());
        pos = append_format(pos, end, "\n");
      }
      pos = append_format(pos, end, "%s\nstate = %s\nThe log file is at %s.\n",
                          kept.last_progress.c_str(), service_state_name(state),
                          platform_daemon_log_path());
    }
  } else {
    pos = append_format(pos, end, "%s", service_version_text().c_str());
    pos = append_format(pos, end, "%s",
                        disconnected_check_in_office() ? "Connected to VESK VPN via office"
                                                       : "Vesk client is disconnected");
    service_kept_texts_clear_progress();
    service_kept_texts_clear_browser_url();
  }
  pos = append_format(pos, end, "\n------------------------------------\n");
  pos = append_format(pos, end, "%s", ua_known ? ua_line : "UA identity [OFF]");
  append_user_lines(pos, end);
  VLOG_V(ld, "Status length: %d", static_cast<int>(strlen(text)));
  reply_status(0, text);
}

namespace {

enum class stored_token { loaded, none, unusable };

// The token of the credential Connect selected, from the record or from the credential's token
// file: none when no credential file stands at its path; unusable when the file reads as no
// one (no workspace), or its token file is missing, damaged or sealed under a token key that
// was replaced since.
stored_token load_stored_token(client_cfg* cfg, const CallerFolder* folder, bool named,
                               const cred_place& place) {
  const bool stored = named && caller_cred_exists(folder, place);
  const std::string path = named ? caller_cred_path(folder, place) : std::string();
  if (stored && cfg->cred.workspace[0] == '\0') {
    VLOG_W(ld, "Credential file \"%s\" cannot be read", path.c_str());
    // What a misread took for a token is no token.
    OPENSSL_cleanse(&cfg->cred, sizeof(cfg->cred));
    return stored_token::unusable;
  }
  if (cfg->cred.token[0] != '\0') return stored_token::loaded;
  if (named && caller_token_load(folder, place, cfg->cred.token, sizeof(cfg->cred.token))) {
    return stored_token::loaded;
  }
  if (!stored) return stored_token::none;
  if (caller_token_exists(folder, place)) {
    VLOG_W(ld,
           "The stored token of \"%s\" cannot be read: it is damaged, or sealed under a token "
           "key that was replaced",
           path.c_str());
  } else {
    VLOG_W(ld, "No local token was found for \"%s\"", path.c_str());
  }
  return stored_token::unusable;
}

// The run's headless sign-in waits for the user's answer (an authenticator or SMS code, a
// password): a headless connect carries it. Only the answer goes into the run's record, which
// stays the run's otherwise; the request's one-off flags (credential reset, update check, the
// SMS request already served) are spent, and the sign-in goes on. False when no such sign-in
// waits or the request is not its answer.
bool continue_headless_signin(const IPCCommand* cmd, const service_driver_calls& d) {
  client_cfg* cfg = service_client_cfg();
  if (!has_context(d) || service_server_get_client_state() != STATE_CONNECTED_UNAUTH ||
      cfg->headless == 0) {
    return false;
  }
  auto answer = std::make_unique<client_cfg>();
  bool headless = deserialize_cfg(cmd->command_cfg, answer.get()) == 0 && answer->headless;
  // Only the caller whose folder the run was started for answers its sign-in.
  CallerFolder folder;
  if (headless && cfg->working_folder.set &&
      (caller_folder_open(answer->working_path, &folder) != 0 ||
       !same_folder(folder.id(), cfg->working_folder))) {
    VLOG_W(ld, "Not taking a sign-in answer from another caller");
    headless = false;
  }
  if (headless) {
    VLOG_I(ld, "Continuing the headless sign-in with the user's answer");
    std::memcpy(cfg->user, answer->user, sizeof(cfg->user));
    std::memcpy(cfg->password, answer->password, sizeof(cfg->password));
    std::memcpy(cfg->mfa_pincode, answer->mfa_pincode, sizeof(cfg->mfa_pincode));
    cfg->reset_cred = 0;
    cfg->check_update = false;
    cfg->send_sms_code = false;
  }
  OPENSSL_cleanse(answer.get(), sizeof(client_cfg));
  if (headless) start_run(d);
  return headless;
}

// A connect while a run holds the record: the pending sign-in's URL again, or the run's state.
// False when no run is active, and the request goes on to start one.
bool answer_while_running(const IPCCommand* cmd, const service_driver_calls& d) {
  const client_cfg* cfg = service_client_cfg();
  if (g_connect_waits) {
    VLOG_I(ld, "A connection is already in progress (it waits for its update)");
    reply_status(0, kConnectInProgress);
    return true;
  }
  if (has_context(d)) {
    const int state = service_server_get_client_state();
    if (state == STATE_CONNECTED_UNAUTH && cfg->headless == 0) {
      const service_kept_texts kept = service_kept_texts_get();
      if (!kept.browser_url.empty()) {
        VLOG_I(ld, "Re-sending browser URL for re-authentication");
        service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, kept.browser_url.c_str());
      } else {
        VLOG_I(ld, "Authentication is already in progress");
        reply_status(0, "Authentication is already in progress, please complete in your browser");
      }
      return true;
    }
    if (state == STATE_AUTHENTICATED) {
      VLOG_I(ld, "Client is already connected");
      reply_status(0, "Client is already connected");
      return true;
    }
  }
  // The record belongs to the run while one is active: it is neither cleared nor refilled.
  if (!is_running(d)) return false;
  if (continue_headless_signin(cmd, d)) return true;
  VLOG_I(ld, "A connection is already in progress");
  reply_status(0, kConnectInProgress);
  return true;
}

// The record filled from the request for its caller; false (the refusal sent, the record
// cleared) when it cannot be.
bool fill_record(const IPCCfg* request, client_cfg* cfg) {
  clear_record();
  if (service_cred_path_refused(request)) return false;
  const request_cfg_result res = service_cfg_from_request(request, cfg);
  if (res == REQUEST_CFG_OK) return true;
  clear_record();
  if (res == REQUEST_CFG_FOLDER_REFUSED) {
    reply_status(kFolderRefusedCode, kFolderRefusedText);
  } else if (res == REQUEST_CFG_CRED_PATH_REFUSED) {
    reply_status(-ERR_ARG, kCredPathRefusedText);
  } else {
    VLOG_E(ld, "Failed to load from fifo queue, res=%d", -1);
    service_server_send_status_message(kGenericFailureCode, kGenericFailureText, false);
  }
  return false;
}

// The stored credential the request names, with its token. True when the user signs in again
// because the stored token cannot be used; without any stored token the credential is reset.
bool choose_stored_credential(client_cfg* cfg) {
  service_users_select_credential(cfg);
  CallerFolder folder;
  const CallerFolder* known = caller_folder_of(cfg, &folder) == 0 ? &folder : nullptr;
  cred_place place;
  const bool named = caller_cred_place(known, cfg->cred_file_path, &place);
  const stored_token token = load_stored_token(cfg, known, named, place);
  if (token == stored_token::unusable) {
    // Counts as no stored token: the user signs in again, with the password the request
    // carries or the one the sign-in asks for. The unusable pair goes, so that the next
    // connect finds the one this sign-in stores.
    if (!caller_cred_remove(known, place)) {
      VLOG_W(ld, "Could not remove the unusable credential \"%s\"",
             caller_cred_path(known, place).c_str());
    }
    VLOG_W(ld, "Signing in again without a stored token");
    return true;
  }
  if (token == stored_token::none) {
    VLOG_W(ld, "No local token was found - reset user");
    cfg->reset_cred = 1;
  }
  return false;
}

// A credential reset starts the run as a new user; refused (and the record cleared) while the
// site is blacklisted or when the stored credential cannot be reset.
bool prepare_credential_reset(const service_driver_calls& d, client_cfg* cfg) {
  if (d.site_blacklisted != nullptr && d.site_blacklisted(cfg)) {
    VLOG_W(ld, "Credential reset blocked: site is blacklisted");
    reply_status(-ERR_SITE_IN_BLACKLIST,
                 "Credential reset is blocked while the site is blacklisted. Please wait for the "
                 "reconnect window to expire.");
    clear_record();
    return false;
  }
  if (!reset_user_cred(cfg)) {
    reply_status(-ERR_OS, "Failed to reset user credentials");
    clear_record();
    return false;
  }
  cfg->adding_user = 1;
  return true;
}

// The Connect's last steps, once its update check is behind it: the credential reset or the
// new user's flag, and the run.
void finish_connect() {
  const service_driver_calls d = service_driver();
  client_cfg* cfg = service_client_cfg();
  if (cfg->reset_cred != 0) {
    if (!prepare_credential_reset(d, cfg)) return;
  } else {
    cfg->adding_user = cfg->cred.token[0] == '\0' && cfg->password[0] == '\0' ? 1 : 0;
  }
  start_run(d);
}

// The silent update comes before the run, and its query and download wait on the network: they
// are the update lane's, and the Connect goes on (on the service thread, in its own reply
// context) when they are done. Only this Connect's caller waits meanwhile.
void connect_after_update() {
  g_connect_waits = true;
  g_connect_cancelled = false;
  const auto install = std::make_shared<bool>(false);
  const bool taken = service_answer_later_then(
      service_lane::update, [install] { *install = service_connect_install_update(); },
      [install] {
        g_connect_waits = false;
        if (g_connect_cancelled) {
          VLOG_IN("connect_after_update", ld, LOG_LEVEL_INFO,
                  "The connect that waited for its update was disconnected");
          clear_record();
          service_server_send_status_message(0, "Disconnected", false);
          return;
        }
        // An installation started: the package's scripts restart the daemon.
        if (*install) return;
        finish_connect();
      });
  if (taken) return;
  g_connect_waits = false;
  clear_record();
  service_server_send_status_message(-ERR_ILLEGAL_STATE, kLaneBusyText, false);
}

// The user's own UI manages the connection; another member's UI holds nobody up.
bool refused_while_ui_connected(int source) {
  if (source == REPLY_SOURCE_UI || !service_ui_connected_for_caller()) return false;
  VLOG_I(ld, "Rejecting CLI connect request: the UI is connected");
  reply_status(-ERR_ACCESS_DENIED,
               "The Vesk Client UI is running. Use the UI to manage the connection, or quit the "
               "UI before using the CLI.");
  return true;
}

void connect_now(const IPCCommand* cmd) {
  service_set_user_disconnected(false);
  const service_driver_calls d = service_driver();
  if (answer_while_running(cmd, d)) return;
  client_cfg* cfg = service_client_cfg();
  if (!fill_record(cmd->command_cfg, cfg)) return;
  const bool signing_in_again = cfg->reset_cred == 0 && choose_stored_credential(cfg);
  print_cfg(cfg);
  load_initial_pop_addr(cfg);
  if (cfg->reset_cred == 0 && !service_users_validate_previous_credentials(cfg)) {
    reply_status(0,
                 "User/account doesn't match previous credentials, Please fix user/account values "
                 "or clean previous credentials with additional argument '--reset-cred'");
    clear_record();
    return;
  }
  // The last user is stored with its token: a sign-in stores its own.
  if (!signing_in_again) service_server_store_last_user();
  const connect_update update =
      cfg->check_update ? service_connect_check_update() : connect_update::none;
  if (update == connect_update::offered) return;
  if (update == connect_update::install) {
    connect_after_update();
    return;
  }
  finish_connect();
}

// A Connect that comes while a Disconnect's run is still ending (a script's stop and start, a
// UI's Disconnect then Connect) waits for that end behind it on the disconnect lane, then goes
// on on the service thread in its own reply context, as if it came then. The ending run keeps
// the record and the session's messages until it has ended; a wait that gave up is this
// Connect's answer too, and a Disconnect meanwhile ends it without a run.
void connect_after_disconnect(const IPCCommand* cmd, int source) {
  VLOG_I(ld, "The connect waits for the end of the disconnected run");
  g_connect_waits = true;
  g_connect_cancelled = false;
  const auto request = std::make_shared<const kept_request>(cmd);
  const auto gave_up = std::make_shared<bool>(false);
  const bool taken = service_answer_later_then(
      service_lane::disconnect, [gave_up] { *gave_up = g_disconnect_gave_up.load(); },
      [request, gave_up, source] {
        g_connect_waits = false;
        if (g_connect_cancelled) {
          VLOG_IN("connect_after_disconnect", ld, LOG_LEVEL_INFO,
                  "The connect that waited for a run's end was disconnected");
          service_server_send_status_message(0, "Disconnected", false);
          return;
        }
        if (*gave_up) {
          service_server_send_status_message(-ERR_USER_INTERRUPTED, kCouldNotDisconnect, false);
          return;
        }
        const auto again = request->unpack();
        if (!again || refused_while_ui_connected(source)) return;
        connect_now(again.get());
      });
  if (taken) return;
  g_connect_waits = false;
  service_server_send_status_message(-ERR_ILLEGAL_STATE, kLaneBusyText, false);
}

}  // namespace

void service_server_connect(const IPCCommand* cmd, int source) {
  if (refused_while_ui_connected(source)) return;
  VLOG_D(ld, "Connect...");
  if (!g_connect_waits && service_answer_later_holds_work(service_lane::disconnect)) {
    connect_after_disconnect(cmd, source);
    return;
  }
  connect_now(cmd);
}

connect_update service_connect_check_update() {
  const UpdateStatus state = update_manager_get_state();
  if (state != UPDATE__STATUS__Ready_to_install && state != UPDATE__STATUS__Update_needed) {
    VLOG_D(ld, "Update is not needed, status: %d", state);
    return connect_update::none;
  }
  const int mode = update_manager_get_mode();
  if (mode == AUTOMATIC_UPGRADE_WITH_NOTIFICATION) {
    service_server_send_cmd(IPC__COMMAND__ID__update_start, 0, nullptr);
    return connect_update::offered;
  }
  service_kept_texts_clear_update_message();
  return mode == AUTOMATIC_UPGRADE_SILENT ? connect_update::install : connect_update::none;
}

bool service_connect_install_update() {
  VLOG_I(ld, "Start update silently...");
  const UpdateStatus result = update_install_command(true);
  if (result == UPDATE__STATUS__Installing) {
    syslog(LOG_WARNING, "Installing new version...");
    return true;
  }
  if (result == UPDATE__STATUS__Already_updated) {
    VLOG_D(ld, "Vesk client is already updated, continue...");
  } else {
    VLOG_D(ld, "Failed to install new client version.(%d)", result);
  }
  return false;
}

void service_server_disconnect() {
  VLOG_D(ld, "Disconnect...");
  const service_driver_calls d = service_driver();
  // A connect waiting (for its update, or for an earlier run's end) starts no run when it goes on.
  if (g_connect_waits) g_connect_cancelled = true;
  if (!has_context(d) && disconnected_check_in_office()) {
    service_set_user_disconnected(true);
    service_server_send_status_message(0, "Disconnected", false);
    service_replies_tell_session_run(0, "Disconnected");
    return;
  }
  const service_session_mark ended = service_replies_session_mark();
  if (d.close != nullptr) d.close();
  // The run takes its tunnel, routes and DNS down in its own time: the wait for its end is the
  // disconnect lane's, and the service thread goes on serving other callers meanwhile.
  if (service_answer_later(service_lane::disconnect, [d, ended] { finish_disconnect(d, ended); })) {
    return;
  }
  if (is_running(d)) {
    service_server_send_status_message(-ERR_ILLEGAL_STATE, kLaneBusyText, false);
    return;
  }
  finish_disconnect(d, ended);
}

void service_server_send_sms() {
  VLOG_D(ld, "Send SMS...");
  if (g_connect_waits) {
    reply_status(0, kConnectInProgress);
    return;
  }
  const service_driver_calls d = service_driver();
  service_client_cfg()->send_sms_code = true;
  service_client_cfg()->requested_start = true;
  const int rc = d.run_client != nullptr ? d.run_client(service_client_cfg()) : -ERR_OS;
  if (rc == 0) service_replies_claim_session();
  if (rc != 0 && rc != -1) {
    service_server_send_status_message(rc < 0 ? rc : -rc, "Failed to start the connection", false);
  }
}

void service_server_add_user(const IPCCommand* cmd) {
  VLOG_D(ld, "Add user...");
  const IPCCfg* request = cmd->command_cfg;
  if (service_cred_path_refused(request)) return;
  if (g_connect_waits) {
    reply_status(0, kConnectInProgress);
    return;
  }
  service_set_user_disconnected(false);
  const service_driver_calls d = service_driver();
  const bool disconnected =
      !is_running(d) && (!has_context(d) || service_server_get_client_state() == 0);
  char message[256] = "";
  const int code = service_users_prepare_add_user(disconnected, request, service_client_cfg(),
                                                  message, sizeof(message));
  if (code != 0) {
    const char* text = message[0] != '\0' ? message : "Add user: invalid configuration";
    VLOG_I(ld, "%s", text);
    reply_status(code, text);
    return;
  }
  reset_connect_args_file();
  start_run(d);
}

bool service_cred_path_refused(const IPCCfg* cfg) {
  if (cfg == nullptr || cfg->cred_file_path == nullptr || cfg->cred_file_path[0] == '\0') {
    return false;
  }
  if (vesk_cred_path_allowed(cfg->working_path, cfg->cred_file_path)) return false;
  VLOG_E(ld, "Credential path is not allowed");
  reply_status(-ERR_ARG, kCredPathRefusedText);
  return true;
}
