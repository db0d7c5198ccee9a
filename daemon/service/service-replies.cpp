/*
 * Sends the daemon's messages to the two sockets and keeps the state that decides who gets them
 * and in what form. A request opens a thread-local context, and while it is open replies go to its
 * connection; outside one, messages follow the session holder, the update holder and the current
 * UI. Status and session messages pass through send_routed, which picks the recipients, notes the
 * texts to keep, and builds and delivers a payload for each. Routing state is under
 * g_channels_mutex and kept texts under g_texts_mutex; functions ending in _locked need the first
 * to be held already.
 */
#include "service-replies.h"

#include <cjson/cJSON.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IpcFraming.h"
#include "UiIpcServer.h"
#include "ipc-cmd.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "service-session.h"
#include "tunnel-link.h"
#include "update-manager.h"
#include "vesk-cred.h"
#include "vesk-status.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_service;

namespace {

constexpr size_t kFrameSize = 4096;
constexpr size_t kKeptTextSize = 2048;
// What the UI-only senders return when no UI takes the message; deliver_to_ui turns deliver's
// -ENOTCONN into it.
constexpr ssize_t kNoUi = -107;

struct ReplyContext {
  bool in_handler = false;
  reply_target from;
  bool json = false;  // the request's status texts go as the status document
};
// One per thread: another thread starts with no request and takes one over through
// service_reply_context_resume.
thread_local ReplyContext t_context;

// Who a session's or an update's messages belong to: the caller whose request started it
// (connection -1 when no command-line run waits for them).
struct Holder {
  bool set = false;
  reply_target at;
};

std::mutex g_channels_mutex;  // guards the two sockets, the holders and the session view
vesk::uiipc::UiIpcServer* g_cli = nullptr;
vesk::uiipc::UiIpcServer* g_ui = nullptr;
Holder g_session_holder;
// Counts the sessions claimed so far, so that the end of one is told apart from a later one.
uint64_t g_session_generation = 0;
Holder g_update_holder;
service_session_view g_session;
// The connections whose latest request asked for JSON: a later request of the connection that
// names no text form of its own (Protobuf) and the later messages of a run there take that form.
// Closed connections leave it at the next insert, so it holds at most the open ones.
std::set<std::pair<int, int32_t>> g_json_connections;

std::mutex g_texts_mutex;  // guards the kept texts
service_kept_texts g_texts;

std::string bounded(const char* text) {
  if (text == nullptr) return "";
  // Reads at most 2047 bytes, so a longer text is cut there and an overlong one is not scanned to
  // its end.
  return std::string(text, strnlen(text, kKeptTextSize - 1));
}

// The member pointer picks which kept text is replaced. Takes g_texts_mutex itself, so it must not
// be called with that lock held.
void keep(std::string service_kept_texts::*field, const char* text) {
  std::lock_guard<std::mutex> lock(g_texts_mutex);
  g_texts.*field = bounded(text);
}

// The session's answers are asked outside the lock: the session may send while it answers.
service_session_view session_view() {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  return g_session;
}

// False as long as no session has installed its view.
bool auth_pending() {
  const service_session_view view = session_view();
  return view.is_authentication_pending != nullptr && view.is_authentication_pending();
}

bool client_location(double* latitude, double* longitude) {
  const service_session_view view = session_view();
  return view.client_location != nullptr && view.client_location(latitude, longitude);
}

bool is_prompt(IPCCommandId type) {
  return type == IPC__COMMAND__ID__MFA_needed || type == IPC__COMMAND__ID__SMS_needed ||
         type == IPC__COMMAND__ID__SMS_code_needed;
}

// The session's messages that belong to its user alone.
bool is_private(IPCCommandId type) {
  return is_prompt(type) || type == IPC__COMMAND__ID__Verbose ||
         type == IPC__COMMAND__ID__ExternalBrowser;
}

// Whether the pending sign-in link may go to this user: the session's own, or root. Under
// g_channels_mutex.
bool sees_link_locked(uid_t uid) {
  return uid == 0 ||
         (g_session_holder.set && g_session_holder.at.uid_known && g_session_holder.at.uid == uid);
}

// The daemon's own work, outside any request, sees the link; a request whose sender is unknown
// does not. Takes g_channels_mutex, so code that already holds it uses sees_link_locked instead.
bool caller_sees_link() {
  if (!t_context.in_handler) return true;
  if (!t_context.from.uid_known) return false;
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  return sees_link_locked(t_context.from.uid);
}

// Whether the latest request on that connection asked for JSON. Under g_channels_mutex.
bool connection_json_locked(const reply_target& at) {
  return at.connection >= 0 && g_json_connections.count({at.source, at.connection}) != 0;
}

// Under g_channels_mutex.
void set_connection_json_locked(const reply_target& at, bool on) {
  if (at.connection < 0) return;
  const std::pair<int, int32_t> key{at.source, at.connection};
  if (!on) {
    g_json_connections.erase(key);
    return;
  }
  // erase already yields the next element, so the loop header has no increment. Entries of a
  // detached server go together with those of closed connections.
  for (auto it = g_json_connections.begin(); it != g_json_connections.end();) {
    const vesk::uiipc::UiIpcServer* server = it->first == REPLY_SOURCE_UI ? g_ui : g_cli;
    it = server == nullptr || !server->isOpen(it->second) ? g_json_connections.erase(it)
                                                          : std::next(it);
  }
  g_json_connections.insert(key);
}

// One place a message goes.
struct Recipient {
  // Selects the field deliver goes by: connection uses the connection number, user the uid, and
  // current neither, as the server itself knows its current client.
  enum class Kind { connection, user, current };
  vesk::uiipc::UiIpcServer* server = nullptr;
  Kind kind = Kind::connection;
  int32_t connection = -1;
  uid_t uid = 0;
  bool ui = false;         // on the UI socket
  bool sees_link = false;  // may carry the pending sign-in link
  bool json = false;       // takes a status text as the status document
};

// Which sockets a message may go to.
enum class Only { any, ui, cli };

// The command-line run that holds h, if it is still connected. Under g_channels_mutex.
bool add_holder_run(const Holder& h, std::vector<Recipient>* out) {
  // A holder from the UI, one without a connection, or one that has hung up adds nothing, and the
  // caller learns that from false.
  if (!h.set || h.at.source != REPLY_SOURCE_CLI || h.at.connection < 0 || g_cli == nullptr ||
      !g_cli->isOpen(h.at.connection)) {
    return false;
  }
  out->push_back({g_cli, Recipient::Kind::connection, h.at.connection, h.at.uid, false, true,
                  connection_json_locked(h.at)});
  return true;
}

// Needs g_channels_mutex held. A UI of unknown user gets uid 0 as a filler, but sees_link tests
// has_value first, so the filler is not taken for root. Outside a request the UI takes statuses as
// documents, hence json true.
void add_current_ui(std::vector<Recipient>* out) {
  if (g_ui == nullptr || !g_ui->isConnected()) return;
  const std::optional<uid_t> uid = g_ui->currentUid();
  out->push_back({g_ui, Recipient::Kind::current, -1, uid.value_or(0), true,
                  uid.has_value() && sees_link_locked(*uid), true});
}

// Where a message of this type goes now. update: an update message, which follows whoever
// asked for the update rather than the session.
std::vector<Recipient> recipients(IPCCommandId type, bool update, Only only) {
  std::vector<Recipient> out;
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  // Inside a request there is at most one recipient, and only is not consulted. A request without
  // a connection (-1) gets an empty list, so its messages are dropped instead of going to someone
  // else.
  if (t_context.in_handler) {
    const reply_target& from = t_context.from;
    const bool private_link =
        type == IPC__COMMAND__ID__ExternalBrowser || type == IPC__COMMAND__ID__update_start;
    // A sign-in link or an update offer shows in the user's own UI when it is open.
    if (private_link && from.source == REPLY_SOURCE_CLI && from.uid_known && g_ui != nullptr &&
        g_ui->hasUser(from.uid)) {
      // The UI takes the place of the command-line connection here; the run that asked does not
      // get this message as well.
      out.push_back({g_ui, Recipient::Kind::user, -1, from.uid, true, true, t_context.json});
      return out;
    }
    vesk::uiipc::UiIpcServer* server = from.source == REPLY_SOURCE_UI ? g_ui : g_cli;
    if (server != nullptr && from.connection >= 0) {
      out.push_back({server, Recipient::Kind::connection, from.connection, from.uid,
                     from.source == REPLY_SOURCE_UI, from.uid_known && sees_link_locked(from.uid),
                     t_context.json});
    }
    return out;
  }
  const Holder& holder = update ? g_update_holder : g_session_holder;
  if (!update && is_private(type)) {
    // Only the session's user hears of it: its UI (prompts are answered on the command line)
    // and the run that started the session.
    if (only != Only::cli && !is_prompt(type) && holder.set && holder.at.uid_known &&
        g_ui != nullptr && g_ui->hasUser(holder.at.uid)) {
      out.push_back({g_ui, Recipient::Kind::user, -1, holder.at.uid, true, true, true});
    }
    if (only != Only::ui) add_holder_run(holder, &out);
    return out;
  }
  // The daemon's state goes to the current UI, and the holder (the run that waits for it, its
  // user's UI when another user's is current) hears it too.
  if (only != Only::cli) {
    add_current_ui(&out);
    // Added only when the holder's user is not the current UI's, or that UI would get the message
    // twice. Holder 1000 with current 1001 gives two UI recipients; 1000 with 1000 gives one.
    if (holder.set && holder.at.uid_known && g_ui != nullptr && g_ui->hasUser(holder.at.uid) &&
        g_ui->currentUid() != std::optional<uid_t>(holder.at.uid)) {
      out.push_back({g_ui, Recipient::Kind::user, -1, holder.at.uid, true, true, true});
    }
  }
  if (only != Only::ui) add_holder_run(holder, &out);
  return out;
}

// Hands a packed command to one recipient; the size, or -ENOTCONN when it is gone.
ssize_t deliver(const Recipient& to, const uint8_t* frame, size_t length) {
  // The recipients were chosen under an earlier hold of this lock, which has been released since.
  // Callers must not hold it now, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  // The socket may have been detached since the recipients were chosen.
  if (to.server == nullptr || (to.server != g_ui && to.server != g_cli)) return -ENOTCONN;
  std::string bytes(reinterpret_cast<const char*>(frame), length);
  bool sent = true;
  switch (to.kind) {
    case Recipient::Kind::connection:
      sent = to.server->sendTo(to.connection, std::move(bytes));
      break;
    case Recipient::Kind::user:
      sent = to.server->sendToUser(to.uid, std::move(bytes));
      break;
    case Recipient::Kind::current:
      // This send reports no result, so sent stays true and the full length is returned.
      to.server->send(std::move(bytes));
      break;
  }
  // A caller that went away in the meantime takes nothing; the message is dropped.
  if (!sent) VLOG_D(ld, "Dropping a message: its caller is gone");
  return sent ? static_cast<ssize_t>(length) : -ENOTCONN;
}

const char* state_name(int state) {
  static const char* const kNames[] = {"STATE_DISCONNECTED", "STATE_CONNECTING",
                                       "STATE_CONNECTED_UNAUTH", "STATE_AUTHENTICATED",
                                       "STATE_WAITING_FOR_RECONNECT"};
  // Keeps the table in step with the state enumeration: a state added without a name does not
  // compile.
  static_assert(std::size(kNames) == VESK_STATES_N);
  return state >= 0 && state < VESK_STATES_N ? kNames[state] : "STATE_ERROR";
}

const char* user_text_of(int code) {
  int magnitude = code < 0 ? -code : code;
  // The sign does not matter: -106 and 106 both give the text of code 7. 109 is looked up as
  // itself, and 110 gives BAD_ERR_CODE.
  if (magnitude >= 105 && magnitude <= 108) magnitude = 7;
  if (magnitude > 109) return "BAD_ERR_CODE";
  return vesk_get_err_str(magnitude);
}

// Creates the connection object if it is missing and leaves an access_level that is already there,
// so it may run on a document whose connection was filled in before.
bool ensure_connection_access_level(cJSON* root) {
  cJSON* connection = cJSON_GetObjectItemCaseSensitive(root, "connection");
  if (connection == nullptr) connection = cJSON_AddObjectToObject(root, "connection");
  if (!cJSON_IsObject(connection)) return false;
  if (cJSON_GetObjectItemCaseSensitive(connection, "access_level") != nullptr) return true;
  return cJSON_AddStringToObject(connection, "access_level", "internetAndWAN") != nullptr;
}

bool print_into(const cJSON* root, char* out, size_t size) {
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(root));
  // The terminator needs a byte too: in a 4096-byte buffer 4095 characters fit and 4096 do not.
  // Nothing is written on failure.
  if (!text || std::strlen(text.get()) >= size) return false;
  std::memcpy(out, text.get(), std::strlen(text.get()) + 1);
  return true;
}

// The kept sign-in text may be something other than a link, such as a device-code text. What does
// not start with one of these prefixes is reported as a null sso_url.
bool is_web_url(const char* url) {
  return url != nullptr &&
         (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0);
}

}  // namespace

void service_reply_context_begin(const reply_target& from, uint32_t request_id) {
  bool json = false;
  {
    std::lock_guard<std::mutex> lock(g_channels_mutex);
    // The request starts with the form its connection last asked for; service_reply_set_json may
    // then change it. Read under the lock, while the context itself belongs to this thread and
    // needs none.
    json = connection_json_locked(from);
  }
  t_context = ReplyContext{true, from, json};
  set_cmd_request_id(request_id);
}

void service_reply_context_end() {
  t_context = ReplyContext{};
  set_cmd_request_id(0);
}

bool service_reply_in_handler() { return t_context.in_handler; }

bool service_authentication_pending() { return auth_pending(); }

bool service_reply_to_command_line() {
  return t_context.in_handler && t_context.from.source == REPLY_SOURCE_CLI;
}

// With service_reply_context_resume this carries a request to another thread. Outside a request it
// returns an empty context, which resume ignores.
service_reply_context service_reply_context_save() {
  if (!t_context.in_handler) return service_reply_context{};
  return service_reply_context{true, t_context.from, get_cmd_request_id(), t_context.json};
}

// The request's own form, whatever its connection asked for since.
void service_reply_context_resume(const service_reply_context& context) {
  if (!context.in_handler) return;
  t_context = ReplyContext{true, context.from, context.json};
  set_cmd_request_id(context.request_id);
}

void service_reply_set_json(bool on) {
  if (!t_context.in_handler) return;
  // Changes the form for this request and, below, for later messages on its connection. A request
  // without a connection changes only its own.
  t_context.json = on;
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  set_connection_json_locked(t_context.from, on);
}

void service_replies_attach(vesk::uiipc::UiIpcServer* cli, vesk::uiipc::UiIpcServer* ui) {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  g_cli = cli;
  g_ui = ui;
  // New sockets start with no holders and no remembered forms, since connection numbers of the old
  // ones mean nothing on them. Raising the generation makes marks taken before this count as
  // changed. Detaching is the same call with null servers.
  g_session_holder = Holder{};
  ++g_session_generation;
  g_update_holder = Holder{};
  g_json_connections.clear();
}

void service_replies_claim_session() {
  if (!t_context.in_handler) return;
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  g_session_holder = Holder{true, t_context.from};
  // Raised even when the same run claims again, because that is a new session all the same.
  ++g_session_generation;
}

void service_replies_set_session_user(uid_t uid) {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  // No command-line run waits for this session: connection -1 keeps add_holder_run from picking
  // one, while the known uid still lets the user's own UI receive the private messages.
  g_session_holder = Holder{true, reply_target{REPLY_SOURCE_UI, -1, uid, true}};
  ++g_session_generation;
}

service_session_mark service_replies_session_mark() {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  return service_session_mark{g_session_holder.set, g_session_holder.at, g_session_generation};
}

bool service_replies_session_unchanged(const service_session_mark& mark) {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  // Compares the generation, not the holder: a mark taken at 4 is out of date once the same user
  // starts another session and the count is 5.
  return g_session_generation == mark.generation;
}

bool service_replies_caller_holds_session() {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  // A session without a known holder is open to every caller, so this comes before the questions
  // about the caller. After it, an unknown caller is turned down, and root or the holder's own uid
  // passes.
  if (!g_session_holder.set || !g_session_holder.at.uid_known) return true;
  if (!t_context.in_handler || !t_context.from.uid_known) return false;
  return t_context.from.uid == 0 || t_context.from.uid == g_session_holder.at.uid;
}

bool service_replies_sees_link(uid_t uid) {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  return sees_link_locked(uid);
}

void service_replies_tell_session_run(int code, const char* text) {
  service_replies_tell_session_run(service_replies_session_mark(), code, text);
}

void service_replies_tell_session_run(const service_session_mark& mark, int code,
                                      const char* text) {
  Recipient run;
  {
    std::lock_guard<std::mutex> lock(g_channels_mutex);
    std::vector<Recipient> out;
    // Goes by the holder in the mark, not the present one, so the end of a session reaches the run
    // that started it even after another user has claimed a new session.
    const Holder marked{mark.held, mark.holder};
    if (!add_holder_run(marked, &out)) return;
    // That run's own request is being handled on this thread, and its answer goes out through the
    // reply context.
    if (t_context.in_handler && t_context.from.source == REPLY_SOURCE_CLI &&
        t_context.from.connection == marked.at.connection) {
      return;
    }
    // A run that has started a later session since hears of that one, not of this end.
    if (g_session_generation != mark.generation && g_session_holder.set &&
        g_session_holder.at.source == marked.at.source &&
        g_session_holder.at.connection == marked.at.connection) {
      return;
    }
    run = out.front();
  }
  // In the form that run's connection asked for.
  char document[kFrameSize];
  const char* payload = text;
  // Built after the lock is released, because build_status_json asks for the client state and that
  // takes g_channels_mutex. If the document cannot be built, the plain text goes out.
  if (run.json &&
      build_status_json(code, text, false, nullptr, nullptr, false, document, sizeof(document))) {
    payload = document;
  }
  // Not an answer to the request being handled: it carries no request id.
  const uint32_t request_id = get_cmd_request_id();
  set_cmd_request_id(0);
  uint8_t frame[kFrameSize];
  // The recipient is always a command-line run here, so the command line's limit applies although
  // the buffer may be larger.
  const ssize_t size = serialize_cmd(IPC__COMMAND__ID__Status, code, payload, frame,
                                     vesk::platform::kCommandLineBodyMax);
  // Put back at once, so that the answer to the request in hand still carries its id.
  set_cmd_request_id(request_id);
  if (size > 0) deliver(run, frame, static_cast<size_t>(size));
}

void service_replies_claim_update() {
  if (!t_context.in_handler) return;
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  g_update_holder = Holder{true, t_context.from};
}

void service_replies_detach() { service_replies_attach(nullptr, nullptr); }

bool service_ui_connected() {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  return g_ui != nullptr && g_ui->isConnected();
}

// Stricter than service_ui_connected within a request: the caller's own user must have a UI open.
// Outside a request, or for an unknown caller, any connected UI counts.
bool service_ui_connected_for_caller() {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  if (g_ui == nullptr || !g_ui->isConnected()) return false;
  if (!t_context.in_handler || !t_context.from.uid_known) return true;
  return g_ui->hasUser(t_context.from.uid);
}

void service_set_session_view(const service_session_view& view) {
  std::lock_guard<std::mutex> lock(g_channels_mutex);
  g_session = view;
}

int service_server_get_client_state() {
  const service_session_view view = session_view();
  // Without an installed session the state is 0, STATE_DISCONNECTED.
  return view.client_state != nullptr ? view.client_state() : 0;
}

bool build_status_json(int code, const char* text, bool via_office, const char* browser_url,
                       const char* notice, bool auth, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  const char* message = text;
  // An error without a text of its own gets the standard one for its code; a code-0 status may
  // stay empty.
  if (code != 0 && (message == nullptr || message[0] == '\0')) message = user_text_of(code);
  const int state = service_server_get_client_state();
  vesk::cjson_ptr root(cJSON_CreateObject());
  if (!root) return false;
  cJSON* r = root.get();
  // Each cJSON add returns null when it fails, so the && chain stops at the first failure. root
  // frees the partly built document on every return.
  bool ok = cJSON_AddStringToObject(r, "type", "status") &&
            cJSON_AddNumberToObject(r, "code", code < 0 ? -code : code) &&
            cJSON_AddStringToObject(r, "message", message != nullptr ? message : "") &&
            cJSON_AddStringToObject(r, "state", code == 0 ? state_name(state) : "STATE_ERROR") &&
            cJSON_AddBoolToObject(r, "connected_via_office", via_office);
  // Through the office the client counts as connected whatever its state; otherwise both code 0
  // and STATE_AUTHENTICATED are needed. An error reported during an authenticated session
  // therefore gives STATE_ERROR and no access level.
  const bool connected = via_office || (code == 0 && state == STATE_AUTHENTICATED);
  if (ok && connected) ok = ensure_connection_access_level(r);
  double latitude = 0;
  double longitude = 0;
  if (ok && code == 0 && connected && client_location(&latitude, &longitude)) {
    ok = cJSON_AddNumberToObject(r, "client_latitude", latitude) &&
         cJSON_AddNumberToObject(r, "client_longitude", longitude);
  }
  ok = ok && cJSON_AddBoolToObject(r, "authentication_pending", code == 0 && auth) &&
       (is_web_url(browser_url) ? cJSON_AddStringToObject(r, "sso_url", browser_url) != nullptr
                                : cJSON_AddNullToObject(r, "sso_url") != nullptr) &&
       cJSON_AddStringToObject(r, "site_blacklist_notice", notice != nullptr ? notice : "");
  return ok && print_into(r, out, size);
}

namespace {

// Shared by the version document and the full status, so both report the same build fields.
bool add_version_fields(cJSON* r) {
  using namespace vesk::service_config;
  char version[64];
  std::snprintf(version, sizeof(version), "%d.%d.%d.%d", kVersionMajor, kVersionMinor,
                kVersionMicro, kBuildNumber);
  const char* pbs = get_pbs_git_revision();
  return cJSON_AddStringToObject(r, "version", version) &&
         cJSON_AddNumberToObject(r, "version_major", kVersionMajor) &&
         cJSON_AddNumberToObject(r, "version_minor", kVersionMinor) &&
         cJSON_AddNumberToObject(r, "version_micro", kVersionMicro) &&
         cJSON_AddNumberToObject(r, "build_number", kBuildNumber) &&
         cJSON_AddStringToObject(r, "git_revision", kGitRevision) &&
         cJSON_AddStringToObject(r, "build_date", get_build_date()) &&
         cJSON_AddStringToObject(r, "build_time", get_build_time()) &&
         cJSON_AddStringToObject(r, "pbs_git_revision", pbs != nullptr ? pbs : "");
}

}  // namespace

std::string service_version_text() {
  using namespace vesk::service_config;
  char text[64];
  std::snprintf(text, sizeof(text), "Vesk Client: %d.%d.%d.%d\n", kVersionMajor, kVersionMinor,
                kVersionMicro, kBuildNumber);
  return text;
}

bool build_version_json(char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  vesk::cjson_ptr root(cJSON_CreateObject());
  return root && cJSON_AddStringToObject(root.get(), "type", "version") &&
         cJSON_AddNumberToObject(root.get(), "code", 0) && add_version_fields(root.get()) &&
         print_into(root.get(), out, size);
}

// False on a null argument, a failed allocation or a document that does not fit in out. A missing
// support message becomes an empty string and a missing support type 0, so both fields are always
// present.
bool service_server_build_configuration_frame(const service_configuration* configuration, char* out,
                                              size_t size) {
  if (configuration == nullptr || out == nullptr || size == 0) return false;
  vesk::cjson_ptr root(cJSON_CreateObject());
  const char* message = configuration->support_message;
  return root && cJSON_AddStringToObject(root.get(), "type", "configuration") &&
         cJSON_AddNumberToObject(root.get(), "code", 0) &&
         cJSON_AddNumberToObject(
             root.get(), "support_type",
             configuration->has_support_type ? configuration->support_type : 0) &&
         cJSON_AddStringToObject(root.get(), "support_message",
                                 message != nullptr ? message : "") &&
         cJSON_AddBoolToObject(root.get(), "always_on", configuration->always_on) &&
         print_into(root.get(), out, size);
}

namespace {

// What a message leaves behind before it goes out: the latest progress, the pending sign-in
// link, or, for a status, the link cleared; and its line in syslog. A status text gets back the
// update message it carries.
std::string note_message(IPCCommandId type, int code, const char* text, bool text_is_json,
                         bool auth) {
  std::string update;
  // A message without text leaves everything kept as it was; even a Status does not clear the link
  // then.
  if (text == nullptr) return update;
  if (type == IPC__COMMAND__ID__Verbose) {
    keep(&service_kept_texts::last_progress, text);
    syslog(LOG_INFO, "%s", text);
  } else if (type == IPC__COMMAND__ID__ExternalBrowser) {
    {
      std::lock_guard<std::mutex> lock(g_texts_mutex);
      // A new sign-in replaces both texts under one lock, so no reader sees the new link beside
      // the notice of an earlier attempt.
      g_texts.blacklist_notice.clear();
      g_texts.browser_url = bounded(text);
    }
    // A device-code text holds the one-time code the user types: it stays out of syslog.
    if (code == -ERR_DEVICE_CODE_OBTAINED || code == ERR_DEVICE_CODE_OBTAINED) {
      syslog(LOG_NOTICE, "Device-code sign-in is in progress");
    } else {
      syslog(LOG_NOTICE, "Authentication is now in progress, please open in your browser link: %s",
             text);
    }
  } else if (type == IPC__COMMAND__ID__Status) {
    std::lock_guard<std::mutex> lock(g_texts_mutex);
    // A status that does not say sign-in is pending ends it: the kept link is dropped, so later
    // status answers no longer offer it.
    if (!auth) g_texts.browser_url.clear();
    update = g_texts.update_message;
  }
  // A ready document is not logged; only plain status texts are.
  if (type == IPC__COMMAND__ID__Status && !text_is_json) syslog(LOG_NOTICE, "%s", text);
  return update;
}

// One message of the send family, as its sender gave it.
struct Outgoing {
  IPCCommandId type;
  int code;
  const char* text;
  bool text_is_json;
  bool auth;
  bool via_office;
};

// The form one recipient gets: the status document (built in document), the status text after
// the update message (built in with_update), or the text as it came.
const char* payload_for(const Outgoing& m, const Recipient& r, bool as_document,
                        const service_kept_texts& kept, const std::string& update,
                        char (&document)[kFrameSize], std::string* with_update) {
  if (as_document) {
    // An empty link becomes a null sso_url, so a recipient that may not have the link still gets
    // the rest of the document.
    const char* link = r.sees_link ? kept.browser_url.c_str() : "";
    if (build_status_json(m.code, m.text, m.via_office, link, kept.blacklist_notice.c_str(), m.auth,
                          document, sizeof(document))) {
      return document;
    }
    VLOG_E(ld, "Failed to build JSON status payload");
    return m.text;
  }
  if (m.type == IPC__COMMAND__ID__Status && !m.text_is_json && m.text != nullptr &&
      !update.empty()) {
    *with_update = "\n" + update + "\n" + m.text;
    // Cut to 4095 bytes, one below the frame buffer's size. The update message comes first, so
    // what is lost is the end of the status text.
    if (with_update->size() > kFrameSize - 1) with_update->resize(kFrameSize - 1);
    // The pointer goes into with_update, as the document's goes into its buffer. The caller has to
    // keep both until the payload is sent.
    return with_update->c_str();
  }
  return m.text;
}

// Packs a payload for one recipient and hands it over: the packed size, or the failure.
ssize_t send_to(const Recipient& r, IPCCommandId type, int code, const char* payload) {
  uint8_t frame[kFrameSize];
  // The UI may fill the whole buffer, while a command-line run is held to its channel's body
  // limit. One message can thus reach the UI and fail to pack for the run.
  const size_t limit = r.ui ? sizeof(frame) : vesk::platform::kCommandLineBodyMax;
  const ssize_t size = serialize_cmd(type, code, payload, frame, limit);
  if (size <= 0) {
    VLOG_E(ld, "Failed to serialize cmd");
    return size;
  }
  const ssize_t sent = deliver(r, frame, static_cast<size_t>(size));
  if (sent <= 0) return sent;
  VLOG_V(ld, "Sent(length:%ld)", static_cast<long>(size));
  return size;
}

// The core of the send family: the message to every recipient its type has now, each in its
// own form (the status document for a UI outside a request, and for a request or a run's
// connection that asked for JSON; the sign-in link only where it may go). The largest size
// sent, or the first failure when nothing was sent.
ssize_t send_routed(IPCCommandId type, int code, const char* text, bool text_is_json, bool auth,
                    bool via_office, Only only) {
  const Outgoing message{type, code, text, text_is_json, auth, via_office};
  const std::vector<Recipient> to = recipients(type, false, only);
  auto wants_document = [&](const Recipient& r) {
    return type == IPC__COMMAND__ID__Status && !text_is_json && r.json;
  };
  // The notice is a field of the document only. It is dropped once a document goes out with no
  // sign-in pending, and a status sent purely as text leaves it in place.
  const bool any_document = std::any_of(to.begin(), to.end(), wants_document);
  service_kept_texts kept;
  {
    std::lock_guard<std::mutex> lock(g_texts_mutex);
    if (any_document && !auth) g_texts.blacklist_notice.clear();
    // One copy serves all recipients, so they get the same texts even if another thread changes
    // them during the loop.
    kept = g_texts;
  }
  VLOG_V(ld, "sending command:%d", type);

  // Done before the check for recipients: progress and a sign-in link are kept even when nobody is
  // connected, and a later status request can still show them.
  const std::string update = note_message(type, code, text, text_is_json, auth);
  if (to.empty()) {
    VLOG_D(ld, "No caller takes command %d; dropped", type);
    return -ENOTCONN;
  }

  ssize_t result = -ENOTCONN;
  bool sent_any = false;
  for (const Recipient& r : to) {
    // Fresh for each recipient, because the payload may point into either of them.
    char document[kFrameSize];
    std::string with_update;
    const char* payload =
        payload_for(message, r, wants_document(r), kept, update, document, &with_update);
    const ssize_t size = send_to(r, type, code, payload);
    if (size <= 0) {
      // A failure counts only while nothing has been sent: results of -ENOTCONN, 80 and 120 give
      // 120.
      if (!sent_any) result = size;
      continue;
    }
    result = sent_any ? std::max(result, size) : size;
    sent_any = true;
  }
  return result;
}

}  // namespace

ssize_t service_server_send_cmd_with_auth_state(IPCCommandId type, int code, const char* text,
                                                bool text_is_json, bool auth) {
  return send_routed(type, code, text, text_is_json, auth, false, Only::any);
}

ssize_t service_server_send_cmd(IPCCommandId type, int code, const char* text) {
  // Only a Status with code 0 can carry the pending flag. An error status goes out with auth
  // false, and note_message then clears the kept link.
  const bool auth = type == IPC__COMMAND__ID__Status && code == 0 && auth_pending();
  return service_server_send_cmd_with_auth_state(type, code, text, false, auth);
}

ssize_t service_server_send_cmd_json(IPCCommandId type, int code, const char* text, bool json) {
  const bool auth = type == IPC__COMMAND__ID__Status && code == 0 && auth_pending();
  return service_server_send_cmd_with_auth_state(type, code, text, json, auth);
}

ssize_t service_server_send_status_message(int code, const char* text, bool via_office) {
  return send_routed(IPC__COMMAND__ID__Status, code, text, false, code == 0 && auth_pending(),
                     via_office, Only::any);
}

ssize_t service_server_send_blacklist_notice(const char* text) {
  // Kept before sending, so that the document built by send_routed already contains it.
  keep(&service_kept_texts::blacklist_notice, text != nullptr ? text : "");
  // In a document the notice is a field of a status that goes on; as a text it is an error.
  auto to = [text](bool document, Only only) {
    // auth is true so that send_routed does not clear the notice just kept and note_message leaves
    // the sign-in link alone.
    return document ? send_routed(IPC__COMMAND__ID__Status, 0, text, false, true, false, only)
                    : send_routed(IPC__COMMAND__ID__Status, -ERR_SITE_IN_BLACKLIST, text, false,
                                  false, false, only);
  };
  if (t_context.in_handler) return to(t_context.json, Only::any);
  bool run_json = false;
  {
    std::lock_guard<std::mutex> lock(g_channels_mutex);
    // The run gets the form its connection last asked for; the UI always gets the document.
    run_json = g_session_holder.set && connection_json_locked(g_session_holder.at);
  }
  // Two sends, because the sockets may need different codes: 0 with a document for the UI, the
  // error with a text for the run. The UI goes first and its size is the result; the run's result
  // counts only when the UI took nothing.
  const ssize_t ui = to(true, Only::ui);
  const ssize_t cli = to(run_json, Only::cli);
  return ui > 0 ? ui : cli;
}

namespace {

// A UI-only message: the answer of a UI request on its connection, else the current UI.
ssize_t deliver_to_ui(const uint8_t* frame, size_t length) {
  Recipient r;
  {
    std::lock_guard<std::mutex> lock(g_channels_mutex);
    if (g_ui == nullptr || !g_ui->isConnected()) return kNoUi;
    r.server = g_ui;
    r.ui = true;
    // Decided under the lock, which the inner block releases before deliver takes it again.
    if (t_context.in_handler && t_context.from.source == REPLY_SOURCE_UI &&
        t_context.from.connection >= 0) {
      r.connection = t_context.from.connection;
    } else {
      r.kind = Recipient::Kind::current;
    }
  }
  const ssize_t sent = deliver(r, frame, length);
  return sent == -ENOTCONN ? kNoUi : sent;
}

}  // namespace

ssize_t service_server_send_ui_cmd(IPCCommandId type, int code, const char* text) {
  uint8_t frame[kFrameSize];
  const ssize_t size = serialize_cmd(type, code, text, frame, sizeof(frame));
  if (size <= 0) {
    VLOG_E(ld, "Failed to serialize UI cmd");
    return size;
  }
  if (!service_ui_connected()) {
    VLOG_D(ld, "Cannot send UI cmd: no UI client is connected");
    return kNoUi;
  }
  return deliver_to_ui(frame, static_cast<size_t>(size));
}

ssize_t service_server_send_ui_protobuf_cmd(IPCCommandId type, int code, const uint8_t* payload,
                                            size_t length) {
  // A first pass with no buffer only measures; the second packs into a vector of exactly that
  // size. A size of 0 is a failure in both passes and is returned as -EPROTO, so a caller never
  // takes it for success.
  const ssize_t needed = serialize_cmd_protobuf(type, code, payload, length, nullptr, 0);
  if (needed <= 0) {
    VLOG_E(ld, "Failed to size UI protobuf cmd: error=%zd", needed);
    return needed < 0 ? needed : -EPROTO;
  }
  // The UI's frame reader refuses a message above 4 MiB, the framing limit.
  constexpr size_t kUiMessageLimit = 4194304;
  if (static_cast<size_t>(needed) > kUiMessageLimit) return -EMSGSIZE;
  std::vector<uint8_t> frame(static_cast<size_t>(needed));
  const ssize_t size =
      serialize_cmd_protobuf(type, code, payload, length, frame.data(), frame.size());
  if (size <= 0) {
    VLOG_E(ld, "Failed to serialize UI protobuf cmd: error=%zd", size);
    return size < 0 ? size : -EPROTO;
  }
  if (!service_ui_connected()) {
    VLOG_D(ld, "Cannot send UI protobuf cmd: no UI client is connected");
    return kNoUi;
  }
  return deliver_to_ui(frame.data(), static_cast<size_t>(size));
}

ssize_t service_server_send_user_notification(const char* title, const char* body) {
  const bool has_title = title != nullptr && title[0] != '\0';
  const bool has_body = body != nullptr && body[0] != '\0';
  // With neither a title nor a body there is nothing to show, and 0 says that nothing was sent
  // without calling it an error.
  if (!has_title && !has_body) return 0;
  if (!service_ui_connected()) {
    VLOG_D(ld, "User notification dropped because no UI is connected");
    return kNoUi;
  }
  // The message struct takes writable char pointers, so both texts are copied, the title up to 256
  // bytes and the body up to 4096. The copies have to live until the message is packed.
  std::string t = has_title ? std::string(title, strnlen(title, 256)) : "";
  std::string b = has_body ? std::string(body, strnlen(body, 4096)) : "";
  IPCUserNotification note = IPC__USER_NOTIFICATION__INIT;
  note.title = t.data();
  note.body = b.data();
  std::vector<uint8_t> packed(ipc__user_notification__get_packed_size(&note));
  ipc__user_notification__pack(&note, packed.data());
  return service_server_send_ui_protobuf_cmd(IPC__COMMAND__ID__user_notification, 0, packed.data(),
                                             packed.size());
}

ssize_t service_server_send_update_message(UpdateStatus status, const char* version,
                                           const char* package) {
  VLOG_D(ld, "sending update message:%d", status);
  {
    std::lock_guard<std::mutex> lock(g_texts_mutex);
    // Each update status withdraws the earlier offer, and only Ready_to_install sets a new one.
    // While it stands, note_message returns it and plain status texts are sent with it in front.
    g_texts.update_message.clear();
    if (status == UPDATE__STATUS__Ready_to_install) {
      char text[kKeptTextSize];
      std::snprintf(text, sizeof(text),
                    "New client version is available [%s], please run 'vesk-sdp update'",
                    version != nullptr ? version : "");
      g_texts.update_message = text;
    }
  }
  // The current UI shows the update's state; the run that asked for the update follows it.
  const std::vector<Recipient> to = recipients(IPC__COMMAND__ID__update_msg, true, Only::any);
  ssize_t result = -ENOTCONN;
  for (const Recipient& r : to) {
    uint8_t frame[kFrameSize];
    const size_t size =
        serialize_update_msg(status, version, package, frame,
                             r.ui ? sizeof(frame) : vesk::platform::kCommandLineBodyMax);
    if (size == 0) {
      VLOG_E(ld, "Failed to serialize cmd");
      return -1;
    }
    const ssize_t sent = deliver(r, frame, size);
    // A recipient that has gone does not keep the message from the others.
    if (sent <= 0) continue;
    VLOG_V(ld, "Sent(length:%ld)", static_cast<long>(size));
    result = static_cast<ssize_t>(size);
  }
  return result;
}

void service_server_configuration_changed(const service_configuration* configuration) {
  if (configuration == nullptr) {
    VLOG_E(ld, "Received empty configuration update");
    return;
  }
  // An exception, such as a failed allocation for the frame's string, ends here in the log instead
  // of reaching the code that reported the new configuration.
  try {
    char document[kFrameSize];
    if (!service_server_build_configuration_frame(configuration, document, sizeof(document))) {
      VLOG_E(ld, "Failed to build configuration JSON");
      return;
    }
    uint8_t frame[kFrameSize];
    // The JSON format is given outright, since this frame belongs to no request whose form could
    // decide it.
    const ssize_t size = serialize_cmd_format(IPC__COMMAND__ID__configuration, 0, document,
                                              IPC__RESPONSE__FORMAT__Json, frame, sizeof(frame));
    if (size < 1 || size > static_cast<ssize_t>(kFrameSize)) {
      VLOG_E(ld, "Failed to serialize configuration IPC frame");
      return;
    }
    std::lock_guard<std::mutex> lock(g_channels_mutex);
    // With no UI server attached the frame is dropped.
    if (g_ui != nullptr) {
      g_ui->setConfigurationFrame(
          std::string(reinterpret_cast<const char*>(frame), static_cast<size_t>(size)));
    }
  } catch (const std::exception&) {
    VLOG_E(ld, "Failed processing configuration update");
  }
}

service_kept_texts service_kept_texts_get() {
  // Asked before g_texts_mutex is taken, because it takes g_channels_mutex. Only the returned copy
  // loses the link; the kept text stays for those who may see it.
  const bool link = caller_sees_link();
  std::lock_guard<std::mutex> lock(g_texts_mutex);
  service_kept_texts kept = g_texts;
  if (!link) kept.browser_url.clear();
  return kept;
}

// Leaves update_message in place: an update offer does not belong to a session and goes with
// service_kept_texts_clear_update_message or the next update status.
void service_kept_texts_clear() {
  std::lock_guard<std::mutex> lock(g_texts_mutex);
  g_texts.last_progress.clear();
  g_texts.browser_url.clear();
  g_texts.blacklist_notice.clear();
}

void service_kept_texts_clear_progress() { keep(&service_kept_texts::last_progress, ""); }
void service_kept_texts_clear_browser_url() { keep(&service_kept_texts::browser_url, ""); }
void service_kept_texts_clear_update_message() { keep(&service_kept_texts::update_message, ""); }

const char* service_state_name(int state) { return state_name(state); }

namespace {

// The longest kept text the full status document carries whole; longer ones are cut so that the
// document still fits the pipe's frame.
constexpr size_t kDocumentTextCut = 512;

std::string cut(const std::string& text, size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit);
}

void format_hms(char* out, size_t size, int64_t seconds) {
  // A start time ahead of the clock, as after the clock was set back, shows as 00:00:00. 3725
  // seconds give 01:02:05, and hours run past two digits: 360000 gives 100:00:00.
  if (seconds < 0) seconds = 0;
  std::snprintf(out, size, "%02ld:%02ld:%02ld", static_cast<long>(seconds / 3600),
                static_cast<long>(seconds / 60 % 60), static_cast<long>(seconds % 60));
}

bool add_connection(cJSON* r, const service_connection_facts& f) {
  cJSON* c = cJSON_AddObjectToObject(r, "connection");
  if (c == nullptr) return false;
  bool ok = cJSON_AddNumberToObject(c, "pop_id", f.pop_id) &&
            cJSON_AddStringToObject(c, "pop_name", f.pop_name);
  // The address is left out when unknown; the other texts are written even when empty.
  if (ok && f.pop_address[0] != '\0') ok = cJSON_AddStringToObject(c, "pop_address", f.pop_address);
  ok = ok && cJSON_AddStringToObject(c, "tunnel_ip", f.tunnel_ip) &&
       cJSON_AddStringToObject(c, "tun_device", f.tun_device) &&
       cJSON_AddBoolToObject(c, "is_tcp_mode", f.tcp) && ensure_connection_access_level(r) &&
       cJSON_AddStringToObject(c, "local_ip", f.local_ip) &&
       cJSON_AddStringToObject(c, "internal_ip", f.internal_ip) &&
       cJSON_AddStringToObject(c, "dns1", f.dns1) && cJSON_AddStringToObject(c, "dns2", f.dns2);
  if (!ok) return false;
  cJSON* s = cJSON_AddObjectToObject(r, "stats");
  if (s == nullptr) return false;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  char duration[32];
  char last_read[32];
  char rx[32];
  char tx[32];
  char rtt[96];
  format_hms(duration, sizeof(duration), now - f.session_start);
  format_hms(last_read, sizeof(last_read), now - f.last_read);
  // Bytes divided by 1048576, to one decimal: 1572864 gives "1.5Mb".
  std::snprintf(rx, sizeof(rx), "%.1fMb", static_cast<double>(f.bio_rx_bytes) / (1024.0 * 1024.0));
  std::snprintf(tx, sizeof(tx), "%.1fMb", static_cast<double>(f.bio_tx_bytes) / (1024.0 * 1024.0));
  // Count, minimum, average, maximum and last value in that order, the same numbers that follow as
  // separate fields.
  std::snprintf(rtt, sizeof(rtt), "%u/%u/%u/%u/%u", f.rtt_n, f.rtt_min, f.rtt_avg, f.rtt_max,
                f.rtt_last);
  // cJSON holds numbers as doubles, so the 64-bit counters are exact up to 2^53.
  return cJSON_AddStringToObject(s, "duration", duration) &&
         cJSON_AddNumberToObject(s, "session_start_time", static_cast<double>(f.session_start)) &&
         cJSON_AddNumberToObject(s, "last_read_time", static_cast<double>(f.last_read)) &&
         cJSON_AddNumberToObject(s, "bio_rx_bytes", static_cast<double>(f.bio_rx_bytes)) &&
         cJSON_AddNumberToObject(s, "bio_tx_bytes", static_cast<double>(f.bio_tx_bytes)) &&
         cJSON_AddStringToObject(s, "bio_rx_bytes_human", rx) &&
         cJSON_AddStringToObject(s, "bio_tx_bytes_human", tx) &&
         cJSON_AddNumberToObject(s, "rx_packets", static_cast<double>(f.rx_packets)) &&
         cJSON_AddNumberToObject(s, "tx_packets", static_cast<double>(f.tx_packets)) &&
         cJSON_AddStringToObject(s, "rtt", rtt) && cJSON_AddNumberToObject(s, "rtt_n", f.rtt_n) &&
         cJSON_AddNumberToObject(s, "rtt_min", f.rtt_min) &&
         cJSON_AddNumberToObject(s, "rtt_avg", f.rtt_avg) &&
         cJSON_AddNumberToObject(s, "rtt_max", f.rtt_max) &&
         cJSON_AddNumberToObject(s, "rtt_last", f.rtt_last) &&
         cJSON_AddStringToObject(s, "last_read_sec", last_read) &&
         cJSON_AddNumberToObject(s, "sub_sessions_num", f.sub_sessions) &&
         cJSON_AddNumberToObject(s, "sessions_num", f.sessions);
}

bool add_user_identity(cJSON* r, const service_driver_calls& d) {
  bool enabled = false;
  int64_t last = 0;
  // The section is left out when the driver gives no answer; that is not a failure. The user
  // section below is always written, with empty names when no credential loads.
  if (d.ua_state != nullptr && d.ua_state(&enabled, &last)) {
    cJSON* ua = cJSON_AddObjectToObject(r, "user_awareness");
    if (ua == nullptr || !cJSON_AddBoolToObject(ua, "enabled", enabled) ||
        !cJSON_AddNumberToObject(ua, "last_report_time", static_cast<double>(last))) {
      return false;
    }
  }
  auto cred = std::make_unique<user_cred>();
  const bool loaded = vesk_cred_load_from_file(cred.get(), vesk_cred_latest_path());
  cJSON* user = cJSON_AddObjectToObject(r, "user");
  return user != nullptr &&
         cJSON_AddStringToObject(user, "account_name", loaded ? cred->account_name : "") &&
         cJSON_AddStringToObject(user, "user_name", loaded ? cred->user_name : "");
}

bool add_network(cJSON* r, const service_driver_calls& d) {
  service_network_facts n;
  if (d.network_facts != nullptr) d.network_facts(&n);
  cJSON* net = cJSON_AddObjectToObject(r, "network");
  if (net == nullptr) return false;
  // The object is always there, but its fields depend on what is known. If only one of the two is
  // known, the other reads "unknown"; if neither is, both are left out along with the signal.
  if (n.interface_type != nullptr || n.wifi_quality != nullptr) {
    if (!cJSON_AddStringToObject(net, "interface_type",
                                 n.interface_type != nullptr ? n.interface_type : "unknown") ||
        !cJSON_AddStringToObject(net, "wifi_quality",
                                 n.wifi_quality != nullptr ? n.wifi_quality : "unknown")) {
      return false;
    }
    if (n.has_signal && !cJSON_AddNumberToObject(net, "wifi_signal_dbm", n.wifi_signal_dbm)) {
      return false;
    }
  }
  return n.internet == nullptr || cJSON_AddStringToObject(net, "internet", n.internet);
}

// The state of a session whose context exists: its state and message, the connection's facts
// and the client's place while connected or on the office network. *via_office and *state are
// what the rest of the document needs.
bool add_session_state(cJSON* r, const service_driver_calls& d, const service_kept_texts& kept,
                       bool* via_office, int* state) {
  *state = service_server_get_client_state();
  *via_office = d.in_provider_network != nullptr && d.in_provider_network();
  const bool connected = *state == STATE_AUTHENTICATED;
  service_connection_facts facts;
  // Facts that the driver cannot give only leave the section out. False is returned when there
  // were facts but they could not be written.
  if (connected && d.connection_facts != nullptr && d.connection_facts(&facts) &&
      !add_connection(r, facts)) {
    return false;
  }
  double latitude = 0;
  double longitude = 0;
  if ((*via_office || connected) && client_location(&latitude, &longitude) &&
      !(cJSON_AddNumberToObject(r, "client_latitude", latitude) &&
        cJSON_AddNumberToObject(r, "client_longitude", longitude))) {
    return false;
  }
  // Until the session is authenticated the message is the latest progress text, so a status
  // request shows how far the connection has got.
  return cJSON_AddStringToObject(r, "state", state_name(*state)) &&
         cJSON_AddStringToObject(r, "message", connected ? "" : kept.last_progress.c_str());
}

bool add_no_session_state(cJSON* r, bool office) {
  return cJSON_AddStringToObject(r, "state", "STATE_DISCONNECTED") &&
         cJSON_AddStringToObject(
             r, "message",
             office ? "Vesk client is connected via office" : "Vesk client is disconnected");
}

bool add_sign_in(cJSON* r, const service_kept_texts& kept, bool pending) {
  const char* url = kept.browser_url.c_str();
  return cJSON_AddBoolToObject(r, "authentication_pending", pending) &&
         (is_web_url(url) ? cJSON_AddStringToObject(r, "sso_url", url) != nullptr
                          : cJSON_AddNullToObject(r, "sso_url") != nullptr) &&
         cJSON_AddStringToObject(r, "site_blacklist_notice", kept.blacklist_notice.c_str());
}

bool add_software_update(cJSON* r) {
  cJSON* update = cJSON_AddObjectToObject(r, "software_update");
  if (update == nullptr) return false;
  char pending[kUpdateVersionTextSize];
  // A pending version is reported as status 2 with its number; otherwise the status is 0 and there
  // is no version field.
  if (update_manager_get_pending_version(pending, sizeof(pending))) {
    return cJSON_AddNumberToObject(update, "status", 2) &&
           cJSON_AddStringToObject(update, "version", pending);
  }
  return cJSON_AddNumberToObject(update, "status", 0) != nullptr;
}

bool full_status(bool office, const service_kept_texts& kept, std::string* out) {
  const service_driver_calls d = service_driver();
  // Decides which half of the status applies. Without a context the office argument is used as
  // given; with one, add_session_state replaces it with the driver's answer.
  const bool context = d.has_context != nullptr && d.has_context();
  const bool auth = auth_pending();
  vesk::cjson_ptr root(cJSON_CreateObject());
  if (!root) return false;
  cJSON* r = root.get();
  bool ok = cJSON_AddStringToObject(r, "type", "status") && cJSON_AddNumberToObject(r, "code", 0) &&
            add_version_fields(r);
  bool via_office = office;
  int state = 0;
  if (ok) {
    ok = context ? add_session_state(r, d, kept, &via_office, &state)
                 : add_no_session_state(r, office);
  }
  ok = ok && cJSON_AddBoolToObject(r, "connected_via_office", via_office);
  // An authenticated session normally has its access level from add_connection. For an office
  // client that is not authenticated the connection object is created here.
  if (ok && via_office && state != STATE_AUTHENTICATED) ok = ensure_connection_access_level(r);
  // Sign-in is reported as pending only while a session context exists, whatever the session's
  // view answers.
  ok = ok && add_sign_in(r, kept, context && auth) && add_network(r, d) && add_software_update(r) &&
       add_user_identity(r, d);
  if (!ok) return false;
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(r));
  if (!text) return false;
  *out = text.get();
  return true;
}

}  // namespace

bool build_full_status_json(bool office, std::string* out) {
  if (out == nullptr) return false;
  service_kept_texts kept;
  const bool link = caller_sees_link();
  {
    std::lock_guard<std::mutex> lock(g_texts_mutex);
    // auth_pending takes g_channels_mutex while g_texts_mutex is held, so no code may take the two
    // in the opposite order. The session's callback also runs under g_texts_mutex here and must
    // not call anything that takes it.
    if (!auth_pending()) g_texts.blacklist_notice.clear();
    kept = g_texts;
  }
  // The pending sign-in link is the session's user's alone.
  if (!link) kept.browser_url.clear();
  if (!full_status(office, kept, out)) return false;
  // The command line's frame is the tighter channel: long kept texts are cut, never the document.
  if (out->size() + 64 > vesk::platform::kCommandLineBodyMax) {
    kept.last_progress = cut(kept.last_progress, kDocumentTextCut);
    kept.browser_url = cut(kept.browser_url, kDocumentTextCut);
    kept.blacklist_notice = cut(kept.blacklist_notice, kDocumentTextCut);
    if (!full_status(office, kept, out)) return false;
  }
  return true;
}
