/*
 * Routes one unpacked IPCCommand to its handler through a single switch, with a thread-local reply
 * context open for as long as the handler runs. Handlers answer through the send family rather
 * than by a return value, so the context is begun before the switch and a scope guard ends it on
 * each way out. Session, maintenance and user-deletion commands are passed on to other units;
 * version, users, log level, PoP and office-mode requests are answered by small handlers here. The
 * update runs on a lane through service_answer_later, and a busy text is the immediate reply when
 * the lane does not take it.
 */
#include "ipc-dispatch.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "ScopeGuard.h"
#include "answer-later.h"
#include "caller-path.h"
#include "daemon-settings.h"
#include "diagnostics-service.h"
#include "maintenance-cmds.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-users.h"
#include "session-commands.h"
#include "tunnel-link.h"
#include "update-manager.h"
#include "vesk-cred.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"

static log_desc* const ld = &ld_service;

namespace {

// 4096 - 3968 = 128 bytes below the frame buffer that service-replies.cpp packs a reply into, so a
// full document still leaves room for the command's other fields.
constexpr size_t kUsersJsonSize = 3968;

void reply_status(int code, const char* text) {
  service_server_send_cmd(IPC__COMMAND__ID__Status, code, text);
}

// Goes out as plain text, not as a ready document, so the send family still wraps it in a status
// document for a request that asked for JSON.
void generic_failure() {
  service_server_send_status_message(kGenericFailureCode, kGenericFailureText, false);
}

void reply_maintenance(maintenance_reply reply) { service_maintenance_reply(std::move(reply)); }

void handle_version(bool json) {
  VLOG_D(ld, "Version...");
  if (json) {
    char document[4096];
    if (!build_version_json(document, sizeof(document))) {
      generic_failure();
      return;
    }
    // The last argument marks the text as a finished document; without it a JSON request would get
    // this document as the message inside a status document.
    service_server_send_cmd_json(IPC__COMMAND__ID__Status, 0, document, true);
    return;
  }
  // The temporary string lives until the whole call has returned, so its c_str() is valid
  // throughout the send.
  service_server_send_cmd(IPC__COMMAND__ID__Status, 0, service_version_text().c_str());
}

void handle_users(const IPCCommand* cmd) {
  VLOG_D(ld, "Users...");
  const IPCCfg* cfg = cmd->command_cfg;
  if (service_cred_path_refused(cfg)) return;
  // A missing path is passed on as an empty string, never as null.
  const char* named = cfg != nullptr && cfg->cred_file_path != nullptr ? cfg->cred_file_path : "";
  const char* working = cfg != nullptr && cfg->working_path != nullptr ? cfg->working_path : "";
  CallerFolder folder;
  // A request without a working path is still served: the folder stays invalid and the listing
  // gets null for it. Only a named folder that cannot be opened as the caller's is refused.
  if (working[0] != '\0' && caller_folder_open(working, &folder) != 0) {
    reply_status(kFolderRefusedCode, kFolderRefusedText);
    return;
  }
  char document[kUsersJsonSize];
  if (!service_users_list_json(named, folder.valid() ? &folder : nullptr, document,
                               sizeof(document))) {
    generic_failure();
    return;
  }
  service_server_send_cmd_json(IPC__COMMAND__ID__Status, 0, document, true);
}

ssize_t send_json_reply(IPCCommandId id, int code, const char* text, bool json) {
  return service_server_send_cmd_json(id, code, text, json);
}

void after_current_user_cleared() { reset_connect_args_file(); }

// The daemon goes on serving after an installation started: the package's scripts restart it,
// and an installer that fails is reported as Install_failed.
void finish_update_cmd(bool connect_on_boot) {
  const UpdateStatus result = update_install_command(false);
  // The empty text is the answer for an installation that has started. The other outcomes go out
  // with code 0 too, so the caller tells them apart by the text.
  const char* text = "";
  if (result != UPDATE__STATUS__Installing) {
    text = result == UPDATE__STATUS__Already_updated
               ? "Vesk client is already updated"
               : "Failed to install new client version, please contact your administrator";
    // The saved arguments stay only for a credential that connects on boot.
    if (!connect_on_boot) reset_connect_args_file();
  }
  syslog(LOG_WARNING, "%s", text);
  reply_status(0, text);
}

// The update service's query and the package's download wait on the network: the update lane
// answers.
int handle_update_cmd() {
  // State 0 is STATE_DISCONNECTED. In any other state the connect arguments are stored before the
  // update begins, and finish_update_cmd resets them if no installation started and the credential
  // does not connect on boot.
  if (service_server_get_client_state() != 0) store_connect_args_file();
  service_kept_texts_clear_update_message();
  // Read here and captured by value, so the lane's thread does not touch the client configuration.
  const bool connect_on_boot = service_client_cfg()->cred.connect_on_boot;
  if (!service_answer_later(service_lane::update,
                            [connect_on_boot] { finish_update_cmd(connect_on_boot); })) {
    reply_status(-ERR_ILLEGAL_STATE, kLaneBusyText);
  }
  return 0;
}

void handle_set_log_level(const IPCCommand* cmd) {
  // A request that carries no code selects level 1.
  const int level = cmd->has_command_code ? static_cast<int>(cmd->command_code) : 1;
  // The cast lets one comparison reject both ends: -1 becomes 4294967295, which is above 5 just as
  // 6 is. Levels 0 to 5 pass.
  if (static_cast<unsigned>(level) > 5) {
    VLOG_W(ld, "Ignoring set_log_level: out-of-range level %d", level);
    reply_status(-1, "Invalid log level");
    return;
  }
  set_all_ld_level(level);
  set_file_log_level(level);
  set_global_log_level(level);
  VLOG_I(ld, "Log level set to %d", level);
  char text[64];
  std::snprintf(text, sizeof(text), "Log level set to %d", level);
  reply_status(0, text);
}

// The code is asked for by the run that waits for it: another member cannot take over the
// session's messages this way.
void handle_sms_needed() {
  // This check also passes for root, and for every caller while no known user holds the session.
  if (!service_replies_caller_holds_session()) {
    VLOG_W(ld, "Ignoring SMS_needed from a caller that does not hold the session");
    reply_status(kFolderRefusedCode, "Access denied: the session is another user's.");
    return;
  }
  service_server_send_sms();
}

void handle_diagnostics(int source) {
  VLOG_D(ld, "Diagnostics...");
  // Only the UI's request starts anything; for another source nothing is sent back.
  if (source != REPLY_SOURCE_UI) {
    VLOG_W(ld, "Ignoring Diagnostics request from a non-UI client");
    return;
  }
  // The tunnel counts as connected while a context exists and is authenticated.
  service_diagnostics_handle(service_server_get_client_state() == STATE_AUTHENTICATED);
}

// Answered under the command's own id and not as a Status, so the text goes out as it stands even
// when the request asked for JSON.
void handle_set_initial_pop(const IPCCommand* cmd) {
  const char* address = cmd->command_payload != nullptr ? cmd->command_payload : "";
  if (set_initial_pop_addr(address)) {
    service_server_send_cmd(IPC__COMMAND__ID__set_initial_pop, 0, "Initial PoP address updated");
  } else {
    service_server_send_cmd(IPC__COMMAND__ID__set_initial_pop, -1,
                            "Can't update initial PoP address. Contact your IT team or admin.");
  }
}

void handle_get_initial_pop() {
  char address[64] = "";
  // Emptied again after a failed read, so that nothing the read left in the buffer is sent. The
  // caller then gets an empty address with code 0.
  if (!settings_get_string(address, sizeof(address))) address[0] = '\0';
  service_server_send_cmd(IPC__COMMAND__ID__get_initial_pop, 0, address);
}

void handle_set_office_mode(const IPCCommand* cmd) {
  // Only the first character counts: "1" turns the mode on, while "0", an empty payload and a null
  // one turn it off.
  const bool on = cmd->command_payload != nullptr && cmd->command_payload[0] == '1';
  if (set_office_mode_detection(on)) {
    service_server_send_cmd(IPC__COMMAND__ID__set_office_mode, 0,
                            "Office mode detection preference updated");
  } else {
    service_server_send_cmd(IPC__COMMAND__ID__set_office_mode, -1,
                            "Failed to update office mode detection preference");
  }
}

void handle_get_office_mode() {
  bool on = true;
  // Detection counts as on until a stored setting says otherwise; the value is set again here in
  // case the failed read changed it.
  if (!settings_get_bool(&on)) on = true;
  service_server_send_cmd(IPC__COMMAND__ID__get_office_mode, 0, on ? "1" : "0");
}

}  // namespace

void ipc_dispatch_set_hooks(const dispatch_hooks& h) { service_set_driver_calls(h); }

// Must run on the thread that will send the replies, since the reply context is per thread. A null
// command returns before any context is opened, so there is nothing to undo.
int ipc_parser(const IPCCommand* cmd, int source, const uid_t* peer_uid, int32_t connection) {
  if (cmd == nullptr) return 0;
  const uint32_t request_id = cmd->has_request_id ? cmd->request_id : 0;
  // Opened before anything that may send: a reply sent without it would be routed to the session
  // holder and the current UI instead of this connection.
  service_reply_context_begin(
      reply_target{source, connection, peer_uid != nullptr ? *peer_uid : 0, peer_uid != nullptr},
      request_id);
  const caller_identity caller{peer_uid != nullptr, peer_uid != nullptr ? *peer_uid : 0,
                               request_id};
  caller_set_current(&caller);
  // Declared after caller, so it is destroyed first: the pointer set above is withdrawn while the
  // object it points to still exists.
  const ScopeGuard restore([] {
    caller_set_current(nullptr);
    service_reply_context_end();
  });

  // The enumerations hold whatever number the peer sent: read as numbers, classified here.
  const int format = cmd->has_response_format ? wire_enum(cmd->response_format) : -1;
  const bool json = format == IPC__RESPONSE__FORMAT__Json;
  // Json turns the document form on; a missing format (-1) or any other number turns it off.
  // Protobuf leaves the form the connection last asked for, so the context may say JSON while the
  // local json is false.
  if (format != IPC__RESPONSE__FORMAT__Protobuf) service_reply_set_json(json);
  const int id = wire_enum(cmd->command_id);
  VLOG_D(ld, "ipc_parser: command_id=%d from=%s", id, source == REPLY_SOURCE_UI ? "ui" : "cli");

  switch (id) {
    case IPC__COMMAND__ID__Status:
    case IPC__COMMAND__ID__Statistics:
      // Both ids give the same full status; only the log line differs.
      VLOG_V(ld, id == IPC__COMMAND__ID__Status ? "Status..." : "Statistics...");
      service_server_handle_get_status_text(json);
      return 0;
    case IPC__COMMAND__ID__Connect:
      service_server_connect(cmd, source);
      return 0;
    case IPC__COMMAND__ID__Disconnect:
      service_server_disconnect();
      return 0;
    case IPC__COMMAND__ID__SMS_needed:
      handle_sms_needed();
      return 0;
    case IPC__COMMAND__ID__add_user:
      service_server_add_user(cmd);
      return 0;
    case IPC__COMMAND__ID__Support:
      reply_maintenance(service_cmd_support(cmd));
      return 0;
    case IPC__COMMAND__ID__Version:
      handle_version(json);
      return 0;
    case IPC__COMMAND__ID__import_cert:
      reply_maintenance(service_cmd_import_cert(cmd));
      return 0;
    case IPC__COMMAND__ID__update_cmd:
      // The update's progress goes to whoever asked for it.
      service_replies_claim_update();
      return handle_update_cmd();
    case IPC__COMMAND__ID__Users:
      handle_users(cmd);
      return 0;
    case IPC__COMMAND__ID__delete_user:
      service_user_delete_send_response(cmd->command_cfg, json,
                                        service_server_get_client_state() == 0, send_json_reply,
                                        after_current_user_cleared);
      return 0;
    case IPC__COMMAND__ID__support_archive:
      reply_maintenance(service_cmd_support_archive(cmd));
      return 0;
    case IPC__COMMAND__ID__Diagnostics:
      handle_diagnostics(source);
      return 0;
    case IPC__COMMAND__ID__set_initial_pop:
      handle_set_initial_pop(cmd);
      return 0;
    case IPC__COMMAND__ID__get_initial_pop:
      handle_get_initial_pop();
      return 0;
    case IPC__COMMAND__ID__set_office_mode:
      handle_set_office_mode(cmd);
      return 0;
    case IPC__COMMAND__ID__get_office_mode:
      handle_get_office_mode();
      return 0;
    case IPC__COMMAND__ID__set_log_level:
      handle_set_log_level(cmd);
      return 0;
    // An unknown id is logged and gets no reply. It is no reason to end the service thread, hence
    // 0.
    default:
      VLOG_W(ld, "Unknown command: %d", id);
      return 0;
  }
}
