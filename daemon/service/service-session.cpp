#include "service-session.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "caller-cred.h"
#include "common/ipc.pb-c.h"
#include "formation.h"
#include "ipc-cmd.h"
#include "platform-paths.h"
#include "platform/posix/vesk_os_thread.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-users.h"
#include "token-crypt.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_service;

namespace {

constexpr size_t kConnectArgsMax = 4096;

std::mutex g_calls_mutex;  // guards g_calls
service_driver_calls g_calls;

client_cfg g_cfg;
std::atomic<bool> g_user_disconnected{false};

// Never destroyed: the lanes' jobs (an update command's) remove the file, and one may still run
// while the process exits.
const std::string& connect_args_text() {
  static const auto* const path =
      new std::string(std::string(platform_opt_dir()) + "/connect_args.pb");
  return *path;
}

// The record's credential has a token, or one decrypts from the token file of its path.
bool record_has_token(client_cfg* cfg) {
  if (cfg->cred.token[0] != '\0') return true;
  if (cfg->cred_file_path[0] == '\0') return false;
  CallerFolder folder;
  const bool have_folder = caller_folder_of(cfg, &folder) == 0;
  cred_place place;
  return caller_cred_place(have_folder ? &folder : nullptr, cfg->cred_file_path, &place) &&
         caller_token_load(have_folder ? &folder : nullptr, place, cfg->cred.token,
                           sizeof(cfg->cred.token));
}

}  // namespace

void service_set_driver_calls(const service_driver_calls& calls) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls = calls;
}

service_driver_calls service_driver() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  return g_calls;
}

client_cfg* service_client_cfg() { return &g_cfg; }

void service_set_user_disconnected(bool on) { g_user_disconnected.store(on); }
bool service_user_disconnected() { return g_user_disconnected.load(); }

void service_server_store_last_user() {
  client_cfg* cfg = &g_cfg;
  if (cfg->reset_cred != 0 || cfg->cred.user_name[0] == '\0' || cfg->working_path[0] == '\0') {
    return;
  }
  CallerFolder folder;
  const int rc = caller_folder_of(cfg, &folder);
  if (rc != 0) {
    VLOG_E(ld, "Failed preparing last user credential directory, errno=%d", -rc);
    return;
  }
  static constexpr char kName[] = "vesk_cred.cfg";
  if (folder.path().size() + sizeof(kName) >= kCfgPathSize) {
    VLOG_E(ld, "Last user credential path does not fit caller buffer");
    return;
  }
  if (cfg->cred.token[0] != '\0' && !caller_token_save(folder, kName, cfg->cred.token)) {
    VLOG_E(ld, "Failed saving last user encrypted token");
  }
  caller_cred_store(folder, kName, &cfg->cred);
}

bool reset_user_cred(client_cfg* cfg) {
  CallerFolder folder;
  const bool have_folder = cfg->working_path[0] != '\0' && caller_folder_of(cfg, &folder) == 0;
  const CallerFolder* known = have_folder ? &folder : nullptr;
  struct stat st {};
  if (have_folder && folder.stat("users", &st) == 0 && S_ISLNK(st.st_mode)) {
    VLOG_E(ld, "Refusing to reset credentials: user store directory is a symlink");
    return false;
  }
  bool failed = false;
  if (cfg->cred_file_path[0] != '\0') {
    VLOG_D(ld,
           "Resetting the user credentials: deleting file \"%s\" and resetting config token and "
           "workspace variables",
           cfg->cred_file_path);
    cred_place place;
    // The current file of another user is not this caller's to clear.
    if (caller_cred_place(known, cfg->cred_file_path, &place) &&
        !caller_cred_remove(known, place)) {
      VLOG_E(ld, "Failed to remove requested credential files");
      failed = true;
    }
  }
  for (const cred_place& place : caller_cred_user_store(known)) {
    if (!caller_cred_remove(known, place)) {
      VLOG_E(ld, "Failed to remove user store credential \"%s\"",
             caller_cred_path(known, place).c_str());
      failed = true;
    }
  }
  if (failed) {
    VLOG_E(ld,
           "Credential reset incomplete; leaving current-user pointer and reconnect state intact");
    return false;
  }
  bool result = true;
  cred_place latest;
  latest.latest = true;
  if (latest_cred_is_for(known) && !caller_cred_remove(known, latest)) {
    VLOG_E(ld, "Failed to remove current credential files");
    result = false;
  }
  reset_connect_args_file();
  std::memset(&cfg->cred, 0, sizeof(cfg->cred));
  cfg->cred.site_blacklist_enabled = true;
  return result;
}

namespace {

// Whose office the check asks about: the stored sign-in's account, in the formation of the
// server the record names (else the sign-in's own).
struct office_key {
  uint32_t account_id = 0;
  uint32_t formation = 0;
  bool operator==(const office_key& o) const {
    return account_id == o.account_id && formation == o.formation;
  }
};

// The office check waits on the network (the tunnel API, with its retries), so it runs on a
// worker of its own and never on the service thread, which serves its latest result.
class OfficeCheck {
 public:
  ~OfficeCheck() { stop(false); }

  // Asks for a check of key (of the stored sign-in's when null); requests that come while one
  // runs make one more check after it, not one each.
  void request(const office_key* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key != nullptr) {
      wanted_ = *key;
      have_wanted_ = true;
    }
    pending_ = true;
    if (!worker_.joinable()) {
      stopping_ = false;
      worker_ = std::thread([this] { work(); });
    }
    wake_.notify_one();
  }

  // The latest result for key: false when none is known for it yet. Asks for a fresh check
  // when there is none, or when it is older than the bound.
  bool latest(const office_key& key) {
    bool known;
    bool in_office;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      known = have_result_ && result_key_ == key;
      in_office = known && in_office_;
      const bool fresh = known && monotonic_ms() - result_ms_ <= kOfficeResultMaxAgeMs;
      const bool asked = (pending_ && have_wanted_ && wanted_ == key) ||
                         (checking_ && checking_named_ && checking_key_ == key);
      if (fresh || asked) return in_office;
    }
    request(&key);
    return in_office;
  }

  bool settle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return !pending_ && !checking_; });
  }

  // A check in progress is cut short, so that the daemon's end does not wait on the network.
  void stop(bool abort) {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
      worker = std::move(worker_);
    }
    const auto cut = service_driver().office_mode_abort;
    if (abort && cut != nullptr) cut();
    if (worker.joinable()) worker.join();
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), "office_check");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      pending_ = false;
      const bool named = have_wanted_;
      office_key key = wanted_;
      checking_ = true;
      checking_named_ = named;
      checking_key_ = key;
      lock.unlock();
      bool in_office = false;
      const bool checked = check(named ? &key : nullptr, &key, &in_office);
      lock.lock();
      checking_ = false;
      if (checked) {
        have_result_ = true;
        result_key_ = key;
        in_office_ = in_office;
        result_ms_ = monotonic_ms();
      }
      if (!pending_) idle_.notify_all();
    }
  }

  // One check; false when there is nothing to check (no stored sign-in, no detection).
  static bool check(const office_key* named, office_key* key, bool* in_office) {
    if (named == nullptr) {
      auto cred = std::make_unique<user_cred>();
      if (!vesk_cred_load_from_file(cred.get(), vesk_cred_latest_path())) return false;
      key->account_id = cred->account_id;
      key->formation = cred->pop_formation;
    }
    const auto detect = service_driver().office_mode_detect;
    if (detect == nullptr) return false;
    const int rc = detect(key->account_id, key->formation, in_office);
    if (rc != 0) {
      VLOG_E(ld, "Failed to detect office mode (%d)", rc);
      *in_office = false;
    }
    VLOG_D(ld, "Office check (id:%d, formation:%s): %s", static_cast<int>(key->account_id),
           formation_to_str(key->formation), *in_office ? "in the office" : "not in the office");
    return true;
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_;  // no check runs or waits
  std::thread worker_;
  bool stopping_ = false;
  bool pending_ = false;
  bool checking_ = false;        // a check runs: of checking_key_ when checking_named_
  bool checking_named_ = false;  // (else of the stored sign-in's)
  office_key checking_key_;
  bool have_wanted_ = false;
  office_key wanted_;
  bool have_result_ = false;
  office_key result_key_;
  bool in_office_ = false;
  uint64_t result_ms_ = 0;
};

OfficeCheck& office_check() {
  static OfficeCheck check;
  return check;
}

}  // namespace

void service_office_check_start() { office_check().request(nullptr); }
void service_office_check_network_changed() { office_check().request(nullptr); }
void service_office_check_stop() { office_check().stop(true); }
bool service_office_check_settle(int timeout_ms) { return office_check().settle(timeout_ms); }

bool disconnected_check_in_office() {
  // The user's disconnect and the setting that turns office mode off count at once, whatever
  // the last check found.
  if (service_user_disconnected()) {
    VLOG_I(ld, "Office mode suppressed by user disconnect");
    return false;
  }
  if (g_cfg.office_mode_detection) {
    VLOG_I(ld, "Office mode disabled");
    return false;
  }
  auto cred = std::make_unique<user_cred>();
  if (!vesk_cred_load_from_file(cred.get(), vesk_cred_latest_path())) {
    VLOG_D(ld, "(no credentials found), cannot read: %s", vesk_cred_latest_path());
    return false;
  }
  office_key key{cred->account_id, cred->pop_formation};
  if (g_cfg.server_addr[0] != '\0') {
    key.formation = static_cast<uint32_t>(formation_from_server_name(g_cfg.server_addr, nullptr));
  }
  return office_check().latest(key);
}

const char* connect_args_path() { return connect_args_text().c_str(); }

void reset_connect_args_file() {
  const char* path = connect_args_path();
  VLOG_I(ld, "Removing connect args file: %s", path);
  if (unlink(path) != 0 && errno != ENOENT) {
    VLOG_E(ld, "Failed to remove connect args file: %s (errno=%d)", path, errno);
  }
}

void store_connect_args_file() {
  // Only a null check of the context: the session calls this on its own threads, possibly
  // while it holds the context lock that a state query would take.
  const service_driver_calls calls = service_driver();
  if (calls.has_context == nullptr || !calls.has_context()) return;
  uint8_t buffer[kConnectArgsMax] = {};
  const size_t size = serialize_cfg_format_without_secrets(
      IPC__COMMAND__ID__Connect, &g_cfg, IPC__RESPONSE__FORMAT__Text, buffer, sizeof(buffer));
  if (size == 0) VLOG_E(ld, "Failed to serialize cfg");
  const int rc = atomic_write_file(connect_args_path(), buffer, size, 0400);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing connect args file to '%s': %s", connect_args_path(),
           atomic_write_error_text(connect_args_path(), rc).c_str());
  }
}

namespace {

// The saved request's session started again: the same steps as a caller's Connect, with the
// folder owner in the caller's place.
bool start_saved_session() {
  log_cfg(&g_cfg);
  load_initial_pop_addr(&g_cfg);
  g_cfg.adding_user = 0;
  service_server_store_last_user();
  const service_driver_calls calls = service_driver();
  if (calls.log_client_version != nullptr) calls.log_client_version();
  g_cfg.requested_start = false;
  const int run = calls.run_client != nullptr ? calls.run_client(&g_cfg) : -7;
  if (run != 0) {
    VLOG_E(ld, "Failed to start the saved connection (%d)", run);
    return false;
  }
  // Its messages are the folder owner's: they reach that user's UI, and nobody else.
  if (g_cfg.working_folder.set) {
    service_replies_set_session_user(static_cast<uid_t>(g_cfg.working_folder.owner));
  }
  return true;
}

// The saved request read into the configuration and run, when its credential is still the
// identity it asked for and a token is there.
bool run_saved_request(const IPCCfg* saved) {
  std::memset(&g_cfg, 0, sizeof(g_cfg));
  const int rc = deserialize_cfg(saved, &g_cfg);
  VLOG_D(ld, "deserialize_cfg (%d)", rc);
  if (rc != 0) {
    VLOG_E(ld, "Failed to load from file, ret=%d", rc);
    return false;
  }
  // Nobody asks for this run: the folder the saved request proved is taken again as it
  // stands, reached the same safe way, and its owner is the caller.
  CallerFolder folder;
  if (g_cfg.working_path[0] != '\0' && CallerFolder::open(g_cfg.working_path, &folder) == 0) {
    g_cfg.working_folder = folder.id();
  }
  service_read_request_files(&g_cfg, folder.valid() ? &folder : nullptr);
  if (g_cfg.reset_cred == 0 && !service_users_validate_previous_credentials(&g_cfg)) {
    VLOG_E(ld, "Reconnect credential does not match requested identity");
    std::memset(&g_cfg, 0, sizeof(g_cfg));
    return false;
  }
  if (!record_has_token(&g_cfg)) {
    VLOG_W(ld, "No local token was found");
    return false;
  }
  return start_saved_session();
}

}  // namespace

bool load_and_run_connect_arguments() {
  char* raw = nullptr;
  size_t length = 0;
  if (read_whole_file(connect_args_path(), &raw, &length) != 0 || length == 0) {
    free(raw);
    VLOG_V(ld, "upgrade status file not found...");
    return false;
  }
  const vesk::malloc_ptr<char> file(raw);
  VLOG_I(ld, "connect arguments FOUND (reconnecting): %s", connect_args_path());
  bool started = false;
  IPCCommand* cmd = ipc__command__unpack(nullptr, length, reinterpret_cast<const uint8_t*>(raw));
  if (cmd == nullptr || cmd->command_cfg == nullptr) {
    VLOG_E(ld, "Failed to unpack protobuf file (%s)", connect_args_path());
  } else {
    started = run_saved_request(cmd->command_cfg);
  }
  if (cmd != nullptr) ipc__command__free_unpacked(cmd, nullptr);
  if (!g_cfg.cred.connect_on_boot) reset_connect_args_file();
  return started;
}
