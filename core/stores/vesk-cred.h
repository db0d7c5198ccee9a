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

// What a credential file's bytes hold. Only a record is read as a credential; the others are
// read as no file.
enum cred_content {
  // A JSON object with a workspace, else the deprecated two-line form: a token line, then a
  // workspace of printable characters, at most 64 bytes with its line break.
  CRED_CONTENT_RECORD,
  CRED_CONTENT_EMPTY,    // nothing but blanks
  CRED_CONTENT_NO_ONE,   // a JSON object without a workspace
  CRED_CONTENT_DAMAGED,  // anything else: bytes no writer of the file makes
};
// Reads a file's content already read into *cred (zeroed unless it is a record); path only
// names it in the log, which tells a file that is no record once per state of its bytes.
cred_content vesk_cred_read_content(user_cred* cred, const char* path, const char* data,
                                    size_t len);
// True for a record.
bool vesk_cred_from_file_content(user_cred* cred, const char* path, const char* data, size_t len);
// The JSON file, else the deprecated two-line form (token, then workspace); any other content
// is read as no file. The token is not read from the token file here.
bool vesk_cred_load_from_file(user_cred* cred, const char* path);

// A damaged credential file is never replaced nor removed: a store or a removal that would
// take its place first moves it aside with its token file, "<name>" to
// "<name>.damaged-<UTC time>" ("-2" and on when that is taken) and "<name>.tk" to that name
// with ".tk", and logs where. rename(context, from, to_leaf) renames within the file's folder,
// never over an existing entry (0, or a negated errno: -EEXIST for a name taken). 0 when the
// file was moved; otherwise a negated errno, and nothing may take its place.
using cred_rename_fn = int (*)(const void* context, const char* from, const char* to_leaf);
int vesk_cred_keep_aside(cred_rename_fn rename, const void* context, const char* name,
                         const char* path);
// Whether a file's bytes are a damaged credential file (nothing is logged).
bool vesk_cred_content_is_damaged(const char* data, size_t len);
// For a file of the daemon's own (its folder reached by path): moves it aside when it is
// damaged. 0 when no damaged file stands there any more (none was, or it was moved).
int vesk_cred_keep_aside_if_damaged(const char* path);
bool vesk_cred_load_user_id_from_file(const char* path, uint32_t* user_id);
// Writes the JSON (mode 0660), then refreshes latest_cred.cfg. A record without a token first
// removes the token files it would leave stale; a damaged file at path is moved aside first.
bool vesk_cred_store_to_file(const user_cred* cred, const char* path);
// Writes <data dir>/latest_cred.cfg (mode 0640), creating the data directory when missing; a
// damaged file there is moved aside first.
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
