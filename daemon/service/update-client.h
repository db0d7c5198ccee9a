// The update client: asks the provider's update service whether a newer client exists, fetches
// the package and its detached signature into the daemon's update directory, and hands a package
// whose signature verifies to the system's package tool. Only the update manager uses it; it
// logs on "update_mngr".
//
// Everything goes over https only (redirects included), and a package is installed only when
// its signature verifies against the package-signing key of the build; without a key nothing
// is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ipc.pb-c.h"

// A client version: four numbers from 0 to 2^31-1, shown as "%d.%d.%d.%d".
struct client_version {
  int32_t major;
  int32_t minor;
  int32_t build;
  int32_t revision;
};

constexpr size_t kUpdateVersionTextSize = 128;
constexpr size_t kUpdateUrlSize = 2048;

// One answer of the update service.
struct update_record {
  client_version version;
  char version_text[kUpdateVersionTextSize];
  char url[kUpdateUrlSize];  // the package's download URL; empty when there is nothing to fetch
};

// "%d.%d.%d.%d" of a version.
std::string client_version_text(const client_version& version);

// The stop flag of the running request or download: cleared before each request, set by the
// manager's stop. While the client is closed (the manager stopping) every request ends at
// once, whatever clears the flag.
void update_reset_stop_req();
void update_stop_curl_req();
void update_client_close(bool closed);

// The query URL for the current credential file: the service URL with the package type, the
// machine, the running version, the user, the account and the user id. False (logged) when the
// credential lacks a user or an account or no service URL can be had.
bool prepare_update_request(const client_version& current, const char* cred_path, char* url,
                            size_t size);
// The service URL: the regional "client-upgrade" URL of "vesk_regional.cfg" when it is valid,
// else, when the regional configuration allows the fallback, the legacy service of the
// credential's formation; each ends in "/getClientVersion".
bool get_upgrade_service_url(uint32_t formation, char* url, size_t size);
// One GET of the query URL into body (cut to size - 1 bytes): 0, -1 for an empty or non-https
// URL, else the transfer's error code.
int request_update_query(const char* url, char* body, size_t size);
// The service's answer: a JSON object with the texts "version" and "url". False (the record
// cleared) for anything else, also for a version with a part outside 0..2^31-1.
bool parse_update_response(const char* body, update_record* record);
// Up to four dot-separated decimal numbers (missing ones 0, further ones ignored; a part ends
// at its first non-digit, so "5.2.0.1-rc1" reads as 5.2.0.1). False for a null text or a part
// that is negative or above 2^31-1.
bool convert_version(const char* text, client_version* out);
// Component by component, major first: 1 when the offered version is newer, -1 when it is
// older, 0 when both are equal.
int client_version_compare(const client_version& current, const client_version& offered);
// Update_needed (the record holds the offered version and its URL), Already_updated (URL
// cleared) or Check_failed.
UpdateStatus query_latest_version(const client_version& current, const char* cred_path,
                                  update_record* record);

// The daemon's update directory, <data dir>/update: root's own, mode 0700. Packages, their
// signatures and the installers' logs live there, nowhere else.
std::string update_dir_path();
// Fetches the record's package and its signature (<url>.sig) into the update directory under
// the last segment of the URL, and checks the signature. 0 with the package's path in path,
// else -1 or the transfer's error code (nothing is left under the final names).
int download_package(const update_record* record, char* path, size_t size);
// Where download_package puts the record's package; "" when its URL names no file.
std::string update_package_path(const update_record* record);
// Removes from the update directory every package, signature and partial download but the
// package named keep (a name in the directory, or "") and its signature; the installers' logs
// stay. Skipped while a download runs, whose files are not yet anybody's.
void update_dir_sweep(const std::string& keep);
// One https transfer (redirects followed to https URLs only) into the file name of the
// directory dir_fd: written under a temporary name and renamed once complete. 0, 6 without a
// URL, the transfer's error code, or -1.
int update_download_file(const char* url, int dir_fd, const char* name);

// Hands the package (a path in the update directory) to dpkg once its signature verifies and
// it carries, in its control field "Vesk-Client-Version", the offered client version, newer
// than the running one: as a transient unit of the service manager where one runs (so that
// stopping the daemon's own unit does not stop it), else in a session of its own. The clients
// learn that the installation starts (Installing); when the installer ends, on_end is called
// with the version and the installer's exit status. False when nothing was started, with the
// reason in refusal when the package's version was refused.
using install_end_fn = void (*)(const char* version, int status);
bool install_pkg(const char* package, const char* version, const client_version& running,
                 install_end_fn on_end, std::string* refusal = nullptr);
// Why a package carrying the client version `carried` may not replace the running client when
// `offered` was offered: "" when it is exactly four numbers, equal to the offered version and
// newer than the running one.
std::string update_version_refusal(const std::string& carried, const char* offered,
                                   const client_version& running);
// Whether a started installer is still being watched.
bool update_install_running();
// Stops watching the installer (it goes on by itself).
void update_install_watch_stop();

// What deployments and tests may change.
struct update_client_settings {
  // The package-signing public key (base64 of its DER SubjectPublicKeyInfo, RSA or EC keys,
  // SHA-256 signatures); empty: no package is installed.
  std::string signing_key;
  // A download slower than low_speed_limit bytes per second for low_speed_time_s ends.
  long low_speed_limit = 1024;
  long low_speed_time_s = 60;
  // The whole download, name lookups and redirects included.
  long download_limit_ms = 3600L * 1000;
};
update_client_settings update_client_get_settings();
void update_client_set_settings(const update_client_settings& settings);
