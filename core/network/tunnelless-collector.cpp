/*
 * Asks the tunnel API's /office_info whether the machine is inside a site, and keeps the decoded
 * answer in a reference-counted instance that several threads can query. A fetch takes the
 * instance's lock, copies the arguments, prepares a curl transfer, gives the lock up for the
 * transfer itself, and then parses the JSON straight into the shared configuration. Callbacks are
 * only collected during the parse and run after the lock is released. has_configuration decides
 * whether the stored configuration counts, and the feature getters combine it with the
 * allowed-site test. The API host is process-wide and has a mutex of its own.
 */
#include "tunnelless-collector.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ICancellation.h"
#include "VeskDns.h"
#include "dns-servers.h"
#include "formation.h"
#include "network-build-config.h"
#include "register-messages.h"
#include "rt_utils.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-os-type.h"
#include "vesk-unique.h"

namespace {

using nlohmann::json;
using vesk::network::tunnelless_read_bool;
using vesk::network::tunnelless_read_int32;
using vesk::network::tunnelless_read_ipv4;
using vesk::network::tunnelless_read_text;
using vesk::network::tunnelless_read_uint64;

// A slot is free exactly when fn is null, which is why registration refuses a null function.
template <typename Fn>
struct callback_slot {
  Fn fn = nullptr;
  void* user_data = nullptr;
};

// The instance's own copy of its arguments; empty texts are absent ones.
struct owned_args {
  // Used both as the interface the transfer leaves from and as the local address of the lookups
  // through adapter_dns.
  std::string adapter_ip;
  std::string adapter_dns;
  // When set, and system_default_network is off, the API host is pinned to this address and no
  // lookup takes place.
  std::string resolved_ip;
  bool use_get = false;
  bool single_attempt = false;
  // Refuses the connection to a public IPv4 address, while detect_private_ip only records what
  // kind of address was met.
  bool abort_if_not_private = false;
  bool detect_private_ip = false;
  // Zero selects the default of two attempts; single_attempt overrides any value here.
  int32_t attempts = 0;
  // Zero lets plan_fetch choose the limit; the same holds for connect_timeout_sec.
  uint32_t total_timeout_sec = 0;
  uint32_t connect_timeout_sec = 0;
  bool office_detect_mode = false;
  bool parse_vdi_split = false;
  bool system_default_network = false;
};

std::mutex g_host_mutex;
std::string g_api_host = VESK_TUNNEL_API_HOST;  // guarded by g_host_mutex

}  // namespace

struct tunnelless_collector_instance {
  // The split-tunnel list belongs to the instance and is released with it, so anything handed to
  // callers has to be a deep copy.
  ~tunnelless_collector_instance() { tunnelless_split_tunnel_config_clear(&split); }

  // A plain mutex: nothing of this unit calls a function of the instance while holding it,
  // and callbacks run after it is released.
  std::mutex lock;
  owned_args args;                         // guarded by lock
  // Its content outlives has_configuration turning false: the flag only says whether it counts,
  // and some getters read fields from here regardless of it.
  tunnelless_config_t config{};            // guarded by lock
  // An empty list means that no account restriction applies.
  std::vector<uint64_t> allowed_accounts;  // guarded by lock
  std::array<callback_slot<tunnelless_rejected_report_ids_fn>, TUNNELLESS_REJECTED_CALLBACKS>
      rejected{};  // guarded by lock
  std::array<callback_slot<tunnelless_edgebox_changed_fn>, TUNNELLESS_EDGEBOX_CALLBACKS>
      edgebox{};                             // guarded by lock
  device_info device{};                      // guarded by lock
  tunnelless_split_tunnel_config_t split{};  // guarded by lock
  // Written from several threads, some without the lock (the report-id setters of the
  // reporters, sleep mode from the daemon): atomics, so no write is ever torn or lost.
  std::atomic<bool> has_configuration{false};
  // The side of the last parsed answer, kept apart from has_configuration so that the edgebox
  // callbacks fire on a change and not on each fetch. It starts as false, so a first answer from
  // outside a site notifies nobody.
  std::atomic<bool> behind_edgebox{false};
  std::atomic<bool> sleep_mode{false};
  // Set by leaving sleep mode and consumed by the next site answer, which then asks the reporters
  // for fresh reports.
  std::atomic<bool> awakened{false};
  std::atomic<int32_t> dp_report_id{0};
  std::atomic<int32_t> ua_report_id{0};
  std::atomic<int32_t> cert_report_id{0};
  // The creator holds the first reference; the release that takes the count from 1 to 0 deletes
  // the instance.
  std::atomic<int32_t> refcount{1};
  // Set once, when the instance's owner shuts down: the transfer under way and every later
  // fetch end at once.
  AtomicStopFlag aborted;
};

namespace {

// Callbacks a parse decided to call, with the slots as they were then; called once the lock is
// released, in slot order.
class pending_callbacks {
 public:
  // Must be called with the instance's lock held, since it reads the slots. Copying them lets a
  // callback register or unregister others during run() without disturbing the iteration.
  void edgebox_changed(const tunnelless_collector_instance& instance, int state) {
    VLOG_D(&ld_tnlss, "tunnelless_invoke_on_edgebox_changed_callback");
    for (size_t i = 0; i < instance.edgebox.size(); ++i) {
      if (instance.edgebox[i].fn != nullptr) edgebox_.push_back({i, instance.edgebox[i], state});
    }
  }
  void rejected_report_ids(const tunnelless_collector_instance& instance) {
    VLOG_D(&ld_tnlss, "_tunnelless_invoke_on_rejected_report_ids_callbacks");
    for (size_t i = 0; i < instance.rejected.size(); ++i) {
      if (instance.rejected[i].fn != nullptr) rejected_.push_back({i, instance.rejected[i]});
    }
  }
  // Runs without the lock, so callbacks may call back into the instance. The price is that a
  // callback unregistered after the parse but before this point is still called, so its user data
  // must remain valid until then. Edgebox changes are delivered before rejected report ids.
  void run() const {
    for (const auto& call : edgebox_) {
      VLOG_D(&ld_tnlss, "invoking callback at index %zu", call.index);
      call.slot.fn(call.slot.user_data, call.state);
    }
    for (const auto& call : rejected_) {
      VLOG_D(&ld_tnlss, "invoking callback at index %zu", call.index);
      call.slot.fn(call.slot.user_data);
    }
  }

 private:
  struct edgebox_call {
    size_t index;
    callback_slot<tunnelless_edgebox_changed_fn> slot;
    int state;
  };
  struct rejected_call {
    size_t index;
    callback_slot<tunnelless_rejected_report_ids_fn> slot;
  };
  std::vector<edgebox_call> edgebox_;
  std::vector<rejected_call> rejected_;
};

int bad_parameter() {
  VLOG_E(&ld_tnlss, "Bad parameter");
  return ERR_INTERNAL;
}

// Builds the copy aside and moves it in whole, so the destination never holds a mix of old and new
// arguments. A null source yields the defaults, and a failed string allocation leaves the
// destination cleared. When the destination belongs to an instance that is already shared, the
// caller must hold its lock.
int _tunnelless_args_copy(owned_args* dst, const tunnelless_args_t* src) {
  if (dst == nullptr) {
    VLOG_E(&ld_tnlss, "%s: dst is null", __func__);
    return ERR_INTERNAL;
  }
  owned_args copy;
  if (src != nullptr) {
    const struct {
      const char* text;
      std::string* field;
      const char* failure;
    } texts[] = {
        {src->adapter_ip, &copy.adapter_ip, "Can't allocate Adapter IP string"},
        {src->adapter_dns, &copy.adapter_dns, "Can't allocate Adapter DNS string"},
        {src->resolved_ip, &copy.resolved_ip, "Can't allocate Resolved IP string"},
    };
    for (const auto& text : texts) {
      // Null and empty texts are both left as an empty string, which the rest of the code reads as
      // "not given".
      if (text.text == nullptr || *text.text == '\0') continue;
      try {
        text.field->assign(text.text);
      } catch (const std::bad_alloc&) {
        VLOG_E(&ld_tnlss, "%s", text.failure);
        *dst = owned_args{};
        return ERR_MEM;
      }
    }
    copy.use_get = src->use_get;
    copy.single_attempt = src->single_attempt;
    copy.abort_if_not_private = src->abort_if_not_private;
    copy.detect_private_ip = src->detect_private_ip;
    copy.attempts = src->attempts;
    copy.total_timeout_sec = src->total_timeout_sec;
    copy.connect_timeout_sec = src->connect_timeout_sec;
    copy.office_detect_mode = src->office_detect_mode;
    copy.parse_vdi_split = src->parse_vdi_split;
    copy.system_default_network = src->system_default_network;
  }
  *dst = std::move(copy);
  return ERR_OK;
}

// The allowed-site test, on a configuration already read under the lock.
bool in_allowed_site(const tunnelless_collector_instance& instance) {
  // A machine connected through the VPN does not count as being in a site here, even when the
  // answer says it is internal.
  if (!instance.has_configuration.load() || !instance.config.is_internal ||
      instance.config.is_vpn) {
    return false;
  }
  // With no list, each account passes. With a list of 7 and 9, an answer for account 9 passes and
  // one for account 8 does not.
  if (instance.allowed_accounts.empty()) return true;
  for (uint64_t id : instance.allowed_accounts) {
    if (id == instance.config.account_id) return true;
  }
  return false;
}

// Parsing.

// Replaces the value of every "ep_token" member with "[REDACTED]": the answer is logged.
void redact_tokens(json* value) {
  // Works in place and recurses through objects and arrays, so tokens at any depth are replaced.
  // Call it only once the fields have been read, because the originals are gone afterwards.
  if (value->is_object()) {
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (it.key() == "ep_token") {
        *it = "[REDACTED]";
      } else {
        redact_tokens(&*it);
      }
    }
  } else if (value->is_array()) {
    for (json& element : *value) redact_tokens(&element);
  }
}

// Reads a field whose absence is an error of the answer: logs and marks it incomplete.
template <typename Reader, typename T>
void read_expected(Reader reader, const json& answer, const char* key, T* field, T fallback,
                   const char* missing, int level, bool* incomplete) {
  // T is deduced from both the field pointer and the fallback, so the two must have exactly the
  // same type or the call does not compile.
  if (reader(answer, key, field)) return;
  VLOG(&ld_tnlss, level, "%s", missing);
  *field = fallback;
  *incomplete = true;
}

// The fields of an answer from outside a site: the account's data is dropped, the gateways,
// the PoP group and the report-id verdict stay as the last site answer left them.
void reset_outside_site(tunnelless_config_t* config) {
  // show_self_service_portal is deliberately absent from this list: parse_configuration reads it
  // just before calling here, and clearing it would lose the value.
  config->account_id = 0;
  config->enable_ua_agent = false;
  config->is_vpn = false;
  config->vpn_upgrade_mode = 0;
  config->enable_device_posture_check = false;
  config->enable_certificate_check = false;
  config->device_posture_collect_period = TUNNELLESS_DEFAULT_COLLECT_PERIOD;
  config->device_posture_cache_enabled = false;
  config->vpn_upgrade_mode_valid = false;
  config->enable_tunnelless_office_mode = false;
  config->global_disable_office_mode = false;
  config->gprops = tunnelless_default_gprops();
  config->regional = {};
  config->account_name[0] = '\0';
}

// The answer's site fields; false (77) when a required one is missing.
bool parse_site(tunnelless_collector_instance* instance, const json& answer, bool* incomplete,
                pending_callbacks* pending) {
  // Writes go directly to the shared configuration, so the caller must hold the lock. Returning
  // false leaves the fields read so far in place, and parse_configuration turns it into an error.
  // Missing optional fields only mark the answer incomplete or take a default.
  tunnelless_config_t& config = instance->config;
  if (!tunnelless_read_bool(answer, "is_vpn", &config.is_vpn)) {
    VLOG_E(&ld_tnlss, "cannot get 'is_vpn' property from configuration.");
    return false;
  }
  if (!tunnelless_read_bool(answer, "enable_ua_agent", &config.enable_ua_agent)) {
    VLOG_E(&ld_tnlss, "cannot get 'enable_ua_agent' property from configuration.");
    return false;
  }
  if (!tunnelless_read_ipv4(answer, "gw_ip", &config.gw_ip)) {
    VLOG_E(&ld_tnlss, "cannot get 'gw_ip' property from configuration.");
    *incomplete = true;
  }
  if (!tunnelless_read_ipv4(answer, "gw_alt_ip", &config.gw_alt_ip)) {
    VLOG_D(&ld_tnlss, "cannot get 'gw_alt_ip' property from configuration.");
  }
  if (!tunnelless_read_uint64(answer, "acc", &config.account_id)) {
    VLOG_E(&ld_tnlss, "cannot get 'acc' property from configuration.");
    return false;
  }
  std::string name;
  if (!tunnelless_read_text(answer, "account_name", &name)) {
    VLOG_E(&ld_tnlss, "cannot get 'account name' property from configuration.");
    return false;
  }
  // Longer names are cut to the maximum. The write of the terminator below needs account_name to
  // have room for one byte more than that maximum.
  size_t n = strnlen(name.c_str(), TUNNELLESS_ACCOUNT_NAME_MAX);
  std::memcpy(config.account_name, name.c_str(), n);
  config.account_name[n] = '\0';

  int32_t mode = 0;
  bool has_mode = tunnelless_read_int32(answer, "vpn_upgrade_mode", &mode);
  // The cast folds both range checks into one: -1 becomes 4294967295 and fails the comparison, so
  // only 0, 1 and 2 are valid. Anything else is stored as mode 0 with the valid flag off, which
  // tells it apart from a genuine 0.
  config.vpn_upgrade_mode_valid = has_mode && static_cast<uint32_t>(mode) < 3;
  config.vpn_upgrade_mode = config.vpn_upgrade_mode_valid ? static_cast<uint32_t>(mode) : 0;

  read_expected(tunnelless_read_bool, answer, "enable_tunnelless_office_mode",
                &config.enable_tunnelless_office_mode, false,
                "cannot get 'enable_tunnelless_office_mode' property from configuration.",
                LOG_LEVEL_ERROR, incomplete);
  // The answer says "enable" while the configuration stores "disable". Starting from true means
  // that a missing field leaves office mode globally enabled and does not mark the answer
  // incomplete.
  bool office_mode = true;
  tunnelless_read_bool(answer, "enable_office_mode", &office_mode);
  config.global_disable_office_mode = !office_mode;
  read_expected(tunnelless_read_bool, answer, "enable_device_posture_check",
                &config.enable_device_posture_check, false,
                "cannot get 'enable_device_posture_check' property from configuration.",
                LOG_LEVEL_ERROR, incomplete);
  // Falls back to the posture flag read just above, so the order of these two reads matters: an
  // answer that has posture checks on and lacks this field gets certificate checks on as well.
  read_expected(tunnelless_read_bool, answer, "enable_certificate_check",
                &config.enable_certificate_check, config.enable_device_posture_check,
                "cannot get 'enable_certificate_check' property from configuration.",
                LOG_LEVEL_ERROR, incomplete);
  read_expected(tunnelless_read_uint64, answer, "device_posture_collect_period",
                &config.device_posture_collect_period, TUNNELLESS_DEFAULT_COLLECT_PERIOD,
                "cannot get 'device_posture_collect_period' property from configuration.",
                LOG_LEVEL_ERROR, incomplete);
  read_expected(tunnelless_read_bool, answer, "device_posture_cache_enabled",
                &config.device_posture_cache_enabled, false,
                "cannot get 'device_posture_cache_enabled' property from configuration.",
                LOG_LEVEL_INFO, incomplete);

  // A missing field counts as valid; otherwise an answer without it would make the reporters send
  // everything again after each fetch.
  bool valid_ids = true;
  if (!tunnelless_read_bool(answer, "valid_report_ids", &valid_ids)) {
    VLOG_E(&ld_tnlss, "cannot get 'valid_report_ids' property from configuration.");
    *incomplete = true;
    config.valid_report_ids = true;
  } else {
    config.valid_report_ids = valid_ids;
  }
  // A site that refuses the ids the reporters last sent wants fresh reports; so does the
  // first site answer after a resume.
  if (!valid_ids && !config.is_vpn) {
    // The awakened mark is cleared here too, because this notification already brings fresh
    // reports; left set, it would trigger a second round on the next site answer.
    VLOG_W(&ld_tnlss, "Received 'valid_report_ids=false'");
    pending->rejected_report_ids(*instance);
    // Example: after a resume, an answer with valid_report_ids=false queues the callbacks once,
    // and the following answer with true queues nothing.
    instance->awakened.store(false);
  } else if (instance->awakened.exchange(false)) {
    VLOG_I(&ld_tnlss, "Machine awakened from sleep");
    pending->rejected_report_ids(*instance);
  }

  std::string group;
  if (tunnelless_read_text(answer, "pop_group", &group)) {
    config.pop_group = static_cast<uint32_t>(formation_from_str(group.c_str()));
  } else {
    VLOG_E(&ld_tnlss, "cannot get 'pop_group' property from configuration.");
    config.pop_group = FORMATION_UNKNOWN;
    *incomplete = true;
  }
  // The portal flag belongs to answers from outside a site, so a value left by such an answer must
  // not survive into a site.
  config.show_self_service_portal = false;
  vesk::network::_tunnelless_parse_regional_config(answer, &config.regional);
  vesk::network::_tunnelless_parse_gprops_config(answer, &config.gprops);
  // The split-tunnel list is touched only on request; with the option off, the instance keeps
  // whatever list it had.
  if (instance->args.parse_vdi_split) {
    vesk::network::_tunnelless_parse_vdi_split_tunnel_config(answer, &instance->split);
  }
  return true;
}

void log_configuration(const tunnelless_config_t& config) {
  auto text = [](bool value) { return value ? "true" : "false"; };
  VLOG_D(&ld_tnlss, "Tunnel-less configuration:");
  VLOG_D(&ld_tnlss, "- account: %lu", static_cast<unsigned long>(config.account_id));
  VLOG_D(&ld_tnlss, "- internal: %s", text(config.is_internal));
  VLOG_D(&ld_tnlss, "- enable ua: %s", text(config.enable_ua_agent));
  VLOG_D(&ld_tnlss, "- is vpn: %s", text(config.is_vpn));
  VLOG_D(&ld_tnlss, "- upgrade mode: %d", static_cast<int>(config.vpn_upgrade_mode));
  VLOG_D(&ld_tnlss, "- pop group: %s", formation_to_str(config.pop_group));
  VLOG_D(&ld_tnlss, "- enable tunnelless office mode: %s",
         text(config.enable_tunnelless_office_mode));
  VLOG_D(&ld_tnlss, "- global disable office mode: %s", text(config.global_disable_office_mode));
  VLOG_D(&ld_tnlss, "- device posture cache enabled: %s",
         text(config.device_posture_cache_enabled));
}

// parseConfiguration: straight into the instance's configuration, under its lock, so a
// failure part-way keeps what was read before it.
int parse_configuration(tunnelless_collector_instance* instance, const char* body, size_t length,
                        pending_callbacks* pending) {
  json answer;
  try {
    // Stops at the first zero byte or at length, whichever comes first, so the body need not be
    // terminated and an empty one ends in a parse error.
    answer = json::parse(std::string(body, strnlen(body, length)));
  } catch (const std::exception& e) {
    VLOG_E(&ld_tnlss, "Exception parsing JSON: %s", e.what());
    return ERR_INTERNAL;
  }
  tunnelless_config_t& config = instance->config;
  // This single field selects the branch, so an answer without it is refused before any callback
  // is queued.
  if (!tunnelless_read_bool(answer, "is_internal", &config.is_internal)) {
    VLOG_E(&ld_tnlss, "cannot get 'is_internal' property from configuration.");
    return ERR_INTERNAL;
  }
  bool incomplete = false;
  if (!config.is_internal) {
    // exchange returns the previous state, so the callbacks are queued only on a real change:
    // inside then outside queues state 0 once, and a second outside answer queues nothing.
    if (instance->behind_edgebox.exchange(false)) pending->edgebox_changed(*instance, 0);
    if (!tunnelless_read_bool(answer, "show_self_service_portal",
                              &config.show_self_service_portal)) {
      VLOG_E(&ld_tnlss, "cannot get 'show_self_service_portal' name property from configuration.");
      incomplete = true;
    }
    reset_outside_site(&config);
  } else {
    // The change is recorded before the site fields are parsed. The callers run the pending
    // callbacks whatever the result, so an edgebox change is announced even if a required field
    // turns out to be missing.
    if (!instance->behind_edgebox.exchange(true)) pending->edgebox_changed(*instance, 1);
    if (!parse_site(instance, answer, &incomplete, pending)) return ERR_INTERNAL;
  }
  log_configuration(config);
  if (incomplete) {
    // The configuration has been filled by now, so altering the parsed answer affects only the log
    // text.
    redact_tokens(&answer);
    VLOG_D(&ld_tnlss, "Tunnelless config had missing parameters. Received config: \n%s",
           answer.dump().c_str());
  }
  return ERR_OK;
}

// The transfer.

struct response_sink {
  char data[TUNNELLESS_RESPONSE_BUFFER];
  size_t size = 0;
};

size_t write_response(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<response_sink*>(user);
  size_t n = size * count;
  // One byte is always kept for the terminator: a buffer of N bytes holds at most N - 1 bytes of
  // answer. Returning 0 for a non-empty chunk makes libcurl end the transfer with a write error,
  // so a cut answer never reaches the parser.
  if (sink->size + n >= sizeof(sink->data)) {
    VLOG_E(&ld_tnlss, "Configuration response is unexpectedly large");
    return 0;
  }
  std::memcpy(sink->data + sink->size, data, n);
  sink->size += n;
  sink->data[sink->size] = '\0';
  return n;
}

struct address_check {
  bool abort_if_not_private;
  // Stays set once a public address was met, so when several addresses are tried in one transfer a
  // single public one is enough.
  bool not_private = false;
};

// Every socket of the transfer passes here first, so the check sees the address connected to,
// whatever resolved it.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<address_check*>(user);
  // Only IPv4 is examined, which matches the transfer: route_transfer asks for IPv4 only.
  if (address->family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (!vesk::rt::isPrivateIpv4(ipv4->sin_addr.s_addr)) {
      check->not_private = true;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
      if (check->abort_if_not_private) {
        VLOG_I(&ld_tnlss, "resolved IP address (%s) not private, aborting query", text);
        // libcurl takes this value as a failed connection and reports CURLE_COULDNT_CONNECT;
        // failed_attempt_result relies on that code together with not_private to recognise the
        // refusal.
        return CURL_SOCKET_BAD;
      }
      VLOG_I(&ld_tnlss, "resolved IP address (%s) not private, continue", text);
    }
  }
  // Once this callback is installed libcurl no longer creates the socket itself, so it must be
  // made here. SOCK_CLOEXEC keeps it from being inherited by programs the process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct api_host {
  std::string host;
  uint16_t port = 443;
};

// Splits an optional port off the configured host. "name:8443" gives name and 8443, while
// "name:abc" and "name:70000" both give name with the default 443. The host is copied under its
// own mutex, so a change made during a fetch applies from the next one.
api_host current_api_host() {
  std::string text = tunnelless_get_api_host();
  api_host out;
  size_t colon = text.rfind(':');
  // A text with more than one colon is not split at all and is kept whole as the host.
  if (colon != std::string::npos && text.find(':') == colon) {
    long port = strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port > 0 && port <= 65535) out.port = static_cast<uint16_t>(port);
    text.resize(colon);
  }
  out.host = text;
  return out;
}

// Looks the host up through the adapter's servers (from its address) and pins the answer;
// false when nothing answered, which the transfer reports like a failed lookup.
bool pin_through_adapter_dns(const owned_args& args, const api_host& api, long timeout_ms,
                             vesk::curl_slist_ptr* resolve) {
  std::vector<ares_addr_node> servers = create_dns_servers_list(args.adapter_dns);
  // Without an adapter address this stays zero, so no particular source address is asked for.
  in_addr local{};
  if (!args.adapter_ip.empty()) inet_pton(AF_INET, args.adapter_ip.c_str(), &local);
  VeskDns dns(false, static_cast<int>(timeout_ms), 1);
  sockaddr_storage* raw = nullptr;
  int count = 0;
  if (dns.runQuery(dns_servers_head(servers), local.s_addr, api.host.c_str(),
                   AF_INET, &raw, &count) != 0) {
    return false;
  }
  // Takes ownership of the result array straight after success, so it is freed on each path from
  // here on, including an exception while the entry is built.
  vesk::malloc_ptr<sockaddr_storage> addresses(raw);
  // Builds libcurl's resolve syntax, "host:port:address,address". Host and port must equal those
  // in the URL, otherwise libcurl ignores the entry and does its own lookup.
  std::string entry = api.host + ":" + std::to_string(api.port) + ":";
  for (int i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN] = "";
    entry += (i > 0 ? "," : "") + std::string(sockaddr_to_str(&raw[i], text, sizeof(text)));
  }
  resolve->reset(curl_slist_append(nullptr, entry.c_str()));
  return resolve->get() != nullptr;
}

// The request's URL (with the report ids as a query for GET); empty when it does not fit.
std::string request_url(const tunnelless_collector_instance& instance, const api_host& api) {
  // The port appears only when it is not 443. The result must agree with the host and port used in
  // the resolve entries, which is why both come from the same api_host.
  std::string base = "https://" + api.host +
                     (api.port != 443 ? ":" + std::to_string(api.port) : "") + "/office_info";
  if (!instance.args.use_get) return base;
  // The GET URL, including its query, must fit in 1023 characters; each step checks for this and
  // gives up with an empty string, so a cut URL is never sent.
  char url[1024];
  int n = snprintf(url, sizeof(url), "%s?os_type=%s", base.c_str(),
                   os_type_to_client_os_type_name(static_cast<uint32_t>(instance.device.os_type)));
  // The extra zeroed byte guarantees a terminator even when client_version_name fills its array
  // completely.
  char version[sizeof(instance.device.client_version_name) + 1] = {};
  std::memcpy(version, instance.device.client_version_name,
              sizeof(instance.device.client_version_name));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(url) ||
      !url_append_query_arg_escaped(url, sizeof(url), "client_ver", version, false)) {
    return "";
  }
  // The escaped argument changed the length, so the end is measured again before the report ids
  // are added.
  size_t used = strlen(url);
  n = snprintf(url + used, sizeof(url) - used, "&ua_report_id=%d&dp_report_id=%d&cert_report_id=%d",
               instance.ua_report_id.load(), instance.dp_report_id.load(),
               instance.cert_report_id.load());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(url) - used) return "";
  return url;
}

double seconds_of(CURL* curl, CURLINFO info) {
  // Keeps the result at zero if libcurl cannot supply the figure.
  double value = 0;
  curl_easy_getinfo(curl, info, &value);
  return value;
}

// libcurl's times are all counted from the start of the transfer, so each phase is a difference.
// With lookup 0.02, connect 0.05, TLS 0.12, first byte 0.30 and total 0.31, the log shows dns
// 0.020, connect 0.030, tls 0.070, server 0.180 and total 0.310.
void log_timing(CURL* curl, int attempt, CURLcode res) {
  double dns = seconds_of(curl, CURLINFO_NAMELOOKUP_TIME);
  double connect = seconds_of(curl, CURLINFO_CONNECT_TIME);
  double tls = seconds_of(curl, CURLINFO_APPCONNECT_TIME);
  double first_byte = seconds_of(curl, CURLINFO_STARTTRANSFER_TIME);
  double total = seconds_of(curl, CURLINFO_TOTAL_TIME);
  // A phase that was never reached has time zero, which would make its difference negative; it is
  // shown as 0 instead.
  auto positive = [](double d) { return d > 0 ? d : 0.0; };
  VLOG_I(&ld_tnlss,
         "office_info curl timing (retry %u, res %d, per-phase sec): dns=%.3f connect=%.3f "
         "tls=%.3f server=%.3f total=%.3f",
         static_cast<unsigned>(attempt), static_cast<int>(res), positive(dns),
         positive(connect - dns), positive(tls - connect),
         positive(first_byte - (tls > 0 ? tls : connect)), positive(total));
}

// How the attempts of one fetch go, from its arguments: how many, and their limits.
struct fetch_plan {
  int attempts = 1;
  bool pinned = false;  // the address was resolved before, so no lookup is needed
  long total_s = 0;
  long connect_s = 0;
  api_host api;
};

// An office detection must answer quickly; an address resolved before saves the lookup's share.
fetch_plan plan_fetch(const owned_args& args) {
  fetch_plan plan;
  // An explicit request for one attempt wins, then 0 means two, then the number given; the next
  // line raises negative numbers to one, so that the loop always runs at least once.
  plan.attempts = args.single_attempt ? 1 : (args.attempts == 0 ? 2 : args.attempts);
  if (plan.attempts < 1) plan.attempts = 1;
  plan.pinned = !args.system_default_network && !args.resolved_ip.empty();
  // Explicit limits win over the mode. In office detection with no limits given, a pinned address
  // gets 3 seconds in total and 2 to connect, and an unpinned one gets 5 and 4. Outside that mode
  // the total is 15, with 2 or 10 to connect.
  plan.total_s = args.total_timeout_sec != 0 ? args.total_timeout_sec
                 : args.office_detect_mode   ? (plan.pinned ? 3 : 5)
                                             : 15;
  plan.connect_s = args.connect_timeout_sec != 0 ? args.connect_timeout_sec
                   : args.office_detect_mode     ? (plan.pinned ? 2 : 4)
                   : plan.pinned                 ? 2
                                                 : 10;
  plan.api = current_api_host();
  return plan;
}

// One attempt's transfer and all it points at, which outlive the transfer together.
struct fetch_attempt {
  // curl and the settings hold pointers to members of this object, such as the check, the body and
  // the lists, so it must stay at one address, neither copied nor moved, until the transfer is
  // over.
  explicit fetch_attempt(bool abort_if_not_private) : check{abort_if_not_private} {}

  vesk::curl_easy_ptr handle;
  // Held on the heap because the whole response buffer is part of the structure and would
  // otherwise sit on the stack.
  std::unique_ptr<response_sink> sink;
  vesk_curl_req_settings settings{};
  vesk::curl_slist_ptr resolve;
  vesk::curl_slist_ptr headers;
  address_check check;
  // Recorded while preparing and acted on in perform_unlocked, so a failed lookup follows the same
  // retry path as any other transfer error.
  bool lookup_failed = false;
  std::string url;
  std::string body;
};

// Meant for places where the fetch may stop: the flag is read without the lock's help, so an abort
// is seen even while another thread holds it.
bool fetch_aborted(const tunnelless_collector_instance& instance) {
  if (!instance.aborted.isStopRequested()) return false;
  VLOG_IN("try_fetch_under_lock", &ld_tnlss, LOG_LEVEL_INFO, "%s", "tunnelless fetch aborted");
  return true;
}

int open_transfer(const fetch_plan& plan, fetch_attempt* attempt) {
  attempt->handle.reset(curl_easy_init());
  if (!attempt->handle) {
    VLOG_E(&ld_tnlss, "curl_easy_init failed to initialize curl");
    return ERR_INTERNAL;
  }
  CURL* curl = attempt->handle.get();
  attempt->sink = std::make_unique<response_sink>();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_response);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt->sink.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, plan.connect_s);
  // Keeps libcurl from using signals for its timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return ERR_OK;
}

// The adapter the transfer leaves from and how the API host's name becomes an address: the
// address resolved before, else the adapter's DNS servers (or the system's), with the address
// connected to checked when it must be private.
void route_transfer(const owned_args& args, const fetch_plan& plan, fetch_attempt* attempt) {
  attempt->settings.ipv4_only = true;
  if (!args.system_default_network) {
    if (!args.adapter_ip.empty()) {
      // Borrowed, not copied: the text belongs to the fetch's own copy of the arguments, which
      // outlives all attempts. The cast only satisfies the field's type.
      attempt->settings.interface = const_cast<char*>(args.adapter_ip.c_str());
    }
    if (!args.adapter_dns.empty() && args.adapter_ip.empty()) {
      VLOG_W(&ld_tnlss, "received IPv4 DNS server list but no adapter IPv4 address. DNS list: %s",
             args.adapter_dns.c_str());
    }
  }
  if (plan.pinned) {
    // A pinned entry looks like "host:443:address". The URL keeps the host name, so the TLS name
    // and the Host header are the same as after an ordinary lookup.
    std::string entry =
        plan.api.host + ":" + std::to_string(plan.api.port) + ":" + args.resolved_ip;
    attempt->resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  } else {
    if (!args.system_default_network && !args.adapter_dns.empty()) {
      // The lookup gets the whole connect limit, converted from seconds to milliseconds.
      attempt->lookup_failed =
          !pin_through_adapter_dns(args, plan.api, plan.connect_s * 1000, &attempt->resolve);
    }
    if (args.abort_if_not_private || args.detect_private_ip) {
      curl_easy_setopt(attempt->handle.get(), CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
      curl_easy_setopt(attempt->handle.get(), CURLOPT_OPENSOCKETDATA, &attempt->check);
    }
  }
  // Set last, after either branch may have filled the list; it stays null when the system's own
  // lookup is to be used.
  attempt->settings.resolve = attempt->resolve.get();
}

// A POST carries the report ids as a keepalive body.
int set_keepalive_body(const tunnelless_collector_instance& instance, fetch_attempt* attempt) {
  try {
    // ordered_json keeps the keys in the order they are inserted, where the plain json type would
    // sort them by name.
    nlohmann::ordered_json keepalive;
    keepalive["report_keepalive"]["ua_report_id"] = instance.ua_report_id.load();
    keepalive["report_keepalive"]["dp_report_id"] = instance.dp_report_id.load();
    keepalive["report_keepalive"]["cert_report_id"] = instance.cert_report_id.load();
    attempt->body = keepalive.dump();
  } catch (const std::exception& e) {
    VLOG_E(&ld_tnlss, "Exception creating JSON: %s", e.what());
    return ERR_INTERNAL;
  }
  attempt->headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!attempt->headers) VLOG_E(&ld_tnlss, "Failed to set POST request header");
  attempt->settings.headers = attempt->headers.get();
  VLOG_D(&ld_tnlss, "tunnelless office info API send POST request");
  CURL* curl = attempt->handle.get();
  // libcurl stores only the pointer, so the text has to live in the attempt; a local string would
  // be gone before the transfer starts. Setting it also turns the request into a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, attempt->body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(attempt->body.size()));
  return ERR_OK;
}

int set_request(const tunnelless_collector_instance& instance, const owned_args& args,
                const fetch_plan& plan, fetch_attempt* attempt) {
  attempt->url = request_url(instance, plan.api);
  if (attempt->url.empty()) {
    VLOG_E(&ld_tnlss, "Tunnelless API URL does not fit");
    return ERR_INTERNAL;
  }
  if (!args.use_get) return set_keepalive_body(instance, attempt);
  VLOG_D(&ld_tnlss, "Tunnelless API GET URL: %s", attempt->url.c_str());
  VLOG_D(&ld_tnlss, "tunnelless office info API send GET request");
  curl_easy_setopt(attempt->handle.get(), CURLOPT_HTTPGET, 1L);
  return ERR_OK;
}

int prepare_attempt(const tunnelless_collector_instance& instance, const owned_args& args,
                    const fetch_plan& plan, fetch_attempt* attempt) {
  // The handle has to exist first, since the two steps after it set options on it.
  int rc = open_transfer(plan, attempt);
  if (rc != ERR_OK) return rc;
  route_transfer(args, plan, attempt);
  return set_request(instance, args, plan, attempt);
}

// The transfer itself runs without the lock; a failed lookup through the adapter's servers
// ends it before it starts.
CURLcode perform_unlocked(tunnelless_collector_instance* instance,
                          std::unique_lock<std::mutex>& lock, const fetch_plan& plan,
                          fetch_attempt& attempt, int index) {
  VLOG_D(&ld_tnlss, "calling curl_easy_perform() before lock. retry: %d ", index);
  // Other calls on the instance, even another fetch, can run from here until the lock is taken
  // again. The transfer therefore uses only the plan and the attempt, plus the stop flag, which
  // must be reachable without the lock. The caller's reference keeps the instance alive meanwhile.
  lock.unlock();
  auto res = attempt.lookup_failed
                 ? CURLE_COULDNT_RESOLVE_HOST
                 : static_cast<CURLcode>(vesk_curl_perform_prepared(
                       attempt.handle.get(), attempt.url.c_str(), &attempt.settings,
                       &instance->aborted, plan.total_s * 1000));
  lock.lock();
  VLOG_D(&ld_tnlss, "curl_easy_perform() returned after lock. retry: %d res %d", index,
         static_cast<int>(res));
  return res;
}

// What a failed transfer ends the fetch with; none while another attempt follows.
std::optional<int> failed_attempt_result(const tunnelless_collector_instance& instance,
                                         const owned_args& args, const fetch_attempt& attempt,
                                         CURLcode res, int index, int attempts) {
  // Both conditions are needed: the code alone would also match an ordinary failed connection. A
  // refusal is final, since another attempt would meet the same rule, so no retry follows.
  if (args.abort_if_not_private && res == CURLE_COULDNT_CONNECT && attempt.check.not_private) {
    return ERR_EXCEPTION;
  }
  // The stop flag is checked as well as the code, so only a requested stop is reported as an
  // interruption.
  if (res == CURLE_ABORTED_BY_CALLBACK && fetch_aborted(instance)) return ERR_USER_INTERRUPTED;
  VLOG_E(&ld_tnlss, "curl_easy_perform() retry: %d failed: res: %d %s", index + 1,
         static_cast<int>(res), curl_easy_strerror(res));
  log_timing(attempt.handle.get(), index + 1, res);
  // index counts from 0: with two attempts, a failure at index 0 returns nothing and the loop
  // continues, while one at index 1 ends the fetch.
  if (index + 1 >= attempts) return ERR_INTERNAL;
  return std::nullopt;
}

// An answer other than 2xx says the network is not behind an edgebox; one that is not JSON is
// refused before it is parsed.
int read_answer(tunnelless_collector_instance* instance, const owned_args& args,
                const fetch_attempt& attempt, pending_callbacks* pending) {
  CURL* curl = attempt.handle.get();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) {
    VLOG_I(&ld_tnlss, "curl_easy_perform() returned HTTP code of %ld", status);
    VLOG_D(&ld_tnlss, "tunnelless_set_not_behind_edgebox");
    // Clears the flag directly, before the caller looks at the result.
    instance->has_configuration.store(false);
    return ERR_INTERNAL;
  }
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // Matches a part of the value, so "application/json; charset=utf-8" passes. An answer without a
  // content type is also let through, and then the JSON parser decides.
  if (type != nullptr && strstr(type, "application/json") == nullptr) {
    VLOG_W(&ld_tnlss, "curl_easy_perform() returned unexpected content type: %s", type);
    return ERR_TYPE;
  }
  int rc = parse_configuration(instance, attempt.sink->data, attempt.sink->size, pending);
  if (rc != ERR_OK) return rc;
  // Written only after a successful parse and only when asked for, so other fetches leave the
  // field alone.
  if (args.detect_private_ip) instance->config.api_address_private = !attempt.check.not_private;
  return ERR_OK;
}

// tryFetchConfigurationUnderLock: the caller holds lock; it is released only around the
// network transfer (and the pause between attempts).
int try_fetch_under_lock(tunnelless_collector_instance* instance,
                         std::unique_lock<std::mutex>& lock, pending_callbacks* pending) {
  VLOG_V(&ld_tnlss, "%s", "tryFetchConfigurationUnderLock");
  // A copy: the transfer runs without the lock, while tunnelless_update may replace them.
  const owned_args args = instance->args;
  if (args.system_default_network) {
    VLOG_I(&ld_tnlss,
           "Using system default adapter and DNS servers to fetch tunnelless configuration");
  }
  // Made once for all attempts, so a retry goes to the same host with the same limits even if the
  // host or the arguments change in between.
  const fetch_plan plan = plan_fetch(args);

  for (int index = 0; index < plan.attempts; ++index) {
    // Checked before each attempt, which also covers an abort that arrived during the pause.
    if (fetch_aborted(*instance)) return ERR_USER_INTERRUPTED;
    fetch_attempt attempt(args.abort_if_not_private);
    int rc = prepare_attempt(*instance, args, plan, &attempt);
    if (rc != ERR_OK) return rc;
    CURLcode res = perform_unlocked(instance, lock, plan, attempt, index);
    // A completed transfer ends the loop whatever its content: a bad status or unreadable JSON is
    // returned at once, and only transfer failures are retried.
    if (res == CURLE_OK) return read_answer(instance, args, attempt, pending);
    if (auto result = failed_attempt_result(*instance, args, attempt, res, index, plan.attempts)) {
      return *result;
    }
    // Closes the failed connection before the pause, so it is not held open while waiting.
    attempt.handle.reset();
    // The one-second pause also runs unlocked so that getters and updates are not held up; the
    // lock must be back before the loop touches the instance again.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lock.lock();
  }
  return ERR_INTERNAL;
}

template <typename Slots, typename Fn>
int store_callback(Slots* slots, Fn fn, void* user_data, const char* full) {
  // Takes the first free slot without looking for duplicates: the same function registered twice
  // occupies two slots and is called twice. The caller must hold the instance's lock.
  for (size_t i = 0; i < slots->size(); ++i) {
    if ((*slots)[i].fn == nullptr) {
      VLOG_D(&ld_tnlss, "storing callback at index %zu", i);
      (*slots)[i] = {fn, user_data};
      return ERR_OK;
    }
  }
  VLOG_E(&ld_tnlss, "%s", full);
  return ERR_INTERNAL;
}

template <typename Slots, typename Fn>
int remove_callback(Slots* slots, Fn fn, const char* missing) {
  for (size_t i = 0; i < slots->size(); ++i) {
    // Compares the function only, not its user data, and clears just the first match; a function
    // registered twice must be removed twice. Clearing a slot leaves the others at their index.
    if ((*slots)[i].fn == fn) {
      VLOG_D(&ld_tnlss, "removing callback at index %zu", i);
      (*slots)[i] = {};
      return ERR_OK;
    }
  }
  VLOG_W(&ld_tnlss, "%s", missing);
  return ERR_INTERNAL;
}

}  // namespace

void tunnelless_set_api_host(const char* host) {
  std::lock_guard<std::mutex> lock(g_host_mutex);
  // Null or empty restores the built-in host.
  g_api_host = host != nullptr && *host != '\0' ? host : VESK_TUNNEL_API_HOST;
}

std::string tunnelless_get_api_host() {
  std::lock_guard<std::mutex> lock(g_host_mutex);
  // Returns a copy made under the mutex, so the caller's text stays unchanged if the host is
  // replaced later.
  return g_api_host;
}

int tunnelless_create(const tunnelless_args_t* args, tunnelless_collector_instance** out) {
  if (out == nullptr) return bad_parameter();
  try {
    auto instance = std::make_unique<tunnelless_collector_instance>();
    // Arguments that cannot be copied leave the instance with cleared ones.
    _tunnelless_args_copy(&instance->args, args);
    *out = instance.release();
    return ERR_OK;
  } catch (const std::bad_alloc& e) {
    VLOG_E(&ld_tnlss, "Failed to create tunnelless collector instance, exception: %s", e.what());
    return ERR_MEM;
  }
}

// Only the arguments are carried over. The clone starts with one reference of its own and without
// a configuration, callbacks, device information, allowed accounts or report ids.
int tunnelless_clone(tunnelless_collector_instance* instance, tunnelless_collector_instance** out) {
  if (instance == nullptr || out == nullptr) return bad_parameter();
  try {
    auto clone = std::make_unique<tunnelless_collector_instance>();
    {
      std::lock_guard<std::mutex> lock(instance->lock);
      clone->args = instance->args;
    }
    *out = clone.release();
    return ERR_OK;
  } catch (const std::exception& e) {
    VLOG_E(&ld_tnlss, "Failed to create/clone tunnelless collector instance, exception: %s",
           e.what());
    return ERR_MEM;
  }
}

int tunnelless_add_ref(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return bad_parameter();
  int32_t count = instance->refcount.load();
  // A plain increment could raise a count that had already fallen to 0. The loop re-reads the
  // count whenever another thread changed it and tests it again before trying once more.
  do {
    if (count <= 0) {
      VLOG_E(&ld_tnlss, "Adding reference to object with refcount of 0");
      return ERR_INTERNAL;
    }
  } while (!instance->refcount.compare_exchange_weak(count, count + 1));
  return ERR_OK;
}

void tunnelless_release(tunnelless_collector_instance* instance) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  int32_t count = instance->refcount.load();
  do {
    if (count <= 0) {
      VLOG_E(&ld_tnlss, "Trying to release object that is already at 0 refcount");
      return;
    }
  } while (!instance->refcount.compare_exchange_weak(count, count - 1));
  // count still holds the value from before the decrement, so 1 identifies the single thread that
  // dropped the last reference.
  if (count == 1) delete instance;
}

void tunnelless_abort(tunnelless_collector_instance* instance) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  // Does not take the lock, so it never waits for a fetch. Nothing here clears the flag again: an
  // aborted instance answers later fetches with ERR_USER_INTERRUPTED.
  instance->aborted.set();
}

int tunnelless_update(tunnelless_collector_instance* instance, const tunnelless_args_t* args) {
  if (instance == nullptr) return bad_parameter();
  std::lock_guard<std::mutex> lock(instance->lock);
  // Replaces the arguments as a whole, including the modes set through the two setters below, so
  // those have to be called again after an update. A fetch under way keeps its own copy.
  return _tunnelless_args_copy(&instance->args, args);
}

void tunnelless_set_detect_private_ip(tunnelless_collector_instance* instance) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  // The two modes exclude each other here: detection needs the connection to go ahead, and
  // refusing a public address would end it before an answer arrives.
  instance->args.abort_if_not_private = false;
  instance->args.detect_private_ip = true;
}

void tunnelless_set_office_detect_mode(tunnelless_collector_instance* instance) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  instance->args.office_detect_mode = true;
}

int tunnelless_set_not_behind_edgebox(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return bad_parameter();
  // Changes only the flag: the stored fields and the edgebox state stay, and no callback runs.
  instance->has_configuration.store(false);
  return ERR_OK;
}

void tunnelless_set_in_sleep_mode(tunnelless_collector_instance* instance, bool on) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  bool was = instance->sleep_mode.exchange(on);
  // Only a change from asleep to awake sets the mark; entering sleep mode clears it.
  instance->awakened.store(was && !on);
}

int tunnelless_fetch_configuration(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return bad_parameter();
  // Declared outside the locked block so that the collected callbacks survive the unlock and can
  // run after it.
  pending_callbacks pending;
  int rc;
  {
    std::unique_lock<std::mutex> lock(instance->lock);
    rc = try_fetch_under_lock(instance, lock, &pending);
    if (rc == ERR_OK) {
      // Set here and not in the parser, so readers on other threads see the flag only once the
      // whole configuration has been written under the same lock.
      instance->has_configuration.store(true);
    } else if (instance->sleep_mode.load()) {
      // The flag is not cleared at this point during sleep, when a failed fetch is to be expected;
      // the error code is still returned to the caller.
      VLOG_W(&ld_tnlss, "Ignoring tunnelless_fetch_configuration error, is in Sleep Mode");
    } else {
      instance->has_configuration.store(false);
    }
  }
  pending.run();
  return rc;
}

int tunnelless_parse_configuration(tunnelless_collector_instance* instance, const char* body,
                                   size_t length) {
  if (instance == nullptr || body == nullptr) return bad_parameter();
  pending_callbacks pending;
  int rc;
  {
    std::lock_guard<std::mutex> lock(instance->lock);
    rc = parse_configuration(instance, body, length, &pending);
    // Unlike a fetch, a failure here clears the flag even in sleep mode.
    instance->has_configuration.store(rc == ERR_OK);
  }
  pending.run();
  return rc;
}

int tunnelless_get_configuration(tunnelless_collector_instance* instance,
                                 tunnelless_config_t* out) {
  if (instance == nullptr || out == nullptr) return bad_parameter();
  std::lock_guard<std::mutex> lock(instance->lock);
  if (!instance->has_configuration.load()) {
    VLOG_D(&ld_tnlss, "no valid configuration to return");
    return ERR_NO_MORE_DATA;
  }
  *out = instance->config;
  return ERR_OK;
}

// A one-shot fetch on a temporary instance. It has no device information, report ids or callbacks,
// so the request carries the defaults for them, and out is written only on success.
int tunnelless_fetch_get_configuration(const tunnelless_args_t* args, tunnelless_config_t* out) {
  if (out == nullptr) return bad_parameter();
  tunnelless_collector_instance* instance = nullptr;
  int rc = tunnelless_create(args, &instance);
  if (rc != ERR_OK) return rc;
  rc = tunnelless_fetch_configuration(instance);
  if (rc == ERR_OK) rc = tunnelless_get_configuration(instance, out);
  tunnelless_release(instance);
  return rc;
}

int tunnelless_get_split_tunnel_configuration(tunnelless_collector_instance* instance,
                                              tunnelless_split_tunnel_config_t* out) {
  if (instance == nullptr || out == nullptr) return bad_parameter();
  *out = {};
  std::lock_guard<std::mutex> lock(instance->lock);
  if (!instance->has_configuration.load()) {
    VLOG_D(&ld_tnlss, "no valid configuration to return");
    return ERR_NO_MORE_DATA;
  }
  const tunnelless_split_tunnel_config_t& split = instance->split;
  // An empty list is a valid result: ERR_OK with out left empty, as opposed to ERR_NO_MORE_DATA
  // when there is no configuration.
  if (split.count <= 0) return ERR_OK;
  auto* copy = static_cast<split_tunnel_exclude_t*>(
      calloc(static_cast<size_t>(split.count), sizeof(split_tunnel_exclude_t)));
  if (copy == nullptr) {
    VLOG_E(&ld_tnlss, "memory allocation error");
    return ERR_OK;
  }
  for (int32_t i = 0; i < split.count; ++i) {
    // Copies the plain fields along with the instance's pointers; the next two lines replace those
    // pointers with separate strings. Without that, freeing the caller's list would free the
    // instance's strings too.
    copy[i] = split.excludes[i];
    copy[i].address = strdup(split.excludes[i].address);
    copy[i].netmask = strdup(split.excludes[i].netmask);
    if (copy[i].address == nullptr || copy[i].netmask == nullptr) {
      VLOG_E(&ld_tnlss, "memory allocation error");
      // i + 1 includes the entry that failed half-way, so the one string that may have been
      // duplicated for it is freed as well.
      free_addr_list(copy, i + 1);
      return ERR_OK;
    }
  }
  // Filled only when all entries are complete; from here on the list belongs to the caller.
  out->excludes = copy;
  out->count = split.count;
  return ERR_OK;
}

void tunnelless_set_configuration(tunnelless_collector_instance* instance,
                                  const tunnelless_config_t* config) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  if (config == nullptr) {
    instance->has_configuration.store(false);
    return;
  }
  // Stores a configuration without the parser's side effects: the edgebox state does not change
  // and no callbacks are called.
  instance->config = *config;
  instance->has_configuration.store(true);
}

void tunnelless_set_device_info(tunnelless_collector_instance* instance, const device_info* info) {
  if (instance == nullptr || info == nullptr) {
    bad_parameter();
    return;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  // Used when a GET URL is built, for the system name and the client version.
  instance->device = *info;
}

void tunnelless_set_ua_report_id(tunnelless_collector_instance* instance, int32_t id) {
  // Lock-free, so a reporter can store its new id during a fetch; a request already built keeps
  // the old one.
  if (instance != nullptr) instance->ua_report_id.store(id);
}

void tunnelless_set_dp_report_id(tunnelless_collector_instance* instance, int32_t id) {
  if (instance != nullptr) instance->dp_report_id.store(id);
}

void tunnelless_set_cert_report_id(tunnelless_collector_instance* instance, int32_t id) {
  if (instance != nullptr) instance->cert_report_id.store(id);
}

void tunnelless_set_allowed_account_ids(tunnelless_collector_instance* instance,
                                        const uint64_t* ids, size_t count) {
  if (instance == nullptr) {
    bad_parameter();
    return;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  instance->allowed_accounts.clear();
  // Null or zero ids leave the list empty, which lifts the restriction.
  if (ids == nullptr || count == 0) return;
  try {
    instance->allowed_accounts.assign(ids, ids + count);
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_tnlss, "Failed to allocate account IDs");
    instance->allowed_accounts.clear();
  }
}

bool tunnelless_get_is_in_allowed_edgebox_tunnel(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  return in_allowed_site(*instance);
}

bool tunnelless_get_ua_enabled(tunnelless_collector_instance* instance, bool* hybrid_out) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  // Written before the site test and independent of it, so the caller gets the hybrid setting even
  // when the function returns false. A null instance leaves it untouched.
  if (hybrid_out != nullptr) *hybrid_out = instance->config.gprops.ua_prt_hybrid_enabled;
  return in_allowed_site(*instance) && instance->config.enable_ua_agent;
}

bool tunnelless_get_dp_enabled(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  return in_allowed_site(*instance) && instance->config.enable_device_posture_check;
}

bool tunnelless_get_cert_enabled(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  return in_allowed_site(*instance) && instance->config.enable_certificate_check;
}

uint64_t tunnelless_get_dp_collect_period(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return 0;
  std::lock_guard<std::mutex> lock(instance->lock);
  // Returns 0 when posture checks do not apply, so callers can tell "do not collect" from a period
  // in a single call.
  return in_allowed_site(*instance) && instance->config.enable_device_posture_check
             ? instance->config.device_posture_collect_period
             : 0;
}

bool tunnelless_get_dp_cache_enabled(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  return in_allowed_site(*instance) && instance->config.enable_device_posture_check &&
         instance->config.device_posture_cache_enabled;
}

uint32_t tunnelless_get_pop_group(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return FORMATION_UNKNOWN;
  std::lock_guard<std::mutex> lock(instance->lock);
  // Not tied to has_configuration or the allowed-site test: the last group read stays available
  // after the machine leaves the site. The property getters below work the same way.
  return instance->config.pop_group;
}

uint32_t tunnelless_get_dev_posture_rtp_policy(tunnelless_collector_instance* instance) {
  // A null instance gets a fixed value and not an error, as the return type has no room for one.
  if (instance == nullptr) return 1;
  std::lock_guard<std::mutex> lock(instance->lock);
  return instance->config.gprops.anti_malware_rtp_policy;
}

bool tunnelless_get_posture_spawn_process(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return false;
  std::lock_guard<std::mutex> lock(instance->lock);
  return instance->config.gprops.posture_spawn_process;
}

uint32_t tunnelless_get_dp_max_wait_on_running_collection_sec(
    tunnelless_collector_instance* instance) {
  if (instance == nullptr) return 60;
  std::lock_guard<std::mutex> lock(instance->lock);
  return instance->config.gprops.dp_max_wait_on_running_collection_sec;
}

uint64_t tunnelless_get_account_id(tunnelless_collector_instance* instance) {
  if (instance == nullptr) return 0;
  std::lock_guard<std::mutex> lock(instance->lock);
  // 0 stands for "no account", also when the site belongs to an account outside the allowed list.
  return in_allowed_site(*instance) ? instance->config.account_id : 0;
}

int tunnelless_register_on_rejected_report_ids_callback(tunnelless_collector_instance* instance,
                                                        tunnelless_rejected_report_ids_fn fn,
                                                        void* user_data) {
  if (instance == nullptr || fn == nullptr) return bad_parameter();
  std::lock_guard<std::mutex> lock(instance->lock);
  // A newly stored callback is not told the present state; it hears only of events from later
  // parses.
  return store_callback(&instance->rejected, fn, user_data,
                        "Failed to store on-rejected-report-id callback, the list is full");
}

int tunnelless_unregister_on_rejected_report_ids_callback(tunnelless_collector_instance* instance,
                                                          tunnelless_rejected_report_ids_fn fn) {
  if (instance == nullptr || fn == nullptr) return bad_parameter();
  std::lock_guard<std::mutex> lock(instance->lock);
  return remove_callback(&instance->rejected, fn,
                         "Failed to remove on-rejected-report-id callback, not found");
}

int tunnelless_register_on_edgebox_changed_callback(tunnelless_collector_instance* instance,
                                                    tunnelless_edgebox_changed_fn fn,
                                                    void* user_data) {
  VLOG_D(&ld_tnlss, "tunnelless_register_on_edgebox_state_changed_callback");
  if (instance == nullptr || fn == nullptr) {
    VLOG_E(&ld_tnlss, "Bad parameters for registering edgebox state change");
    return ERR_INTERNAL;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  int rc = store_callback(&instance->edgebox, fn, user_data,
                          "Failed to store on_edgebox_change callback, the list is full");
  // Logged only when a slot was found; a full list has already been reported by store_callback.
  if (rc == ERR_OK) VLOG_I(&ld_tnlss, "successfully registered user/app to edgebox change events.");
  return rc;
}

int tunnelless_unregister_on_edgebox_changed_callback(tunnelless_collector_instance* instance,
                                                      tunnelless_edgebox_changed_fn fn) {
  if (instance == nullptr || fn == nullptr) {
    VLOG_E(&ld_tnlss, "Bad parameters for unregistering edgebox state change");
    return ERR_INTERNAL;
  }
  std::lock_guard<std::mutex> lock(instance->lock);
  // The lock stops later parses from collecting the function, but a set collected before this call
  // may still run it.
  return remove_callback(&instance->edgebox, fn,
                         "Failed to remove on_edgebox_change callback, not found");
}
