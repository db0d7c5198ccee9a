/*
 * Sends requests through the tunnel for configuration, keepalive, re-authentication, headless
 * login and logout, and passes the answers to the context, its callbacks or the headless session.
 * Configuration and keepalive requests are objects that receive their own completion; the others
 * use sendRequestEx with C callbacks and a user pointer, which for headless login and logout is a
 * record held in g_in_flight. A revision answer that differs from g_revisions starts the full
 * download, whose answer then updates g_revisions. tdt_clients_init resets the shared counters and
 * revisions, and tdt_clients_destroy frees the unanswered records of the transport it is given.
 */
#include "tdt-clients.h"

#include <cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeskContext.h"
#include "VeskLogger.h"
#include "conf-update.h"
#include "formation.h"
#include "headless-login.h"
#include "platform/posix/vesk_os_thread.h"
#include "rt_utils.h"
#include "tdt.h"
#include "tunnel-msg.h"
#include "utils/base/vesk_json.h"
#include "vesk-config-merge.h"
#include "vesk-config.h"
#include "vesk-context-updates.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-pop-services.h"
#include "vesk-posture-state.h"
#include "vesk-unauth-response.h"
#include "vesk-unique.h"

using vesk::vesklib::HttpGetRequest;
using vesk::vesklib::IHttpRequest;
using vesk::vesklib::IHttpRequestCallback;
using vesk::vesklib::ITunnelHttpRequestHandler;
using vesk::vesklib::TDT;

static log_desc& ld = ld_vesktdt;

namespace {

// Process-wide, client thread only.
tdt_revisions g_revisions;
uint64_t g_keepalive_sent_ms = 0;  // 0: none outstanding
// Failed logout attempts in a row; an answer, giving up after a failure, or tdt_clients_init sets
// it back to 0.
int g_logout_failures = 0;

// While a keepalive is unanswered, another one is dropped if it comes within this time of the
// stored send time.
constexpr uint64_t kKeepaliveThrottleMs = 3000;
constexpr uint32_t kHeadlessFinalBlockMs = 5000;
constexpr size_t kSeedUidMax = 63;
constexpr size_t kPathMax = 8191;

TDT* context_tdt_handler(const VeskContext* ctx) { return ctx->tunnel.tdt; }

// The records handed to sendRequestEx as user data. The completion or the failure takes its
// record back; flows the transport drops when it ends hear neither, so their records stay
// here until tdt_clients_destroy frees those of that transport.
class InFlightRecords {
 public:
  // Takes ownership and returns the bare pointer, which serves both as user data and as the key
  // for take. The lambda remembers the record's type, so that drop can delete it through a void
  // pointer.
  template <typename Record>
  Record* hold(const TDT* owner, std::unique_ptr<Record> record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({owner, record.get(), [](void* r) { delete static_cast<Record*>(r); }});
    // Released last: if push_back throws, the unique_ptr still owns the record and frees it.
    return record.release();
  }
  // The record back, from the flow's callback or after sendRequestEx refused the flow.
  template <typename Record>
  std::unique_ptr<Record> take(void* user_data) {
    // Record must be the type that was given to hold, because the cast is unchecked. A pointer
    // that is not in the list yields an empty Entry and so a null result, on which the callbacks
    // return at once.
    return std::unique_ptr<Record>(static_cast<Record*>(remove(user_data).record));
  }
  // Frees the records of that transport's flows; how many there were.
  size_t drop(const TDT* owner) {
    // Matching entries are moved to this list under the lock and freed after it is released, so no
    // record's destructor runs with the mutex held.
    std::vector<Entry> dropped;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = records_.begin(); it != records_.end();) {
        if (it->owner == owner) {
          dropped.push_back(*it);
          it = records_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Entry& e : dropped) e.free(e.record);
    return dropped.size();
  }
  size_t size() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

 private:
  struct Entry {
    // Only compared in drop, never dereferenced.
    const TDT* owner = nullptr;
    void* record = nullptr;
    void (*free)(void*) = nullptr;
  };
  // Compares addresses and never reads through user_data, so a pointer whose record was already
  // dropped is simply not found.
  Entry remove(void* user_data) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->record != user_data) continue;
      const Entry found = *it;
      records_.erase(it);
      return found;
    }
    return {};
  }
  std::mutex mutex_;
  std::vector<Entry> records_;
};

InFlightRecords g_in_flight;

// The OS index of the remote-parameter selection for a device OS type; none for the types
// without one.
std::optional<uint32_t> os_index(int32_t os_type) {
  switch (os_type) {
    case 1:
    case 8:
      return GPValueParser::OS_ANDROID;
    case 2:
    case 6:
      return GPValueParser::OS_IOS;
    case 3:
      return GPValueParser::OS_LINUX;
    case 4:
      return GPValueParser::OS_WIN;
    case 5:
      return GPValueParser::OS_MAC;
    default:
      return std::nullopt;
  }
}

// Builds the parser that VeskConfig uses to pick parameter values for this device and user. The
// user ID is left out when it is absent or -1, an empty version name goes in as null, and a device
// type without an OS index uses the constructor that takes neither OS nor version.
GPValueParser make_value_parser(const VeskContext* ctx) {
  const device_info info = ctx->deviceInfo();
  std::optional<uint32_t> user_id;
  if (ctx->args.user_id_present && ctx->args.user_id != -1) {
    user_id = static_cast<uint32_t>(ctx->args.user_id);
  }
  auto logger = std::make_unique<VeskLogger>(&ld_vesktdt, false);
  const std::optional<uint32_t> os = os_index(info.os_type);
  if (!os) return GPValueParser(user_id, std::move(logger));
  const char* version = info.client_version_name[0] != '\0' ? info.client_version_name : nullptr;
  return GPValueParser(*os, version, user_id, std::move(logger));
}

// Test formations (environment classes 2 to 5) may lay a local document over the PoP's.
std::string manual_merge_text(const VeskContext* ctx) {
  const int environment = formation_to_environment(context_get_formation(ctx));
  // An empty result means no overlay, and the configuration answer then keeps the PoP's own text.
  if (environment < 2 || environment > 5) return {};
  return readFileFromWorkFolder(ctx, "manual_config_merge.json");
}

std::string escape(const std::string& text) {
  if (text.empty()) return {};
  // Room for the worst case, in which each byte becomes a three-character escape, plus a
  // terminator: a 4-byte text gets 13 bytes. The resize below cuts the string to the length
  // url_escape reports.
  std::string out(text.size() * 3 + 1, '\0');
  int length = 0;
  url_escape(text.data(), static_cast<int>(text.size()), out.data(), &length);
  out.resize(size_t(length));
  return out;
}

// ---- configuration ----

class VeskConfigFileRequest : public HttpGetRequest, public IHttpRequestCallback {
 public:
  // The request is its own callback, so one shared_ptr covers the lifetime of both. The context is
  // a bare pointer here, as in the other request classes, and must outlive the request.
  explicit VeskConfigFileRequest(VeskContext* ctx) : ctx_(ctx) {
    callback_ = this;
    path_ = "/api_v1/get_site_configuration.json";
  }

  // Parses the text, records its revisions, and then applies the settings. A text that fails to
  // parse returns early with g_revisions unchanged, so the next revision check still finds the
  // difference and downloads again.
  void onCompletion(IHttpRequest&, const uint8_t* body, size_t length) override {
    VLOG_I(&ld, "VeskConfigFileRequest::onCompletion");
    std::string text(reinterpret_cast<const char*>(body != nullptr ? body : (const uint8_t*)""),
                     body != nullptr ? length : 0);
    std::unique_ptr<VeskConfig> conf;
    const std::string merge = manual_merge_text(ctx_);
    try {
      conf = std::make_unique<VeskConfig>(text, merge, make_value_parser(ctx_));
    } catch (const std::exception& e) {
      VLOG_E(&ld, "tdt_got_full_configuration_file - failed to parse JSON: %s", e.what());
      return;
    }
    // With an overlay, the text handed on must be the merged one that conf was built from. It is
    // replaced before the masking, so seeds that came from the overlay are covered as well.
    if (!merge.empty()) text = conf->text;
    // The seeds never leave here in clear; a text that cannot be masked is not handed on.
    if (!maskBypassSeeds(&text)) VLOG_W(&ld, "configuration text could not be masked");
    // The revisions are recorded only if both are nonzero. Otherwise the old ones stay for the
    // next comparison, but the configuration is still applied below.
    if (conf->revision_account != 0 && conf->revision_site != 0) {
      VLOG_I(&ld, "updating tdt revision account:%" PRIu64 " site:%" PRIu64,
             conf->revision_account, conf->revision_site);
      g_revisions.account = conf->revision_account;
      g_revisions.site = conf->revision_site;
      const char* uid = conf->bypass_seed_uid.get();
      g_revisions.bypass_seed_uid = uid != nullptr ? std::string(uid).substr(0, kSeedUidMax) : "";
      g_revisions.tunnel = conf->revision_tunnel;
    } else {
      VLOG_E(&ld, "tdt_got_full_configuration_file - no revision at the JSON");
    }
    VLOG_I(&ld, "update client with configuration");
    // The context gets the new settings before the update callback runs. conf is freed when this
    // method returns, so neither call may keep the pointer.
    vesk_update_context_settings(ctx_, conf.get());
    tdt_cb_on_conf_update(ctx_, text.c_str(), static_cast<int>(text.size()), conf.get());
  }

  void onFailure(IHttpRequest&) override { VLOG_W(&ld, "VeskConfigFileRequest::onFailure"); }

 private:
  VeskContext* ctx_;
};

// Uses whichever handler context_request_handler selects. Without one the request is dropped here,
// and neither its onCompletion nor its onFailure is called.
void send_on_context_handler(VeskContext* ctx, std::shared_ptr<IHttpRequest> request) {
  ITunnelHttpRequestHandler* handler = context_request_handler(ctx);
  if (handler == nullptr) {
    VLOG_W(&ld, "no in-tunnel request handler, request %s not sent",
           std::string(request->path()).c_str());
    return;
  }
  handler->sendRequestAsync(std::move(request));
}

class VeskConfigRevisionRequest : public HttpGetRequest, public IHttpRequestCallback {
 public:
  // The query is appended as it stands, so it must already be in URL form.
  VeskConfigRevisionRequest(VeskContext* ctx, const std::string& query) : ctx_(ctx) {
    callback_ = this;
    path_ = "/api_v1/get_configuration_revision.json?" + query;
  }

  // Compares the PoP's revisions with g_revisions and starts the full download on a difference. It
  // leaves g_revisions alone: the file's answer records what was really applied, so a failed
  // download is tried again at the next check.
  void onCompletion(IHttpRequest&, const uint8_t* body, size_t length) override {
    VLOG_I(&ld, "VeskConfigRevisionRequest::onCompletion");
    if (body == nullptr || length == 0) {
      VLOG_E(&ld, "VeskConfigRevisionRequest::onCompletion - no text");
      return;
    }
    // The body comes with a length and no promise of a terminator, while cJSON_Parse reads up to a
    // zero byte, hence the copy.
    const std::string text(reinterpret_cast<const char*>(body), length);
    const vesk::cjson_ptr root(cJSON_Parse(text.c_str()));
    if (!root) {
      const char* where = cJSON_GetErrorPtr();
      VLOG_E(&ld, "VeskConfigRevisionRequest::onCompletion - no JSON: %.64s",
             where != nullptr ? where : "");
      return;
    }
    if (!json_is_object(root.get())) {
      VLOG_E(&ld, "VeskConfigRevisionRequest::onCompletion - JSON is not an object");
      return;
    }
    uint64_t account = 0, site = 0;
    // Both revisions are required; if one is missing there is nothing to compare and no download
    // starts.
    if (!json_get_uint64_field(root.get(), "revision_account", &account) ||
        !json_get_uint64_field(root.get(), "revision_site", &site)) {
      VLOG_E(&ld, "VeskConfigRevisionRequest::onCompletion - no revision at the JSON");
      return;
    }
    const char* uid = nullptr;
    const bool has_uid = json_get_str_field(root.get(), "bypass_seed_uid", &uid) && uid != nullptr;
    // Preset to the stored value, so that an answer without revision_tunnel does not count as a
    // change.
    uint32_t tunnel = g_revisions.tunnel;
    json_get_uint_field(root.get(), "revision_tunnel", &tunnel);
    // An answer without a uid is no change, while any nonempty uid is one as long as none has been
    // stored.
    const bool uid_changed =
        has_uid && std::strncmp(uid, g_revisions.bypass_seed_uid.c_str(), kSeedUidMax + 1) != 0;
    const char* shown = has_uid ? uid : "N/A";
    // The test is for difference, not for a higher number: with account 12 and site 5 stored, an
    // answer of 12 and 4 also downloads, so the PoP can go back to an earlier configuration.
    if (account != g_revisions.account || site != g_revisions.site || uid_changed ||
        tunnel != g_revisions.tunnel) {
      VLOG_I(&ld,
             "creating request to download configuration. revision_account:%" PRIu64
             " rev_site:%" PRIu64 " bypass_seed_uid:%s revision_tunnel:%u",
             account, site, shown, tunnel);
      send_on_context_handler(ctx_, std::make_shared<VeskConfigFileRequest>(ctx_));
    } else {
      VLOG_I(&ld,
             "already updated with revision account:%" PRIu64 " site:%" PRIu64
             " bypass_seed_uid:%s revision_tunnel:%u",
             account, site, shown, tunnel);
    }
  }

  void onFailure(IHttpRequest&) override { VLOG_W(&ld, "VeskConfigRevisionRequest::onFailure"); }

 private:
  VeskContext* ctx_;
};

// ---- keepalive ----

class VeskKeepalive : public HttpGetRequest, public IHttpRequestCallback {
 public:
  explicit VeskKeepalive(VeskContext* ctx) : ctx_(ctx) {
    callback_ = this;
    path_ = "/api_v1/keepalive";
  }

  // Marks the PoP as responding and adds one round-trip sample. The send time is cleared first, so
  // the next keepalive starts its own measurement. Sent at 10000 and answered at 10045 adds 45 ms;
  // a send time of 0 or one later than now adds no sample.
  void onCompletion(IHttpRequest&, const uint8_t*, size_t) override {
    ctx_->tunnel.pop_responded = true;
    const uint64_t now = monotonic_ms();
    const uint64_t sent = g_keepalive_sent_ms;
    g_keepalive_sent_ms = 0;
    if (sent != 0 && sent <= now) {
      link_rtt_add(&ctx_->tunnel, static_cast<uint32_t>(now - sent));
    } else {
      VLOG_W(&ld, "RTT timestamps are invalid: req=%" PRIu64 "ms, now=%" PRIu64, sent, now);
    }
  }

  // Forgets the send time, so the next keepalive is neither throttled nor measured from the failed
  // one.
  void onFailure(IHttpRequest&) override {
    VLOG_W(&ld, "VeskKeepalive::onFailure");
    g_keepalive_sent_ms = 0;
  }

 private:
  VeskContext* ctx_;
};

// ---- re-authentication ----

void tdt_got_reauth_with_token_response(void* user_data, int32_t, const uint8_t* body,
                                        size_t length) {
  // The user data is the context itself and not a held record, so there is nothing to take back
  // from g_in_flight.
  auto* ctx = static_cast<VeskContext*>(user_data);
  if (ctx == nullptr) {
    VLOG_E(&ld, "tdt_got_reauth_with_token_response: ctx is null");
    return;
  }
  const std::string text(reinterpret_cast<const char*>(body != nullptr ? body : (const uint8_t*)""),
                         body != nullptr ? length : 0);
  // The length is measured with strlen, so an answer with a zero byte inside is reported up to
  // that byte, and text and length agree. The text lives only until this function returns.
  vesk_call_callback_result(ctx, &callbacks::ut_connected_reauthentication, 0,
                            static_cast<void*>(ctx), 0, text.c_str(),
                            static_cast<int>(std::strlen(text.c_str())));
}

// Reports through the same callback as an answer, but with a null text. An empty answer arrives
// there as a non-null empty string, so the two can be told apart.
void tdt_on_failure_reauth_with_token(void* user_data) {
  auto* ctx = static_cast<VeskContext*>(user_data);
  VLOG_W(&ld, "tdt_on_failure_reauth_with_token");
  if (ctx == nullptr) {
    VLOG_E(&ld, "ctx is null");
    return;
  }
  vesk_call_callback_result(ctx, &callbacks::ut_connected_reauthentication, 0,
                            static_cast<void*>(ctx), 0, static_cast<const char*>(nullptr), 0);
}

// ---- headless login ----

struct headless_record {
  VeskContext* ctx;
  uint32_t generation;
  // True for the device-code request, false for a poll; it is handed back only when the request
  // fails.
  bool acquire;
};

// Taking the record makes this scope its owner, so each return frees it. If it was already dropped
// with its transport, the late answer is ignored. An empty answer is passed on as a transport
// failure, since there is nothing to parse.
void tdt_got_headless_login_response(void* user_data, int32_t, const uint8_t* body,
                                     size_t length) {
  const std::unique_ptr<headless_record> record = g_in_flight.take<headless_record>(user_data);
  if (!record) return;
  VLOG_I(&ld, "tdt_got_headless_login_response (%zu)", length);
  if (body == nullptr || length == 0) {
    vesk_unauth_headless_on_transport_failure(record->ctx, record->generation, record->acquire);
    return;
  }
  vesk_unauth_headless_on_transport_response(record->ctx, record->generation,
                                             reinterpret_cast<const char*>(body), length);
}

void tdt_on_failure_headless_login(void* user_data) {
  const std::unique_ptr<headless_record> record = g_in_flight.take<headless_record>(user_data);
  if (!record) return;
  VLOG_W(&ld, "tdt_on_failure_headless_login");
  vesk_unauth_headless_on_transport_failure(record->ctx, record->generation, record->acquire);
}

// ---- logout ----

struct logout_record {
  VeskContext* ctx;
  // May be null. It gets 0 after an answer and -ERR_TDT_NETWORK_FAILED once the retry is used up
  // or cannot be sent.
  tdt_logout_done_fn done;
};

// Declared ahead because the failure callback sends the retry, while send_logout itself names that
// callback.
bool send_logout(VeskContext* ctx, tdt_logout_done_fn done);

// Any answer resets the failure count and calls done with 0, even if its body is null or does not
// parse. A parsed one is applied to the client first, so done already sees the result.
void tdt_got_logout_response(void* user_data, int32_t, const uint8_t* body, size_t length) {
  const std::unique_ptr<logout_record> record = g_in_flight.take<logout_record>(user_data);
  if (!record) return;
  const std::string text(reinterpret_cast<const char*>(body != nullptr ? body : (const uint8_t*)""),
                         body != nullptr ? length : 0);
  VLOG_I(&ld, "tdt_got_logout_response: %zu bytes", text.size());
  g_logout_failures = 0;
  if (body == nullptr) {
    VLOG_W(&ld, "text is null");
  } else if (const unauth_response_ptr response = unauth_tun_parse_register_json(text.c_str())) {
    VLOG_I(&ld, "update client with register response");
    tdt_cb_on_unauth_register_response(record->ctx, response.get());
  } else {
    VLOG_W(&ld, "reg_response is null");
  }
  if (record->done != nullptr) record->done(record->ctx, 0);
}

// Retries once, then gives up. The first failure raises the count to 1 and sends again under a new
// record, so the old one can be freed on return. The second raises it to 2, which skips the retry
// and reports the failure. A retry that cannot be sent falls through to the same reports.
void tdt_on_failure_logout(void* user_data) {
  const std::unique_ptr<logout_record> record = g_in_flight.take<logout_record>(user_data);
  if (!record) return;
  g_logout_failures++;
  VLOG_W(&ld, "tdt_on_failure_logout (failure counter: %d)", g_logout_failures);
  if (g_logout_failures < 2 && send_logout(record->ctx, record->done)) return;
  VLOG_E(&ld, "tdt_on_failure_logout %d times, disconnect", g_logout_failures);
  // Cleared so that the next logout gets its own retry.
  g_logout_failures = 0;
  tdt_cb_on_unauth_register_response(record->ctx, nullptr);
  // The PoP never heard the logout: the daemon and the caller are told, not left waiting.
  tunnel_report(&record->ctx->tunnel, "Logout", "tdt_on_failure_logout", "logout_failed_twice",
                -ERR_TDT_NETWORK_FAILED);
  if (record->done != nullptr) record->done(record->ctx, -ERR_TDT_NETWORK_FAILED);
}

// False means that no request was started and done has not been called: the failure callback then
// reports the error itself, and tdt_create_logout_request passes the false on to its caller.
bool send_logout(VeskContext* ctx, tdt_logout_done_fn done) {
  TDT* tdt = context_tdt_handler(ctx);
  const uint32_t auth = pop_services_get_address(POP_SERVICE_IDENTITY);
  char text[16];
  VLOG_I(&ld, "auth_server_addr %s", ipv4_to_str(auth, text, sizeof(text)));
  if (tdt == nullptr) {
    VLOG_W(&ld, "tdt_create_logout_request: no request transport");
    return false;
  }
  static const char kQuery[] = "redirect_uri=VeskClientLib://logout";
  // Held before the request is sent, because the callbacks can find the record only if it is
  // already in the list.
  logout_record* record =
      g_in_flight.hold(tdt, std::make_unique<logout_record>(logout_record{ctx, done}));
  // The length passed for the query leaves out its terminating zero.
  if (tdt->sendRequestEx(&ctx->tunnel, auth, "/logout", true, kQuery, sizeof(kQuery) - 1, false,
                         false, record, tdt_got_logout_response, tdt_on_failure_logout, nullptr,
                         false) == nullptr) {
    // The returned unique_ptr is discarded, which frees the record of the refused request at once.
    g_in_flight.take<logout_record>(record);
    return false;
  }
  return true;
}

// These two adapt the requests to the session's void* hooks; arg is the context that
// tdt_clients_attach stores in session.arg.
void keepalive_step(void* arg) { tdt_prepare_and_dispatch_keepalive(static_cast<VeskContext*>(arg)); }
void revision_step(void* arg) { tdt_create_revision_file_request(static_cast<VeskContext*>(arg)); }

}  // namespace

// Goes back to default revisions, so the next revision answer is not compared with those of an
// earlier run. Records still in g_in_flight are not touched.
void tdt_clients_init() {
  VLOG_I(&ld, "tdt_clients_init");
  g_revisions = tdt_revisions{};
  g_logout_failures = 0;
  g_keepalive_sent_ms = 0;
}

// The transport serves only as a key to find its records. A headless or logout callback that
// arrives after this finds no record and does nothing.
void tdt_clients_destroy(const TDT* tdt) {
  VLOG_I(&ld, "tdt_clients_destroy");
  const size_t dropped = g_in_flight.drop(tdt);
  if (dropped != 0) VLOG_D(&ld, "%zu requests were still waiting for an answer", dropped);
}

size_t tdt_clients_in_flight() { return g_in_flight.size(); }

tdt_revisions tdt_last_applied_revisions() { return g_revisions; }

// Prefers the context's own tunnel HTTP handler and falls back to the TDT; null if there is
// neither. Configuration requests go this way, while keepalive, re-authentication, headless login
// and logout use the TDT directly.
ITunnelHttpRequestHandler* context_request_handler(const VeskContext* ctx) {
  if (ctx == nullptr) return nullptr;
  if (ITunnelHttpRequestHandler* lwip = context_get_tunnel_http_handler(ctx)) return lwip;
  return context_tdt_handler(ctx);
}

// Fills in the session's hooks and registers the posture requests. Calling it again for the same
// context is fine, but a session that carries a different arg is left as it is, and the posture
// requests are then not registered either.
void tdt_clients_attach(VeskContext* ctx) {
  tunnel_session_hooks& session = ctx->tunnel.session;
  if (session.arg != nullptr && session.arg != ctx) return;  // the session's own steps
  session.arg = ctx;
  // Hooks that are already set are kept. Both share session.arg, so whatever is set there must
  // accept the context as its argument.
  if (session.send_keepalive_request == nullptr) session.send_keepalive_request = keepalive_step;
  if (session.send_revision_request == nullptr) session.send_revision_request = revision_step;
  vesk_posture_requests requests{};
  requests.tunnel_http_handler = context_request_handler;
  requests.is_always_on_enabled = [](const VeskContext* c) {
    return c->tunnel.always_on_enabled;
  };
  vesk_set_posture_requests(&requests);
}

// Tells the PoP the last applied revisions and asks for its current ones;
// VeskConfigRevisionRequest then decides about the download. Nothing is sent while updates are
// disabled.
void tdt_create_revision_file_request(VeskContext* ctx) {
  VLOG_I(&ld, "tdt_create_revision_file_request (with git support)");
  if (!checkIfUpdatesEnabled(ctx)) return;
  // Large enough for any revisions: 81 fixed characters plus two numbers of at most 20 digits make
  // 121, and the terminator 122.
  char query[256];
  std::snprintf(query, sizeof(query),
                "client_last_revision_site=%" PRIu64 "&client_last_revision_account=%" PRIu64
                "&client_supports_git=true",
                g_revisions.site, g_revisions.account);
  send_on_context_handler(ctx, std::make_shared<VeskConfigRevisionRequest>(ctx, query));
}

// Sends a keepalive unless a recent one is unanswered. With one outstanding since 10000, a call at
// 12000 is ignored; a call at 13000 sends again but keeps 10000, so an answer at 13050 counts as
// 3050 ms. A slow link thus shows its full delay.
void tdt_prepare_and_dispatch_keepalive(VeskContext* ctx) {
  if (ctx == nullptr) return;
  const uint64_t now = monotonic_ms();
  if (g_keepalive_sent_ms != 0 && now - g_keepalive_sent_ms < kKeepaliveThrottleMs) {
    VLOG_D(&ld, "Keepalive already recently sent (%" PRIu64 "ms ago), ignoring",
           now - g_keepalive_sent_ms);
    return;
  }
  // An outstanding one that is older keeps its time: the answer measures from the first send.
  if (g_keepalive_sent_ms == 0) g_keepalive_sent_ms = now;
  TDT* tdt = context_tdt_handler(ctx);
  if (tdt == nullptr || tdt->sendRequestAsync(std::make_shared<VeskKeepalive>(ctx)) == 0) {
    VLOG_W(&ld, "keepalive request not sent");
  }
}

// Posts the token and the base64 form of the data to the given path of the identity service. True
// means only that the request was started; its outcome arrives through
// ut_connected_reauthentication. On false that callback is not called from here, so the caller
// must handle the failure.
bool tdt_create_reauth_with_token_and_data_request_ex(void* context, const char* path,
                                                      const char* token, bool posture,
                                                      const uint8_t* data, size_t length,
                                                      int final_block_ms) {
  auto* ctx = static_cast<VeskContext*>(context);
  VLOG_I(&ld, "tdt_create_reauth_with_token_and_data_request");
  if (ctx == nullptr) {
    VLOG_E(&ld, "tdt_create_reauth_with_token_and_data_request: ctx is null");
    return false;
  }
  if (ctx->tunnel.state.load() == STATE_AUTHENTICATED) {
    VLOG_I(&ld,
           "tdt_create_reauth_with_token_request: send request reauth even though the tunnel is "
           "already authenticated");
  }
  if (path == nullptr || path[0] == '\0' || token == nullptr || token[0] == '\0' ||
      data == nullptr || length == 0) {
    VLOG_E(&ld, "tdt_create_reauth_with_token_and_data_request: missing params");
    return false;
  }
  std::string encoded;
  try {
    encoded = vesk::rt::base64Encode(data, length);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "base64_encode failed with exception: %s", e.what());
    return false;
  }
  // The base64 text is escaped too, because its plus, slash and equals signs have meanings of
  // their own in a form body; a bare plus, for example, would be read as a space.
  const std::string body = std::string("state=") + escape(token) +
                           (posture ? "&device_posture=" : "&device_cert=") + escape(encoded);
  TDT* tdt = context_tdt_handler(ctx);
  if (tdt == nullptr) return false;
  // A negative wait becomes 0; cast directly, -1 would turn into 4294967295 ms.
  vesk::vesklib::tdt_timeouts timeouts{0, static_cast<uint32_t>(std::max(final_block_ms, 0)), 0};
  return tdt->sendRequestEx(&ctx->tunnel, pop_services_get_address(POP_SERVICE_IDENTITY), path,
                            false, body.data(), body.size(), true, true, ctx,
                            tdt_got_reauth_with_token_response, tdt_on_failure_reauth_with_token,
                            &timeouts, false) != nullptr;
}

// Sends one acquire or poll and returns the transport's request ID, or 0 on failure. An acquire
// keeps its path as given, while a poll is rewritten into a form post. The generation travels in
// the record and comes back with the outcome.
uint64_t tdt_create_headless_unauth_login_request(VeskContext* ctx, const char* path,
                                                  uint32_t generation, bool acquire) {
  VLOG_I(&ld, "tdt_create_headless_unauth_login_request (%s)", acquire ? "acquire" : "poll");
  if (ctx == nullptr) {
    VLOG_W(&ld, "tdt_create_headless_unauth_login_request: ctx is null");
    return 0;
  }
  if (path == nullptr || path[0] == '\0') {
    VLOG_W(&ld, "tdt_create_headless_unauth_login_request: path is empty");
    return 0;
  }
  const std::string full(path);
  // The ampersand is part of the search, so a code counts only after another parameter:
  // "?a=1&device_code=X" has one, "?device_code=X" does not.
  const bool has_code = full.find("&device_code=") != std::string::npos;
  // An acquire must carry no device code and a poll must carry one, so equal values mean that path
  // and purpose do not match.
  if (has_code == acquire) {
    VLOG_W(&ld,
           "tdt_create_headless_unauth_login_request: polling without device-code presence is not "
           "allowed");
    return 0;
  }
  std::string request_path = full;
  std::string form;
  // Moves a poll's whole query, device code included, from the path into the body.
  // "/login?a=1&device_code=X" becomes the path "/login?device_login=true" with the form
  // "a=1&device_code=X".
  if (!acquire) {
    const size_t q = full.find('?');
    if (q == std::string::npos) {
      VLOG_W(&ld, "split_headless_poll_request: missing '?' in path");
      return 0;
    }
    request_path = full.substr(0, q) + "?device_login=true";
    if (request_path.size() > kPathMax) {
      VLOG_W(&ld, "split_headless_poll_request: path is too long");
      return 0;
    }
    form = full.substr(q + 1);
    VLOG_I(&ld, "tdt_create_headless_unauth_login_request: send headless poll as TDT POST");
  }
  TDT* tdt = context_tdt_handler(ctx);
  if (tdt == nullptr) {
    VLOG_W(&ld, "tdt_create_headless_unauth_login_request: failed to create request");
    return 0;
  }
  try {
    headless_record* record = g_in_flight.hold(
        tdt, std::make_unique<headless_record>(headless_record{ctx, generation, acquire}));
    vesk::vesklib::tdt_timeouts timeouts{0, kHeadlessFinalBlockMs, 0};
    vesk::vesklib::tdt_session* session = tdt->sendRequestEx(
        &ctx->tunnel, pop_services_get_address(POP_SERVICE_IDENTITY), request_path.c_str(),
        acquire, acquire ? nullptr : form.data(), acquire ? 0 : form.size(), !acquire, !acquire,
        record, tdt_got_headless_login_response, tdt_on_failure_headless_login, &timeouts, true);
    if (session == nullptr) {
      // No callback will come for a refused request, so its record is taken back and freed here.
      g_in_flight.take<headless_record>(record);
      VLOG_W(&ld, "tdt_create_headless_unauth_login_request: failed to create request");
      return 0;
    }
    return vesk::vesklib::tdt_session_request_id(session);
  } catch (const std::exception& e) {
    VLOG_W(&ld, "tdt_create_headless_unauth_login_request: exception: %s", e.what());
  } catch (...) {
    VLOG_W(&ld, "tdt_create_headless_unauth_login_request: unknown exception");
  }
  return 0;
}

// Starts a logout that is retried once on failure. If this returns false, done is not called; it
// also stays uncalled if tdt_clients_destroy drops the record before an outcome arrives.
bool tdt_create_logout_request(VeskContext* ctx, tdt_logout_done_fn done) {
  VLOG_I(&ld, "tdt_create_logout_request");
  if (ctx == nullptr) return false;
  return send_logout(ctx, done);
}
