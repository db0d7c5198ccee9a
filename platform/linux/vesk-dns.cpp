#include "vesk-dns.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform-log-modules.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-routes.h"
#include "vesk-unique.h"

extern char** environ;

namespace {

constexpr mode_t kDnsFileMode = 0644;
constexpr size_t kSearchLineMax = 511;
constexpr size_t kLabelMax = 63;
constexpr size_t kHostNameMax = 253;

// The backup step of each file has run (moved aside, or found to be the daemon's own).
bool g_resolv_backed_up = false;
bool g_resolved_backed_up = false;
// The user's text for the append modes, as read by the backup; none when empty optional.
std::optional<std::string> g_saved_text;
bool g_restart_pending = false;

struct file_read {
  int error;  // 0, or the errno of the failed read (ENOENT for a missing file)
  std::string text;
};

file_read read_text(const char* path) {
  char* buffer = nullptr;
  size_t length = 0;
  int rc = read_whole_file(path, &buffer, &length);
  vesk::malloc_ptr<char> owned(buffer);
  if (rc != 0) return {-rc, {}};
  return {0, std::string(buffer, length)};
}

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool is_symlink(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool own_text(const std::string& text) { return dns_is_own_text(text.data(), text.size()); }

bool resolv_conf_is_resolved_link() {
  char target[PATH_MAX];
  ssize_t n = readlink(kResolvConf, target, sizeof(target) - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return dns_is_resolved_link_target(target);
}

// Moves the user's file aside, or notes that the daemon's own file stands there (left by a run
// that stopped without restoring); the saved text is then the backup's, so that old tunnel
// servers are never carried into the new file.
bool backup_file(const char* file, const char* backup, bool* backed_up) {
  file_read current = read_text(file);
  if (current.error != 0) {
    VLOG_E(&ld_linux, "Failed to read %s", file);
    return false;
  }
  if (own_text(current.text)) {
    VLOG_D(&ld_linux, "No need to backup %s", file);
    file_read saved = read_text(backup);
    if (saved.error == 0 && !own_text(saved.text)) {
      g_saved_text = std::move(saved.text);
    } else {
      g_saved_text.reset();
    }
  } else {
    if (exists(backup) && unlink(backup) != 0) {
      VLOG_E(&ld_linux, "Failed to remove %s", backup);
      return false;
    }
    if (rename(file, backup) != 0) {
      VLOG_E(&ld_linux, "Failed to rename %s to %s", file, backup);
      return false;
    }
    VLOG_D(&ld_linux, "Renamed %s to %s", file, backup);
    g_saved_text = std::move(current.text);
  }
  *backed_up = true;
  return true;
}

bool backup_dns_config(bool use_systemd_resolved) {
  if (use_systemd_resolved) {
    if (!g_resolved_backed_up &&
        !backup_file(kResolvedConf, kResolvedConfBackup, &g_resolved_backed_up)) {
      return false;
    }
    return g_resolv_backed_up || backup_file(kResolvConf, kResolvConfBackup, &g_resolv_backed_up);
  }
  return g_resolv_backed_up || backup_file(kResolvConf, kResolvConfBackup, &g_resolv_backed_up);
}

bool apply_failed(bool restore_on_failure, bool use_systemd_resolved) {
  if (restore_on_failure) restore_dns_config(use_systemd_resolved, false);
  VLOG_E(&ld_linux, "error setting dns servers");
  restart_systemd_resolved();
  return false;
}

// Points /etc/resolv.conf at systemd-resolved's upstream file.
bool link_resolv_conf() {
  char target[PATH_MAX];
  ssize_t n = readlink(kResolvConf, target, sizeof(target) - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (std::strcmp(target, kResolvedUpstream) == 0) return true;
  }
  if (unlink(kResolvConf) != 0 && errno != ENOENT) {
    VLOG_W(&ld_linux, "Failed to unlink %s", kResolvConf);
  }
  if (symlink(kResolvedUpstream, kResolvConf) != 0) {
    VLOG_E(&ld_linux, "Failed to create symlink %s -> %s", kResolvConf, kResolvedUpstream);
    return false;
  }
  return true;
}

bool spawn(const char* tool, const char* const* argv, pid_t* pid) {
  int rc = posix_spawnp(pid, tool, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    VLOG_E(&ld_linux, "[%s] Error restarting systemd-resolved: %s", tool, std::strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

bool dns_search_domain_valid(const char* domain) {
  if (domain == nullptr) return false;
  size_t length = std::strlen(domain);
  if (length == 0) return true;
  if (length > kHostNameMax + 1) return false;
  size_t label = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = domain[i];
    if (c == '.') {
      // An empty label is refused, except for the root's trailing dot.
      if (label == 0 && !(i == length - 1 && i > 0)) return false;
      label = 0;
      continue;
    }
    bool host_name_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!host_name_char || ++label > kLabelMax) return false;
  }
  return true;
}

bool dns_is_own_text(const char* text, size_t length) {
  size_t header_length = sizeof(kDnsFileHeader) - 1;
  return length >= header_length && std::memcmp(text, kDnsFileHeader, header_length) == 0;
}

bool dns_is_resolved_link_target(const char* target) {
  if (std::strstr(target, "/systemd/resolve/") != nullptr) return true;
  constexpr char kSuffix[] = "/systemd/resolv.conf";
  size_t length = std::strlen(target);
  return length >= 20 && length >= sizeof(kSuffix) - 1 &&
         std::strcmp(target + length - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

bool dns_compose_file(const dns_file_plan& plan, std::string* out) {
  for (size_t i = 0; i < plan.domain_count; ++i) {
    if (!dns_search_domain_valid(plan.domains[i])) return false;
  }
  std::string text = kDnsFileHeader;
  bool has_saved = plan.saved_text != nullptr;
  if (plan.append_mode == DNS_APPEND_TAIL && has_saved) {
    text.append(plan.saved_text, plan.saved_length);
    // The user's last line must not run into the first line written after it.
    if (plan.saved_length > 0 && plan.saved_text[plan.saved_length - 1] != '\n') text += '\n';
  }
  if (plan.systemd_resolved) text += "[Resolve]\nDNS=";
  for (size_t i = 0; i < plan.server_count; ++i) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &plan.servers[i], address, sizeof(address));
    text += plan.systemd_resolved ? std::string(address) + " "
                                  : "nameserver " + std::string(address) + "\n";
  }
  if (plan.systemd_resolved) text += "\n";
  if (plan.domain_count > 0) {
    std::string line = plan.systemd_resolved ? "Domains=" : "search ";
    for (size_t i = 0; i < plan.domain_count; ++i) {
      size_t add = std::strlen(plan.domains[i]) + 1;
      // Domains that do not fit whole are left out rather than cut.
      if (line.size() + add > kSearchLineMax) break;
      line += plan.domains[i];
      line += ' ';
    }
    text += line + "\n";
  }
  if (plan.append_mode == DNS_APPEND_HEAD && has_saved) {
    text.append(plan.saved_text, plan.saved_length);
  }
  *out = std::move(text);
  return true;
}

bool apply_dns_config(const uint32_t* servers, int server_count, const char* const* domains,
                      int domain_count, uint8_t append_mode, bool restore_on_failure,
                      bool use_systemd_resolved) {
  if (server_count < 1) {
    VLOG_D(&ld_linux, "No DNS servers configured, not updating %s", kResolvConf);
    restart_systemd_resolved();
    return true;
  }
  if (domain_count < 0) domain_count = 0;
  for (int i = 0; i < domain_count; ++i) {
    // A line break or any other character outside host names could add resolver options
    // or servers of somebody else's choosing; the text itself is not logged for that reason.
    if (!dns_search_domain_valid(domains[i])) {
      VLOG_E(&ld_linux, "DNS search domain %d is not a host name", i + 1);
      return apply_failed(false, use_systemd_resolved);
    }
  }
  const char* file = use_systemd_resolved ? kResolvedConf : kResolvConf;
  if (!backup_dns_config(use_systemd_resolved)) {
    g_saved_text.reset();
    if (restore_on_failure) restore_dns_config(use_systemd_resolved, false);
    VLOG_E(&ld_linux, "error backing up dns servers");
    restart_systemd_resolved();
    return false;
  }

  VLOG_D(&ld_linux, "DNS servers:");
  for (int i = 0; i < server_count; ++i) {
    uint32_t host = ntohl(servers[i]);
    VLOG_D(&ld_linux, "%d: %d.%d.%d.%d", i + 1, static_cast<int>(host >> 24),
           static_cast<int>((host >> 16) & 0xff), static_cast<int>((host >> 8) & 0xff),
           static_cast<int>(host & 0xff));
  }
  VLOG_D(&ld_linux, "DNS search domains:");
  for (int i = 0; i < domain_count; ++i) VLOG_D(&ld_linux, "%d: %s", i + 1, domains[i]);

  dns_file_plan plan{servers,
                     static_cast<size_t>(server_count),
                     domains,
                     static_cast<size_t>(domain_count),
                     append_mode,
                     use_systemd_resolved,
                     g_saved_text ? g_saved_text->data() : nullptr,
                     g_saved_text ? g_saved_text->size() : 0};
  std::string text;
  if (!dns_compose_file(plan, &text)) return apply_failed(restore_on_failure, use_systemd_resolved);

  file_read current = read_text(file);
  bool changed = current.error != 0 || current.text != text;
  if (!changed) {
    VLOG_D(&ld_linux, "%s is unchanged", file);
  } else {
    // Written whole, synchronised and renamed into place: a crash leaves the old or the new
    // file, never an empty one.
    int rc = atomic_write_file(file, text.data(), text.size(), kDnsFileMode);
    if (rc != 0) {
      VLOG_E(&ld_linux, "Failed to write to %s: %s", file, atomic_write_strerror(rc));
      return apply_failed(restore_on_failure, use_systemd_resolved);
    }
  }
  if (use_systemd_resolved) {
    bool linked = link_resolv_conf();
    if (changed) g_restart_pending = true;
    if (!linked) return apply_failed(restore_on_failure, use_systemd_resolved);
  }
  VLOG_D(&ld_linux, "dns servers are set successfuly");
  restart_systemd_resolved();
  return true;
}

bool restore_dns_file(const char* file, const char* backup, bool only_if_own, bool* renamed) {
  *renamed = false;
  file_read current = read_text(file);
  // A missing file holds nobody's data: the user's backup may take its place.
  if (current.error != 0 && current.error != ENOENT) {
    VLOG_E(&ld_linux, "Failed to read %s", file);
    return false;
  }
  bool backup_exists = exists(backup);
  bool foreign = false;
  if (backup_exists) {
    file_read saved = read_text(backup);
    if (saved.error != 0) {
      VLOG_E(&ld_linux, "Failed to read %s", backup);
      return false;
    }
    foreign = !own_text(saved.text);
  }
  bool file_is_own = current.error == ENOENT || own_text(current.text);
  if (!backup_exists || !foreign || (only_if_own && !file_is_own)) {
    VLOG_D(&ld_linux, "No need to restore %s", file);
    return true;
  }
  VLOG_D(&ld_linux, "Restoring %s from %s", file, backup);
  if (rename(backup, file) != 0) {
    VLOG_E(&ld_linux, "Failed to rename %s to %s", backup, file);
    return false;
  }
  *renamed = true;
  return true;
}

void restore_dns_config(bool use_systemd_resolved, bool keep_own_file) {
  const char* file = use_systemd_resolved ? kResolvedConf : kResolvConf;
  if (keep_own_file) {
    file_read current = read_text(file);
    if (current.error == 0 && own_text(current.text)) {
      VLOG_D(&ld_linux, "Not restoring %s, the DNS setup that follows overwrites it", file);
      if (!use_systemd_resolved && is_symlink(kResolvConfBackup)) {
        // The user's file is a link whose target may have changed since the backup.
        file_read target = read_text(kResolvConfBackup);
        if (target.error == ENOENT) {
          g_saved_text = std::string();
        } else if (target.error == 0 && !own_text(target.text)) {
          g_saved_text = std::move(target.text);
        }
      }
      return;
    }
  }
  bool renamed = false;
  if (use_systemd_resolved) {
    if (restore_dns_file(kResolvedConf, kResolvedConfBackup, true, &renamed)) {
      g_resolved_backed_up = false;
    }
    if (renamed) g_restart_pending = true;
  }
  bool was_resolved_link = resolv_conf_is_resolved_link();
  if (restore_dns_file(kResolvConf, kResolvConfBackup, !use_systemd_resolved, &renamed)) {
    g_resolv_backed_up = false;
  }
  if (renamed && !was_resolved_link && resolv_conf_is_resolved_link()) g_restart_pending = true;
  g_saved_text.reset();
}

void restart_systemd_resolved() {
  if (!g_restart_pending) return;
  const char* const systemctl[] = {"systemctl", "restart", "systemd-resolved", nullptr};
  const char* const service[] = {"service", "systemd-resolved", "restart", nullptr};
  const char* tool = "systemctl";
  pid_t pid = -1;
  if (!spawn(tool, systemctl, &pid)) {
    tool = "service";
    if (!spawn(tool, service, &pid)) return;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    // The daemon ignores SIGCHLD, so the child may have been reaped already.
    if (errno == ECHILD) {
      VLOG_I(&ld_linux, "[%s] systemd-resolved restarted, exit status unavailable", tool);
      g_restart_pending = false;
    } else {
      VLOG_E(&ld_linux, "[%s] Failed waiting for the systemd-resolved restart: %s", tool,
             std::strerror(errno));
    }
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    VLOG_I(&ld_linux, "[%s] systemd-resolved restarted", tool);
    g_restart_pending = false;
    return;
  }
  VLOG_E(&ld_linux, "[%s] Error restarting systemd-resolved: returned %d", tool,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void vesk_restore_network_config(bool use_systemd_resolved) {
  restore_dns_config(use_systemd_resolved, false);
  restart_systemd_resolved();
  restore_routing_table();
}

void vesk_restore_network_config_before_update(bool use_systemd_resolved) {
  restore_dns_config(use_systemd_resolved, true);
  restore_routing_table();
}

void vesk_restart_dns_resolver() { restart_systemd_resolved(); }
