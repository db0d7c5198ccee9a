// The users a device keeps, each in its own credential file: choosing the credential a connect
// request will use and checking it against the requested user, listing the stored users for
// the command-line client and the UI, preparing the add-user flow, and deleting a user's files
// safely. Runs on the service thread or the UI request thread, one call at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "caller-path.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "vesk-cred.h"
#include "vesk-errors.h"

// The reply buffer of the users listing.
constexpr size_t kUsersReplySize = 3968;
constexpr size_t kUsersListMax = 10;

// Fills cfg->cred: the record's own credential, else the named file, else the per-user file of
// the requested account and user (or the first file of the user store that holds them), else
// latest_cred.cfg when it was stored for the owner of the record's working folder. Files of
// the folder are read through it again (the record's working_folder).
bool service_users_select_credential(client_cfg* cfg);
// Selects, then checks that the credential is the requested user and account.
bool service_users_validate_previous_credentials(client_cfg* cfg);

// Called once per distinct stored user; returning false ends the walk with false.
using service_users_fn = bool (*)(void* context, const user_cred* cred, const char* path,
                                  bool selected);
// The current user (selected; only when it was stored for the folder's owner), the named
// file, then the folder's user store; at most kUsersListMax users, *truncated set when more
// exist. Without a folder nothing of a user is found.
bool service_users_for_each(const char* named_cred_path, const CallerFolder* folder,
                            service_users_fn callback, void* context, bool* truncated);
// {"type":"users","code":0,"users":[...]} without indentation, losing users from its end (and
// gaining "truncated") until it fits the buffer.
bool service_users_list_json(const char* named_cred_path, const CallerFolder* folder, char* out,
                             size_t size);

// 0 with the daemon's record zeroed and filled from the request (service_cfg_from_request),
// its defaults applied, the credential cleared and adding_user set; -16 while connected, -14
// for a request that gives no usable configuration, -84 when its working folder is not the
// caller's. The message text goes to `message` (at least 128 bytes).
int service_users_prepare_add_user(bool disconnected, const IPCCfg* request, client_cfg* cfg,
                                   char* message, size_t message_size);

// The codes of a deletion's result: the runtime's error codes, negated.
inline constexpr int kUserDeleted = 0;
inline constexpr int kUserDeleteRefused = -ERR_OS;               // -7: refused, or a removal failed
inline constexpr int kUserDeleteInvalidRequest = -ERR_ARG;       // -14: no user it can act on
inline constexpr int kUserDeleteConnected = -ERR_ILLEGAL_STATE;  // -16: a client is connected
inline constexpr int kUserDeleteReplyFailed = -ERR_MEM;          // -18: the JSON reply not built

struct user_delete_result {
  int code;  // one of the kUserDelete codes above (the reply's failure aside)
  char message[256];
  bool current_deleted;  // latest_cred.cfg was among the deleted files
};

// Deletes the requested user's credential files (and their token files) in the caller's
// folder, and the current credential file when it is that user's and was stored for the
// folder's owner, when every file of the plan holds that user and is a file of the owner (or
// the daemon's); otherwise deletes nothing.
user_delete_result service_user_delete(const IPCCfg* request, const CallerFolder* folder,
                                       bool disconnected);

using user_delete_send_fn = ssize_t (*)(IPCCommandId id, int code, const char* text, bool json);
using user_delete_after_clear_fn = void (*)();
// Opens the request's working folder as the caller's (-84 when it is not), deletes, runs
// after_clear when the current user's file went, then sends the reply (the delete_user JSON
// when asked for, else the plain message).
void service_user_delete_send_response(const IPCCfg* request, bool json, bool disconnected,
                                       user_delete_send_fn send,
                                       user_delete_after_clear_fn after_clear);

// A credential file that loads and holds the user (and, with an account, matches it; without
// one, denotes the same user as the reference when one is given).
struct cred_place;
bool vesk_cred_file_matches_request(const CallerFolder* folder, const cred_place& place,
                                    const char* account, const char* user,
                                    const user_cred* reference, user_cred* loaded);
