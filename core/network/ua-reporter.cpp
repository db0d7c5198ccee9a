#include "ua-reporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "tunnel-api-exchange.h"
#include "ua-signing.h"
#include "ua.pb-c.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"
#include "platform/posix/vesk_os_thread.h"

namespace {

constexpr int64_t kCollectionPeriodSec = 120;
constexpr int64_t kReportPeriodSec = 30;
constexpr int kSleepSec = 30;
constexpr int kRetrySleepSec = 1;
constexpr size_t kMaxPayload = 32768;
constexpr size_t kAnswerLimit = 2047;
constexpr int kSessionsInGreMode = 100;
constexpr int kSessionsOtherwise = 20;
constexpr const char* kMessageVersion = "0.6.0";

int64_t wall_now() { return static_cast<int64_t>(time(nullptr)); }

uint64_t monotonic_now() { return monotonic_seconds(); }

bool level_enabled(const log_desc* ld, int level) { return level >= log_level_load(&ld->level); }

// A bounded text of the info record (the host may leave it unterminated).
std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

struct ua_processor {
  char kind[4] = {'P', 'R', 'O', 'C'};
  thread_handle thread{};
  ua_host_callbacks* host = nullptr;
  std::atomic<uint64_t> refs{1};

  ua_info_t info{};
  std::vector<char> store = std::vector<char>(UA_INFO_STORE_SIZE);
  std::vector<uint8_t> payload;
  ua_signature signature{};

  std::atomic<uint32_t> field_mask{0xFFFFFFFF};
  std::atomic<bool> gre_mode{false};
  std::atomic<bool> log_mac_addresses{false};

  std::mutex lock;  // guards the flags below and the configuration copy
  std::condition_variable wake;
  bool running = false;
  bool force_ua = false;
  bool force_dp = false;
  bool dp_pending = false;
  uint64_t dp_deadline = 0;  // monotonic seconds; 0: none
  tunnelless_config_t config{};
  bool has_config = false;

  bool internal_collector = false;
  ua_internal_collector_arg* internal_arg = nullptr;
  // One reference held; guarded by lock (users take a reference of their own, take_collector).
  tunnelless_collector_instance* collector = nullptr;
  int64_t last_collection = 0;
  std::atomic<bool> identity_on{false};  // also read as a statistic

  std::mutex stats_lock;  // guards the two below
  int64_t last_report = 0;
  std::string status;

  // One report's answer; the reporter thread only.
  tunnel_api_answer answer;
  std::string login_name;
  uint64_t account_id = 0;
  uint64_t site_id = 0;
  int64_t last_attempt = 0;
  bool retry_pending = false;
  int32_t failure_count = 0;

  tnls_dp_ctx* posture = nullptr;
};

namespace {

// A reference on the processor's collector for the length of one use, so that a collector
// replaced meanwhile stays valid for whoever still uses it.
using collector_ref = vesk::fn_unique_ptr<tunnelless_collector_instance, tunnelless_release>;

collector_ref take_collector(ua_processor* p) {
  std::lock_guard<std::mutex> lock(p->lock);
  if (p->collector == nullptr || tunnelless_add_ref(p->collector) != ERR_OK) return nullptr;
  return collector_ref(p->collector);
}

void ua_on_rejected_report_ids(void* user_data);

// Called with the lock held.
void force_locked(ua_processor* p, bool ua, bool dp_now, unsigned dp_delay) {
  VLOG_I(&ld_ua, "ua_force_reporting_data_in_thread (UA=%d, DP=%d, DP delay=%u sec)", ua ? 1 : 0,
         dp_now ? 1 : 0, dp_delay);
  if (ua) p->force_ua = true;
  if (dp_now) {
    p->force_dp = true;
    p->dp_pending = false;
    p->dp_deadline = 0;
  } else if (dp_delay != 0 && !p->force_dp) {
    p->dp_deadline = monotonic_now() + dp_delay;
  }
  p->wake.notify_all();
}

void force(ua_processor* p, bool ua, bool dp_now, unsigned dp_delay) {
  std::lock_guard<std::mutex> lock(p->lock);
  force_locked(p, ua, dp_now, dp_delay);
}

bool ua_enabled(ua_processor* p, tunnelless_collector_instance* collector) {
  if (p->gre_mode.load()) return true;
  return collector != nullptr && tunnelless_get_ua_enabled(collector, nullptr);
}

void set_stats(ua_processor* p, const std::string& status) {
  std::lock_guard<std::mutex> lock(p->stats_lock);
  p->last_report = wall_now();
  p->status = status.substr(0, 203);
  p->identity_on = true;
}

// The texts and records a UA message points at, which live as long as the message.
struct ua_message_parts {
  std::string fqdn;
  std::string nb_name;
  std::string uuid;
  std::string mac;
  std::vector<std::string> extra;
  std::vector<char*> extra_ptrs;
  std::vector<Proto__UaV1__LogonSession> sessions;
  std::vector<Proto__UaV1__LogonSession*> session_ptrs;
};

void fill_device(const ua_info_t& info, ua_message_parts* parts, Proto__UaV1__UaMessage* message) {
  parts->fqdn = text_of(info.device_fqdn, sizeof(info.device_fqdn));
  parts->nb_name = text_of(info.device_nb_name, sizeof(info.device_nb_name));
  parts->uuid = text_of(info.device_uuid, sizeof(info.device_uuid));
  parts->mac = text_of(info.main_mac, sizeof(info.main_mac));
  message->device_fqdn = parts->fqdn.data();
  message->device_nb_name = parts->nb_name.data();
  message->device_uuid = parts->uuid.data();
  message->device_mac_address = parts->mac.data();
  if (info.device_id != 0) {
    message->has_device_id = 1;
    message->device_id = info.device_id;
  }
}

void fill_extra_macs(const ua_info_t& info, ua_message_parts* parts,
                     Proto__UaV1__UaMessage* message) {
  const int extra_count = std::clamp(info.extra_mac_count, 0, UA_MAX_EXTRA_MACS);
  parts->extra.reserve(static_cast<size_t>(extra_count));
  for (int i = 0; i < extra_count; ++i) {
    parts->extra.push_back(text_of(info.extra_macs[i], sizeof(info.extra_macs[i])));
  }
  parts->extra_ptrs.reserve(parts->extra.size());
  for (std::string& text : parts->extra) parts->extra_ptrs.push_back(text.data());
  message->n_device_all_mac_addresses = parts->extra_ptrs.size();
  message->device_all_mac_addresses = parts->extra_ptrs.data();
}

// One logon session, with the identifying fields the mask leaves out (bit 0 the user, 1 the
// UPN, 2 the SID and user key, 3 the SDP token, 4 the UA token).
void fill_session(const ua_logon_entry& entry, uint32_t mask, Proto__UaV1__LogonSession* s) {
  proto__ua_v1__logon_session__init(s);
  s->domain = const_cast<char*>(entry.domain != nullptr ? entry.domain : "");
  s->auth_package = const_cast<char*>(entry.auth_package != nullptr ? entry.auth_package : "");
  s->has_interactive = 1;
  s->interactive = entry.interactive != 0;
  s->has_local = 1;
  s->local = entry.local;
  if ((mask & 1u) != 0 && entry.user != nullptr) s->user = const_cast<char*>(entry.user);
  if ((mask & 2u) != 0 && entry.upn != nullptr) s->upn = const_cast<char*>(entry.upn);
  if ((mask & 4u) != 0) {
    if (entry.sid != nullptr) s->sid = const_cast<char*>(entry.sid);
    s->has_user_key = 1;
    s->user_key = entry.user_key;
  }
  if ((mask & 8u) != 0 && entry.sdp_token != nullptr) {
    s->sdp_token = const_cast<char*>(entry.sdp_token);
  }
  if ((mask & 16u) != 0 && entry.ua_token != nullptr) {
    s->ua_token = const_cast<char*>(entry.ua_token);
  }
}

// The logon sessions, as many as the mode allows.
void fill_sessions(ua_processor* p, ua_message_parts* parts, Proto__UaV1__UaMessage* message) {
  const ua_info_t& info = p->info;
  const int limit = p->gre_mode.load() ? kSessionsInGreMode : kSessionsOtherwise;
  int count = std::clamp(info.session_count, 0, UA_MAX_SESSIONS);
  if (count > limit) {
    VLOG_E(&ld_ua, "More logons than buffer size. num logons=%d", count);
    count = limit;
  }
  const uint32_t mask = p->field_mask.load();
  if (mask != 0xFFFFFFFF) VLOG_W(&ld_ua, "UA field mask is %x", mask);
  parts->sessions.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Proto__UaV1__LogonSession& s = parts->sessions[static_cast<size_t>(i)];
    fill_session(info.sessions[i], mask, &s);
    parts->session_ptrs.push_back(&s);
  }
  message->n_logon_sessions = parts->session_ptrs.size();
  message->logon_sessions = parts->session_ptrs.data();
}

bool pack_message(const Proto__UaV1__UaMessage& message, std::vector<uint8_t>* payload) {
  const size_t size = proto__ua_v1__ua_message__get_packed_size(&message);
  if (size == 0) {
    VLOG_E(&ld_ua, "UA payload is zero size");
    return false;
  }
  if (size > kMaxPayload) {
    VLOG_E(&ld_ua, "UA payload size [%d] exceeds maximum allowed size [%d]",
           static_cast<int>(size), static_cast<int>(kMaxPayload));
    return false;
  }
  payload->resize(size);
  const size_t packed = proto__ua_v1__ua_message__pack(&message, payload->data());
  if (packed != size) {
    VLOG_E(&ld_ua, "packed size [%zu] does not match expected size [%d]", packed,
           static_cast<int>(size));
    return false;
  }
  VLOG_V(&ld_ua, "packed payload size [%d]", static_cast<int>(size));
  return true;
}

// createPayload: the report of the info record into p->payload.
bool create_payload(ua_processor* p) {
  const ua_info_t& info = p->info;
  Proto__UaV1__UaMessage message = PROTO__UA_V1__UA_MESSAGE__INIT;
  const std::string version = kMessageVersion;
  message.message_version = const_cast<char*>(version.c_str());
  message.has_timestamp = 1;
  message.timestamp = static_cast<uint64_t>(wall_now());
  message.has_os_type = 1;
  message.os_type = static_cast<Proto__ClientOsType>(info.os_type);
  ua_message_parts parts;
  fill_device(info, &parts, &message);
  fill_extra_macs(info, &parts, &message);
  fill_sessions(p, &parts, &message);
  return pack_message(message, &p->payload);
}

const char* presence(const char* text) { return text != nullptr && *text != '\0' ? "present" : "empty"; }
unsigned length_of(const char* text) { return text != nullptr ? static_cast<unsigned>(strlen(text)) : 0; }

void log_report(ua_processor* p) {
  const ua_info_t& info = p->info;
  if (level_enabled(&ld_ua, LOG_LEVEL_INFO)) {
    VLOG_I(&ld_ua, "UA Report:");
    const int count = std::clamp(info.session_count, 0, UA_MAX_SESSIONS);
    for (int i = 0; i < count; ++i) {
      const ua_logon_entry& e = info.sessions[i];
      VLOG_I(&ld_ua,
             "- User: %s, Domain: %s, Sid: %s, Interactive: %d, Local: %s User key: %u, Upn: %s "
             "(len %u)",
             e.user != nullptr ? e.user : "", e.domain != nullptr ? e.domain : "",
             e.sid != nullptr ? e.sid : "", e.interactive, e.local ? "true" : "false", e.user_key,
             presence(e.upn), length_of(e.upn));
      // Tokens: whether they are there and how long, never what they are.
      VLOG_I(&ld_ua, "  - sdp_token: %s (len %u)", presence(e.sdp_token), length_of(e.sdp_token));
      VLOG_I(&ld_ua, "  - ua_token: %s (len %u)", presence(e.ua_token), length_of(e.ua_token));
    }
  }
  if (p->log_mac_addresses.load() && level_enabled(&ld_ua, LOG_LEVEL_VERBOSE)) {
    VLOG_V(&ld_ua, "UA Report MAC Address: %s", text_of(info.main_mac, sizeof(info.main_mac)).c_str());
    const int extra = std::clamp(info.extra_mac_count, 0, UA_MAX_EXTRA_MACS);
    for (int i = 0; i < extra; ++i) {
      VLOG_V(&ld_ua, "UA Report MAC Addresses[%u]: %s", static_cast<unsigned>(i),
             text_of(info.extra_macs[i], sizeof(info.extra_macs[i])).c_str());
    }
  }
}

bool send_payload(ua_processor* p, tunnelless_collector_instance* collector) {
  tunnel_api_request request{};
  request.path = p->gre_mode.load() ? "vdi_ua" : "ua";
  request.body = p->payload.data();
  request.body_length = p->payload.size();
  request.content_type = "application/protobuf";
  request.signature_header = "X-Vesk-UA-HMAC";
  request.signature_hex = p->signature.hex;
  request.want_body = true;
  request.body_limit = kAnswerLimit;
  request.too_large_text = "Response from /ua API is unexpectedly large";
  request.log = &ld_ua;
  if (tunnel_api_exchange(request, &p->answer) != 0) return false;
  if (collector != nullptr) {
    tunnelless_set_ua_report_id(collector, static_cast<int32_t>(p->answer.report_id));
  }
  return true;
}

// A non-negative JSON integer or a string of decimal digits.
bool read_id(const nlohmann::json& doc, const char* key, uint64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end()) return false;
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer()) {
    if (it->get<int64_t>() < 0) return false;
    *out = it->get<uint64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 20 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  errno = 0;
  *out = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool parse_response(ua_processor* p) {
  ua_answer answer;
  const bool ok = ua_parse_answer(p->answer.body, &answer);
  // The name is kept even when a later member is missing: the statistics show it.
  p->login_name = answer.login_name;
  p->account_id = answer.account_id;
  p->site_id = answer.site_id;
  if (!ok) return false;
  if (answer.has_token) {
    if (p->host->set_ua_ep_token_fn != nullptr) {
      p->host->set_ua_ep_token_fn(p->host, answer.ep_token.c_str(), answer.account_id,
                                  answer.site_id);
    } else {
      VLOG_W(&ld_ua, "set_ua_ep_token_fn not set; cannot forward ep_token to host");
    }
  }
  return true;
}

// singleReport: false only when a send failed.
bool single_report(ua_processor* p, tunnelless_collector_instance* collector, bool forced) {
  const int64_t now = wall_now();
  if (!forced && !p->retry_pending && now - p->last_attempt < kReportPeriodSec) return true;
  p->last_attempt = now;
  if (!ua_enabled(p, collector)) return true;
  VLOG_I(&ld_ua, "ua_single_report");
  p->info = ua_info_t{};
  std::fill(p->store.begin(), p->store.end(), '\0');
  if (p->host->get_ua_info != nullptr) {
    p->host->get_ua_info(p->host, &p->info, p->store.data(), p->store.size());
  }
  VLOG_I(&ld_ua, "Have main MAC address: %s. Additional MAC addresses: %u",
         p->info.main_mac[0] != '\0' ? "yes" : "no",
         static_cast<unsigned>(std::clamp(p->info.extra_mac_count, 0, UA_MAX_EXTRA_MACS)));
  if (!create_payload(p)) {
    VLOG_E(&ld_ua, "Failed to create UA payload");
    return true;
  }
  sign_payload(p->payload.data(), p->payload.size(), &p->signature);
  log_report(p);
  p->answer = tunnel_api_answer{};
  p->login_name.clear();
  p->account_id = 0;
  p->site_id = 0;
  if (!send_payload(p, collector)) return false;
  if (!parse_response(p)) VLOG_I(&ld_ua, "Failed to parse UA response.");
  set_stats(p, p->login_name);
  return true;
}

// identity_on from the current configuration (GRE mode is always on).
void refresh_identity(ua_processor* p, tunnelless_collector_instance* collector) {
  p->identity_on = p->gre_mode.load() ||
                   (collector != nullptr && tunnelless_get_ua_enabled(collector, nullptr));
}

bool ua_running(ua_processor* p) {
  std::lock_guard<std::mutex> lock(p->lock);
  return p->running;
}

// The internal collector's configuration, once a collection period has passed; true when it
// was collected this pass. Report ids the configuration calls invalid force both reports.
bool collect_when_due(ua_processor* p) {
  if (!p->internal_collector || wall_now() - p->last_collection < kCollectionPeriodSec) {
    return false;
  }
  ua_collect_configuration(p);
  bool valid_ids = true;
  {
    std::lock_guard<std::mutex> lock(p->lock);
    valid_ids = !p->has_config || p->config.valid_report_ids;
  }
  if (!valid_ids) force(p, true, true, 0);
  p->last_collection = wall_now();
  return true;
}

bool take_forced_ua(ua_processor* p) {
  std::lock_guard<std::mutex> lock(p->lock);
  const bool forced = p->force_ua;
  p->force_ua = false;
  return forced;
}

// A failed send is retried soon once; every second failure in a row waits the normal period.
void note_report_result(ua_processor* p, bool sent) {
  if (sent) {
    p->retry_pending = false;
    return;
  }
  const bool second = p->failure_count > 0;
  p->retry_pending = true;
  ++p->failure_count;
  if (second) {
    p->retry_pending = false;
    p->failure_count = 0;
  }
}

struct posture_turn {
  bool run = false;
  bool forced = false;
};

// Whether the posture report runs this pass: at once when forced, at its deadline when
// delayed, else on every pass (forced when an earlier one failed).
posture_turn take_posture_turn(ua_processor* p) {
  posture_turn turn;
  std::lock_guard<std::mutex> lock(p->lock);
  if (p->force_dp) {
    p->force_dp = false;
    p->dp_pending = false;
    p->dp_deadline = 0;
    turn.run = turn.forced = true;
  } else if (p->dp_deadline != 0) {
    if (monotonic_now() >= p->dp_deadline) {
      p->dp_pending = false;
      p->dp_deadline = 0;
      turn.run = turn.forced = true;
    }
  } else {
    turn.run = true;
    turn.forced = p->dp_pending;
    p->dp_pending = false;
  }
  return turn;
}

// Seconds until the next pass: none while a report is forced, the retry pause after a
// failure, else the normal period, shortened to a posture report's deadline.
int sleep_before_next_pass_locked(ua_processor* p, bool posture_failed) {
  if (p->force_ua || p->force_dp) return 0;
  if (p->retry_pending || posture_failed) return kRetrySleepSec;
  if (p->dp_deadline == 0) return kSleepSec;
  const uint64_t now = monotonic_now();
  return now >= p->dp_deadline
             ? 0
             : static_cast<int>(std::min<uint64_t>(p->dp_deadline - now, kSleepSec));
}

void wait_for_next_pass(ua_processor* p, bool posture_failed) {
  std::unique_lock<std::mutex> lock(p->lock);
  if (posture_failed && p->running) p->dp_pending = true;
  const int sleep = sleep_before_next_pass_locked(p, posture_failed);
  if (sleep > 0) {
    p->wake.wait_for(lock, std::chrono::seconds(sleep),
                     [p] { return !p->running || p->force_ua || p->force_dp; });
  }
}

// One pass of the reporter: the configuration when due, the UA report, the posture report.
void ua_pass(ua_processor* p) {
  const bool collect = collect_when_due(p);
  // This pass's collector: the processor's may be replaced while the pass runs.
  collector_ref collector = take_collector(p);
  if (!collect) refresh_identity(p, collector.get());
  if (p->posture != nullptr) tnls_dp_set_collector(p->posture, collector.get());

  const bool forced_ua = take_forced_ua(p);
  note_report_result(p, single_report(p, collector.get(), forced_ua));

  const posture_turn turn = take_posture_turn(p);
  bool posture_failed = false;
  if (turn.run && p->posture != nullptr) {
    posture_failed = collect_tnls_dp(p->posture, turn.forced) != 0;
  }
  if (p->posture != nullptr) tnls_dp_set_collector(p->posture, nullptr);
  collector.reset();
  wait_for_next_pass(p, posture_failed);
}

void* ua_proc(void* handle) {
  auto* p = static_cast<ua_processor*>(static_cast<thread_handle*>(handle)->arg);
  VLOG_I(&ld_ua, "ua thread");
  while (ua_running(p)) ua_pass(p);
  if (p->host->ua_proc_terminated != nullptr) p->host->ua_proc_terminated(p->host);
  VLOG_I(&ld_ua, "ua_release(processor=%p)", static_cast<void*>(p));
  // Marked ended before the reference goes, so that a later start makes a new thread.
  vesk_thread_set_running(static_cast<thread_handle*>(handle), false);
  ua_release(p);
  return nullptr;
}

void ua_cleanup(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_cleanup(processor=%p)", static_cast<void*>(p));
  if (p->posture != nullptr) tnls_dp_free_ctx(p->posture);
  if (p->collector != nullptr) {
    tunnelless_unregister_on_rejected_report_ids_callback(p->collector, ua_on_rejected_report_ids);
    tunnelless_release(p->collector);
  }
  if (p->thread.thread != 0 && pthread_equal(p->thread.thread, pthread_self())) {
    // The reporter thread dropped the last reference: nobody is left to join it.
    pthread_detach(pthread_self());
  } else {
    // A thread that ran has ended (it held a reference): join what is left of it.
    vesk_close_thread(&p->thread, 0);
  }
  delete p;
}

void ua_on_rejected_report_ids(void* user_data) {
  VLOG_I(&ld_ua, "%s", "ua_on_rejected_report_ids");
  force(static_cast<ua_processor*>(user_data), true, true, 0);
}

}  // namespace

ua_processor* ua_create_processor(ua_host_callbacks* host, ua_internal_collector_arg* internal_arg,
                                  const tnls_dp_callbacks* posture_callbacks) {
  VLOG_I(&ld_ua, "ua_create_processor(host=%p)", static_cast<void*>(host));
  if (host == nullptr) return nullptr;
  ua_processor* p = nullptr;
  try {
    p = new ua_processor;
    p->host = host;
    p->payload.reserve(8192);
    uint8_t part[UA_SIGNING_KEY_LEN] = {};
    bool have_part = false;
    if (host->get_hmac_part != nullptr) {
      host->get_hmac_part(host, part);
      have_part = true;
    }
    ua_init_hmac_key("ua_create_processor", have_part ? part : nullptr);
    std::memset(part, 0, sizeof(part));
    if (internal_arg != nullptr) {
      VLOG_I(&ld_ua, "UA tunnelless collector enabled, using internal config collector");
      p->internal_arg = internal_arg;
      p->internal_collector = true;
      if (tunnelless_create(nullptr, &p->collector) != ERR_OK) {
        p->collector = nullptr;
        VLOG_I(&ld_ua,
               "UA config collection enabled, but could not create the tunnelless collector "
               "component");
      }
    } else {
      VLOG_I(&ld_ua, "UA tunnelless collector disabled, using external config collector instead");
    }
    if (posture_callbacks != nullptr) {
      if (tnls_dp_init_ctx(&p->posture, posture_callbacks) != 0) p->posture = nullptr;
    } else {
      VLOG_I(&ld_ua, "tunnelless device posture is disabled.");
    }
  } catch (const std::exception& e) {
    VLOG_E(&ld_ua, "error creating ua processor: %s", e.what());
    if (p != nullptr) {
      if (p->collector != nullptr) tunnelless_release(p->collector);
      if (p->posture != nullptr) tnls_dp_free_ctx(p->posture);
      delete p;
    }
    return nullptr;
  }
  return p;
}

void ua_set_tunnelless_collector_instance(ua_processor* p,
                                          tunnelless_collector_instance* collector) {
  VLOG_I(&ld_ua, "ua_set_tunnelless_collector_instance(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return;
  if (p->internal_collector) {
    VLOG_E(&ld_ua,
           "Unexpected: UA internal collection enabled, but we are getting tunnelless collector "
           "set externally");
  }
  std::lock_guard<std::mutex> lock(p->lock);
  if (p->collector != nullptr) {
    tunnelless_unregister_on_rejected_report_ids_callback(p->collector, ua_on_rejected_report_ids);
    tunnelless_release(p->collector);
  }
  tunnelless_collector_instance* taken = nullptr;
  if (collector != nullptr) {
    if (tunnelless_add_ref(collector) != ERR_OK) {
      VLOG_E(&ld_ua, "Failed to increment tunnelless ref-count");
    } else {
      taken = collector;
    }
  }
  p->collector = taken;
}

void ua_addref(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_addref(processor=%p)", static_cast<void*>(p));
  if (p != nullptr) ++p->refs;
}

uint64_t ua_release(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_release(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return 0;
  const uint64_t left = --p->refs;
  if (left == 0) ua_cleanup(p);
  return left;
}

int ua_start(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_start(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(p->lock);
    if (p->collector == nullptr) {
      VLOG_E(&ld_ua,
             "ua_start but still no tunnelless collector, we expect it to be initialized "
             "internally or given as external by now. Trying to create once again");
      tunnelless_collector_instance* created = nullptr;
      if (tunnelless_create(nullptr, &created) != ERR_OK) {
        VLOG_E(&ld_ua,
               "ua_start failed to create tunnelless collector, let's continue and see how it "
               "goes...");
      } else {
        p->collector = created;
      }
    }
    if (p->collector != nullptr) {
      // The posture context gets the collector from the reporter thread, pass by pass.
      if (!p->internal_collector) {
        tunnelless_register_on_rejected_report_ids_callback(p->collector,
                                                            ua_on_rejected_report_ids, p);
      }
    }
    if (p->running) {
      VLOG_W(&ld_ua, "ua_start while already running");
      return 0;
    }
    p->running = true;
  }
  ++p->refs;
  if (vesk_thread_is_running(&p->thread)) {
    VLOG_W(&ld_ua, "ua thread already running");
    --p->refs;
    return 0;
  }
  VLOG_I(&ld_ua, "ua - creating thread");
  const int rc = vesk_start_thread(&p->thread, ua_proc, p, "ua");
  if (rc != 0) {
    VLOG_E(&ld_ua, "failed to create UA thread");
    {
      std::lock_guard<std::mutex> lock(p->lock);
      p->running = false;
    }
    ua_release(p);
    return rc;
  }
  return 0;
}

int ua_stop(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_stop(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return -1;
  std::lock_guard<std::mutex> lock(p->lock);
  if (!p->running) {
    VLOG_W(&ld_ua, "ua_stop while not running");
    return -1;
  }
  p->running = false;
  p->wake.notify_all();
  return 0;
}

int ua_stop_sync(ua_processor* p) {
  if (p == nullptr) {
    VLOG_W(&ld_ua, "ua_stop_sync failed to get internal processor");
    return -1;
  }
  // The thread's own reference keeps the processor while we wait for it.
  ua_addref(p);
  const int rc = ua_stop(p);
  VLOG_I(&ld_ua, "ua_stop_sync waiting for closing thread...");
  vesk_close_thread(&p->thread, 0);
  ua_release(p);
  return rc;
}

bool ua_is_running(ua_processor* p) {
  VLOG_D(&ld_ua, "ua_is_running(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> lock(p->lock);
  return p->running;
}

int ua_handle_logon_event(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_handle_logon_event(%p)", static_cast<void*>(p));
  if (p != nullptr) force(p, true, true, 0);
  return 0;
}

int ua_handle_user_logon_event(ua_processor* p, unsigned posture_delay_sec) {
  VLOG_I(&ld_ua, "ua_handle_user_logon_event(%p, posture_delay_sec=%u)", static_cast<void*>(p),
         posture_delay_sec);
  if (p != nullptr) force(p, true, posture_delay_sec == 0, posture_delay_sec);
  return 0;
}

int ua_handle_in_tuneless_event(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_handle_in_tuneless_event(%p)", static_cast<void*>(p));
  if (p == nullptr) return 0;
  std::lock_guard<std::mutex> lock(p->lock);
  force_locked(p, true, p->dp_deadline == 0, 0);
  return 0;
}

void ua_set_automation_field_mask(ua_processor* p, uint32_t mask) {
  VLOG_I(&ld_ua, "Setting field mask to %x", mask);
  if (p != nullptr) p->field_mask = mask;
}

void ua_set_gre_mode(ua_processor* p, bool on) {
  VLOG_I(&ld_ua, "Setting GRE mode to %d", on ? 1 : 0);
  if (p != nullptr) p->gre_mode = on;
}

void ua_dbg_log_mac_addresses(ua_processor* p, bool on) {
  VLOG_V(&ld_ua, "MAC address loging enabled: %d", on ? 1 : 0);
  if (p != nullptr) p->log_mac_addresses = on;
}

int ua_collect_configuration(ua_processor* p) {
  VLOG_D(&ld_ua, "%s", "ua_collect_configuration");
  if (p == nullptr) return ERR_INTERNAL;
  collector_ref collector = take_collector(p);
  if (!collector) return ERR_INTERNAL;
  int rc = tunnelless_fetch_configuration(collector.get());
  if (rc != ERR_OK) return rc;
  tunnelless_config_t config{};
  rc = tunnelless_get_configuration(collector.get(), &config);
  if (rc != ERR_OK) return rc;
  {
    // The network monitor and the reporter thread both collect: one copy at a time.
    std::lock_guard<std::mutex> lock(p->lock);
    p->config = config;
    p->has_config = true;
  }
  refresh_identity(p, collector.get());
  if (p->internal_arg != nullptr && p->internal_arg->configuration_changed != nullptr) {
    p->internal_arg->configuration_changed(p->internal_arg, &config);
  }
  return ERR_OK;
}

void ua_abort_collection(ua_processor* p) {
  VLOG_I(&ld_ua, "ua_abort_collection(processor=%p)", static_cast<void*>(p));
  if (p == nullptr) return;
  if (collector_ref collector = take_collector(p)) tunnelless_abort(collector.get());
}

int ua_get_stats(ua_processor* p, ua_stats* out) {
  if (p == nullptr || out == nullptr) return ERR_ARG;
  std::lock_guard<std::mutex> lock(p->stats_lock);
  *out = ua_stats{};
  out->last_report = p->last_report;
  std::snprintf(out->status, sizeof(out->status), "%s", p->status.c_str());
  out->identity_on = p->identity_on.load();
  return 0;
}

namespace {

bool copy_config(ua_processor* p, tunnelless_config_t* out) {
  if (p == nullptr) return false;
  collector_ref collector = take_collector(p);
  return collector && tunnelless_get_configuration(collector.get(), out) == ERR_OK;
}

}  // namespace

bool ua_is_behind_edgebox(ua_processor* p) {
  tunnelless_config_t config{};
  return copy_config(p, &config) && config.is_internal && !config.is_vpn;
}

bool ua_is_office_mode_enabled(ua_processor* p) {
  tunnelless_config_t config{};
  return copy_config(p, &config) && !config.global_disable_office_mode;
}

bool ua_is_office_mode_notification_enabled(ua_processor* p) {
  tunnelless_config_t config{};
  return copy_config(p, &config) && config.gprops.office_mode_notification_enabled;
}

int ua_register_on_edgebox_changed(ua_processor* p, tunnelless_edgebox_changed_fn fn,
                                   void* user_data) {
  collector_ref collector = p != nullptr ? take_collector(p) : nullptr;
  if (!collector) {
    VLOG_E(&ld_ua, "registerOnEdgeboxChanged: no internal tunnelless collector");
    return ERR_INTERNAL;
  }
  return tunnelless_register_on_edgebox_changed_callback(collector.get(), fn, user_data);
}

int ua_unregister_on_edgebox_changed(ua_processor* p, tunnelless_edgebox_changed_fn fn) {
  collector_ref collector = p != nullptr ? take_collector(p) : nullptr;
  if (!collector) return ERR_INTERNAL;
  return tunnelless_unregister_on_edgebox_changed_callback(collector.get(), fn);
}

bool ua_redact_response(const char* body, std::string* out) {
  try {
    static const std::regex pattern(R"re(("ep_token"\s*:\s*")([^"]*)("|$))re");
    *out = std::regex_replace(std::string(body != nullptr ? body : ""), pattern, "$1[REDACTED]$3");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ua_parse_answer(const std::string& body, ua_answer* out) {
  *out = ua_answer{};
  if (body.empty()) {
    VLOG_I(&ld_ua, "Empty response from /ua API, skipping parse");
    return false;
  }
  std::string shown;
  if (!ua_redact_response(body.c_str(), &shown)) shown = "[UA response redaction failed]";
  VLOG_D(&ld_ua, "Response from /ua API:\n%s", shown.c_str());
  try {
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (!doc.is_object()) {
      VLOG_E(&ld_ua, "JSON type error: %s", "the answer is not an object");
      VLOG_E(&ld_ua, "Failed to parse response from /ua API:\n%s", shown.c_str());
      return false;
    }
    auto name = doc.find("login_name");
    if (name == doc.end() || !name->is_string()) {
      name = doc.find("ua_login");
      if (name == doc.end() || !name->is_string()) {
        VLOG_E(&ld_ua, "cannot get login_name and ua_login property from ua response");
        return false;
      }
      VLOG_W(&ld_ua, "login_name not found, using ua_login instead");
    }
    out->login_name = name->get<std::string>().substr(0, UA_TEXT_SIZE);
    if (!read_id(doc, "account_id", &out->account_id)) {
      VLOG_E(&ld_ua, "cannot get account_id from ua response");
      return false;
    }
    if (!read_id(doc, "site_id", &out->site_id)) {
      VLOG_E(&ld_ua, "cannot get site_id from ua response");
      return false;
    }
    auto token = doc.find("ep_token");
    if (token == doc.end() || !token->is_string()) {
      VLOG_E(&ld_ua, "cannot get ep_token from ua response");
    } else {
      VLOG_I(&ld_ua, "ControlPlane: Trying to register with account: %lu, site_id: %lu",
             static_cast<unsigned long>(out->account_id), static_cast<unsigned long>(out->site_id));
      out->has_token = true;
      out->ep_token = token->get<std::string>();
    }
  } catch (const nlohmann::json::parse_error& e) {
    VLOG_E(&ld_ua, "JSON parse error: %s", e.what());
    VLOG_E(&ld_ua, "Failed to parse response from /ua API:\n%s", shown.c_str());
    return false;
  } catch (const nlohmann::json::type_error& e) {
    VLOG_E(&ld_ua, "JSON type error: %s", e.what());
    VLOG_E(&ld_ua, "Failed to parse response from /ua API:\n%s", shown.c_str());
    return false;
  } catch (const nlohmann::json::out_of_range& e) {
    VLOG_E(&ld_ua, "JSON out of range error: %s", e.what());
    VLOG_E(&ld_ua, "Failed to parse response from /ua API:\n%s", shown.c_str());
    return false;
  } catch (const std::exception& e) {
    VLOG_E(&ld_ua, "Exception parsing UA response: %s", e.what());
    VLOG_E(&ld_ua, "Failed to parse response from /ua API:\n%s", shown.c_str());
    return false;
  }
  VLOG_I(&ld_ua, "UA response:");
  VLOG_I(&ld_ua, "- login_name: %s", out->login_name.c_str());
  VLOG_I(&ld_ua, "- account id: %lu", static_cast<unsigned long>(out->account_id));
  VLOG_I(&ld_ua, "- site id: %lu", static_cast<unsigned long>(out->site_id));
  return true;
}
