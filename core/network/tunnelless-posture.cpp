#include "tunnelless-posture.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "formation.h"
#include "posture-cache.h"
#include "posture-config-store.h"
#include "posture-report.h"
#include "posture-requests.h"
#include "tunnel-api-exchange.h"
#include "ua-signing.h"
#include "vesk-crypto.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-os-type.h"
#include "vesk-unique.h"

namespace {

constexpr size_t kReportCapacity = VESK_POSTURE_PB_CAPACITY;
constexpr size_t kAnswerLimit = 16384;
constexpr const char* kProtobuf = "application/protobuf";
constexpr const char* kSignatureHeader = "X-Vesk-DP-HMAC";
// The daemon's certificate callback yields its one configured certificate on every call, so
// the tries of a check end at the first certificate seen before, and never exceed this.
constexpr int kMaxCertificateTries = 8;

std::atomic<bool> g_last_cert_matched{false};
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t wall_now() {
  auto clock = g_clock.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(time(nullptr));
}

}  // namespace

struct tnls_dp_ctx {
  std::vector<uint8_t> report = std::vector<uint8_t>(kReportCapacity);
  size_t report_len = 0;
  ua_signature signature{};
  tunnel_api_answer answer;
  tnls_dp_callbacks callbacks{};
  int64_t last_collect = 0;
  uint32_t pending = 0;
  int32_t failure_count = 0;
  tunnelless_collector_instance* collector = nullptr;
  vesk_dev_cert_state_t cert_state{};
};

namespace {

void clear_exchange(tnls_dp_ctx* ctx) {
  ctx->report_len = 0;
  ctx->signature = ua_signature{};
  ctx->answer = tunnel_api_answer{};
}

// send_data: the report (report_len bytes) as the body when there is one; the signature and
// the content type go with every request that has a content type.
int send_data(tnls_dp_ctx* ctx, const std::string& path, bool want_body,
              const char* content_type) {
  VLOG_D(&ld_tnls_dp, "%s started", "send_data");
  tunnel_api_request request{};
  request.path = path.c_str();
  request.body = ctx->report.data();
  request.body_length = ctx->report_len;
  request.content_type = content_type;
  request.signature_header = kSignatureHeader;
  request.signature_hex = ctx->signature.hex;
  request.want_body = want_body;
  request.body_limit = kAnswerLimit;
  request.too_large_text = "Unexpected - response is unexpectedly large";
  request.log = &ld_tnls_dp;
  if (tunnel_api_exchange(request, &ctx->answer) != 0) return -1;
  if (want_body && ctx->answer.body.empty()) VLOG_I(&ld_tnls_dp, "HTTP response was empty");
  return 0;
}

void sign_report(tnls_dp_ctx* ctx) {
  sign_payload(ctx->report.data(), ctx->report_len, &ctx->signature);
}

// The stored tunnelless posture configuration brought up to date with the API's: false when
// it could not be (the stored one is then used as it is).
bool update_tnls_posture_config(tnls_dp_ctx* ctx) {
  VLOG_D(&ld_tnls_dp, "%s: started", "update_tnls_posture_config");
  const uint64_t account = tunnelless_get_account_id(ctx->collector);
  if (account == 0) {
    reset_dev_posture_config(POSTURE_CONFIG_TUNNELLESS);
    return true;
  }
  char path[256] = "posture_config.json";
  bool ok = url_append_query_arg(path, sizeof(path), "os_type",
                                 os_type_to_client_os_type_name(
                                     static_cast<uint32_t>(ctx->callbacks.os_type)),
                                 true);
  const uint32_t version = get_dev_posture_config_version(POSTURE_CONFIG_TUNNELLESS);
  if (ok && version != 0) {
    ok = url_append_query_arg_uint(path, sizeof(path), "posture_config_version", version, false);
  }
  ok = ok && url_append_query_arg(path, sizeof(path), "account_id",
                                  std::to_string(account).c_str(), false);
  if (!ok) return false;
  clear_exchange(ctx);
  sign_report(ctx);
  if (send_data(ctx, path, true, nullptr) != 0) {
    VLOG_E(&ld_tnls_dp, "%s: failed", "update_tnls_posture_config");
    return false;
  }
  if (ctx->answer.status != "POSTURE_CONFIG_OK") {
    VLOG_E(&ld_tnls_dp, "%s: response status: %s", "update_tnls_posture_config",
           ctx->answer.status.c_str());
    return false;
  }
  VLOG_I(&ld_tnls_dp, "%s: response status: %s", "update_tnls_posture_config",
         ctx->answer.status.c_str());
  if (ctx->answer.body.empty()) return true;
  posture_config_ptr config = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNELLESS);
  if (!config) {
    VLOG_E(&ld_tnls_dp, "%s: failed to copy tunnelless posture config",
           "update_tnls_posture_config");
    return false;
  }
  config->posture_products_bitmask = ~uint64_t{0};
  if (!parse_dev_posture_config_from_str(ctx->answer.body.c_str(), config.get())) return false;
  store_dev_posture_config_dup(POSTURE_CONFIG_TUNNELLESS, config.get());
  return true;
}

// send_tnls_dp: true when the API took the report.
bool send_tnls_dp(tnls_dp_ctx* ctx) {
  if (ctx->report_len == 0) {
    os_info_texts no_details{};
    std::unique_ptr<posture_report> last =
        posture_report_prepare_cached_pb_request(ctx->callbacks.os_type, no_details);
    if (!last) {
      VLOG_W(&ld_tnls_dp, "No posture data was collected.");
      return false;
    }
    size_t size = 0;
    if (!posture_report_pack_protobuf_to_buffer(*last, ctx->report.data(), &size,
                                                kReportCapacity)) {
      VLOG_E(&ld_tnls_dp, "Device posture packing failed");
      return false;
    }
    ctx->report_len = size;
  }
  sign_report(ctx);
  const int rc = send_data(ctx, "submit_posture", false, kProtobuf);
  tunnelless_set_dp_report_id(ctx->collector, static_cast<int32_t>(ctx->answer.report_id));
  if (ctx->answer.status == "0") {
    VLOG_E(&ld_tnls_dp, "%s: response status: %s - posture config version outdated",
           "send_tnls_dp", ctx->answer.status.c_str());
    return false;
  }
  VLOG_I(&ld_tnls_dp, "%s: response status: %s", "send_tnls_dp", ctx->answer.status.c_str());
  if (rc != 0) return false;
  VLOG_I(&ld_tnls_dp, "device posture data sent successfully");
  return true;
}

// collect_and_send_tnls_dp: true unless the report should be retried.
bool collect_and_send_tnls_dp(tnls_dp_ctx* ctx, bool forced, uint64_t period) {
  VLOG_D(&ld_tnls_dp, "%s started", "collect_tnls_dp");
  clear_exchange(ctx);
  const int environment =
      formation_to_environment(static_cast<formation_t>(tunnelless_get_pop_group(ctx->collector)));
  const bool production = environment == 0 || environment == ENVIRONMENT_UNKNOWN;
  char test_path[VESK_POSTURE_TEST_PATH_SIZE] = "";
  if (!production && ctx->callbacks.test_mode_path != nullptr) {
    ctx->callbacks.test_mode_path(test_path, sizeof(test_path));
    test_path[sizeof(test_path) - 1] = '\0';
  }
  const uint32_t policy = tunnelless_get_dev_posture_rtp_policy(ctx->collector);
  const uint32_t max_wait = tunnelless_get_dp_max_wait_on_running_collection_sec(ctx->collector);

  const bool updated = update_tnls_posture_config(ctx);
  if (!updated) VLOG_W(&ld_tnls_dp, "%s: failed to update posture config", "collect_tnls_dp");
  clear_exchange(ctx);

  posture_config_ptr config = get_dev_posture_config_dup(POSTURE_CONFIG_TUNNELLESS);
  if (!config) {
    VLOG_E(&ld_tnls_dp, "failed to copy tunnelless device posture configuration");
    return false;
  }
  config->spawn_process = tunnelless_get_posture_spawn_process(ctx->collector);
  store_dev_posture_config_dup(POSTURE_CONFIG_TUNNELLESS, config.get());

  int code = 0;
  if (ctx->callbacks.custom_collection == nullptr || (test_path[0] != '\0' && !production)) {
    code = posture_periodic_collect(static_cast<uint32_t>(period),
                                    ctx->callbacks.domain_membership, ctx->callbacks.device_info,
                                    production, test_path[0] != '\0' ? test_path : nullptr,
                                    ctx->callbacks.custom_products, policy == 2, config.get(),
                                    forced, max_wait);
  } else {
    if (tunnelless_get_dp_cache_enabled(ctx->collector)) {
      uint32_t length = 0;
      read_dp_from_cache(ctx->report.data(), static_cast<uint32_t>(kReportCapacity), &length,
                         config->posture_config_version, config->posture_products_bitmask);
      ctx->report_len = length;
    }
    if (ctx->report_len == 0) {
      std::vector<uint8_t> custom(kReportCapacity);
      size_t length = custom.size();
      ctx->callbacks.custom_collection(custom.data(), &length, config.get(),
                                       COLLECT_POSTURE_INITIATOR_TNLS);
      if (length != 0 && length <= kReportCapacity) {
        posture_store_periodic_pb(custom.data(), length);
        std::memcpy(ctx->report.data(), custom.data(), length);
        ctx->report_len = length;
      }
    }
    code = updated ? 0 : -1;
  }
  if (code != 0) VLOG_E(&ld_tnls_dp, "failed to collect device posture data");
  if (code == ERR_MEM) {
    VLOG_E(&ld_tnls_dp, "encounter memory error when collecting posture - no report to send");
    VLOG_W(&ld_tnls_dp, "failed to collect device posture data");
    return true;
  }
  if (!send_tnls_dp(ctx)) {
    VLOG_W(&ld_tnls_dp, "failed to send device posture data. Try again later");
    return false;
  }
  return true;
}

enum class try_outcome { failed, no_match, matched };

const char* hints_for_log(const char* hints) { return hints != nullptr ? hints : "null"; }

// The device's certificate for the hints into the report, and its digest; false when there is
// none to offer (*no_more when the device has no further one).
bool find_device_certificate(tnls_dp_ctx* ctx, const char* hints, bool first, bool* no_more,
                             std::vector<uint8_t>* digest) {
  clear_exchange(ctx);
  ctx->cert_state = vesk_dev_cert_state_t{};
  size_t packed = 0;
  get_certificate_from_device(ctx->callbacks.certificate, &ctx->cert_state, hints, first ? 1 : 0,
                              ctx->callbacks.os_type, ctx->report.data(), &packed,
                              kReportCapacity, nullptr);
  digest->assign(VESK_SHA256_LEN, 0);
  if (ctx->cert_state.certificate_len > 0) {
    crypto_sha256(ctx->cert_state.certificate,
                  static_cast<size_t>(ctx->cert_state.certificate_len), digest->data());
  }
  if (ctx->cert_state.status != 0) {
    VLOG_I(&ld_tnls_dp, "No match certificate found. error (%d) hint (%s)", ctx->cert_state.status,
           hints_for_log(hints));
    *no_more = true;
    return false;
  }
  if (ctx->cert_state.certificate_len <= 0 || packed == 0) {
    VLOG_I(&ld_tnls_dp, "empty certificate for hint %s", hints_for_log(hints));
    return false;
  }
  ctx->report_len = packed;
  return true;
}

// The certificate in the report sent to the API, which accepts it with CERT_OK.
bool send_certificate(tnls_dp_ctx* ctx) {
  sign_report(ctx);
  if (send_data(ctx, "check_certificate", true, kProtobuf) != 0) {
    VLOG_E(&ld_tnls_dp, "send_data failed");
    return false;
  }
  if (ctx->answer.status == "CERT_OK") return true;
  if (ctx->answer.status == "CERT_BAD" || ctx->answer.status == "VESK_ERR") {
    VLOG_I(&ld_tnls_dp, "Response status: %s", ctx->answer.status.c_str());
  } else {
    VLOG_I(&ld_tnls_dp, "Unexpected - response status: %s", ctx->answer.status.c_str());
  }
  return false;
}

using certificate_answer_ptr = vesk::pbc_ptr<Proto__DtlsCmdV2__CertificateVpnClientResp>;

certificate_answer_ptr read_certificate_answer(const tnls_dp_ctx& ctx) {
  const std::string& body = ctx.answer.body;
  certificate_answer_ptr response(proto__dtls_cmd_v2__certificate_vpn_client_resp__unpack(
      nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data())));
  if (!response) {
    VLOG_E(&ld_tnls_dp, "failed to allocate memory for protobuf of length %zu", body.size());
  }
  return response;
}

// The challenge signed with the certificate's key goes back to the API; *matched when the API
// takes the proof. False when nothing could be sent.
bool send_challenge_answer(tnls_dp_ctx* ctx,
                           const Proto__DtlsCmdV2__CertificateVpnClientResp& response,
                           bool* matched) {
  const uint8_t* challenge =
      response.has_challenge_encrypted ? response.challenge_encrypted.data : nullptr;
  const size_t challenge_len =
      response.has_challenge_encrypted ? response.challenge_encrypted.len : 0;
  clear_exchange(ctx);
  ctx->cert_state.status = 0;
  ctx->cert_state.certificate_len = 0;  // the answer carries the challenge, not the certificate
  std::memset(ctx->cert_state.challenge, 0, sizeof(ctx->cert_state.challenge));
  size_t answer_len = 0;
  sign_certificate_challenge(ctx->callbacks.challenge, &ctx->cert_state, challenge, challenge_len,
                             ctx->callbacks.os_type, ctx->report.data(), &answer_len,
                             kReportCapacity, nullptr);
  if (ctx->cert_state.status != 0) {
    VLOG_I(&ld_tnls_dp, "failed to decrypt challenge. error (%d)", ctx->cert_state.status);
  }
  if (answer_len == 0) {
    VLOG_W(&ld_tnls_dp, "challenge protobuf is empty");
    return false;
  }
  ctx->report_len = answer_len;
  sign_report(ctx);
  if (send_data(ctx, "validate_challenge", false, kProtobuf) != 0) {
    VLOG_E(&ld_tnls_dp, "send_data failed");
    return false;
  }
  const std::string& status = ctx->answer.status;
  if (status == "CHALLENGE_OK") {
    *matched = true;
  } else if (status == "CHALLENGE_BAD" || status == "VESK_ERR") {
    VLOG_I(&ld_tnls_dp, "Response returned with the following status: %s", status.c_str());
  } else {
    VLOG_I(&ld_tnls_dp, "Response returned with unknown status: %s", status.c_str());
  }
  tunnelless_set_cert_report_id(ctx->collector, static_cast<int32_t>(ctx->answer.report_id));
  return true;
}

// The certificate in the report offered to the API, and the challenge it answers with proven;
// false when a step of the exchange failed.
bool prove_certificate(tnls_dp_ctx* ctx, bool* matched) {
  if (!send_certificate(ctx)) return false;
  const certificate_answer_ptr response = read_certificate_answer(*ctx);
  if (!response) return false;
  VLOG_D(&ld_tnls_dp, "%s started", "decrypt_and_send_challenge");
  if (!send_challenge_answer(ctx, *response, matched)) {
    VLOG_W(&ld_tnls_dp, "decrypt_and_send_challenge failed");
    return false;
  }
  return true;
}

// check_single_certificate: the certificate of the device for the hints (none: the last one
// used), proven with the challenge the API sends back. *tried gets the certificate's digest.
try_outcome try_certificate(tnls_dp_ctx* ctx, const char* hints, bool first, bool* no_more,
                            std::vector<uint8_t>* digest) {
  VLOG_D(&ld_tnls_dp, "%s started", "try_certificate");
  VLOG_D(&ld_tnls_dp, "%s started", "check_single_certificate");
  if (!find_device_certificate(ctx, hints, first, no_more, digest)) return try_outcome::no_match;
  bool matched = false;
  if (!prove_certificate(ctx, &matched)) {
    VLOG_I(&ld_tnls_dp, "check_single_certificate failed for hints list %s", hints_for_log(hints));
    return try_outcome::failed;
  }
  if (matched) {
    VLOG_I(&ld_tnls_dp, "match certificate found for hint %s", hints_for_log(hints));
    return try_outcome::matched;
  }
  return try_outcome::no_match;
}

// run_certificate_check: true unless it should be retried.
bool run_certificate_check(tnls_dp_ctx* ctx) {
  VLOG_D(&ld_tnls_dp, "%s started", "run_certificate_check");
  bool no_more = false;
  std::vector<uint8_t> digest;
  if (g_last_cert_matched.load()) {
    switch (try_certificate(ctx, nullptr, false, &no_more, &digest)) {
      case try_outcome::failed:
        VLOG_I(&ld_tnls_dp, "try_certificate failed when trying the last used certificate");
        return false;
      case try_outcome::matched:
        return true;
      case try_outcome::no_match:
        break;
    }
  }
  g_last_cert_matched = false;

  VLOG_D(&ld_tnls_dp, "%s started", "get_certificates_hints_list");
  clear_exchange(ctx);
  sign_report(ctx);
  if (send_data(ctx, "get_certificate_hint", true, nullptr) != 0) {
    VLOG_E(&ld_tnls_dp, "send_data failed");
    VLOG_W(&ld_tnls_dp, "get_certificates_hints_list failed");
    return false;
  }
  if (ctx->answer.body.empty()) {
    VLOG_I(&ld_tnls_dp, "no hints found. Skip certificate check");
    return true;
  }
  const std::string hints = ctx->answer.body;
  std::vector<std::vector<uint8_t>> tried;
  no_more = false;
  for (int attempt = 0; attempt < kMaxCertificateTries && !no_more; ++attempt) {
    switch (try_certificate(ctx, hints.c_str(), attempt == 0, &no_more, &digest)) {
      case try_outcome::failed:
        VLOG_D(&ld_tnls_dp, "try_certificate failed");
        return false;
      case try_outcome::matched:
        g_last_cert_matched = true;
        return true;
      case try_outcome::no_match:
        break;
    }
    for (const auto& seen : tried) {
      if (seen == digest) no_more = true;
    }
    tried.push_back(digest);
  }
  return true;
}

}  // namespace

int tnls_dp_init_ctx(tnls_dp_ctx** out, const tnls_dp_callbacks* callbacks) {
  if (out == nullptr) return -1;
  auto* ctx = new (std::nothrow) tnls_dp_ctx;
  if (ctx == nullptr) {
    VLOG_E(&ld_tnls_dp, "failed to allocate context memory");
    return -1;
  }
  if (callbacks != nullptr) ctx->callbacks = *callbacks;
  *out = ctx;
  return 0;
}

void tnls_dp_set_collector(tnls_dp_ctx* context, tunnelless_collector_instance* collector) {
  if (context != nullptr) context->collector = collector;
}

int collect_tnls_dp(tnls_dp_ctx* ctx, bool forced) {
  if (ctx == nullptr || ctx->collector == nullptr) return 0;
  const uint64_t period = tunnelless_get_dp_collect_period(ctx->collector);
  const int64_t now = wall_now();
  const bool due = forced || now - ctx->last_collect >= static_cast<int64_t>(period);
  if (due) ctx->last_collect = now;
  bool posture = tunnelless_get_dp_enabled(ctx->collector);
  if (!due) posture = (ctx->pending & TNLS_DP_PENDING_POSTURE) != 0;
  bool certificate = tunnelless_get_cert_enabled(ctx->collector);
  if (!due) certificate = (ctx->pending & TNLS_DP_PENDING_CERTIFICATE) != 0;
  ctx->pending = 0;
  if (posture && !collect_and_send_tnls_dp(ctx, forced, period)) {
    ctx->pending |= TNLS_DP_PENDING_POSTURE;
  }
  if (certificate && !run_certificate_check(ctx)) ctx->pending |= TNLS_DP_PENDING_CERTIFICATE;
  if (ctx->pending == 0) {
    ctx->failure_count = 0;
    return 0;
  }
  if (ctx->failure_count++ == 0) return static_cast<int>(ctx->pending);
  ctx->pending = 0;
  ctx->failure_count = 0;
  return 0;
}

void tnls_dp_free_ctx(tnls_dp_ctx* context) {
  g_last_cert_matched = false;
  delete context;
}

bool tnls_dp_last_cert_matched() { return g_last_cert_matched.load(); }

void tnls_dp_set_clock(int64_t (*now)()) { g_clock = now; }
