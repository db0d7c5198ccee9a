/*
 * Keeps one background thread that wakes at least every 30 seconds, asks the update service when a
 * check is due, downloads an offered package and holds it as pending. Installing happens on the
 * thread of whoever calls update_install_command, which takes the pending package, or else asks
 * and downloads for itself, and hands the file to install_pkg. The state, the mode and the pending
 * texts are shared between these threads under g_state_lock, which is released before the service
 * is asked, a file is downloaded or a client is told. A third thread, the installer's watcher,
 * comes back through installer_ended. Start and stop must be paired: start resets the state before
 * it creates the thread, and stop ends the threads before it resets the state again.
 */
#include "update-manager.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "platform-paths.h"
#include "platform/posix/vesk_os_thread.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"
#include "vesk-cred.h"

static log_desc* const ld = &ld_update_mngr;

namespace {

constexpr int64_t kMinuteMs = int64_t{60} * 1000;
constexpr int64_t kRetryDownloadMs = kMinuteMs * 10;
constexpr int64_t kTwelveHoursMs = kMinuteMs * 60 * 12;
constexpr int kFirstCheckWindowSec = 300;
// The clock is looked at once per wake-up, so a delay can overrun by up to this interval: a check
// due 61 s after the last one may run at about 90 s.
constexpr auto kWakeInterval = std::chrono::seconds(30);
// Failures after the first download before the manager gives up for twelve hours.
constexpr uint8_t kDownloadRetries = 3;

std::mutex g_calls_lock;  // guards g_calls
update_manager_calls g_calls;

std::mutex g_state_lock;  // guards the five below
int g_mode = NO_AUTOMATIC_UPGRADE;
UpdateStatus g_state = UPDATE__STATUS__Idle;
// An empty text means none. The two are not always set together: query_service stores the version
// before any package exists, and an install request takes the package away but leaves the version
// for the final message.
char g_pending_version[kUpdateVersionTextSize] = "";
char g_pending_package[kUpdateUrlSize] = "";
// The running version; the build's until the start names one.
client_version g_current{vesk::service_config::kVersionMajor, vesk::service_config::kVersionMinor,
                         vesk::service_config::kVersionMicro, vesk::service_config::kBuildNumber};

// Milliseconds that must pass since the schedule's last check before the next one; 0 makes it due
// at the next pass. Atomic, because callers of the setters write it while the thread reads it.
// Failed downloads wait by download_retry_delay_ms in the schedule instead.
std::atomic<int64_t> g_check_delay_ms{0};

// Held from an install request's hand-over until its result is out, so that the report of an
// installer that fails at once comes after that result, never before it.
std::mutex g_install_lock;

std::mutex g_thread_lock;  // guards the running flag, the wake-up request and the wait
std::condition_variable g_wake;
bool g_running = false;
bool g_wake_now = false;
thread_handle g_thread{};

const char* state_name(int state) {
  // Indexed by the numeric status, so the order here must follow the values of UpdateStatus, and
  // the bound below must grow with the table.
  static const char* const kNames[] = {"Idle",          "Download_failed", "Ready_to_install",
                                       "Installing",    "Install_failed",  "Not_allowed",
                                       "Update_needed", "Already_updated", "Check_failed"};
  return state >= 0 && state < 9 ? kNames[state] : "unknown";
}

void log_state_change(UpdateStatus from, UpdateStatus to) {
  if (from != to) VLOG_I(ld, "Update state: %s -> %s", state_name(from), state_name(to));
}

// Reads the old state and writes the new one under one lock, so the logged transition is one that
// really took place; the logging itself waits until the lock is free.
void set_state(UpdateStatus state) {
  UpdateStatus before;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    before = g_state;
    g_state = state;
  }
  log_state_change(before, state);
}

std::string pending_version() {
  std::lock_guard<std::mutex> lock(g_state_lock);
  return g_pending_version;
}

void copy_text(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Asks the service for the current credential's update. The pending version is cleared, and an
// offered newer version becomes the pending one.
UpdateStatus query_service(update_record* record) {
  client_version current;
  {
    // The lock covers the copy and the clearing, not the query below, so other threads can read
    // the state while the service is slow to answer. With an answer other than Update_needed the
    // pending version stays empty.
    std::lock_guard<std::mutex> lock(g_state_lock);
    current = g_current;
    g_pending_version[0] = '\0';
  }
  const UpdateStatus answer = query_latest_version(current, vesk_cred_latest_path(), record);
  if (answer == UPDATE__STATUS__Update_needed) {
    std::lock_guard<std::mutex> lock(g_state_lock);
    copy_text(g_pending_version, sizeof(g_pending_version), record->version_text);
  }
  return answer;
}

client_version current_version() {
  std::lock_guard<std::mutex> lock(g_state_lock);
  return g_current;
}

// Sweeps the update directory of everything but the pending package.
void sweep_update_dir() {
  std::string package;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    package = g_pending_package;
  }
  // The sweep takes a bare file name, so the directory is cut off: "<dir>/a.deb" keeps "a.deb".
  // The slash belongs to the prefix, or a sibling such as "<dir>2/a.deb" would match too. With no
  // pending package, or one outside the directory, the name is empty and nothing is spared.
  const std::string dir = update_dir_path() + "/";
  update_dir_sweep(package.rfind(dir, 0) == 0 ? package.substr(dir.size()) : "");
}

// The installer of a package that had been handed over ended: its package is no one's any more
// (a package that installed restarted the daemon, whose start sweeps too).
void installer_ended(const char* version, int status) {
  // Runs on the watcher's thread. A success leaves the state alone. A failure waits for
  // g_install_lock, and the block ends before the sweep so that the lock is not held while files
  // are deleted.
  if (status != 0) {
    const std::lock_guard<std::mutex> install(g_install_lock);
    VLOG_E(ld, "Install failed: %d", status);
    set_state(UPDATE__STATUS__Install_failed);
    service_server_send_update_message(UPDATE__STATUS__Install_failed, version, "");
  }
  sweep_update_dir();
}

// A download failed: what it left goes, and the clients' message names the package.
std::string download_failed(const update_record& record) {
  sweep_update_dir();
  return update_package_path(&record);
}

void wake_thread() {
  {
    // The flag is set under the lock the thread waits with; set outside it, the request could fall
    // between the thread's test and its sleep and wait for the next timeout. A request made during
    // a pass stays recorded and ends the next wait at once.
    std::lock_guard<std::mutex> lock(g_thread_lock);
    g_wake_now = true;
  }
  g_wake.notify_all();
}

bool package_present(const char* path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the package's place counts as absent, as
  // does a directory.
  return path[0] != '\0' && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// One question to the service, whose answer picks the next delay: twelve hours when up to date or
// downloaded, one minute when no usable answer came. A failed download leaves g_check_delay_ms
// alone, since the state Download_failed sends the following passes to retry_download.
void check_for_update(update_schedule* s, uint64_t now) {
  s->last_check_ms = now;
  VLOG_I(ld, "Check for update");
  const UpdateStatus answer = query_service(&s->last);
  set_state(answer);
  if (answer == UPDATE__STATUS__Already_updated) {
    VLOG_D(ld, "Version already updated");
    g_check_delay_ms.store(kTwelveHoursMs);
  } else if (answer == UPDATE__STATUS__Update_needed) {
    VLOG_I(ld, "Update is needed, start downloading: %s", s->last.url);
    char path[kUpdateUrlSize];
    if (download_package(&s->last, path, sizeof(path)) == 0) {
      update_manager_mark_ready_to_install(s->last.version_text, path);
      g_check_delay_ms.store(kTwelveHoursMs);
    } else {
      VLOG_I(ld, "Failed to download");
      download_failed(s->last);
      ++s->download_failures;
      set_state(UPDATE__STATUS__Download_failed);
      s->download_retry_delay_ms = kRetryDownloadMs;
    }
  } else {
    VLOG_D(ld, "Failed to check update version, retrying soon...");
    g_check_delay_ms.store(kMinuteMs);
  }
}

void retry_download(update_schedule* s, int64_t passed, uint64_t now) {
  // Nothing to retry without an address. That can happen because update_install_command also sets
  // Download_failed, but downloads with a record of its own and leaves the thread's record
  // untouched.
  if (s->last.url[0] == '\0') {
    set_state(UPDATE__STATUS__Idle);
    s->download_retry_delay_ms = kMinuteMs;
    return;
  }
  if (passed < s->download_retry_delay_ms) return;
  // The next wait counts from the start of this attempt, so the time the download takes is part of
  // it.
  s->last_check_ms = now;
  VLOG_I(ld, "Download new client: %s", s->last.url);
  char path[kUpdateUrlSize];
  if (download_package(&s->last, path, sizeof(path)) == 0) {
    g_check_delay_ms.store(kTwelveHoursMs);
    update_manager_mark_ready_to_install(s->last.version_text, path);
    s->download_failures = 0;
  } else if (s->download_failures > kDownloadRetries) {
    // The count is tested before this failure is added. Starting from 0, the failed check makes it
    // 1 and three failed retries make it 4; the next failed retry finds 4 > 3 and ends here. This
    // is the one download failure of the thread that clients are told about; the earlier ones are
    // just logged.
    s->download_failures = 0;
    service_server_send_update_message(UPDATE__STATUS__Download_failed, pending_version().c_str(),
                                       download_failed(s->last).c_str());
    VLOG_I(ld, "Failed to download new client (few times), reset state");
    g_check_delay_ms.store(kTwelveHoursMs);
    // Idle rather than Download_failed, so that after the twelve hours check_for_update asks the
    // service afresh instead of retrying the old address.
    set_state(UPDATE__STATUS__Idle);
  } else {
    download_failed(s->last);
    ++s->download_failures;
    VLOG_I(ld, "Failed to download new client (trying again)");
    set_state(UPDATE__STATUS__Download_failed);
    s->download_retry_delay_ms = kRetryDownloadMs;
  }
}

// Decides whether a downloaded package is still worth keeping. It stays if the service offers the
// same version again, or gives no usable answer, provided the file is still there. Otherwise it is
// dropped. It calls query_latest_version directly because query_service would clear the pending
// version first.
void recheck_pending_update(update_schedule* s, uint64_t now) {
  s->last_check_ms = now;
  char version[kUpdateVersionTextSize];
  char package[kUpdateUrlSize];
  client_version current;
  {
    // Copies are taken because an install request on another thread may empty the pending package
    // while the service is being asked.
    std::lock_guard<std::mutex> lock(g_state_lock);
    copy_text(version, sizeof(version), g_pending_version);
    copy_text(package, sizeof(package), g_pending_package);
    current = g_current;
  }
  const bool present = package_present(package);
  // The pending update stays as it is while the service is asked again.
  const UpdateStatus answer = query_latest_version(current, vesk_cred_latest_path(), &s->last);
  const bool answered =
      answer == UPDATE__STATUS__Update_needed || answer == UPDATE__STATUS__Already_updated;
  // A matching version is not enough: if the file has vanished, the update is dropped below and
  // downloaded again.
  if (answer == UPDATE__STATUS__Update_needed && s->last.version_text[0] != '\0' && present &&
      std::strcmp(version, s->last.version_text) == 0) {
    VLOG_I(ld, "Pending update %s is still the latest version", version);
    g_check_delay_ms.store(kTwelveHoursMs);
    return;
  }
  if (!answered && present) {
    VLOG_W(ld, "Failed to re-check pending update %s (%d), retrying soon", version, answer);
    g_check_delay_ms.store(kMinuteMs);
    return;
  }
  VLOG_I(ld,
         "Dropping pending update %s (check status: %d, server version: %s, package present: %d)",
         version, answer, s->last.version_text, present ? 1 : 0);
  update_manager_reset_state();
  // Another version on offer is looked for at the next wake-up.
  int64_t next_delay_ms = kMinuteMs;
  if (answer == UPDATE__STATUS__Already_updated) next_delay_ms = kTwelveHoursMs;
  // With the state now Idle and the delay 0, the next wake-up, at most 30 s away, runs
  // check_for_update, which downloads the offered version.
  if (answer == UPDATE__STATUS__Update_needed) next_delay_ms = 0;
  g_check_delay_ms.store(next_delay_ms);
}

void* update_manager_thread(void* handle) {
  pthread_setname_np(pthread_self(), "update_manager");
  VLOG_I(ld, "update_manager_thread: init");
  update_schedule schedule;
  std::random_device random;
  // A random second from 0 to 299, so daemons started together do not all ask at once. A draw of
  // 120 gives a delay of 120000 ms, counted from last_check_ms below.
  const int64_t first_sec = std::uniform_int_distribution<int>(0, kFirstCheckWindowSec - 1)(random);
  g_check_delay_ms.store(first_sec * 1000);
  VLOG_I(ld, "Update manager - initial delay: %ld (secs)", static_cast<long>(first_sec));
  schedule.last_check_ms = monotonic_ms();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_thread_lock);
      // Returns on a stop, on a wake-up request or after the interval. The result is not needed,
      // because a pass is made in the last two cases alike and compares the times itself.
      g_wake.wait_for(lock, kWakeInterval, [] { return !g_running || g_wake_now; });
      if (!g_running) break;
      g_wake_now = false;
    }
    // Runs without g_thread_lock, so a long download does not block wake_thread or
    // update_manager_stop.
    update_manager_pass(&schedule);
  }
  VLOG_I(ld, "update_manager_thread: Done");
  static_cast<void>(handle);
  return nullptr;
}

}  // namespace

void update_manager_set_calls(const update_manager_calls& calls) {
  std::lock_guard<std::mutex> lock(g_calls_lock);
  g_calls = calls;
}

// Forwards to the running manager through the table that start fills and stop empties. The entry
// is copied so that g_calls_lock is free during the call, which takes other locks. Without a
// manager the request is dropped, not kept for later.
void set_upgrade_mode(int mode, const char* account, bool forced) {
  update_manager_calls calls;
  {
    std::lock_guard<std::mutex> lock(g_calls_lock);
    calls = g_calls;
  }
  if (calls.set_upgrade_mode == nullptr) {
    VLOG_D(ld, "upgrade mode %d of account [%s] not applied: the update manager is not running",
           mode, account != nullptr ? account : "");
    return;
  }
  calls.set_upgrade_mode(mode, account, forced);
}

// An empty account or an unchanged mode ends the call without a wake-up. Unless forced, the mode
// is taken over only while the service driver runs and for the account it runs with.
void update_manager_set_upgrade_mode(int mode, const char* account, bool forced) {
  if (account == nullptr || account[0] == '\0') return;
  int previous;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    previous = g_mode;
  }
  if (mode == previous) return;
  VLOG_I(ld, "set_upgrade_mode: (%d), previous mode: %d, account: %s", mode, previous, account);
  if (!forced) {
    const service_driver_calls d = service_driver();
    if (d.is_running == nullptr || !d.is_running()) {
      VLOG_W(ld, "client not started yet...");
      return;
    }
    char running_account[kCfgTextSize];
    copy_text(running_account, sizeof(running_account), service_client_cfg()->account);
    // An empty running account matches no one. The comparison stops after 64 characters, so longer
    // names that agree that far count as equal.
    if (running_account[0] == '\0' || std::strncmp(running_account, account, 64) != 0) {
      VLOG_W(ld, "Different account name (socket): [%s]", account);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    g_mode = mode;
  }
  if (mode != NO_AUTOMATIC_UPGRADE) {
    // The mode is stored before the wake-up because a pass that still saw NO_AUTOMATIC_UPGRADE
    // would return at once. Delay 0 makes a check or a re-check due immediately; a failed download
    // still waits out its own retry delay.
    g_check_delay_ms.store(0);
    wake_thread();
  }
}

int64_t update_manager_get_check_delay() { return g_check_delay_ms.load(); }

void update_manager_set_check_delay(int64_t ms) { g_check_delay_ms.store(ms); }

int update_manager_get_mode() {
  std::lock_guard<std::mutex> lock(g_state_lock);
  return g_mode;
}

UpdateStatus update_manager_get_state() {
  std::lock_guard<std::mutex> lock(g_state_lock);
  return g_state;
}

// Gives the version only while automatic upgrades are on and a package is ready. On false the
// buffer is left untouched, so the caller must look at the result first; a short buffer gets a
// truncated text.
bool update_manager_get_pending_version(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  std::lock_guard<std::mutex> lock(g_state_lock);
  if (g_mode == NO_AUTOMATIC_UPGRADE || g_pending_version[0] == '\0' ||
      g_state != UPDATE__STATUS__Ready_to_install) {
    return false;
  }
  copy_text(buffer, size, g_pending_version);
  return true;
}

// Forgets the pending update without deleting its file. The mode and the running version are kept.
void update_manager_reset_state() {
  UpdateStatus before;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    before = g_state;
    g_state = UPDATE__STATUS__Idle;
    g_pending_version[0] = '\0';
    g_pending_package[0] = '\0';
  }
  log_state_change(before, UPDATE__STATUS__Idle);
}

// State, version and package change in one locked step, so no reader sees Ready_to_install with
// the texts of an earlier update.
void update_manager_mark_ready_to_install(const char* version, const char* package) {
  UpdateStatus before;
  int mode;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    before = g_state;
    g_state = UPDATE__STATUS__Ready_to_install;
    copy_text(g_pending_version, sizeof(g_pending_version), version);
    copy_text(g_pending_package, sizeof(g_pending_package), package);
    mode = g_mode;
  }
  log_state_change(before, UPDATE__STATUS__Ready_to_install);
  VLOG_I(ld, "Download finished, file ready to install: %s", package != nullptr ? package : "");
  // The mode may have been switched off while the download ran. The package then remains pending,
  // but the clients are not told.
  if (mode == NO_AUTOMATIC_UPGRADE) {
    VLOG_I(ld, "Don't allow update, ignoring");
    return;
  }
  VLOG_I(ld, "New client is ready to install (version: %s), file: %s",
         version != nullptr ? version : "", package != nullptr ? package : "");
  service_server_send_update_message(UPDATE__STATUS__Ready_to_install, version, package);
}

// One step of the state machine, run by the thread at each wake-up. The state selects the action,
// and the time since the last check decides whether it is due.
void update_manager_pass(update_schedule* s) {
  if (update_manager_get_mode() == NO_AUTOMATIC_UPGRADE) {
    VLOG_V(ld, "Don't allow self update...");
    return;
  }
  const uint64_t now = monotonic_ms();
  // Both times are unsigned, so a last check later than now would wrap to a huge value; it counts
  // as 0 instead. With a last check at 100000, now 161000 and a delay of 60000, 61000 ms have
  // passed and the check runs.
  const int64_t passed = now >= s->last_check_ms ? static_cast<int64_t>(now - s->last_check_ms) : 0;
  const int64_t delay = g_check_delay_ms.load();
  VLOG_V(ld, "time_pass: %ld, _ctx.update_check_delay_msec: %ld", static_cast<long>(passed),
         static_cast<long>(delay));
  switch (update_manager_get_state()) {
    case UPDATE__STATUS__Idle:
    case UPDATE__STATUS__Already_updated:
    case UPDATE__STATUS__Check_failed:
      if (passed >= delay) check_for_update(s, now);
      break;
    case UPDATE__STATUS__Download_failed:
      // No comparison with the general delay here, as retry_download applies its own.
      retry_download(s, passed, now);
      break;
    case UPDATE__STATUS__Ready_to_install:
      if (passed >= delay) recheck_pending_update(s, now);
      break;
    default:
      // States the thread has no work for end here, such as Install_failed after an install
      // request. The next check then comes twelve hours after the last one.
      VLOG_D(ld, "Illegal state, back to idle");
      set_state(UPDATE__STATUS__Idle);
      g_check_delay_ms.store(kTwelveHoursMs);
      break;
  }
}

namespace {

// What an installation leaves for the clients' last message beside the version: the package of
// a failed download, or why a package was refused; empty after a hand-over.
struct InstallReport {
  // Sent as the last argument of the clients' message; a refused package appears as its path
  // followed by the reason.
  std::string named;
  std::string refusal;
};

// Hands one package to the installer. The install lock is taken here and kept by the caller
// until the clients were told.
bool hand_over(const std::string& path, const char* version, std::unique_lock<std::mutex>& install,
               InstallReport* report) {
  // Taken this late so that the question and the download before it do not hold up
  // installer_ended. It stays locked on failure too, and the caller's unique_lock releases it.
  install.lock();
  if (install_pkg(path.c_str(), version, current_version(), installer_ended, &report->refusal)) {
    return true;
  }
  // install_pkg also fails without a reason, for instance when the file is missing or its
  // signature does not verify; the report then stays empty.
  if (!report->refusal.empty()) report->named = path + " (refused: " + report->refusal + ")";
  return false;
}

// Asks the update service, downloads what it offers and installs that.
UpdateStatus download_and_install(std::unique_lock<std::mutex>& install, InstallReport* report) {
  VLOG_I(ld, "Checking for update...");
  update_record record;
  // This also makes the offered version the pending one, which the final message of
  // update_install_command reads back.
  const UpdateStatus result = query_service(&record);
  if (result != UPDATE__STATUS__Update_needed) return result;
  VLOG_I(ld, "Update is needed, start downloading");
  char path[kUpdateUrlSize];
  const int rc = download_package(&record, path, sizeof(path));
  if (rc != 0) {
    VLOG_E(ld, "Download failed: %d", rc);
    report->named = download_failed(record);
    return UPDATE__STATUS__Download_failed;
  }
  if (hand_over(path, record.version_text, install, report)) return UPDATE__STATUS__Installing;
  VLOG_E(ld, "Install failed(2): %d", 0);
  return UPDATE__STATUS__Install_failed;
}

// Installs the package that is pending, or else the one the update service offers now.
UpdateStatus install_pending_or_offered(std::unique_lock<std::mutex>& install,
                                        InstallReport* report) {
  std::string package;
  std::string version;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    package = g_pending_package;
    version = g_pending_version;
    // Taken out under the same lock as the copy, so a second request cannot hand over the same
    // file, and the sweep after a failed installation no longer spares it. The next request then
    // downloads again.
    g_pending_package[0] = '\0';
  }
  if (package.empty()) return download_and_install(install, report);
  if (hand_over(package, version.c_str(), install, report)) return UPDATE__STATUS__Installing;
  VLOG_E(ld, "Install failed: %d", 0);
  return UPDATE__STATUS__Install_failed;
}

}  // namespace

// Carries out an install request and returns its outcome. A silent request passes the mode check
// and is not answered to the clients, unless the package was refused.
UpdateStatus update_install_command(bool silent) {
  UpdateStatus result = UPDATE__STATUS__Installing;
  InstallReport report;
  // Not locked yet; hand_over locks it if a package gets that far. It is released on return, after
  // the message below was sent.
  std::unique_lock<std::mutex> install(g_install_lock, std::defer_lock);
  if (platform_is_igel()) {
    VLOG_I(ld, "IGEL: self-update request ignored");
    result = UPDATE__STATUS__Already_updated;
  } else if (!silent && update_manager_get_mode() == NO_AUTOMATIC_UPGRADE) {
    VLOG_E(ld, "no automatic upgrade mode (NO_AUTOMATIC_UPGRADE)");
    set_state(UPDATE__STATUS__Not_allowed);
    // Refused, nothing is installed: whatever lies in the update directory beside the pending
    // update goes, as after any other request that installed nothing.
    sweep_update_dir();
    service_server_send_update_message(UPDATE__STATUS__Not_allowed, pending_version().c_str(), "");
    return UPDATE__STATUS__Not_allowed;
  } else if (update_install_running()) {
    // The result keeps its initial value, Installing. The watcher clears its flag after
    // installer_ended has returned, so a request arriving while a failure is still being reported
    // ends here too.
    VLOG_I(ld, "An installation is already running");
  } else {
    result = install_pending_or_offered(install, &report);
  }
  // Still under the install lock after a hand-over: an installer that fails at once sets
  // Install_failed after this line, and is not overwritten with Installing.
  set_state(result);
  // Unless an installer has the package (this request's, or one already running), nothing in
  // the update directory but the pending update is anyone's.
  if (result != UPDATE__STATUS__Installing) sweep_update_dir();
  // The package was handed over, or failed, or none was had: none is pending any more. A
  // refused package is reported however the install was asked for.
  if (!silent || !report.refusal.empty()) {
    service_server_send_update_message(result, pending_version().c_str(), report.named.c_str());
  }
  return result;
}

bool update_manager_start(const client_version& current) {
  {
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (g_running) {
      VLOG_I(ld, "update_manager already running");
      return false;
    }
    // Tested and set under one lock, so of two simultaneous starts one is turned away. It must be
    // true before the thread exists, because the thread leaves its loop as soon as it finds it
    // false.
    g_running = true;
    g_wake_now = false;
  }
  update_client_close(false);
  set_state(UPDATE__STATUS__Idle);
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    // Set before the thread starts, so its first question to the service carries this version and
    // not the build's.
    g_current = current;
    g_pending_package[0] = '\0';
  }
  // Nothing is pending at start: what an earlier run left (packages, signatures, partial
  // downloads) goes.
  update_dir_sweep("");
  VLOG_I(ld, "update_manager_start (%s)", client_version_text(current).c_str());
  update_manager_set_calls(update_manager_calls{update_manager_set_upgrade_mode});
  if (vesk_start_thread(&g_thread, update_manager_thread, nullptr, "update_manager") != 0) {
    VLOG_E(ld, "update_manager_start: Failed to start thread");
    // Undoes the registration, so set_upgrade_mode does not reach a manager without a thread, and
    // clearing the flag lets a later start try again.
    update_manager_set_calls(update_manager_calls{});
    std::lock_guard<std::mutex> lock(g_thread_lock);
    g_running = false;
    return false;
  }
  VLOG_I(ld, "update_manager_start - OK");
  return true;
}

bool update_manager_stop() {
  {
    std::lock_guard<std::mutex> lock(g_thread_lock);
    if (!g_running) {
      VLOG_I(ld, "update_manager not running");
      return false;
    }
  }
  VLOG_I(ld, "update_manager_stop");
  // New mode changes are cut off first. The client is closed and its transfers are stopped before
  // the thread is waited for, because the thread looks at g_running between passes and not during
  // a download.
  update_manager_set_calls(update_manager_calls{});
  update_client_close(true);
  update_stop_curl_req();
  {
    std::lock_guard<std::mutex> lock(g_thread_lock);
    g_running = false;
  }
  g_wake.notify_all();
  vesk_close_thread(&g_thread, 0);
  // Ends the watching, not the installer, which goes on by itself.
  update_install_watch_stop();
  // Comes last, since both the update thread and the watcher's installer_ended can still set the
  // state until they have ended.
  update_manager_reset_state();
  VLOG_I(ld, "update_manager_stop: DONE");
  return true;
}
