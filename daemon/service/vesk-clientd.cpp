// vesk-clientd: the client daemon. It detaches (unless run with "debug" or "systemd"), sets up
// logging and signals, starts its components in a fixed order, keeps the process alive while
// the service thread runs, and tears everything down in the reverse order. The exit status is
// the number of the signal that stopped it, 0 when the service thread ended on its own, and
// -7 (249) when the service could not start.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "DiagnosticArtifacts.h"
#include "SiteBlacklist.h"
#include "answer-later.h"
#include "daemon-hooks.h"
#include "diagnostics-log.h"
#include "ipc-dispatch.h"
#include "ipc-log-modules.h"
#include "network-health.h"
#include "platform-log-modules.h"
#include "platform-paths.h"
#include "platform/linux/vesk-linux-logging.h"
#include "posture-run.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-server.h"
#include "service-session.h"
#include "session-driver.h"
#include "session-log-modules.h"
#include "session-state.h"
#include "support-upload.h"
#include "ua-handler.h"
#include "ua-wiring.h"
#include "update-manager.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-api.h"
#include "vesk-cred.h"
#include "vesk-dns.h"
#include "vesk-log.h"
#include "vesk-telemetry-mgr.h"

namespace {

constexpr int kExitServiceFailed = -7;

// Messages of the entry itself; never registered, so neither "logs.cfg" nor set_log_level
// changes it.
log_desc ld_main = LOG_DESC_INIT("main", LOG_LEVEL_DEBUG);

std::atomic<int> g_stop_signal{0};
std::atomic<int> g_signal_tid{0};
static_assert(std::atomic<int>::is_always_lock_free);

void sighandler(int signo) {
  g_signal_tid.store(static_cast<int>(syscall(SYS_gettid)));
  g_stop_signal.store(signo);
}

void setup_signal() {
  struct sigaction action {};
  action.sa_handler = sighandler;
  sigfillset(&action.sa_mask);
  for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
    VLOG_D(&ld_main, "setting sigaction for signal %d...", signo);
    if (sigaction(signo, &action, nullptr) != 0) {
      VLOG_E(&ld_main, "error setting signal handler for %d, errno=%d", signo, errno);
    }
  }
}

// Double fork into a session of its own, the working directory "/", and descriptors 0-2 on
// /dev/null before anything opens a file. SIGCHLD stays at its default disposition: the daemon
// spawns helpers (vesk-posture, outside tools) whose exit codes it needs.
void daemonize() {
  pid_t pid = fork();
  if (pid < 0) _exit(1);
  if (pid > 0) _exit(0);
  if (setsid() < 0) _exit(1);
  signal(SIGHUP, SIG_IGN);
  pid = fork();
  if (pid < 0) _exit(1);
  if (pid > 0) _exit(0);
  umask(002);
  if (chdir("/") != 0) _exit(1);
  close_range(0, ~0U, 0);
  const int null_fd = open("/dev/null", O_RDWR);  // takes descriptor 0
  if (null_fd != 0 || dup2(0, 1) != 1 || dup2(0, 2) != 2) _exit(1);
  openlog("vesk-clientd", LOG_PID, LOG_DAEMON);
}

// The daemon's log modules, in their order of registration (the level listing shows the last
// one first).
log_desc* const kDaemonLogDescs[] = {
    &ld_client,
    &ld_http,
    &ld_linux,
    &ld_cred,
    &ld_config,
    &ld_routes,
    &ld_ipc_cmd,
    &ld_ipccom,
    &ld_unauth,
    &ld_ua_hdlr,
    &ld_office_det,
    &ld_net_monitor,
    &ld_update_mngr,
    &ld_wconsole,
    &ld_sslutils,
    &ld_tchain,
    &vesk::vesklib::g_site_blacklist_ld,
    &ld_service,
    &ld_svc_users,
    &ld_user_del,
    &ld_regional_config,
    &ld_support,
    &ld_diagnostics,
    &ld_ui_ipc,
    &ld_dem_ipc,
    &ld_net_health,
    &ld_platform_ops,
};

void register_daemon_log_descriptors(bool debug) {
  linux_set_log_identity("", "", "", '_');
  for (log_desc* ld : kDaemonLogDescs) {
    log_level_store(&ld->level, LOG_LEVEL_DEBUG);
    register_log_desc(ld);
  }
  if (debug) {
    set_global_log_level(LOG_LEVEL_DEBUG);
  } else {
    set_global_log_level(LOG_LEVEL_NUM);
    linux_set_console_raw_mode();
  }
  VLOG_I(&ld_client, "%s", service_version_text().c_str());
}

void unregister_daemon_log_descriptors() {
  for (log_desc* ld : kDaemonLogDescs) unregister_log_desc(ld);
  linux_term_logs();
}

void print_ld_levels() {
  VLOG_D(&ld_main, "log levels:");
  list_head* head = get_log_desc_list();
  for (list_head* entry = head->next; entry != head; entry = entry->next) {
    const log_desc* ld = log_desc_from_list(entry);
    VLOG_D(&ld_main, "%s = %d", ld->name, log_level_load(&ld->level));
  }
}

// "logs.cfg" in the working directory: one "<module> <level>" per line.
void load_ld_config() {
  static const char kPath[] = "logs.cfg";
  FILE* file = fopen(kPath, "re");
  if (file == nullptr) {
    VLOG_D(&ld_main, "no log configuration file, using defaults");
    print_ld_levels();
    return;
  }
  VLOG_I(&ld_main, "loading log descriptors levels from file %s", kPath);
  char line[100];
  while (fgets(line, sizeof(line), file) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    char name[sizeof(line)];
    int level = 0;
    if (sscanf(line, "%99s %d", name, &level) != 2) {
      VLOG_W(&ld_main, "error parsing [%s], ignoring...", line);
    } else if (level > LOG_LEVEL_NUM) {
      VLOG_W(&ld_main, "illegal log level %s => %d, ignoring...", name, level);
    } else if (set_ld_level(name, level) != 0) {
      VLOG_W(&ld_main, "error setting log level of %s => %d", name, level);
    }
  }
  fclose(file);
  print_ld_levels();
}

// A write the daemon was killed in the middle of leaves its temporary directory beside the
// file. Nothing else writes these folders while the daemon starts, so what is left there now
// is such a write's, and goes.
void sweep_unfinished_writes() {
  const std::string data = vesk_cred_data_dir();
  for (const std::string& dir :
       {data, data + "/config", std::string("/etc"), std::string("/etc/systemd")}) {
    const int removed = atomic_write_sweep(dir.c_str());
    if (removed > 0) VLOG_I(&ld_main, "Removed %d unfinished write(s) in %s", removed, dir.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  bool foreground = false;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "debug") == 0) {
      debug = foreground = true;
      break;
    }
    if (strcmp(argv[i], "systemd") == 0) {
      foreground = true;
      break;
    }
  }
  if (!foreground) daemonize();

  linux_set_log_file_path(platform_daemon_log_path());
  linux_init_logs();
  setup_signal();
  telemetry_mgr_enable(true);
  daemon_fill_library_hooks();
  vesk_init(VESK_FEATURES_ALL);
  register_daemon_log_descriptors(debug);
  vesk_cred_init_paths();
  sweep_unfinished_writes();
  // Files a diagnostics run of an earlier daemon left in its private directory.
  vesk::diag::removeStaleDiagnosticArtifacts();
  vesk_start_device_posture();
  load_ld_config();
  vesk_restore_network_config(true);
  vesk_restore_network_config(false);
  veskclient_init();
  session_run_state().debug_mode.store(debug);
  daemon_fill_service_hooks();
  service_office_check_start();
  daemon_fill_ua_processor();
  vesk_ua_handler_init();
  network_health_start();
  if (platform_is_igel()) {
    VLOG_I(&ld_main, "IGEL: self-update disabled; not starting update manager");
  } else {
    update_manager_start(
        client_version{vesk::service_config::kVersionMajor, vesk::service_config::kVersionMinor,
                       vesk::service_config::kVersionMicro, vesk::service_config::kBuildNumber});
  }
  register_web_console_handlers();

  int status;
  if (service_server_start(debug)) {
    while (g_stop_signal.load() == 0) {
      const bool running = service_server_is_running();
      sleep(1);
      if (!running) break;
    }
    if (const int signo = g_stop_signal.load(); signo != 0) {
      VLOG_W(&ld_client, "[tid=%d] caught signal %d", g_signal_tid.load(), signo);
      syslog(LOG_ERR, "[tid=%d] caught signal %d", g_signal_tid.load(), signo);
      if (!daemon_disconnect_client()) {
        // Tearing the library and the service down under a live run would pull its state away
        // mid-use: the process ends at once with the signal's status instead.
        VLOG_E(&ld_client, "client run still active; exiting without clean-up");
        syslog(LOG_ERR, "client run still active; exiting without clean-up");
        closelog();
        _exit(signo);
      }
    }
    // An update command may be fetching a package on its lane: it ends now, so that the stop
    // does not wait for the download.
    update_client_close(true);
    network_health_stop();
    service_server_stop();
    service_answer_later_stop();
    service_office_check_stop();
    vesk_ua_handler_term();
    log_upload_join();
    vesk_stop_device_posture();
    if (veskclient_is_running()) {
      VLOG_E(&ld_client, "client run still active; library not cleaned up");
    } else {
      veskclient_join();
      release_background_device_posture_collection();
      vesk_cleanup();
    }
    veskclient_shutdown_dem();
    status = g_stop_signal.load();
  } else {
    VLOG_E(&ld_client, "failed to start daemon!!!");
    syslog(LOG_EMERG, "failed to start daemon");
    // The service may have taken requests before it failed: what they left on the lanes ends
    // before the exit destroys what the lanes' jobs use.
    update_client_close(true);
    service_answer_later_stop();
    service_office_check_stop();
    network_health_stop();
    vesk_ua_handler_term();
    log_upload_join();
    vesk_stop_device_posture();
    release_background_device_posture_collection();
    status = kExitServiceFailed;
  }
  update_manager_stop();
  syslog(LOG_NOTICE, "vesk-clientd daemon terminated.");
  closelog();
  unregister_daemon_log_descriptors();
  return status;
}
