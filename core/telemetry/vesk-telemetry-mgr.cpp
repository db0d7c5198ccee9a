/*
 * Puts a process-wide front over one telemetry manager: plain functions and callback hooks go
 * mostly through safeRun or safeRunRet, which hold g_lock while the manager works and turn a
 * thrown exception into a log line and a default result. telemetry_mgr_init publishes the manager
 * in g_owner and g_mgr, and telemetry_mgr_cleanup withdraws it; calls for the manager outside that
 * span fall back to their defaults. Joining the upload thread and waiting for a flush happen on a
 * shared reference with the lock released. telemetry_mgr_on_context_created copies the hook table
 * into a context, whose events then come back through the hooks.
 */
#include "vesk-telemetry-mgr.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectTimeHistory.h"
#include "HeapRecords.h"
#include "TelemetryMgr.h"
#include "vesk-context.h"

log_desc ld_telem_mgr = LOG_DESC_INIT("telem_mgr", LOG_LEVEL_DEBUG);

namespace {

using vesk::vesklib::TelemetryMgr;
using vesk::vesklib::TelemetryMgrCallbacks;
namespace pbs = vesk::vesklib::pbs;

// Written by the daemon's main thread before library initialisation, read afterwards.
bool g_enabled = false;
// Decides whether telemetry_mgr_init also starts the manager it creates; when false, that is left
// to telemetry_mgr_start_thread. Both enable functions overwrite it, so the later call wins.
bool g_start_at_init = false;

// The global manager lock: every flat call and the manager's own state. One owning reference
// and the plain pointer for the calls; both empty without a manager.
std::mutex g_lock;
// Whenever g_lock is free, g_mgr equals g_owner.get(), so a null g_mgr means that no manager is
// published. Change the two together under the lock, or a call could reach a destroyed manager.
std::shared_ptr<TelemetryMgrCallbacks> g_owner;
TelemetryMgrCallbacks* g_mgr = nullptr;

void logNull(const char* name, int level = LOG_LEVEL_DEBUG) {
  vesk_log(&ld_telem_mgr, level, name, __LINE__, "%s: telemetry manager is null", name);
}

// A null e stands for something thrown that is not a std::exception and so has no text to log.
void logException(const char* name, const std::exception* e) {
  if (e != nullptr) {
    vesk_log(&ld_telem_mgr, LOG_LEVEL_ERROR, name, __LINE__, "%s: exception: %s", name, e->what());
  } else {
    vesk_log(&ld_telem_mgr, LOG_LEVEL_ERROR, name, __LINE__, "%s: unexpected exception", name);
  }
}

// The forwarding pattern: lock, the manager or the default, exceptions logged.
template <typename R, typename Fn>
R safeRunRet(const char* name, R fallback, Fn fn) {
  // The lock stays held until fn has returned, and std::mutex is not recursive: fn must not call
  // another function here that takes g_lock, or the thread would block on itself.
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_mgr == nullptr) {
    logNull(name);
    return fallback;
  }
  try {
    // R is deduced from fallback, so the manager's result is converted to that type: a fallback of
    // 0 gives int, false gives bool.
    return fn(*g_mgr);
  } catch (const std::exception& e) {
    logException(name, &e);
  } catch (...) {
    logException(name, nullptr);
  }
  return fallback;
}

// Gives calls without a result the same path by returning a dummy 0. Callers pass __func__ from
// outside their lambda, because inside it the name would be that of the lambda's call operator. fn
// has finished by the time this returns, so lambdas may capture parameters by reference.
template <typename Fn>
void safeRun(const char* name, Fn fn) {
  safeRunRet(name, 0, [&fn](TelemetryMgr& mgr) {
    fn(mgr);
    return 0;
  });
}

}  // namespace

// g_enabled is only stored here for telemetry_mgr_is_enabled; telemetry_mgr_init creates a manager
// without consulting it.
void telemetry_mgr_enable(bool enabled) {
  g_enabled = enabled;
  g_start_at_init = true;
}

void telemetry_mgr_enable_without_thread(bool enabled) {
  g_enabled = enabled;
  g_start_at_init = false;
}

bool telemetry_mgr_is_enabled() { return g_enabled; }

// Replaces whatever manager is published. The result is false when construction or start-up
// throws, or when initTelemetryMgr itself returns false; if g_start_at_init is clear, construction
// alone decides.
bool telemetry_mgr_init() {
  register_log_desc(&ld_telem_mgr);
  std::shared_ptr<TelemetryMgrCallbacks> previous;
  bool result = true;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Emptying g_owner first lets the null test after the try block tell a failed construction
    // from a failed start.
    previous = std::move(g_owner);
    try {
      g_owner = std::make_shared<TelemetryMgrCallbacks>(&ld_telem_mgr, &g_lock);
      g_mgr = g_owner.get();
      // If this throws, g_owner is already set: the new manager stays published although the
      // result is false, and telemetry_mgr_start_thread can still reach it.
      if (g_start_at_init) result = g_mgr->initTelemetryMgr({});
    } catch (const std::exception& e) {
      logException(__func__, &e);
      result = false;
    } catch (...) {
      logException(__func__, nullptr);
      result = false;
    }
    // g_owner is empty here only when construction threw. g_mgr may then still point at the
    // previous manager, which is about to be released.
    if (g_owner == nullptr) g_mgr = nullptr;
  }
  // A manager this one replaced joins its thread, which takes the lock: only now.
  previous.reset();
  return result;
}

bool telemetry_mgr_start_thread(std::function<void(const log_desc*)> callback) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_mgr == nullptr) {
    // Logged at error level, unlike the debug level logNull uses by default.
    logNull("operator()", LOG_LEVEL_ERROR);
    return false;
  }
  try {
    return g_mgr->initTelemetryMgr(std::move(callback));
  } catch (const std::exception& e) {
    logException(__func__, &e);
  } catch (...) {
    logException(__func__, nullptr);
  }
  return false;
}

// Works in three steps: clean up and unpublish under the lock, stop the thread without it, then
// drop the reference. Calls arriving after the first step find no manager and return their
// defaults, and a second cleanup returns early.
void telemetry_mgr_cleanup() {
  std::shared_ptr<TelemetryMgrCallbacks> owner;
  try {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (g_mgr == nullptr) {
        logNull(__func__);
        return;
      }
      g_mgr->cleanupTelemetryMgr();
      owner = std::move(g_owner);
      g_mgr = nullptr;
    }
    // The upload thread takes the lock on its way out: join without it.
    owner->stopUploadThread();
    // Destroyed here unless a flush still holds it.
    owner.reset();
  } catch (const std::exception& e) {
    logException(__func__, &e);
  } catch (...) {
    logException(__func__, nullptr);
  }
  // Comes last because the steps above may still log through this module.
  unregister_log_desc(&ld_telem_mgr);
}

void telemetry_mgr_on_process_init() {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.onProcessInit(); });
}

void telemetry_mgr_on_context_created(VeskContext* context) {
  safeRun(__func__, [context](TelemetryMgr& mgr) {
    mgr.onContextCreated(context);
    // Runs only if onContextCreated did not throw, and without a manager the context's table is
    // left untouched. The table is assigned by value, and fetching it takes no lock, so this is
    // fine while g_lock is held.
    if (context != nullptr) context->telemetry_cb = telemetry_mgr_hook_table();
  });
}

void telemetry_mgr_before_context_destroyed() {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.beforeContextDestroyed(); });
}

void telemetry_mgr_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setAccountUserId(account_id, user_id); });
}

void telemetry_mgr_set_connection_initiated_by_user(bool initiated_by_user) {
  safeRun(__func__,
          [&](TelemetryMgr& mgr) { mgr.setConnectionInitiatedByUser(initiated_by_user); });
}

void telemetry_mgr_set_is_in_vesk_env(int in_vesk_env) {
  // Any nonzero value counts as true, so 2 and -1 read the same as 1.
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setIsInVeskEnv(in_vesk_env != 0); });
}

void telemetry_mgr_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setSdpUserInfo(id, info); });
}

void telemetry_mgr_set_num_of_sdp_users(uint32_t n) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setNumOfSdpUsers(n); });
}

void telemetry_mgr_set_total_num_of_sdp_users(uint32_t n) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setTotalNumOfSdpUsers(n); });
}

void telemetry_mgr_set_client_mode(int mode) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setClientMode(mode); });
}

void telemetry_mgr_set_device_info(const device_info* info) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setDeviceInfo(info); });
}

void telemetry_mgr_set_server_info(const char* pop_name, int pop_id) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setServerInfo(pop_name, pop_id); });
}

void telemetry_mgr_set_antitamper_protect_level(
    const vesk_telemetry_antitamper_protect_level* level) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setAntiTamperProtectLevel(level); });
}

void telemetry_mgr_set_antitamper_crash_count(uint32_t count) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setAntiTamperCrashCount(count); });
}

void telemetry_mgr_set_antitamper_error(const vesk_telemetry_antitamper_error* error) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setAntiTamperError(error); });
}

void telemetry_mgr_set_connection_cache_report(const vesk_telemetry_conn_cache_report* report) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setConnectionCacheReport(report); });
}

void telemetry_mgr_on_auth_browser_event(const vesk_telemetry_auth_browser_event* event) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onAuthBrowserEvent(event); });
}

void telemetry_mgr_on_office_mode_ws_event(const vesk_telemetry_office_mode_ws_event* event) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onOfficeModeWsEvent(event); });
}

void telemetry_mgr_set_telemetry_state(int state) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setTelemetryState(state); });
}

void telemetry_mgr_set_telemetry_url(const char* url) {
  safeRun(__func__, [&](TelemetryMgr& mgr) {
    // A null URL is no text at all: building one throws, and the URL stays.
    const std::string text(url);
    mgr.setTelemetryUrl(text.c_str());
  });
}

void telemetry_mgr_set_upload_intervals(uint32_t upload_s, uint32_t forced_s,
                                        uint32_t idle_forced_s) {
  safeRun(__func__,
          [&](TelemetryMgr& mgr) { mgr.setUploadIntervals(upload_s, forced_s, idle_forced_s); });
}

void telemetry_mgr_add_client_stats(int id, uint64_t delta) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.addClientStats(id, delta); });
}

void telemetry_mgr_inc_client_stats(int id) {
  // Takes the same route as telemetry_mgr_add_client_stats with a delta of 1.
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.addClientStats(id, 1); });
}

void telemetry_mgr_set_client_stats_value(int id, uint64_t value) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setClientStatsValue(id, value); });
}

bool telemetry_mgr_on_client_event(int event) {
  return safeRunRet(__func__, false, [&](TelemetryMgr& mgr) {
    // The cast keeps the bit pattern, so a negative event wraps: -1 reaches the manager as
    // 4294967295.
    return mgr.onClientEvent(static_cast<uint32_t>(event));
  });
}

bool telemetry_mgr_on_client_event_with_extra_data(
    int event, Proto__ClientNotifications__ClientErrors* errors,
    Proto__ClientNotifications__ClientEventExtraData* extra, bool free_extra_on_failure) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Returning before the handle is built leaves both records untouched.
  if (g_mgr == nullptr) {
    logNull(__func__);
    return false;
  }
  // With the flag clear the handle gives the record back instead of releasing it.
  pbs::ExtraDataPtr owned(extra, pbs::ExtraDataDeleter{&ld_telem_mgr, free_extra_on_failure});
  bool recorded = false;
  try {
    // The handle is passed as an lvalue so that the manager can move the record out of it when it
    // keeps it; whatever is still in the handle afterwards is dealt with below.
    recorded = g_mgr->onClientEventWithExtraData(static_cast<uint32_t>(event), errors, owned);
  } catch (const std::exception& e) {
    logException(__func__, &e);
  } catch (...) {
    logException(__func__, nullptr);
  }
  owned.reset();
  // Reached after an exception too, since both handlers fall through. The caller must not use
  // errors again once a manager has been found.
  pbs::heapFree(errors);
  return recorded;
}

void telemetry_mgr_on_dem_telemetry(const uint8_t* data, size_t length) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onDemTelemetry(data, length); });
}

bool telemetry_mgr_flush_now(uint32_t timeout_ms, const char* reason) {
  // Declared outside the locked block so that, should this turn out to be the last reference, the
  // manager is destroyed with g_lock free; its destruction can join the upload thread, which takes
  // that lock.
  std::shared_ptr<TelemetryMgrCallbacks> keep;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_mgr == nullptr) {
      logNull(__func__);
      return false;
    }
    keep = g_owner;
  }
  // Without the lock while waiting: the shared reference keeps the manager alive even when
  // telemetry_mgr_cleanup runs meanwhile.
  try {
    // Bypasses safeRunRet because that would hold g_lock for the whole wait and block every other
    // call, along with the upload thread being waited for.
    return keep->flushNow(timeout_ms, reason);
  } catch (const std::exception& e) {
    logException(__func__, &e);
  } catch (...) {
    logException(__func__, nullptr);
  }
  return false;
}

// The history is written first and without g_lock, so a connect is recorded even when no manager
// exists, and an exception there does not stop the report. A null measure skips the history but is
// still passed to the manager.
bool telemetrySendClientTimeInfo(vesk::rt::TimeMeasure* measure, bool include_names) {
  if (measure != nullptr) {
    try {
      vesk::vesklib::ConnectTimeHistory::instance().recordConnect(*measure);
    } catch (const std::exception& e) {
      logException(__func__, &e);
    } catch (...) {
      logException(__func__, nullptr);
    }
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Returns quietly instead of logging the missing manager. The lock is released after this
    // test, so safeRunRet has to check again in case a cleanup ran in between.
    if (g_mgr == nullptr) return false;
  }
  return safeRunRet(__func__, false, [&](TelemetryMgr& mgr) {
    return mgr.sendClientTimeInfo(measure, include_names);
  });
}

// ---- The hooks ----

int telemetry_mgr_cb_set_device_info(void*, device_info* info) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.setDeviceInfo(info); });
  // The hook answers 0 whether or not the manager took the record.
  return 0;
}

void telemetry_mgr_cb_on_connecting(int kind, int value, void*) {
  safeRun(__func__, [&](TelemetryMgr& mgr) {
    // Negative arguments wrap in the conversion, so a kind of -1 arrives as 4294967295.
    mgr.onConnecting(static_cast<uint32_t>(kind), static_cast<uint32_t>(value));
  });
}

void telemetry_mgr_cb_on_connected(void*) {
  // The slot returns nothing, so the manager's result is dropped; safeRunRet is used only for its
  // locking and exception handling.
  safeRunRet(__func__, 0, [](TelemetryMgr& mgr) { return mgr.onConnected(); });
}

void telemetry_mgr_cb_on_disconnected(void*, int error, int reconnect) {
  // The library hands the error with either sign; the report carries its number.
  safeRun(__func__, [&](TelemetryMgr& mgr) {
    mgr.onDisconnected(static_cast<int>(pbs::errorNumber(error)), reconnect);
  });
}

int telemetry_mgr_cb_on_ut_connected_reauthentication(void*, int error, const char*, int) {
  return safeRunRet(__func__, 0, [&](TelemetryMgr& mgr) {
    return mgr.onUtConnectedReauthentication(static_cast<uint32_t>(error));
  });
}

void telemetry_mgr_cb_in_captive_portal_env(void*, const char*, int, int) {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.inCaptivePortalEnv(); });
}

void telemetry_mgr_cb_on_user_disconnected() {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.onUserDisconnected(); });
}

void telemetry_mgr_cb_tunnel_entered_auth_state(void*) {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.tunnelEnteredAuthState(); });
}

void telemetry_mgr_cb_on_login_via_browser() {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.onLoginViaBrowser(); });
}

void telemetry_mgr_cb_on_login_with_token(void*) {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.onLoginWithToken(); });
}

void telemetry_mgr_cb_on_connection_attempt_failed(uint32_t error) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onConnectionAttemptFailed(error); });
}

void telemetry_mgr_cb_on_register_error(int code) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onRegisterError(code); });
}

void telemetry_mgr_cb_on_dns_pop_discovery(int method, bool behind_edgebox,
                                           const sortedPops* pops) {
  safeRun(__func__,
          [&](TelemetryMgr& mgr) { mgr.onDnsPopDiscovery(method, behind_edgebox, pops); });
}

void telemetry_mgr_cb_on_register_veskd_error(int reg_result, int) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onRegisterVeskdError(reg_result); });
}

// Calls the flat setter directly because that already takes the lock; wrapping it in safeRun would
// lock g_lock twice on one thread.
void telemetry_mgr_cb_set_telemetry_state(int state) { telemetry_mgr_set_telemetry_state(state); }

void telemetry_mgr_cb_set_server_info(const char* pop_name, uint32_t pop_id, const char*, void*) {
  // The id is unsigned in the slot but signed in the manager, so 4294967295 arrives as -1.
  safeRun(__func__,
          [&](TelemetryMgr& mgr) { mgr.setServerInfo(pop_name, static_cast<int>(pop_id)); });
}

void telemetry_mgr_cb_on_connected_with_unauth_tunnel(void*, const char*, int, int,
                                                      const uint8_t*, int) {
  safeRun(__func__, [](TelemetryMgr& mgr) { mgr.onCnnectedWithUnauthTunnel(); });
}

void telemetry_mgr_cb_on_connect_fail(void*, int result) {
  safeRun(__func__, [&](TelemetryMgr& mgr) { mgr.onConnectFail(result); });
}

// Built once, on the first call, and returned by reference afterwards; the language makes that
// first initialisation safe between threads. A new hook needs its assignment here as well as its
// function, or no context will ever call it.
const telemetry_callbacks_t& telemetry_mgr_hook_table() {
  static const telemetry_callbacks_t table = [] {
    telemetry_callbacks_t t{};
    t.get_device_info = telemetry_mgr_cb_set_device_info;
    t.on_connecting = telemetry_mgr_cb_on_connecting;
    t.on_connected = telemetry_mgr_cb_on_connected;
    t.on_disconnected = telemetry_mgr_cb_on_disconnected;
    t.ut_connected_reauthentication = telemetry_mgr_cb_on_ut_connected_reauthentication;
    t.captive_portal_detected = telemetry_mgr_cb_in_captive_portal_env;
    t.on_user_disconnected = telemetry_mgr_cb_on_user_disconnected;
    t.on_tunnel_entered_auth_state = telemetry_mgr_cb_tunnel_entered_auth_state;
    t.on_login_via_browser = telemetry_mgr_cb_on_login_via_browser;
    t.on_login_with_token = telemetry_mgr_cb_on_login_with_token;
    t.on_connection_attempt_failed = telemetry_mgr_cb_on_connection_attempt_failed;
    t.on_register_error = telemetry_mgr_cb_on_register_error;
    t.on_dns_pop_discovery = telemetry_mgr_cb_on_dns_pop_discovery;
    t.on_register_veskd_error = telemetry_mgr_cb_on_register_veskd_error;
    t.on_telemetry_state_update = telemetry_mgr_cb_set_telemetry_state;
    t.on_server_info = telemetry_mgr_cb_set_server_info;
    t.connected_with_unauth_tunnel = telemetry_mgr_cb_on_connected_with_unauth_tunnel;
    t.on_connect_fail = telemetry_mgr_cb_on_connect_fail;
    return t;
  }();
  return table;
}

namespace vesk::vesklib::testing {

std::vector<uint8_t> telemetryMgrPackReport() {
  std::lock_guard<std::mutex> guard(g_lock);
  // The packed bytes are complete before the guard releases the lock, so the caller gets a
  // consistent copy that later events do not change.
  return g_mgr != nullptr ? g_mgr->storage().packData() : std::vector<uint8_t>();
}

}  // namespace vesk::vesklib::testing
