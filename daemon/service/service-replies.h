// Every message the daemon sends its clients leaves through these functions: replies to the
// request being handled, the client session's unsolicited messages (progress, sign-in URLs,
// prompts, results), update progress, notifications and the configuration frame the UI socket
// keeps for new UIs. An answer goes back on the connection its request came from; the client
// session's own messages go to the channels of the caller whose request started the session
// (and the daemon's state pushes to the current UI as well); status texts become the status
// JSON document for a request that asked for JSON, for a run whose connection's latest request
// did, and for a UI outside a request, and three texts that later status messages repeat are
// kept here. The pending sign-in link reaches the session's own user (and root) alone.
//
// The kept texts and each connection's form are shared by the service thread and the session's
// threads and are guarded by a lock; the reply context, the request's form with it, is the
// calling thread's own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ipc.pb-c.h"

namespace vesk::uiipc {
class UiIpcServer;
}

// The answer of a request that failed for want of memory or a document that did not fit: a
// Status with code -18 (ERR_MEM) and this text.
inline constexpr char kGenericFailureText[] =
    "Something went wrong. Contact your IT team or admin.";
inline constexpr int kGenericFailureCode = -18;

// Where a request came from.
enum reply_source : int {
  REPLY_SOURCE_CLI = 0,
  REPLY_SOURCE_UI = 1,
};

// Where the answers of one request go: the connection it came from on the socket of its source,
// and who is there (the kernel's word for the peer).
struct reply_target {
  int source = REPLY_SOURCE_CLI;
  int32_t connection = -1;
  uid_t uid = 0;
  bool uid_known = false;
};

// The request the calling thread is handling: its replies go back where it came from and carry
// its request id, in the form its connection's latest request asked for until
// service_reply_set_json says otherwise. The dispatcher opens and closes it around each request.
void service_reply_context_begin(const reply_target& from, uint32_t request_id);
void service_reply_context_end();
bool service_reply_in_handler();
// Whether the request being handled came from the command line's socket (false outside a
// request).
bool service_reply_to_command_line();
// The request being handled, as a worker takes it up to answer it later, off the service
// thread: its answers still go to the connection the request came from, with its id and in its
// form (the worker opens it with resume and closes it with end).
struct service_reply_context {
  bool in_handler = false;  // saved while a request was handled (else resume opens nothing)
  reply_target from;
  uint32_t request_id = 0;
  bool json = false;
};
service_reply_context service_reply_context_save();
void service_reply_context_resume(const service_reply_context& context);

// The client session's messages (progress, sign-in link or device code, prompts, the connect's
// result) belong to the caller of the request being handled from now on: a run that started.
// Each of the caller's later requests (a resend with a new id) keeps it so.
void service_replies_claim_session();
// The session of a run that no caller asked for (the resume at start): its messages go to that
// user's UI alone.
void service_replies_set_session_user(uid_t uid);
// Whether the caller of the request being handled is the session's user (or root), or no user
// holds the session.
bool service_replies_caller_holds_session();
// Whether the pending sign-in link may go to this user: the session's own user, when known,
// or root.
bool service_replies_sees_link(uid_t uid);
// Update progress goes to the caller of the request being handled (an update command).
void service_replies_claim_update();
// The session's end, told to the run that started it when another request ended it (a stop from
// another run): a Status without a request id on that run's connection; nothing when that run
// asked itself or has gone.
void service_replies_tell_session_run(int code, const char* text);
// The session as it stands now: who holds it, and which of the sessions claimed so far it is. A
// Disconnect takes it, so that the end it waits for is told to that session's run alone, however
// soon another session starts.
struct service_session_mark {
  bool held = false;
  reply_target holder;
  uint64_t generation = 0;
};
service_session_mark service_replies_session_mark();
// Whether no session was claimed since mark was taken.
bool service_replies_session_unchanged(const service_session_mark& mark);
// The end of mark's session, told to its run as above; nothing when that run has claimed a later
// session since.
void service_replies_tell_session_run(const service_session_mark& mark, int code, const char* text);

// The form of the request being handled: its status replies as the status document (a Json
// request) or as texts (a Text one, or one without a format); a Protobuf request keeps what its
// connection's latest request asked for. It is the request's and its connection's alone: the
// later messages of a run on that connection take it too, another caller's never. Outside a
// request it does nothing.
void service_reply_set_json(bool on);

// The two sockets, set by the service server while it runs (null: none).
void service_replies_attach(vesk::uiipc::UiIpcServer* cli, vesk::uiipc::UiIpcServer* ui);
void service_replies_detach();
bool service_ui_connected();
// Whether the caller of the request being handled has a UI of its own connected (outside a
// request, or for a caller nobody knows: whether any UI is).
bool service_ui_connected_for_caller();

// What the replies need to know of the client session. The daemon fills it when the session
// exists; until then no authentication is pending, the state is 0 and no location is known.
struct service_session_view {
  bool (*is_authentication_pending)() = nullptr;
  int (*client_state)() = nullptr;  // a vesk_state, STATE_DISCONNECTED without a client context
  bool (*client_location)(double* latitude, double* longitude) = nullptr;
};
void service_set_session_view(const service_session_view& view);
int service_server_get_client_state();
// Whether a sign-in of the session waits for the user.
bool service_authentication_pending();

// The core sender: bytes sent, or the failing size or write result.
ssize_t service_server_send_cmd_with_auth_state(IPCCommandId type, int code, const char* text,
                                                bool text_is_json, bool auth);
ssize_t service_server_send_cmd(IPCCommandId type, int code, const char* text);
ssize_t service_server_send_cmd_json(IPCCommandId type, int code, const char* text, bool json);
ssize_t service_server_send_status_message(int code, const char* text, bool via_office);
ssize_t service_server_send_blacklist_notice(const char* text);
// To the UI only: the size, or -107 when no UI is connected.
ssize_t service_server_send_ui_cmd(IPCCommandId type, int code, const char* text);
ssize_t service_server_send_ui_protobuf_cmd(IPCCommandId type, int code, const uint8_t* payload,
                                            size_t length);
// A user notification for the UI (title cut to 256 bytes, body to 4096); dropped without a UI
// or without title and body.
ssize_t service_server_send_user_notification(const char* title, const char* body);
ssize_t service_server_send_update_message(UpdateStatus status, const char* version,
                                           const char* package);

struct service_configuration {
  bool has_support_type = false;
  int support_type = 0;
  const char* support_message = nullptr;
  bool always_on = false;
};
void service_server_configuration_changed(const service_configuration* configuration);

// The status document: true with the printed JSON in out when it fits size.
bool build_status_json(int code, const char* text, bool via_office, const char* browser_url,
                       const char* notice, bool auth, char* out, size_t size);
bool build_version_json(char* out, size_t size);
// "Vesk Client: %d.%d.%d.%d\n" with the client's version.
std::string service_version_text();
bool service_server_build_configuration_frame(const service_configuration* configuration, char* out,
                                              size_t size);

// The kept texts, copied out, and their reset at service stop (the update message stays). Asked
// while a request is handled, the sign-in link is there only for the session's own user.
struct service_kept_texts {
  std::string last_progress;
  std::string browser_url;
  std::string blacklist_notice;
  std::string update_message;
};
service_kept_texts service_kept_texts_get();
void service_kept_texts_clear();
void service_kept_texts_clear_progress();
void service_kept_texts_clear_browser_url();
void service_kept_texts_clear_update_message();

// The name of a vesk_state ("STATE_DISCONNECTED" ... "STATE_WAITING_FOR_RECONNECT"), else
// "STATE_ERROR".
const char* service_state_name(int state);

// The full status document of a Status or Statistics request in JSON: version, state and
// connection, statistics, network health, software update, user identity and the current
// user. office: a disconnected client found the device in the office. Long kept texts are cut
// so that it fits the command line's frame.
bool build_full_status_json(bool office, std::string* out);
