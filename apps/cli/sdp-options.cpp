#include "sdp-options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdp-fields.h"
#include "sdp-log-modules.h"
#include "sdp-prompt.h"
#include "sdp-state.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

namespace {

log_desc* const ld = &ld_sdp_app_args;

enum option_index : int {
  OPT_DEVID,
  OPT_USER,
  OPT_ACCOUNT,
  OPT_PASSWORD,
  OPT_RESET_CRED,
  OPT_REG_CODE,
  OPT_ADDRESS,
  OPT_PORT,
  OPT_DNS_STATUS_PORT,
  OPT_CC,
  OPT_RECONN,
  OPT_ROUTE,
  OPT_METRIC,
  OPT_APPEND,
  OPT_USE_SYSTEMD_RESOLV,
  OPT_PIN,
  OPT_SAVE,
  OPT_LOAD,
  OPT_SHOW,
  OPT_HELP,
  OPT_HH,
  OPT_VERSION,
  OPT_CERT,
  OPT_DP_MOCK,
  OPT_FOREGROUND,
  OPT_TCP,
  OPT_NO_SSO,
  OPT_HEADLESS,
  OPT_NO_OFFICE_MODE,
  OPT_TELEMETRY_FAILURE_CHAINS,
  OPT_ENABLE_TDT_LOGIN,
  OPT_COUNT,
};

struct option_help {
  const char* name;
  const char* help;
};

constexpr option_help kHelp[OPT_COUNT] = {
    {"devid", "fake device id (non zero 64bit hex value. 0=use real device id)"},
    {"user", "user name"},
    {"account", "account"},
    {"password", "VESK password [optional argument]"},
    {"reset-cred", "Reset credentials"},
    {"reg_code", "registration code"},
    {"address", "destination address (default=auto)"},
    {"port", "destination port [443(default) or 1337]"},
    {"dns_status_port", "dns status port"},
    {"cc", "country code (two chars country code according to ISO 3166-1)"},
    {"reconn", "reconnect timeout (sec), 0=no reconnect"},
    {"route", "tunnel route cidr (default/empty=default)"},
    {"metric", "tunnel route metric (default=0)"},
    {"append", "append dns servers to head of tail of resolv.conf"},
    {"use-systemd-resolv", "use systemd-resolv (instead of editing /etc/resolv.conf directly)"},
    {"pin", "supply mfa pin code (up to 6 digits)"},
    {"save[=file]", "save configuration to file (default.cfg)"},
    {"load[=file]", "load configuration from file (default.cfg)"},
    {"show[=file]", "show configuration from file (default.cfg)"},
    {"help", "help screen"},
    {"hh", "extended help screen"},
    {"version", "show version info"},
    {"cert", "device certificate (default: <vesk data dir>/client_cert/<file.p12>)"},
    {"dp-mock", "Device posture mock file"},
    {"foreground", "Keep CLI application on foreground"},
    {"tcp", "force/disable TCP fallback mode (0: UDP and TCP (default), 1: UDP only, 2: TCP only)"},
    {"no-sso", "Require password to connect"},
    {"headless", "Enforce headless mode"},
    {"no-office-mode", "Disable office mode detection"},
    {"telemetry-failure-chains",
     "Enable per-connect-attempt failure-chain telemetry (default: off)"},
    {"enable-tdt-login",
     "Use TDT instead of CURL for supported authentication requests; PRT is not supported "
     "(default: off)"},
};

constexpr int kArgument[OPT_COUNT] = {
    required_argument, required_argument, required_argument, optional_argument, no_argument,
    required_argument, required_argument, required_argument, required_argument, required_argument,
    required_argument, required_argument, required_argument, required_argument, optional_argument,
    required_argument, optional_argument, optional_argument, optional_argument, no_argument,
    no_argument,       no_argument,       required_argument, required_argument, optional_argument,
    required_argument, no_argument,       no_argument,       no_argument,       no_argument,
    no_argument,
};

constexpr int kStartHelpOrder[] = {
    OPT_USER,       OPT_ACCOUNT,
    OPT_RESET_CRED, OPT_ADDRESS,
    OPT_PORT,       OPT_RECONN,
    OPT_ROUTE,      OPT_METRIC,
    OPT_APPEND,     OPT_USE_SYSTEMD_RESOLV,
    OPT_PIN,        OPT_SAVE,
    OPT_LOAD,       OPT_SHOW,
    OPT_VERSION,    OPT_CERT,
    OPT_REG_CODE,   OPT_TCP,
    OPT_FOREGROUND, OPT_NO_SSO,
    OPT_HEADLESS,   OPT_ENABLE_TDT_LOGIN,
    OPT_HELP,
};

const option* long_options() {
  static option table[OPT_COUNT + 1];
  if (table[0].name == nullptr) {
    for (int i = 0; i < OPT_COUNT; ++i) table[i] = {kHelp[i].name, kArgument[i], nullptr, i};
    table[OPT_COUNT] = {nullptr, 0, nullptr, 0};
  }
  return table;
}

// Copies text into a field of the given width when it is shorter than the width.
bool copy_text(char* field, size_t width, const char* text) {
  const size_t length = std::strlen(text);
  if (length >= width) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

void show_usage(const char* program) {
  vesk_log(ld, LOG_LEVEL_ERROR, "show_usage", __LINE__, "%s", "invalid usage!");
  vesk_log(ld, LOG_LEVEL_ERROR, "show_usage", __LINE__, "run [%s help] for options", program);
}

void print_start_help(const char* program) {
  std::printf("usage: %s start [Arguments]\n", program);
  std::printf("\n  Connect arguments:\n");
  for (int i : kStartHelpOrder) std::printf("  --%-20s %-20s\n", kHelp[i].name, kHelp[i].help);
  std::printf("\n");
}

void print_extended_help(const char* program) {
  std::printf("usage: %s [OPTIONS]\n", program);
  for (const option_help& h : kHelp) std::printf("  --%-20s %-20s\n", h.name, h.help);
  std::printf("\n");
}

void set_default_cfg(client_cfg* cfg, const char* user_dir, uint8_t headless) {
  std::memset(static_cast<void*>(cfg), 0, sizeof(*cfg));
  cfg->g_log_level = LOG_LEVEL_INFO;
  cfg->file_log_level = LOG_LEVEL_DEBUG;
  cfg->reconnect_timeout_sec = 5;
  std::snprintf(cfg->cred_file_path, sizeof(cfg->cred_file_path), "%s/vesk_cred.cfg", user_dir);
  std::snprintf(cfg->telemetry_file_path, kCfgPathSize, "%s/vesk_telemetry.cfg", user_dir);
  std::snprintf(cfg->working_path, sizeof(cfg->working_path), "%s", user_dir);
  cfg->headless = headless;
  vesk_log(ld, LOG_LEVEL_DEBUG, "set_default_cfg", __LINE__, "User directory: %s", user_dir);
  set_global_log_level(cfg->g_log_level);
}

bool read_profile(const char* path, client_cfg* into) {
  vesk::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd || !read_tagged_fields(fd.get(), load_cfg_field, into)) {
    VLOG_E(ld, "error loading configuration from \"%s\"", path);
    return false;
  }
  return true;
}

bool write_text(int fd, uint16_t tag, const char* text, size_t width) {
  return write_tagged_field(fd, tag, false, text, static_cast<uint16_t>(strnlen(text, width - 1)));
}

template <typename T>
bool write_inline(int fd, uint16_t tag, T value) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  return write_tagged_field(fd, tag, true, bytes, sizeof(T));
}

void save_profile(const char* path, const client_cfg* cfg) {
  vesk::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool ok = static_cast<bool>(fd) && ::fchmod(fd.get(), 0600) == 0;
  const int f = fd.get();
  // The route prefix is kept as its address bytes in network order.
  ok = ok && write_inline<uint32_t>(f, 1, static_cast<uint32_t>(cfg->file_log_level)) &&
       write_inline<uint64_t>(f, 2, cfg->custom_dev_id) &&
       write_text(f, 3, cfg->user, sizeof(cfg->user)) &&
       write_text(f, 4, cfg->account, sizeof(cfg->account)) &&
       write_text(f, 6, cfg->reg_code, sizeof(cfg->reg_code)) &&
       write_text(f, 17, cfg->certificate_path, sizeof(cfg->certificate_path)) &&
       write_text(f, 7, cfg->server_addr, sizeof(cfg->server_addr)) &&
       write_inline<uint16_t>(f, 8, cfg->server_port) &&
       write_inline<uint16_t>(f, 9, cfg->dns_status_port) &&
       write_text(f, 10, cfg->user_defined_cc, sizeof(cfg->user_defined_cc)) &&
       write_inline<uint32_t>(f, 11, static_cast<uint32_t>(cfg->reconnect_timeout_sec)) &&
       write_tagged_field(f, 12, true, &cfg->to_tun_prefix, 4) &&
       write_inline<uint32_t>(f, 13, static_cast<uint32_t>(cfg->to_tun_prefix_len)) &&
       write_inline<uint16_t>(f, 14, cfg->route_metric) &&
       write_inline<uint32_t>(f, 15, static_cast<uint32_t>(cfg->dns_append)) &&
       write_inline<uint32_t>(f, 16, static_cast<uint32_t>(cfg->use_systemd_resolv)) &&
       write_inline<uint32_t>(f, 20, static_cast<uint32_t>(cfg->telemetry_state)) &&
       write_text(f, 21, cfg->telemetry_url, sizeof(cfg->telemetry_url)) &&
       // A start never holds a stored credential: both records go out empty.
       write_tagged_field(f, 18, false, nullptr, 0) && write_tagged_field(f, 19, false, nullptr, 0);
  if (!ok) {
    VLOG_E(ld, "error saving configuration to \"%s\"", path);
  } else {
    VLOG_I(ld, "configuration saved to \"%s\"!", path);
  }
}

// Options given on the command line keep their values; every other copied field comes from
// the profile, as zero or empty where the profile has none.
void merge_profile(client_cfg* cfg, const client_cfg& p, uint32_t given, const sdp_state& loaded) {
  auto unset = [given](int option) { return (given & (1u << option)) == 0; };
  if (unset(OPT_DEVID)) cfg->custom_dev_id = p.custom_dev_id;
  if (unset(OPT_USER)) std::memcpy(cfg->user, p.user, sizeof(cfg->user));
  if (unset(OPT_ACCOUNT)) std::memcpy(cfg->account, p.account, sizeof(cfg->account));
  if (unset(OPT_PASSWORD)) std::memcpy(cfg->password, p.password, sizeof(cfg->password));
  if (unset(OPT_ADDRESS)) std::memcpy(cfg->server_addr, p.server_addr, sizeof(cfg->server_addr));
  if (unset(OPT_PORT)) cfg->server_port = p.server_port;
  if (unset(OPT_DNS_STATUS_PORT)) cfg->dns_status_port = p.dns_status_port;
  if (unset(OPT_CC))
    std::memcpy(cfg->user_defined_cc, p.user_defined_cc, sizeof(cfg->user_defined_cc));
  if (unset(OPT_RECONN)) cfg->reconnect_timeout_sec = p.reconnect_timeout_sec;
  if (unset(OPT_ROUTE)) {
    cfg->to_tun_prefix = p.to_tun_prefix;
    cfg->to_tun_prefix_len = p.to_tun_prefix_len;
  }
  if (unset(OPT_METRIC)) cfg->route_metric = p.route_metric;
  if (unset(OPT_APPEND)) cfg->dns_append = p.dns_append;
  if (unset(OPT_USE_SYSTEMD_RESOLV)) cfg->use_systemd_resolv = p.use_systemd_resolv;
  if (unset(OPT_PIN)) std::memcpy(cfg->mfa_pincode, p.mfa_pincode, sizeof(cfg->mfa_pincode));
  if (unset(OPT_CERT)) {
    std::memcpy(cfg->certificate_path, p.certificate_path, sizeof(cfg->certificate_path));
  }
  if (unset(OPT_TCP)) cfg->tun_protocol = p.tun_protocol;
  if (unset(OPT_NO_SSO)) sdp().no_sso = loaded.no_sso;
  if (unset(OPT_HEADLESS)) cfg->headless = p.headless;
  if (unset(OPT_NO_OFFICE_MODE)) cfg->office_mode_detection = p.office_mode_detection;
  if (unset(OPT_TELEMETRY_FAILURE_CHAINS)) {
    cfg->telemetry_failure_chains_enabled = p.telemetry_failure_chains_enabled;
  }
  if (unset(OPT_ENABLE_TDT_LOGIN)) cfg->enable_tdt_login = p.enable_tdt_login;
}

// The option an argument names under the parser's rule: an exact name, else the only option
// whose name starts with it. -1 for none or an ambiguous prefix.
int option_named(const char* argument) {
  if (std::strncmp(argument, "--", 2) != 0 || argument[2] == '\0') return -1;
  const char* name = argument + 2;
  const char* eq = std::strchr(name, '=');
  const size_t length = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);
  int found = -1;
  for (int i = 0; i < OPT_COUNT; ++i) {
    if (std::strncmp(kHelp[i].name, name, length) != 0) continue;
    if (std::strlen(kHelp[i].name) == length) return i;
    if (found >= 0) return -1;
    found = i;
  }
  return found;
}

}  // namespace

bool option_selects(const char* argument, const char* option_name) {
  const int index = option_named(argument);
  return index >= 0 && std::strcmp(kHelp[index].name, option_name) == 0;
}

namespace {

// How an argument after the command is logged: an option by its name alone, the value it takes
// (the next argument, or any stray word of a start) masked. shown is the room for the text an
// option is logged as.
const char* masked_argument(const char* arg, bool start, bool* value_follows, char (&shown)[128]) {
  if (option_selects(arg, "password")) {
    *value_follows = false;
    return "--password=****";
  }
  if (std::strncmp(arg, "--", 2) == 0 && arg[2] != '\0') {
    // Any option, also a misspelt one: its name is shown, never its value.
    const char* eq = std::strchr(arg, '=');
    const int name_len = static_cast<int>(eq != nullptr ? eq - arg : std::strlen(arg));
    std::snprintf(shown, sizeof(shown), "%.*s%s", name_len > 100 ? 100 : name_len, arg,
                  eq != nullptr ? "=****" : "");
    const int index = option_named(arg);
    *value_follows = eq == nullptr && (index < 0 || kArgument[index] == required_argument);
    return shown;
  }
  if (*value_follows || start) {
    // The value of the option before it, or a stray word that may be one.
    *value_follows = false;
    return "****";
  }
  return arg;
}

}  // namespace

void format_args_for_log(int argc, char** argv, char* out, size_t size) {
  out[0] = '\0';
  size_t used = 0;
  auto append = [&](const char* text) {
    const size_t length = std::strlen(text);
    if (used + length + 1 >= size) return false;
    std::memcpy(out + used, text, length);
    out[used + length] = ' ';
    used += length + 1;
    out[used] = '\0';
    return true;
  };
  const bool start = argc > 1 && std::strcmp(argv[1], "start") == 0;
  bool value_follows = false;
  for (int i = 0; i < argc; ++i) {
    char shown[128];
    // The program and its command are shown as they are; what follows may carry a secret.
    const char* text = i >= 2 ? masked_argument(argv[i], start, &value_follows, shown) : argv[i];
    if (!append(text)) break;
  }
}

void load_cfg_field(void* record, uint16_t tag, uint64_t value, const void* bytes, size_t length) {
  auto* cfg = static_cast<client_cfg*>(record);
  auto text = [&](char* field, size_t width) { copy_bounded(field, width, bytes, length); };
  switch (tag) {
    case 0:
      cfg->g_log_level = static_cast<int32_t>(value);
      break;
    case 1:
      cfg->file_log_level = static_cast<int32_t>(value);
      break;
    case 2:
      cfg->custom_dev_id = value;
      break;
    case 3:
      text(cfg->user, sizeof(cfg->user));
      break;
    case 4:
      text(cfg->account, sizeof(cfg->account));
      break;
    case 5:
      text(cfg->password, sizeof(cfg->password));
      break;
    case 6:
      text(cfg->reg_code, sizeof(cfg->reg_code));
      break;
    case 7:
      text(cfg->server_addr, sizeof(cfg->server_addr));
      break;
    case 8:
      cfg->server_port = static_cast<uint16_t>(value);
      break;
    case 9:
      cfg->dns_status_port = static_cast<uint16_t>(value);
      break;
    case 10:
      text(cfg->user_defined_cc, sizeof(cfg->user_defined_cc));
      break;
    case 11:
      cfg->reconnect_timeout_sec = static_cast<int32_t>(value);
      break;
    case 12:
      cfg->to_tun_prefix = static_cast<uint32_t>(value);
      break;
    case 13:
      cfg->to_tun_prefix_len = static_cast<int32_t>(value);
      break;
    case 14:
      cfg->route_metric = static_cast<uint16_t>(value);
      break;
    case 15:
      cfg->dns_append = static_cast<int32_t>(value);
      break;
    case 16:
      cfg->use_systemd_resolv = static_cast<int32_t>(value);
      break;
    case 17:
      text(cfg->certificate_path, sizeof(cfg->certificate_path));
      break;
    case 18:
      text(cfg->cred.token, sizeof(cfg->cred.token));
      break;
    case 19:
      text(cfg->cred.workspace, sizeof(cfg->cred.workspace));
      break;
    case 20:
      cfg->telemetry_state = static_cast<int32_t>(value);
      break;
    case 21:
      text(cfg->telemetry_url, sizeof(cfg->telemetry_url));
      break;
    default:
      break;
  }
}

namespace {

// What the option scan keeps beside the record: the options given (a bit each), whether the
// password is to be asked for, and the profile files named.
struct option_scan {
  uint32_t given = 0;
  bool ask_password = false;
  const char* save_path = nullptr;
  const char* load_path = nullptr;
  const char* show_path = nullptr;
};

enum class option_step {
  taken,    // the option is in the record
  refused,  // its value is bad: the usage follows
  done,     // a help screen or the version: nothing more is done
};

bool set_file(const char** target, const char* value) {
  *target = value != nullptr ? value : "default.cfg";
  if (std::strlen(*target) >= 4096) {
    VLOG_E(ld, "filename exceeds %lu chars!", 4095ul);
    return false;
  }
  return true;
}

bool take_device_id(const char* value, client_cfg* cfg) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long id = std::strtoull(value, &end, 16);
  if (end == value || *end != '\0' || errno != 0) {
    VLOG_E(ld, "illegal device id!");
    return false;
  }
  cfg->custom_dev_id = id;
  return true;
}

// A password given with the option is taken and wiped from the argument list; the option alone
// asks for it once the options are read, so the secret never stands in the argument list.
bool take_password(char* value, client_cfg* cfg, bool* ask) {
  if (value == nullptr) {
    *ask = true;
    return true;
  }
  if (value[0] == '\0') {
    VLOG_E(ld, "Password is empty");
    VLOG_E(ld,
           "\t1. Make sure you have 'equal sign' (=) between password argument and "
           "parameter, like: --password='your password'");
    VLOG_E(ld, "\t2. Don't pass the password as an argument");
    return false;
  }
  const bool ok = copy_text(cfg->password, sizeof(cfg->password), value);
  // Other users can read the argument list of a running process: wipe it now.
  std::memset(value, 0, std::strlen(value));
  if (!ok) {
    VLOG_E(ld, "password exceeds %lu chars!", 63ul);
  } else {
    VLOG_W(ld,
           "A password given on the command line can be seen by other users; run "
           "with --password alone to be asked for it");
  }
  return ok;
}

bool take_dns_append(const char* value, client_cfg* cfg) {
  if (std::strcmp(value, "head") == 0) {
    cfg->dns_append = 1;
  } else if (std::strcmp(value, "tail") == 0) {
    cfg->dns_append = 2;
  } else {
    VLOG_E(ld, "append parameter must be head/tail!");
    return false;
  }
  return true;
}

bool take_pin(const char* value, client_cfg* cfg) {
  const size_t length = std::strlen(value);
  if (length == 0) {
    VLOG_E(ld, "mfa pin code missing!");
    return false;
  }
  if (length > 6) {
    VLOG_E(ld, "illegal pin code (must be up to 6 digit number)");
    return false;
  }
  std::memcpy(cfg->mfa_pincode, value, length + 1);
  return true;
}

bool take_tcp_mode(const char* value, client_cfg* cfg) {
  uint16_t mode = 0;
  if (!parse_port(value, &mode)) {
    VLOG_E(ld, "TCP MODE '%s' (not numeric - must be 0,1 or 2)", value);
    return false;
  }
  if (mode > 2) {
    VLOG_E(ld, "TCP MODE '%s' (must set: 0,1 or 2)", value);
    return false;
  }
  cfg->tun_protocol = mode;
  return true;
}

// An option whose value is copied into a text or port field of the record; a value that does
// not fit or parse is refused, naming the field.
bool take_field(int c, const char* value, client_cfg* cfg) {
  bool ok = true;
  switch (c) {
    case OPT_USER:
      ok = copy_text(cfg->user, sizeof(cfg->user), value);
      if (!ok) VLOG_E(ld, "username exceeds %lu chars!", 63ul);
      break;
    case OPT_ACCOUNT:
      ok = copy_text(cfg->account, sizeof(cfg->account), value);
      if (!ok) VLOG_E(ld, "account exceeds %lu chars!", 63ul);
      break;
    case OPT_REG_CODE:
      ok = copy_text(cfg->reg_code, sizeof(cfg->reg_code), value);
      if (!ok) VLOG_E(ld, "Registration code exceeds %lu chars!", 63ul);
      break;
    case OPT_ADDRESS:
      ok = copy_text(cfg->server_addr, sizeof(cfg->server_addr), value);
      if (!ok) VLOG_E(ld, "server address exceeds %lu chars!", 63ul);
      break;
    case OPT_PORT:
      ok = parse_port(value, &cfg->server_port);
      if (!ok) VLOG_E(ld, "invalid server port '%s'", value);
      break;
    case OPT_DNS_STATUS_PORT:
      ok = parse_port(value, &cfg->dns_status_port);
      if (!ok) VLOG_E(ld, "invalid server dns port '%s'", value);
      break;
    case OPT_CC:
      ok = copy_text(cfg->user_defined_cc, 3, value);
      if (!ok) VLOG_E(ld, "country code exceeds %lu chars!", 2ul);
      break;
    case OPT_CERT:
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "certificate (%ld)",
               static_cast<long>(std::strlen(value)));
      ok = copy_text(cfg->certificate_path, sizeof(cfg->certificate_path), value);
      if (!ok) VLOG_E(ld, "certificate exceeds %lu chars!", 127ul);
      break;
    case OPT_DP_MOCK:
      ok = copy_text(cfg->device_posture_mock_file, sizeof(cfg->device_posture_mock_file), value);
      if (!ok) VLOG_E(ld, "device_posture_mock_file exceeds %lu chars!", 127ul);
      break;
    default:
      break;
  }
  return ok;
}

// An empty route is refused without a log line of its own.
bool take_route(const char* value, client_cfg* cfg) {
  if (value[0] == '\0') return false;
  if (parse_ipv4_cidr(value, &cfg->to_tun_prefix, &cfg->to_tun_prefix_len)) return true;
  VLOG_E(ld, "invalid route '%s'", value);
  return false;
}

// One option into the record (or the scan).
option_step take_option(int c, char* value, const char* program, client_cfg* cfg,
                        option_scan* scan) {
  bool ok = true;
  switch (c) {
    case OPT_DEVID:
      ok = take_device_id(value, cfg);
      break;
    case OPT_USER:
    case OPT_ACCOUNT:
    case OPT_REG_CODE:
    case OPT_ADDRESS:
    case OPT_PORT:
    case OPT_DNS_STATUS_PORT:
    case OPT_CC:
    case OPT_CERT:
    case OPT_DP_MOCK:
      ok = take_field(c, value, cfg);
      break;
    case OPT_PASSWORD:
      ok = take_password(value, cfg, &scan->ask_password);
      break;
    case OPT_RESET_CRED:
      cfg->reset_cred = 1;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "Reset credentials");
      break;
    case OPT_RECONN:
      cfg->reconnect_timeout_sec = std::atoi(value);
      break;
    case OPT_ROUTE:
      ok = take_route(value, cfg);
      break;
    case OPT_METRIC:
      cfg->route_metric = static_cast<uint16_t>(std::atoi(value));
      break;
    case OPT_APPEND:
      ok = take_dns_append(value, cfg);
      break;
    case OPT_USE_SYSTEMD_RESOLV:
      cfg->use_systemd_resolv = (value != nullptr && value[0] == '0') ? 0 : 1;
      break;
    case OPT_PIN:
      ok = take_pin(value, cfg);
      break;
    case OPT_SAVE:
      ok = set_file(&scan->save_path, value);
      break;
    case OPT_LOAD:
      ok = set_file(&scan->load_path, value);
      break;
    case OPT_SHOW:
      ok = set_file(&scan->show_path, value);
      break;
    case OPT_HELP:
      print_start_help(program);
      return option_step::done;
    case OPT_HH:
      print_extended_help(program);
      return option_step::done;
    case OPT_VERSION:
      return option_step::done;
    case OPT_FOREGROUND:
      sdp().foreground = true;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "Foreground");
      break;
    case OPT_TCP:
      ok = take_tcp_mode(value, cfg);
      break;
    case OPT_NO_SSO:
      sdp().no_sso = true;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "NO SSO");
      break;
    case OPT_HEADLESS:
      cfg->headless = 1;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "OPT_HEADLESS");
      break;
    case OPT_NO_OFFICE_MODE:
      cfg->office_mode_detection = true;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "OPT_DISABLE_OFFICE_MODE");
      break;
    case OPT_TELEMETRY_FAILURE_CHAINS:
      cfg->telemetry_failure_chains_enabled = true;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "OPT_TELEMETRY_FAILURE_CHAINS");
      break;
    case OPT_ENABLE_TDT_LOGIN:
      cfg->enable_tdt_login = 1;
      vesk_log(ld, LOG_LEVEL_DEBUG, "set_opt", __LINE__, "OPT_ENABLE_TDT_LOGIN");
      break;
    default:
      break;
  }
  return ok ? option_step::taken : option_step::refused;
}

// After the options: a profile shown or loaded, the password asked for, the telemetry file
// read, a profile saved, and the checks across options. 0, or a kOptions* result.
int finish_options(const option_scan& scan, const char* program, client_cfg* cfg) {
  if (scan.show_path != nullptr) {
    if (!read_profile(scan.show_path, cfg)) return kOptionsProfileFailed;
    VLOG_V(ld, "contents of \"%s\":", scan.show_path);
    set_global_log_level(LOG_LEVEL_DEBUG);
    print_cfg(cfg);
    return kOptionsDone;
  }
  if (scan.load_path != nullptr) {
    client_cfg scratch{};
    if (!read_profile(scan.load_path, &scratch)) return kOptionsProfileFailed;
    sdp_state loaded{};
    merge_profile(cfg, scratch, scan.given, loaded);
  }
  if (scan.ask_password && cfg->password[0] == '\0') {
    VLOG_I(ld, "Please enter your VESK password: ");
    if (read_line(cfg->password, sizeof(cfg->password), true) == 0 || sdp_check_signal()) {
      VLOG_E(ld, "Failed to get user password");
      show_usage(program);
      return kOptionsInvalid;
    }
  }
  get_telemetry_config(cfg);
  if (scan.save_path != nullptr) save_profile(scan.save_path, cfg);
  if (cfg->reg_code[0] == '\0' && (cfg->user[0] == '\0' || cfg->account[0] == '\0')) {
    VLOG_D(ld, "Adding new user");
    std::memset(static_cast<void*>(&cfg->cred), 0, sizeof(cfg->cred));
  }
  if (cfg->use_systemd_resolv != 0 && cfg->dns_append != 0) {
    VLOG_E(ld, "%s", "When using systemd resolv, DNS append mode must be none!");
    VLOG_E(ld, "run [%s help] for options", program);
    return kOptionsResolvConflict;
  }
  return 0;
}

}  // namespace

int populate_cfg_with_args(int argc, char** argv, client_cfg* cfg, const char* user_dir,
                           uint8_t headless) {
  const char* program = argv[0];
  set_default_cfg(cfg, user_dir, headless);
  sdp().foreground = false;
  sdp().no_sso = false;

  option_scan scan;
  optind = 0;  // a fresh scan of this vector
  opterr = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "", long_options(), nullptr);
    if (c == -1) break;
    if (c == '?' || c < 0 || c >= OPT_COUNT) {
      show_usage(program);
      return kOptionsInvalid;
    }
    const option_step step = take_option(c, optarg, program, cfg, &scan);
    if (step == option_step::done) return kOptionsDone;
    if (step == option_step::refused) {
      show_usage(program);
      return kOptionsInvalid;
    }
    scan.given |= 1u << c;
  }
  return finish_options(scan, program, cfg);
}
