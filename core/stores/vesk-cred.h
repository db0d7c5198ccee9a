// The credential store: what a user's sign-in produced (workspace, account and user identity,
// steering URL, preferred PoP, per-user switches), kept as JSON so the daemon can reconnect,
// list and switch users without a new sign-in. The token is never part of the JSON file; it
// lives encrypted in a token file beside it (token-crypt.h).
//
// Files: the current credential file "latest_cred.cfg" in the data directory, which every
// successful store refreshes; a named file a client passes (default <working dir>/vesk_cred.cfg);
// and one file per (account, user) in <working dir>/users.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kCredTokenSize = 4096;
constexpr size_t kCredNameSize = 64;  // workspace, user_name, account_name
constexpr size_t kCredSteeringUrlSize = 2048;
constexpr size_t kCredPopAddressSize = 50;
constexpr size_t kCredSupportMessageSize = 512;
// The JSON text of a record stays below this.
constexpr size_t kCredJsonMax = 8192;
// <credential path>.tk is at most 131 characters.
constexpr size_t kCredTokenPathSize = 132;

// Zero-filled before use; texts end in a NUL within their width.
struct user_cred {
  char token[kCredTokenSize];  // in memory only
  char workspace[kCredNameSize];
  uint32_t account_id;
  uint32_t user_id;
  char steering_url[kCredSteeringUrlSize];
  char user_name[kCredNameSize];
  char account_name[kCredNameSize];
  char pop_address[kCredPopAddressSize];
  int32_t disable_tcp;  // -1 unset, 0, 1
  int32_t force_tcp;    // -1 unset, 0, 1
  bool telemetry_failure_chains_enabled;
  uint32_t pop_formation;
  bool connect_on_boot;
  bool device_posture_cache_enabled;
  bool site_blacklist_enabled;
  bool disable_preflight_network_change;
  int32_t support_type;
  char support_message[kCredSupportMessageSize];
  bool always_on;
};

// Builds the data directory and <data dir>/latest_cred.cfg once; the accessors below call it
// on first use, so the daemon's explicit call at start-up only fixes the moment.
void vesk_cred_init_paths();
const char* vesk_cred_data_dir();
const char* vesk_cred_latest_path();

// The JSON file, else the deprecated two-line form (token, then workspace). The token is not
// read from the token file here.
bool vesk_cred_load_from_file(user_cred* cred, const char* path);
// The same over a file's content already read (path only names it in the log).
bool vesk_cred_from_file_content(user_cred* cred, const char* path, const char* data, size_t len);
bool vesk_cred_load_user_id_from_file(const char* path, uint32_t* user_id);
// Writes the JSON (mode 0660), then refreshes latest_cred.cfg. A record without a token first
// removes the token files it would leave stale.
bool vesk_cred_store_to_file(const user_cred* cred, const char* path);
// Writes <data dir>/latest_cred.cfg (mode 0640), creating the data directory when missing.
bool save_latest_credential(const char* json_text);

// Indented JSON with a fixed key order, shorter than min(size, kCredJsonMax).
bool vesk_cred_to_json_buffer(const user_cred* cred, char* out, size_t size);
// Zeroes the record; false unless the text is a JSON object with a non-empty "workspace".
bool vesk_cred_from_json_buffer(user_cred* cred, const char* text);

// <dir>/users.
bool vesk_cred_user_store_dir(const char* dir, char* out, size_t size);
// <dir>/users/<first 10 bytes of SHA-1(account NUL user) in upper-case hex>.cfg, each text cut
// to 64 characters before hashing. Callers pass the account name, else the workspace.
bool vesk_cred_user_store_path(const char* dir, const char* account, const char* user, char* out,
                               size_t size);
// Creates dir (0770) and dir/users (0750) where missing. By path: a caller's folder is
// prepared through its descriptor instead (caller_cred_prepare_user_store).
bool vesk_cred_prepare_user_store(const char* dir);
bool vesk_cred_token_path(const char* cred_path, char* out, size_t size);
// A path a client may name: the current file, <working dir>/vesk_cred.cfg, or a ".cfg" file
// directly in <working dir>/users.
bool vesk_cred_path_allowed(const char* working_dir, const char* path);
bool vesk_cred_user_store_is_symlink(const char* dir);
// Deletes <cred path>.tk; a missing file is success.
bool vesk_cred_remove_token_file(const char* cred_path);

// Reads a file's metadata without following links (lstat, or a test's stand-in).
using cred_stat_fn = int (*)(const char* path, struct stat* out);
// Deletes a credential file and its token file, refusing (and deleting nothing) when either
// exists with a group other than the required one.
bool vesk_cred_remove_file_and_token_for_group(const char* path, gid_t group, cred_stat_fn status);

void vesk_cred_log(const user_cred* cred);
// The account text of a record: its account name when set, else its workspace.
const char* vesk_cred_account_text(const user_cred* cred);
bool vesk_cred_same_identity(const user_cred* a, const user_cred* b);
bool vesk_cred_matches_identity(const user_cred* cred, const char* account, const char* user);
