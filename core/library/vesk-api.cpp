/*
 * Brings the library's process-wide services up and down according to a mask of feature bits.
 * vesk_init normalises the mask, records it, registers the log modules, runs the self-checks and
 * then starts what the bits select; vesk_cleanup works from the recorded mask, so both follow the
 * same choice. Neighbouring subsystems are reached through hook tables, where a null entry is
 * logged and skipped, whereas a failed self-check ends the process.
 */
#include "vesk-api.h"

#include <cstdio>
#include <cstdlib>

#include "formation.h"
#include "vesk-crypto.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-process-hooks.h"

const vesk_gconfig gconfig = {64, 8};

namespace {

// Written only by vesk_init and vesk_cleanup on the main thread, before and after every other
// library thread; read by all threads in between.
bool g_initialized = false;
int g_features = 0;

// Runs a neighbour's step when its owner installed it; otherwise says so once per call.
void run_hook(void (*hook)(), const char* name) {
  if (hook != nullptr) {
    hook();
  } else {
    VLOG_W(&ld_gcfg, "%s is not installed, skipped", name);
  }
}

// A failure does not return: vesk_lib_assert_fail aborts. The check text tells which test failed,
// as the line number is the same for each.
void self_check(bool passed, const char* check) {
  if (!passed) vesk_lib_assert_fail(&ld_veskapi, check, "vesk_init", __LINE__, "self-check failed");
}

}  // namespace

void vesk_lib_assert_fail(const log_desc* ld, const char* expr, const char* func, int line,
                          const char* reason) {
  vesk_log(ld, LOG_LEVEL_ERROR, func, line, "ASSERT FAILED: '%s' (%s:%d): %s", expr, func, line,
           reason);
  // The log may be filtered or not yet open; the dying process also says why on stderr.
  std::fprintf(stderr, "ASSERT FAILED: '%s' (%s:%d): %s\n", expr, func, line, reason);
  // abort runs no atexit handlers and need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

int vesk_is_initialized() { return g_initialized ? 1 : 0; }

int vesk_get_features() { return g_features; }

void vesk_init(int features) {
  // Done before the comparison below, so that equal requests compare equal: 0x08 is stored as
  // 0x0A, and a second call with 0x08 becomes 0x0A again and gets only the warning.
  if (features & VESK_FEATURE_TELEMETRY) features |= VESK_FEATURE_HTTP;
  if (g_initialized) {
    if (features == g_features) {
      VLOG_W(&ld_veskapi,
             "vesk_init called while already initialized — ignoring re-init (caller must "
             "vesk_cleanup() first)");
    } else {
      VLOG_E(&ld_veskapi,
             "vesk_init called while already initialized, with different set of features — "
             "ignoring re-init (caller must vesk_cleanup() first)");
    }
    return;
  }
  // Both values are set before any hook runs, so that code called from here on passes
  // VESK_ASSERT_INITIALIZED and reads the normalised features.
  g_initialized = true;
  g_features = features;
  const vesk_process_hooks& hooks = vesk_get_process_hooks();
  const vesk_telemetry_hooks& telemetry = vesk_get_telemetry_hooks();

  run_hook(hooks.reset_stop_captive_portal_request, "reset_stop_captive_portal_request");
  // The two arrays are parallel: entry i of the levels belongs to module i. The level is stored
  // first, so a module is already at its default when it is registered.
  for (size_t i = 0; i < VESK_LIB_LOG_MODULES_N; ++i) {
    log_level_store(&vesk_lib_log_modules[i]->level, vesk_lib_log_module_levels[i]);
    register_log_desc(vesk_lib_log_modules[i]);
  }

  // The string tables are checked before any feature starts, so a failure aborts with no subsystem
  // half open.
  self_check(error_verify_total_error_strings(), "error_verify_total_error_strings()");
  if (hooks.network_verify_total_return_value_strings != nullptr) {
    self_check(hooks.network_verify_total_return_value_strings(),
               "network_verify_total_return_value_strings()");
  } else {
    VLOG_W(&ld_gcfg, "network_verify_total_return_value_strings is not installed, skipped");
  }
  self_check(formation_verify_total_formation_strs_and_chars(),
             "formation_verify_total_formation_strs_and_chars()");
  self_check(formation_verify_total_environment_strs(),
             "formation_verify_total_environment_strs()");

  if (features & VESK_FEATURE_CRYPTO) {
    vesk_openssl_init();
    crypto();
  }
  // The platform start-up hook has nothing to do on Linux.

  if (features & VESK_FEATURE_HTTP) vesk_curl_global_init();
  if (features & VESK_FEATURE_DNS) run_hook(hooks.dns_init, "dns_init");
  // Read once, so that the init step here and the process-init step at the end go to the same
  // telemetry variant.
  const bool telemetry_mgr = vesk_telemetry_mgr_is_enabled();
  if (features & VESK_FEATURE_TELEMETRY) {
    if (telemetry_mgr) {
      run_hook(telemetry.mgr_init, "telemetry_mgr_init");
    } else {
      run_hook(telemetry.init, "telemetry_init");
    }
  }
  if (features & VESK_FEATURE_BYPASS_REPORTS) {
    run_hook(hooks.bypass_report_sync_init, "bypass_report_sync_init");
  }
  if (features & VESK_FEATURE_POSTURE) {
    run_hook(hooks.dev_posture_init_locks, "vesk_dev_posture_init_locks");
    run_hook(hooks.posture_report_mutex_init, "posture_report_mutex_init");
  }
  if (features & VESK_FEATURE_POP_BLACK_LIST) {
    run_hook(hooks.init_pop_black_list_mgr, "initPopBlackListMgr");
  }
  // The second telemetry step waits until the bypass-report, posture and PoP list hooks above have
  // run.
  if (features & VESK_FEATURE_TELEMETRY) {
    if (telemetry_mgr) {
      run_hook(telemetry.mgr_on_process_init, "telemetry_mgr_on_process_init");
    } else {
      run_hook(telemetry.on_process_init, "telemetry_on_process_init");
    }
  }
}

void vesk_cleanup() {
  // Aborts when the library is not initialised, which includes a second cleanup in a row, since
  // the flag is cleared at the end of the first.
  VESK_ASSERT_INITIALIZED();
  VLOG_D(&ld_gcfg, "%s", __func__);
  const int features = g_features;
  const vesk_process_hooks& hooks = vesk_get_process_hooks();
  const vesk_telemetry_hooks& telemetry = vesk_get_telemetry_hooks();

  // Posture is stopped first, while its locks and mutex still exist; they are destroyed further
  // down.
  if (features & VESK_FEATURE_POSTURE) {
    run_hook(hooks.stop_device_posture, "vesk_stop_device_posture");
  }
  if (features & VESK_FEATURE_TELEMETRY) {
    if (vesk_telemetry_mgr_is_enabled()) {
      run_hook(telemetry.mgr_before_context_destroyed, "telemetry_mgr_before_context_destroyed");
      run_hook(telemetry.mgr_cleanup, "telemetry_mgr_cleanup");
    } else {
      // This hook takes an argument, so it cannot go through run_hook and repeats the null test
      // itself. No context is at hand here, hence the null argument.
      if (telemetry.before_context_destroyed != nullptr) {
        telemetry.before_context_destroyed(nullptr);
      } else {
        VLOG_W(&ld_gcfg, "telemetry_before_context_destroyed is not installed, skipped");
      }
      run_hook(telemetry.close_thread, "telemetry_close_thread");
    }
  }
  // Comes after the telemetry shutdown, because telemetry depends on the HTTP client.
  if (features & VESK_FEATURE_HTTP) vesk_curl_global_cleanup();
  if (features & VESK_FEATURE_BYPASS_REPORTS) {
    run_hook(hooks.bypass_report_sync_destroy, "bypass_report_sync_destroy");
  }
  if (features & VESK_FEATURE_POSTURE) {
    run_hook(hooks.dev_posture_destroy_locks, "vesk_dev_posture_destroy_locks");
    run_hook(hooks.posture_report_mutex_destroy, "posture_report_mutex_destroy");
  }
  if (features & VESK_FEATURE_CRYPTO) vesk_openssl_cleanup();
  // The modules are unregistered after the teardown steps, which may still log.
  for (log_desc* module : vesk_lib_log_modules) unregister_log_desc(module);
  // Once these are cleared, vesk_init is accepted again, with a different mask if wanted.
  g_features = 0;
  g_initialized = false;
}
