// A user's stored sign-in in the caller's own folder: its credential files ("vesk_cred.cfg"
// and the per-user files of "users"), their token files and the telemetry file, all reached
// through the folder's descriptor (caller-path.h) and handed to the folder's owner; and the
// current credential file "latest_cred.cfg" of the data directory, which the daemon keeps for
// the owner it was stored for and lets no other caller use or clear.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "caller-path.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "vesk-cred.h"

// The telemetry file's fixed name in the working folder.
inline constexpr char kTelemetryFileName[] = "vesk_telemetry.cfg";

// Where a credential path points: the current credential file, or a file of the folder.
struct cred_place {
  bool latest = false;
  std::string name;  // in the folder: "vesk_cred.cfg" or "users/<name>.cfg"
};
// False for a path a caller may not name (vesk_cred_path_allowed), and for the current file
// when it was not stored for the folder's owner.
bool caller_cred_place(const CallerFolder* folder, const char* path, cred_place* out);
// The place's path as the channel shows it.
std::string caller_cred_path(const CallerFolder* folder, const cred_place& place);
// The per-user file of (account, user) in the folder.
bool caller_cred_user_place(const CallerFolder& folder, const char* account, const char* user,
                            cred_place* out);

// Whether latest_cred.cfg was stored for the folder's owner (written with "owner_uid").
bool latest_cred_is_for(const CallerFolder* folder);

bool caller_cred_load(const CallerFolder* folder, const cred_place& place, user_cred* out);
bool caller_cred_exists(const CallerFolder* folder, const cred_place& place);
// Whether the place's token file is there, readable or not.
bool caller_token_exists(const CallerFolder* folder, const cred_place& place);
// Decrypts the place's token file into out (at least kCredTokenSize bytes).
bool caller_token_load(const CallerFolder* folder, const cred_place& place, char* out,
                       size_t out_size);
// Encrypts the token into <name>.tk in the folder and into latest_cred.cfg.tk.
bool caller_token_save(const CallerFolder& folder, const char* name, const char* token);
// Writes the credential (mode 0660, the owner's) into the folder, first removing the token
// files a record without a token would leave stale; then refreshes latest_cred.cfg for the
// folder's owner.
bool caller_cred_store(const CallerFolder& folder, const char* name, const user_cred* cred);
// Removes a credential file with its token file, or neither when one of them is not a file the
// daemon or the owner made there.
bool caller_cred_remove(const CallerFolder* folder, const cred_place& place);
// "users" (0750) in the folder.
bool caller_cred_prepare_user_store(const CallerFolder& folder);
// The ".cfg" files of "users", as places.
std::vector<cred_place> caller_cred_user_store(const CallerFolder* folder);

// The run's working folder again (the record's working_folder): 0, or a negated errno when
// the record has none or the folder is no longer that one.
int caller_folder_of(const client_cfg* cfg, CallerFolder* out);

// Filling the record from a request's configuration, for the caller of the request being
// handled: unpacked (nothing read), its working folder opened as the caller's and kept as the
// record's working_folder, then the credential file the request names and the telemetry file
// of the folder read from it.
enum request_cfg_result {
  REQUEST_CFG_OK = 0,
  REQUEST_CFG_UNUSABLE,           // no configuration
  REQUEST_CFG_FOLDER_REFUSED,     // the working folder is not the caller's
  REQUEST_CFG_CRED_PATH_REFUSED,  // a credential file the caller may not name
};
request_cfg_result service_cfg_from_request(const IPCCfg* request, client_cfg* cfg);
// The reading half, for a record whose folder is known (null: none).
request_cfg_result service_read_request_files(client_cfg* cfg, const CallerFolder* folder);
// The refusal of a credential file the caller may not name (code -14).
inline constexpr char kCredPathRefusedText[] =
    "Can't read the credentials. Contact your IT team or admin.";
