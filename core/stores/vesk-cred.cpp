#include "vesk-cred.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "caller-path.h"
#include "formation.h"
#include "platform-paths.h"
#include "store-log-modules.h"
#include "store-notes.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_hash.h"
#include "utils/base/vesk_json.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_cred;

namespace {

constexpr size_t kProcessPathSize = 256;
constexpr size_t kDeprecatedMax = 4160;
constexpr size_t kUserStoreDirMax = 4095;
constexpr size_t kAllowedPathMax = 127;
constexpr char kLatestName[] = "latest_cred.cfg";

char g_data_dir[kProcessPathSize];
char g_latest_path[kProcessPathSize];

void build_paths() {
  copy_bounded(g_data_dir, sizeof(g_data_dir), platform_opt_dir(), std::strlen(platform_opt_dir()));
  int n = std::snprintf(g_latest_path, sizeof(g_latest_path), "%s/%s", g_data_dir, kLatestName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(g_latest_path)) g_latest_path[0] = '\0';
  VLOG_D(ld, "cred paths resolved: opt=\"%s\" cred=\"%s\"", g_data_dir, g_latest_path);
}

// A record's text field, never read past its width.
std::string field(const char* text, size_t width) {
  return std::string(text, strnlen(text, width));
}

std::string content_note(const char* text) {
  return text == nullptr ? "(none)" : "(" + std::to_string(std::strlen(text)) + " bytes)";
}

bool same_text(const char* a, const char* b) {
  return a[0] != '\0' && b[0] != '\0' && std::strncmp(a, b, kCredNameSize) == 0;
}

// JSON ----------------------------------------------------------------------------------------

bool add_string(cJSON* root, const char* key, const char* text, size_t width) {
  return cJSON_AddStringToObject(root, key, field(text, width).c_str()) != nullptr;
}
bool add_number(cJSON* root, const char* key, double value) {
  return cJSON_AddNumberToObject(root, key, value) != nullptr;
}
bool add_bool(cJSON* root, const char* key, bool value) {
  return cJSON_AddBoolToObject(root, key, value) != nullptr;
}

void read_text(const cJSON* root, const char* key, char* out, size_t width) {
  if (!json_get_str_field_copy(root, key, out, width)) VLOG_V(ld, "Failed to parse %s", key);
}

void read_bool(const cJSON* root, const char* key, bool lenient, bool fallback, bool* out,
               bool log_missing = true) {
  bool ok = lenient ? json_get_flag_field(root, key, out) : json_get_bool_field(root, key, out);
  if (ok) return;
  *out = fallback;
  if (log_missing) VLOG_V(ld, "Failed to parse %s", key);
}

// What an empty file or a record of no one counts as; a Connect that names it removes it.
constexpr char kNamesNoOne[] = "it names no one, and the file is left as it is";
// How many names a damaged file may be tried under within one second.
constexpr int kAsideAttempts = 10;

// Deprecated two-line form ---------------------------------------------------------------------

bool printable(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The two lines of the deprecated form, or why the bytes are not that form.
enum class deprecated_fault { none, size, no_line_break, lengths, workspace_text };
struct deprecated_lines {
  size_t token_len = 0;  // the first line without its break (the token stops at a NUL in it)
  const char* workspace = nullptr;
  size_t workspace_len = 0;  // without its trailing line breaks
};

// The token line, then the workspace: printable text of at most 64 bytes with its line break.
// Any bytes with a line break somewhere would otherwise pass for a token and a workspace, and
// the user they named matches no one.
deprecated_fault split_deprecated(const char* text, size_t len, deprecated_lines* out) {
  if (len == 0 || len > kDeprecatedMax) return deprecated_fault::size;
  const char* newline = static_cast<const char*>(std::memchr(text, '\n', len));
  if (newline == nullptr) return deprecated_fault::no_line_break;
  const size_t first_line = static_cast<size_t>(newline - text) + 1;  // the token and its break
  const size_t rest = len - first_line;
  if (first_line > kCredTokenSize || rest == 0 || rest > kCredNameSize) {
    return deprecated_fault::lengths;
  }
  size_t workspace_len = rest;
  const char* workspace = newline + 1;
  while (workspace_len > 0 &&
         (workspace[workspace_len - 1] == '\n' || workspace[workspace_len - 1] == '\r')) {
    --workspace_len;
  }
  if (workspace_len == 0 || !printable(workspace, workspace_len)) {
    return deprecated_fault::workspace_text;
  }
  out->token_len = first_line - 1;
  out->workspace = workspace;
  out->workspace_len = workspace_len;
  return deprecated_fault::none;
}

// The two-line form into the record; false (after logging why) for bytes of another form, the
// record then left as it was.
bool read_deprecated(user_cred* cred, const char* path, const char* text, size_t len) {
  deprecated_lines lines;
  const deprecated_fault fault = split_deprecated(text, len, &lines);
  if (fault == deprecated_fault::size) {
    VLOG_E(ld, "cred is either too long or empty (length=%d, max=%d)", static_cast<int>(len),
           static_cast<int>(kDeprecatedMax));
    return false;
  }
  VLOG_V(ld, "got user credentials from file: %s", path);
  switch (fault) {
    case deprecated_fault::no_line_break:
      VLOG_E(ld, "error reading workspace from file \"%s\"", path);
      return false;
    case deprecated_fault::lengths: {
      const char* newline = static_cast<const char*>(std::memchr(text, '\n', len));
      const size_t first_line = static_cast<size_t>(newline - text) + 1;
      VLOG_E(ld,
             "token or workspace is either too long or empty:\n\ttoken_len=%d | "
             "token_len_max=%d\n\tworkspace_len=%d | workspace_len_max=%d",
             static_cast<int>(first_line), static_cast<int>(kCredTokenSize),
             static_cast<int>(len - first_line), static_cast<int>(kCredNameSize));
      return false;
    }
    case deprecated_fault::workspace_text:
      VLOG_E(ld, "the workspace of file \"%s\" is empty or not printable text", path);
      return false;
    case deprecated_fault::size:
    case deprecated_fault::none:
      break;
  }
  copy_bounded(cred->token, sizeof(cred->token), text, strnlen(text, lines.token_len));
  copy_bounded(cred->workspace, sizeof(cred->workspace), lines.workspace, lines.workspace_len);
  VLOG_V(ld,
         "got token and workspace from stored credentials:\n\ttoken (len=%d):\n\t"
         "workspace (len=%d): \n\t\t%s",
         static_cast<int>(lines.token_len), static_cast<int>(lines.workspace_len), cred->workspace);
  return true;
}

bool blank(const char* data, size_t len) {
  return std::string_view(data, len).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A JSON document cut short or broken is damaged, not the two-line form, so that none of its
// lines is taken for a token.
bool broken_json(const std::string& text, const cJSON* parsed) {
  return parsed == nullptr && text[text.find_first_not_of(" \t\r\n")] == '{';
}

// What the bytes hold, read into the record when they are one.
cred_content classify_content(user_cred* cred, const char* name, const char* data, size_t len) {
  std::memset(cred, 0, sizeof(*cred));
  if (data == nullptr || blank(data, len)) return CRED_CONTENT_EMPTY;
  bool json_object = false;
  // A text with a NUL inside is no JSON document; the two-line reader sees all of it.
  if (strnlen(data, len) == len) {
    const std::string text(data, len);
    if (vesk_cred_from_json_buffer(cred, text.c_str())) return CRED_CONTENT_RECORD;
    const vesk::cjson_ptr root(cJSON_Parse(text.c_str()));
    if (broken_json(text, root.get())) return CRED_CONTENT_DAMAGED;
    json_object = json_is_object(root.get());
  }
  std::memset(cred, 0, sizeof(*cred));
  if (read_deprecated(cred, name, data, len)) return CRED_CONTENT_RECORD;
  return json_object ? CRED_CONTENT_NO_ONE : CRED_CONTENT_DAMAGED;
}

// Keeping a damaged file aside --------------------------------------------------------------

// The time a damaged file was found, in its new name: UTC, to the second.
std::string aside_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "";
  if (gmtime_r(&now, &utc) == nullptr ||
      std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc) == 0) {
    return "0";
  }
  return stamp;
}

// The path of a name beside the file at path.
std::string beside(const char* path, const std::string& leaf) {
  const std::string_view p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? leaf : std::string(p.substr(0, slash + 1)) + leaf;
}

// What a damaged file counts as until something would take its place.
constexpr char kReadAsAbsent[] =
    "it is read as absent, and moved aside before anything is stored in its place";

struct folder_by_path {
  int fd;
};

int rename_in_folder(const void* context, const char* from, const char* to_leaf) {
  return rename_without_replacing(static_cast<const folder_by_path*>(context)->fd, from, to_leaf);
}

// Reads the whole file; false after logging when it is missing or unreadable.
bool read_cred_file(const char* path, vesk::malloc_ptr<char>* text, size_t* len) {
  char* raw = nullptr;
  int rc = read_whole_file(path, &raw, len);
  text->reset(raw);
  if (rc == -ENOENT) {
    VLOG_W(ld, "Config file doesn't exists: %s", path);
    return false;
  }
  if (rc != 0) {
    VLOG_E(ld, "Failed reading cred file from path= \"%s\", errno=%s", path, std::strerror(-rc));
    return false;
  }
  return true;
}

// Metadata of one file of a pair: 0 present with the right group, 1 absent, -1 refused.
int group_check(const char* path, gid_t group, cred_stat_fn status, const char** reason) {
  struct stat st {};
  errno = 0;
  if (status(path, &st) != 0) {
    if (errno == ENOENT) return 1;
    VLOG_E(ld, "Credential deletion refused: failed reading file metadata, errno=%d", errno);
    *reason = "metadata";
    return -1;
  }
  if (st.st_gid != group) {
    VLOG_E(ld, "Credential deletion refused: file does not belong to the required group");
    *reason = "group";
    return -1;
  }
  return 0;
}

}  // namespace

void vesk_cred_init_paths() {
  static std::once_flag once;
  std::call_once(once, build_paths);
}

const char* vesk_cred_data_dir() {
  vesk_cred_init_paths();
  return g_data_dir;
}

const char* vesk_cred_latest_path() {
  vesk_cred_init_paths();
  return g_latest_path;
}

bool vesk_cred_to_json_buffer(const user_cred* cred, char* out, size_t size) {
  if (cred == nullptr || out == nullptr || size == 0) return false;
  vesk::cjson_ptr root(cJSON_CreateObject());
  cJSON* r = root.get();
  bool ok =
      r != nullptr && add_string(r, "workspace", cred->workspace, kCredNameSize) &&
      add_number(r, "account_id", cred->account_id) && add_number(r, "user_id", cred->user_id) &&
      add_string(r, "user_name", cred->user_name, kCredNameSize) &&
      add_string(r, "account_name", cred->account_name, kCredNameSize) &&
      add_string(r, "steering_url", cred->steering_url, kCredSteeringUrlSize) &&
      add_string(r, "pop_address", cred->pop_address, kCredPopAddressSize) &&
      add_number(r, "pop_formation", cred->pop_formation) &&
      (cred->disable_tcp == -1 || add_number(r, "disable_tcp", cred->disable_tcp)) &&
      (cred->force_tcp == -1 || add_number(r, "force_tcp", cred->force_tcp)) &&
      add_bool(r, "telemetry_failure_chains_enabled", cred->telemetry_failure_chains_enabled) &&
      add_bool(r, "connect_on_boot", cred->connect_on_boot) &&
      add_bool(r, "device_posture_cache_enabled", cred->device_posture_cache_enabled) &&
      add_bool(r, "site_blacklist_enabled", cred->site_blacklist_enabled) &&
      add_bool(r, "disable_preflight_network_change", cred->disable_preflight_network_change) &&
      add_number(r, "support_type", cred->support_type) &&
      add_string(r, "support_message", cred->support_message, kCredSupportMessageSize) &&
      add_bool(r, "always_on", cred->always_on);
  if (!ok) return false;
  vesk::malloc_ptr<char> text(cJSON_Print(r));
  if (!text) return false;
  size_t len = std::strlen(text.get());
  if (len >= size || len >= kCredJsonMax) return false;
  std::memcpy(out, text.get(), len + 1);
  return true;
}

bool vesk_cred_from_json_buffer(user_cred* cred, const char* text) {
  if (cred == nullptr) return false;
  std::memset(cred, 0, sizeof(*cred));
  vesk::cjson_ptr root(text != nullptr ? cJSON_Parse(text) : nullptr);
  if (!json_is_object(root.get())) {
    // The text may hold a token: only its size reaches the log.
    VLOG_E(ld, "Failed to parse cred from json buffer: %s", content_note(text).c_str());
    return false;
  }
  const cJSON* r = root.get();
  if (!json_get_str_field_copy(r, "workspace", cred->workspace, kCredNameSize) ||
      cred->workspace[0] == '\0') {
    std::memset(cred->workspace, 0, sizeof(cred->workspace));
    VLOG_E(ld, "Failed to parse %s", "workspace");
    return false;
  }
  read_text(r, "token", cred->token, kCredTokenSize);
  read_text(r, "steering_url", cred->steering_url, kCredSteeringUrlSize);
  if (!json_get_uint_field(r, "account_id", &cred->account_id)) {
    VLOG_V(ld, "Failed to parse account_id");
  }
  if (!json_get_uint_field(r, "user_id", &cred->user_id)) VLOG_V(ld, "Failed to parse user_id");
  read_text(r, "user_name", cred->user_name, kCredNameSize);
  read_text(r, "account_name", cred->account_name, kCredNameSize);
  read_text(r, "pop_address", cred->pop_address, kCredPopAddressSize);
  if (!json_get_uint_field(r, "pop_formation", &cred->pop_formation)) {
    VLOG_V(ld, "Failed to parse %s", "pop_formation");
  }
  if (!json_get_int_field(r, "disable_tcp", &cred->disable_tcp)) {
    cred->disable_tcp = -1;
    VLOG_V(ld, "Failed to parse %s", "disable_tcp");
  }
  if (!json_get_int_field(r, "force_tcp", &cred->force_tcp)) {
    cred->force_tcp = -1;
    VLOG_V(ld, "Failed to parse %s", "force_tcp");
  }
  read_bool(r, "telemetry_failure_chains_enabled", true, false,
            &cred->telemetry_failure_chains_enabled);
  read_bool(r, "connect_on_boot", false, false, &cred->connect_on_boot);
  read_bool(r, "device_posture_cache_enabled", false, false, &cred->device_posture_cache_enabled);
  read_bool(r, "site_blacklist_enabled", true, true, &cred->site_blacklist_enabled);
  read_bool(r, "disable_preflight_network_change", true, false,
            &cred->disable_preflight_network_change, false);
  if (!json_get_int_field(r, "support_type", &cred->support_type)) {
    VLOG_V(ld, "Failed to parse %s", "support_type");
  }
  read_text(r, "support_message", cred->support_message, kCredSupportMessageSize);
  read_bool(r, "always_on", false, false, &cred->always_on);
  return true;
}

bool vesk_cred_load_from_file(user_cred* cred, const char* path) {
  if (cred == nullptr || path == nullptr || path[0] == '\0') return false;
  VLOG_V(ld, "Loading credential file: %s", path);
  vesk::malloc_ptr<char> text;
  size_t len = 0;
  if (!read_cred_file(path, &text, &len)) return false;
  return vesk_cred_from_file_content(cred, path, text.get(), len);
}

cred_content vesk_cred_read_content(user_cred* cred, const char* path, const char* data,
                                    size_t len) {
  if (cred == nullptr) return CRED_CONTENT_EMPTY;
  const char* name = path != nullptr ? path : "";
  const cred_content content = classify_content(cred, name, data, len);
  switch (content) {
    case CRED_CONTENT_EMPTY:
      store_note_damaged(ld, "Credential file", name, "empty", kNamesNoOne, data, len);
      break;
    case CRED_CONTENT_NO_ONE:
      store_note_damaged(ld, "Credential file", name, "a record without a workspace", kNamesNoOne,
                         data, len);
      break;
    case CRED_CONTENT_DAMAGED:
      store_note_damaged(ld, "Credential file", name, "damaged", kReadAsAbsent, data, len);
      break;
    case CRED_CONTENT_RECORD:
      break;
  }
  return content;
}

bool vesk_cred_from_file_content(user_cred* cred, const char* path, const char* data, size_t len) {
  return vesk_cred_read_content(cred, path, data, len) == CRED_CONTENT_RECORD;
}

bool vesk_cred_content_is_damaged(const char* data, size_t len) {
  if (data == nullptr || blank(data, len)) return false;
  if (strnlen(data, len) == len) {
    const std::string text(data, len);
    const vesk::cjson_ptr root(cJSON_Parse(text.c_str()));
    // Any JSON object is a record, of someone or of no one.
    if (json_is_object(root.get())) return false;
    if (broken_json(text, root.get())) return true;
  }
  deprecated_lines lines;
  return split_deprecated(data, len, &lines) != deprecated_fault::none;
}

int vesk_cred_keep_aside(cred_rename_fn rename, const void* context, const char* name,
                         const char* path) {
  const std::string_view name_view(name);
  const size_t slash = name_view.rfind('/');
  const std::string leaf(slash == std::string_view::npos ? name_view : name_view.substr(slash + 1));
  const std::string stamp = aside_stamp();
  std::string aside;
  int rc = -EEXIST;
  for (int attempt = 1; attempt <= kAsideAttempts && rc == -EEXIST; ++attempt) {
    aside = leaf;
    aside.append(".damaged-").append(stamp);
    if (attempt > 1) aside.append("-").append(std::to_string(attempt));
    rc = rename(context, name, aside.c_str());
  }
  if (rc != 0) {
    VLOG_E(ld, "Failed moving the damaged credential file \"%s\" aside: %s", path,
           std::strerror(-rc));
    return rc;
  }
  // The token file belongs to the record it was sealed for: it goes with it.
  const std::string token = std::string(name) + ".tk";
  const int token_rc = rename(context, token.c_str(), (aside + ".tk").c_str());
  if (token_rc != 0 && token_rc != -ENOENT) {
    VLOG_E(ld, "Failed moving the token file of the damaged credential file \"%s\" aside: %s", path,
           std::strerror(-token_rc));
  }
  const std::string kept = beside(path, aside);
  const std::string token_kept = token_rc == 0 ? ", its token file as \"" + kept + ".tk\"" : "";
  VLOG_W(ld, "Kept the damaged credential file \"%s\" as \"%s\"%s", path, kept.c_str(),
         token_kept.c_str());
  return 0;
}

int vesk_cred_keep_aside_if_damaged(const char* path) {
  char* raw = nullptr;
  size_t len = 0;
  const int read = read_whole_file(path, &raw, &len);
  const vesk::malloc_ptr<char> text(raw);
  if (read != 0 || !vesk_cred_content_is_damaged(text.get(), len)) {
    if (text) OPENSSL_cleanse(text.get(), len);
    return 0;
  }
  OPENSSL_cleanse(text.get(), len);
  const std::string_view p(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "."
                          : slash == 0                    ? "/"
                                                          : std::string(p.substr(0, slash));
  const std::string leaf(slash == std::string_view::npos ? p : p.substr(slash + 1));
  const vesk::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int rc = errno != 0 ? -errno : -EIO;
    VLOG_E(ld, "Failed moving the damaged credential file \"%s\" aside: %s", path,
           std::strerror(-rc));
    return rc;
  }
  const folder_by_path context{folder.get()};
  return vesk_cred_keep_aside(rename_in_folder, &context, leaf.c_str(), path);
}

bool vesk_cred_load_user_id_from_file(const char* path, uint32_t* user_id) {
  if (path == nullptr || user_id == nullptr) return false;
  VLOG_D(ld, "vesk_cred_load_user_id_from_file: %s", path);
  vesk::malloc_ptr<char> text;
  size_t len = 0;
  if (!read_cred_file(path, &text, &len)) return false;
  vesk::cjson_ptr root(cJSON_Parse(text.get()));
  if (!root) {
    VLOG_E(ld, "Failed to parse cred from json buffer: %s", content_note(text.get()).c_str());
    return false;
  }
  return json_get_uint_field(root.get(), "user_id", user_id);
}

bool save_latest_credential(const char* json_text) {
  if (json_text == nullptr) return false;
  const char* dir = vesk_cred_data_dir();
  struct stat st {};
  if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
    VLOG_V(ld, "already exists path= \"%s\"", dir);
  } else if (::mkdir(dir, 0775) == 0) {
    VLOG_D(ld, "Created path= \"%s\"", dir);
  } else {
    VLOG_E(ld, "Failed creating path= \"%s\", errno=%s", dir, std::strerror(errno));
    return false;
  }
  const char* latest = vesk_cred_latest_path();
  if (vesk_cred_keep_aside_if_damaged(latest) != 0) return false;
  int rc = atomic_write_file(latest, json_text, std::strlen(json_text), 0640);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing credential file to '%s': %s", latest,
           atomic_write_error_text(latest, rc).c_str());
    return false;
  }
  VLOG_D(ld, "Saved cred file to path= \"%s\"", latest);
  return true;
}

bool vesk_cred_store_to_file(const user_cred* cred, const char* path) {
  if (cred == nullptr || path == nullptr || path[0] == '\0') return false;
  if (vesk_cred_keep_aside_if_damaged(path) != 0) return false;
  char text[kCredJsonMax];
  if (!vesk_cred_to_json_buffer(cred, text, sizeof(text))) {
    VLOG_E(ld, "Failed converting credentials into JSON");
    return false;
  }
  if (cred->token[0] == '\0') {
    bool cleared = vesk_cred_remove_token_file(path);
    if (cleared && std::strcmp(path, vesk_cred_latest_path()) != 0) {
      cleared = vesk_cred_remove_token_file(vesk_cred_latest_path());
    }
    if (!cleared) {
      VLOG_E(ld, "Failed clearing stale credential token files");
      return false;
    }
  }
  int rc = atomic_write_file(path, text, std::strlen(text), 0660);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing credential file to '%s': %s", path,
           atomic_write_error_text(path, rc).c_str());
    return false;
  }
  save_latest_credential(text);
  return true;
}

bool vesk_cred_user_store_dir(const char* dir, char* out, size_t size) {
  if (dir == nullptr || out == nullptr || size == 0) return false;
  int n = std::snprintf(out, size, "%s/users", dir);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool vesk_cred_user_store_path(const char* dir, const char* account, const char* user, char* out,
                               size_t size) {
  if (dir == nullptr || account == nullptr || user == nullptr || out == nullptr || size == 0 ||
      account[0] == '\0' || user[0] == '\0') {
    return false;
  }
  char store[kUserStoreDirMax + 1];
  if (!vesk_cred_user_store_dir(dir, store, sizeof(store))) return false;

  sha1_ctx ctx;
  sha1_init(&ctx);
  const uint8_t separator = 0;
  sha1_update(&ctx, reinterpret_cast<const uint8_t*>(account),
              static_cast<uint32_t>(strnlen(account, kCredNameSize)));
  sha1_update(&ctx, &separator, 1);
  sha1_update(&ctx, reinterpret_cast<const uint8_t*>(user),
              static_cast<uint32_t>(strnlen(user, kCredNameSize)));
  uint8_t digest[20];
  sha1_final(&ctx, digest);
  char name[21];
  hex_encode(name, digest, 10);
  name[20] = '\0';

  int need = std::snprintf(nullptr, 0, "%s/%s.cfg", store, name);
  if (need < 0 || static_cast<size_t>(need) >= size) {
    VLOG_E(ld, "User credential store path does not fit caller buffer (need %d, have %zu)",
           need + 1, size);
    return false;
  }
  std::snprintf(out, size, "%s/%s.cfg", store, name);
  return true;
}

bool vesk_cred_prepare_user_store(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') {
    VLOG_E(ld, "Cannot prepare credential user directory without a working path");
    return false;
  }
  int rc = ensure_dir(dir, 0770);
  if (rc != 0) {
    VLOG_E(ld, "Failed preparing credential directory, errno=%d", -rc);
    return false;
  }
  char store[kUserStoreDirMax + 1];
  if (!vesk_cred_user_store_dir(dir, store, sizeof(store))) return false;
  rc = ensure_dir(store, 0750);
  if (rc != 0) {
    VLOG_E(ld, "Failed preparing credential user directory, errno=%d", -rc);
    return false;
  }
  return true;
}

bool vesk_cred_token_path(const char* cred_path, char* out, size_t size) {
  if (cred_path == nullptr || out == nullptr || size == 0) return false;
  int n = std::snprintf(out, size, "%s.tk", cred_path);
  return n >= 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < kCredTokenPathSize;
}

bool vesk_cred_path_allowed(const char* working_dir, const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (std::strcmp(path, vesk_cred_latest_path()) == 0) return true;
  if (working_dir == nullptr || working_dir[0] == '\0') return false;
  std::string dir(working_dir);
  std::string named = dir + "/vesk_cred.cfg";
  if (named.size() <= kAllowedPathMax && path == named) return true;
  std::string store = dir + "/users";
  if (store.size() > kAllowedPathMax) return false;
  std::string prefix = store + "/";
  if (std::strncmp(path, prefix.c_str(), prefix.size()) != 0) return false;
  const char* name = path + prefix.size();
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(get_file_extension(name), ".cfg") == 0;
}

bool vesk_cred_user_store_is_symlink(const char* dir) {
  char store[kUserStoreDirMax + 1];
  if (!vesk_cred_user_store_dir(dir, store, sizeof(store))) return false;
  struct stat st {};
  return ::lstat(store, &st) == 0 && S_ISLNK(st.st_mode);
}

bool vesk_cred_remove_token_file(const char* cred_path) {
  char token_path[kCredTokenPathSize];
  if (!vesk_cred_token_path(cred_path, token_path, sizeof(token_path))) {
    VLOG_E(ld, "Credential token path is too long");
    return false;
  }
  if (::unlink(token_path) != 0 && errno != ENOENT) {
    VLOG_E(ld, "Failed deleting credential token file \"%s\": %s", token_path,
           std::strerror(errno));
    return false;
  }
  return true;
}

bool vesk_cred_remove_file_and_token_for_group(const char* path, gid_t group, cred_stat_fn status) {
  if (path == nullptr || status == nullptr) return false;
  char token_path[kCredTokenPathSize];
  if (!vesk_cred_token_path(path, token_path, sizeof(token_path))) {
    VLOG_E(ld, "Credential token path is too long");
    return false;
  }
  const char* reason = nullptr;
  int file_state = group_check(path, group, status, &reason);
  int token_state = group_check(token_path, group, status, &reason);
  if (token_state < 0 || file_state < 0) return false;

  bool ok = true;
  if (file_state == 0 && ::unlink(path) != 0 && errno != ENOENT) {
    VLOG_E(ld, "Failed deleting credential file, errno=%d", errno);
    ok = false;
  }
  if (token_state == 0 && !vesk_cred_remove_token_file(path)) ok = false;
  return ok;
}

void vesk_cred_log(const user_cred* cred) {
  if (cred == nullptr) return;
  auto flag = [](int32_t v) { return v == 1 ? "TRUE" : "FALSE"; };
  auto yes = [](bool v) { return v ? "TRUE" : "FALSE"; };
  VLOG_D(ld, "==================== User credentials: ====================");
  VLOG_D(ld, "workspace  : %s", field(cred->workspace, kCredNameSize).c_str());
  VLOG_D(ld, "account ID : %u", cred->account_id);
  VLOG_D(ld, "user ID    : %u", cred->user_id);
  VLOG_D(ld, "user name  : %s", field(cred->user_name, kCredNameSize).c_str());
  VLOG_D(ld, "account    : %s", field(cred->account_name, kCredNameSize).c_str());
  VLOG_D(ld, "steering URL       : %s", field(cred->steering_url, kCredSteeringUrlSize).c_str());
  VLOG_D(ld, "PoP address        : %s", field(cred->pop_address, kCredPopAddressSize).c_str());
  if (cred->pop_formation != 0) {
    VLOG_D(ld, "POP formation      : %s", formation_to_str(cred->pop_formation));
  }
  VLOG_D(ld, "disable TCP       : %s", flag(cred->disable_tcp));
  VLOG_D(ld, "force TCP         : %s", flag(cred->force_tcp));
  VLOG_D(ld, "telemetry failure chains : %s", yes(cred->telemetry_failure_chains_enabled));
  VLOG_D(ld, "Connect on BOOT   : %s", yes(cred->connect_on_boot));
  VLOG_D(ld, "Device posture cache enabled   : %s", yes(cred->device_posture_cache_enabled));
  VLOG_D(ld, "Site blacklist enabled   : %s", yes(cred->site_blacklist_enabled));
  VLOG_D(ld, "===========================================================");
}

const char* vesk_cred_account_text(const user_cred* cred) {
  return cred->account_name[0] != '\0' ? cred->account_name : cred->workspace;
}

bool vesk_cred_same_identity(const user_cred* a, const user_cred* b) {
  if (a == nullptr || b == nullptr || !same_text(a->user_name, b->user_name)) return false;
  return same_text(a->account_name, b->account_name) || same_text(a->account_name, b->workspace) ||
         same_text(a->workspace, b->account_name) || same_text(a->workspace, b->workspace);
}

bool vesk_cred_matches_identity(const user_cred* cred, const char* account, const char* user) {
  if (cred == nullptr || account == nullptr || user == nullptr) return false;
  if (!same_text(cred->user_name, user)) return false;
  return same_text(cred->account_name, account) || same_text(cred->workspace, account);
}
