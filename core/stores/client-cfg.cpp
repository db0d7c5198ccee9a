#include "client-cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon-settings.h"
#include "store-log-modules.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_config;

namespace {

constexpr size_t kTelemetryPathUsed = 127;
constexpr char kMask[] = "********";

std::string text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// <working_path>/<name> into a field that is still empty.
void default_path(char* field, size_t width, const char* working_path, const char* name) {
  if (field[0] != '\0') return;
  std::string path = text(working_path, kCfgWorkingPathSize) + "/" + name;
  copy_bounded(field, width, path.data(), path.size());
}

}  // namespace

void load_initial_pop_addr(client_cfg* cfg) {
  if (cfg == nullptr) return;
  default_path(cfg->cred_file_path, sizeof(cfg->cred_file_path), cfg->working_path,
               "vesk_cred.cfg");
  default_path(cfg->telemetry_file_path, kTelemetryPathUsed + 1, cfg->working_path,
               "vesk_telemetry.cfg");
  if (cfg->server_addr[0] == '\0') {
    char address[kCfgTextSize] = {};
    if (settings_get_string(address, sizeof(address))) {
      if (!initial_pop_addr_valid(address)) {
        VLOG_W(ld, "Ignoring invalid initial PoP address from settings file");
      } else {
        copy_bounded(cfg->server_addr, sizeof(cfg->server_addr), address, std::strlen(address));
        VLOG_I(ld, "Using initial PoP address %s from settings file", cfg->server_addr);
      }
    }
  }
  cfg->g_log_level = 5;
}

int get_telemetry_config(client_cfg* cfg) {
  if (cfg == nullptr) return 0;
  std::string path = text(cfg->telemetry_file_path, kTelemetryPathUsed + 1);
  VLOG_D(ld, "getting telemetry variables from file: \"%s\"", path.c_str());
  vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      VLOG_D(ld, "telemetry file \"%s\" doesn't exist", path.c_str());
    } else {
      VLOG_E(ld, "cannot open file \"%s\" for reading (errno %d)", path.c_str(), errno);
    }
    return 0;
  }
  struct stat st {};
  long size =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : 0;
  if (size <= 0 || size > static_cast<long>(kTelemetryFileMax)) {
    VLOG_E(ld, "telemetry variables length is either too long or empty (length=%d, max=%d)",
           static_cast<int>(size), static_cast<int>(kTelemetryFileMax));
    return 0;
  }
  char content[kTelemetryFileMax + 1] = {};
  size_t have = 0;
  while (have < static_cast<size_t>(size)) {
    ssize_t n = ::read(fd.get(), content + have, static_cast<size_t>(size) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != static_cast<size_t>(size)) {
    VLOG_E(ld, "error reading telemetry variables from file \"%s\"", path.c_str());
    return 0;
  }
  return telemetry_config_from_content(cfg, path.c_str(), content, have);
}

int telemetry_config_from_content(client_cfg* cfg, const char* path, const char* content,
                                  size_t have) {
  if (cfg == nullptr || content == nullptr) return 0;
  if (have == 0 || have > kTelemetryFileMax) {
    VLOG_E(ld, "telemetry variables length is either too long or empty (length=%d, max=%d)",
           static_cast<int>(have), static_cast<int>(kTelemetryFileMax));
    return 0;
  }
  // The file is named by the client: only its shape reaches the log, never its content.
  VLOG_D(ld, "got telemetry variables from file: %s (%zu bytes)", path, have);
  const char* newline = static_cast<const char*>(std::memchr(content, '\n', have));
  if (newline == nullptr) {
    VLOG_E(ld, "error reading url from file \"%s\"", path);
    return 0;
  }
  size_t status_len = static_cast<size_t>(newline - content);
  const char* url = newline + 1;
  size_t url_len = have - status_len - 1;
  while (url_len > 0 && (url[url_len - 1] == '\n' || url[url_len - 1] == '\r')) --url_len;
  bool status_ok = status_len == 1 && content[0] >= '0' && content[0] <= '9';
  if (!status_ok || url_len == 0 || url_len >= kCfgTelemetryUrlSize ||
      std::memchr(url, '\0', url_len) != nullptr) {
    VLOG_E(ld,
           "status or url is either too long or empty:\n\tstatus_len=%d | status_len_max=1\n"
           "\turl_len=%d | url_len_max=%d\n\tstate_and_url: %s",
           static_cast<int>(status_len), static_cast<int>(url_len),
           static_cast<int>(kCfgTelemetryUrlSize), "(not shown)");
    return 0;
  }
  cfg->telemetry_state = content[0] - '0';
  std::memset(cfg->telemetry_url, 0, sizeof(cfg->telemetry_url));
  if (url[0] != '0') copy_bounded(cfg->telemetry_url, sizeof(cfg->telemetry_url), url, url_len);
  VLOG_D(ld, "got telemetry variables from stored file: telemetry_state=%d | telemetry_url=%s",
         cfg->telemetry_state,
         cfg->telemetry_url[0] != '\0' ? cfg->telemetry_url : "<default URL>");
  return static_cast<int>(have);
}

void sync_cred_pop_address(client_cfg* cfg) {
  if (cfg == nullptr) return;
  size_t len = strnlen(cfg->server_addr, sizeof(cfg->server_addr));
  if (len >= kCredPopAddressSize) {
    VLOG_W(ld, "Requested PoP address exceeds %zu chars, keeping stored PoP address",
           kCredPopAddressSize - 1);
    return;
  }
  copy_bounded(cfg->cred.pop_address, sizeof(cfg->cred.pop_address), cfg->server_addr, len);
}

bool get_user_config_flag(int32_t override_value, int32_t stored, bool default_value) {
  if (override_value != -1) return override_value == 1;
  if (stored == 1) return true;
  if (stored == 0) return false;
  VLOG_W(ld, "Bad stored config flag value (%d), using default", stored);
  return default_value;
}

void log_cfg(const client_cfg* cfg) {
  if (cfg == nullptr) return;
  VLOG_D(ld, "cfg: ");
  VLOG_D(ld, "  g_log_level: %d", cfg->g_log_level);
  VLOG_D(ld, "  file_log_level: %d", cfg->file_log_level);
  VLOG_D(ld, "  custom_dev_id: %lu", static_cast<unsigned long>(cfg->custom_dev_id));
  VLOG_D(ld, "  user: %s", text(cfg->user, kCfgTextSize).c_str());
  VLOG_D(ld, "  account: %s", text(cfg->account, kCfgTextSize).c_str());
  VLOG_D(ld, "  reg_code: %s", cfg->reg_code[0] != '\0' ? kMask : "");
  VLOG_D(ld, "  server_addr: %s", text(cfg->server_addr, kCfgTextSize).c_str());
  VLOG_D(ld, "  server_port: %d", cfg->server_port);
  VLOG_D(ld, "  dns_status_port: %d", cfg->dns_status_port);
  VLOG_D(ld, "  user_defined_cc: %s", text(cfg->user_defined_cc, kCfgCountryCodeSize).c_str());
  VLOG_D(ld, "  reconnect_timeout_sec: %d", cfg->reconnect_timeout_sec);
  VLOG_D(ld, "  to_tun_prefix: %d", static_cast<int>(cfg->to_tun_prefix));
  VLOG_D(ld, "  to_tun_prefix_len: %d", cfg->to_tun_prefix_len);
  VLOG_D(ld, "  route_metric: %d", cfg->route_metric);
  VLOG_D(ld, "  dns_append: %d", cfg->dns_append);
  VLOG_D(ld, "  use_systemd_resolv: %d", cfg->use_systemd_resolv);
  VLOG_D(ld, "  certificate_path: %s", text(cfg->certificate_path, kCfgPathSize).c_str());
  VLOG_D(ld, "  cred_file_path: %s", text(cfg->cred_file_path, kCfgPathSize).c_str());
  VLOG_D(ld, "  telemetry_state: %d", cfg->telemetry_state);
  VLOG_D(ld, "  telemetry_url: %s", text(cfg->telemetry_url, kCfgTelemetryUrlSize).c_str());
  VLOG_D(ld, "  telemetry_file_path: %s",
         text(cfg->telemetry_file_path, kCfgTelemetryPathSize).c_str());
  VLOG_D(ld, "  cred.steering_url: %s", text(cfg->cred.steering_url, kCredSteeringUrlSize).c_str());
  VLOG_D(ld, "  cred.workspace: %s", text(cfg->cred.workspace, kCredNameSize).c_str());
  VLOG_D(ld, "  cred.account_id: %d", static_cast<int>(cfg->cred.account_id));
  VLOG_D(ld, "  cred.user_id: %d", static_cast<int>(cfg->cred.user_id));
  VLOG_D(ld, "  cred.user_name: %s", text(cfg->cred.user_name, kCredNameSize).c_str());
  VLOG_D(ld, "  cred.account_name: %s", text(cfg->cred.account_name, kCredNameSize).c_str());
  VLOG_D(ld, "  working_path: %s", text(cfg->working_path, kCfgWorkingPathSize).c_str());
  VLOG_D(ld, "  headless: %d", cfg->headless);
  VLOG_D(ld, "  device_posture_mock_file: %s",
         text(cfg->device_posture_mock_file, kCfgPathSize).c_str());
  VLOG_D(ld, "  telemetry_failure_chains_enabled: %d", cfg->telemetry_failure_chains_enabled);
}

void print_cfg(const client_cfg* cfg) {
  if (cfg == nullptr) return;
  constexpr char kRule[] = "======================================";
  VLOG_D(ld, "%s", kRule);
  VLOG_D(ld, "%-20s = %d", "gloglevel", cfg->g_log_level);
  VLOG_D(ld, "%-20s = %d", "floglevel", cfg->file_log_level);
  if (cfg->custom_dev_id != 0) {
    VLOG_D(ld, "%-20s = 0x%lx", "device id", static_cast<unsigned long>(cfg->custom_dev_id));
  } else {
    VLOG_D(ld, "%-20s = %s", "device id", "<system's device id>");
  }
  if (cfg->reg_code[0] != '\0') {
    VLOG_D(ld, "%-20s = %s", "reg_code", kMask);
  } else {
    VLOG_D(ld, "%-20s = [%s]", "user", text(cfg->user, kCfgTextSize).c_str());
    VLOG_D(ld, "%-20s = [%s]", "account", text(cfg->account, kCfgTextSize).c_str());
  }
  VLOG_D(ld, "%-20s = [%s]", "address",
         cfg->server_addr[0] != '\0' ? text(cfg->server_addr, kCfgTextSize).c_str() : "<auto>");
  VLOG_D(ld, "%-20s = %hu", "port", cfg->server_port);
  VLOG_D(ld, "%-20s = %hu", "dns status port", cfg->dns_status_port);
  VLOG_D(ld, "%-20s = %s", "country code",
         cfg->user_defined_cc[0] != '\0' ? text(cfg->user_defined_cc, kCfgCountryCodeSize).c_str()
                                         : "<default>");
  VLOG_D(ld, "%-20s = %d", "reconnect_sec", cfg->reconnect_timeout_sec);
  const auto* prefix = reinterpret_cast<const uint8_t*>(&cfg->to_tun_prefix);
  VLOG_D(ld, "%-20s = [%d.%d.%d.%d/%d]", "tunnel route", prefix[0], prefix[1], prefix[2], prefix[3],
         cfg->to_tun_prefix_len);
  VLOG_D(ld, "%-20s = %s", "dir", text(cfg->working_path, kCfgWorkingPathSize).c_str());
  if (cfg->mfa_pincode[0] != '\0') VLOG_D(ld, "%-20s = %s", "mfa_pincode", kMask);
  if (cfg->device_posture_mock_file[0] != '\0') {
    VLOG_D(ld, "%-20s = %s", "device_posture_mock_file",
           text(cfg->device_posture_mock_file, kCfgPathSize).c_str());
  }
  VLOG_D(ld, "%s", kRule);
}
