#include "vesk-posture-state.h"

#include <memory>
#include <utility>
#include <vector>

#include "ITunnelHttp.h"
#include "VeskContext.h"
#include "dtls_commands_v2.pb-c.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-unique.h"

namespace {

vesk_posture_hooks g_hooks{};
vesk_posture_requests g_requests{};

const char* truth(bool value) { return value ? "true" : "false"; }

using vesk::vesklib::HttpPostRequest;
using vesk::vesklib::IHttpRequest;
using vesk::vesklib::IHttpRequestCallback;

constexpr int kReportTypeTunnel = 2;

using report_resp_ptr = vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePostureReportResp>;

report_resp_ptr unpack_report_resp(const uint8_t* body, size_t length) {
  return report_resp_ptr(
      proto__dtls_cmd_v2__device_posture_report_resp__unpack(nullptr, length, body));
}

// A report posted to the PoP's default service address; the body is the packed message.
class ReportRequest : public HttpPostRequest, public IHttpRequestCallback {
 public:
  ReportRequest(const char* path, std::vector<uint8_t> body) : body_(std::move(body)) {
    path_ = path;
    callback_ = this;
  }
  size_t bodySize() const override { return body_.size(); }
  const uint8_t* body() const override { return body_.data(); }

 private:
  std::vector<uint8_t> body_;
};

class DevicePostureReport final : public ReportRequest {
 public:
  DevicePostureReport(VeskContext* context, std::vector<uint8_t> body)
      : ReportRequest("/api_v1/device_posture_report.pb", std::move(body)), context_(context) {}

  void onCompletion(IHttpRequest&, const uint8_t* body, size_t length) override {
    VLOG_I(&ld_vesktdt, "DevicePostureReport::onCompletion (%zu)", length);
    int code = -ERR_TDT_NETWORK_FAILED;
    if (const report_resp_ptr resp = unpack_report_resp(body, length)) {
      const vesk_posture_hooks& hooks = vesk_get_posture_hooks();
      if (hooks.handle_response != nullptr) {
        code = hooks.handle_response(context_, resp.get());
      } else {
        VLOG_W(&ld_vesktdt, "posture_report_handle_response is not installed, skipped");
        code = 0;
      }
    } else {
      VLOG_E(&ld_vesktdt,
             "cannot allocate memory for protobuf register with posture report response");
    }
    tdt_cb_device_posture_set_state(context_, code, kReportTypeTunnel);
  }

  void onFailure(IHttpRequest& request) override {
    if (request.state() == vesk::vesklib::HTTP_REQUEST_ABORTED) {
      VLOG_I(&ld_vesktdt, "DevicePostureReport::onFailure - tunnel destroyed, ignoring");
      return;
    }
    VLOG_W(&ld_vesktdt, "DevicePostureReport::onFailure");
    tdt_cb_device_posture_set_state(context_, -ERR_TDT_NETWORK_FAILED, kReportTypeTunnel);
  }

 private:
  VeskContext* context_;
};

class DetectedNetworksReport final : public ReportRequest {
 public:
  explicit DetectedNetworksReport(std::vector<uint8_t> body)
      : ReportRequest("/api_v1/detected_networks_report.pb", std::move(body)) {}

  // The answer has the layout of the posture report's.
  void onCompletion(IHttpRequest&, const uint8_t* body, size_t length) override {
    VLOG_I(&ld_vesktdt, "DetectedNetworksReport::onCompletion (%zu)", length);
    if (const report_resp_ptr resp = unpack_report_resp(body, length)) {
      VLOG_I(&ld_vesktdt, "tdt_networks_report_response: %d", static_cast<int>(resp->result));
    } else {
      VLOG_E(&ld_vesktdt,
             "cannot allocate memory for protobuf register with detected networks report "
             "response");
    }
  }
  void onFailure(IHttpRequest&) override {
    VLOG_W(&ld_vesktdt, "DetectedNetworksReport::onFailure");
  }
};

int send_report(VeskContext* context, std::shared_ptr<ReportRequest> request) {
  vesk::vesklib::ITunnelHttpRequestHandler* handler =
      g_requests.tunnel_http_handler != nullptr ? g_requests.tunnel_http_handler(context)
                                                : nullptr;
  if (handler == nullptr) {
    VLOG_E(&ld_vesktdt, "no in-tunnel request handler for %.*s",
           static_cast<int>(request->path().size()), request->path().data());
    return -ERR_INTERNAL;
  }
  if (handler->sendRequestAsync(std::move(request)) == 0) {
    VLOG_W(&ld_vesktdt, "the in-tunnel request could not be started");
    return -ERR_TDT_NETWORK_FAILED;
  }
  return 0;
}

}  // namespace

void vesk_posture_state_bind(VeskContext* context) { context->posture.devposture.context = context; }

bool set_force_periodic_posture(VeskContext* context, bool value) {
  if (context == nullptr) {
    VLOG_E(&ld_veskapi, "%s: Critical error - context pointer is NULL", __func__);
    return false;
  }
  const bool old = context->posture.devposture.force_periodic.exchange(value ? 1 : 0) != 0;
  if (old != value) VLOG_I(&ld_veskapi, "%s: %s => %s", __func__, truth(old), truth(value));
  return old;
}

bool get_force_periodic_posture(const VeskContext* context) {
  if (context == nullptr) {
    VLOG_E(&ld_veskapi, "%s: Critical error - context pointer is NULL", __func__);
    return false;
  }
  return context->posture.devposture.force_periodic.load() != 0;
}

void set_posture_anti_malware_rtp_policy(VeskContext* context, int32_t policy) {
  if (context == nullptr) return;
  const int32_t old = context->posture.devposture.anti_malware_rtp_policy.exchange(policy);
  if (old != policy) {
    VLOG_I(&ld_veskapi, "Setting device posture anti malware rtp policy: old=%d | new=%d", old,
           policy);
  }
}

void set_max_wait_on_running_collection(VeskContext* context, uint32_t seconds) {
  if (context == nullptr) return;
  const uint32_t old = context->posture.devposture.max_wait_on_running_collection.exchange(seconds);
  if (old != seconds) {
    VLOG_I(&ld_veskapi,
           "Setting device posture max wait on running collection: old=%u seconds| new=%u seconds",
           old, seconds);
  }
}

void vesk_set_posture_hooks(const vesk_posture_hooks* hooks) {
  g_hooks = hooks != nullptr ? *hooks : vesk_posture_hooks{};
}

const vesk_posture_hooks& vesk_get_posture_hooks() { return g_hooks; }

void vesk_set_posture_requests(const vesk_posture_requests* requests) {
  g_requests = requests != nullptr ? *requests : vesk_posture_requests{};
}

int tdt_create_posture_report_request(VeskContext* context, const uint8_t* data, size_t length) {
  VLOG_I(&ld_vesktdt, "tdt_create_posture_report_request: %zu", length);
  if (context == nullptr || data == nullptr) return -ERR_INTERNAL;
  return send_report(context, std::make_shared<DevicePostureReport>(
                                  context, std::vector<uint8_t>(data, data + length)));
}

int tdt_create_detected_networks_report(VeskContext* context, std::vector<uint8_t> report) {
  VLOG_D(&ld_vesktdt, "tdt_create_networks_report_request: %zu", report.size());
  if (context == nullptr) return -ERR_INTERNAL;
  return send_report(context, std::make_shared<DetectedNetworksReport>(std::move(report)));
}

bool vesk_is_always_on_enabled(const VeskContext* context) {
  return g_requests.is_always_on_enabled != nullptr && g_requests.is_always_on_enabled(context);
}

void tdt_cb_device_posture_set_state(VeskContext* context, int error, int report_type) {
  if (error <= 0 && error >= -109) {
    VLOG_I(&ld_vesktdt, "tdt_cb_device_posture_set_state %s (type:%d)", error_to_str(error),
           report_type);
  } else {
    VLOG_W(&ld_vesktdt, "tdt_cb_device_posture_set_state failed with unknown error: %d (type:%d)",
           error, report_type);
  }
  if (context == nullptr) return;
  if (report_type != 0) {
    if (g_hooks.handle_state != nullptr) {
      g_hooks.handle_state(context, error, report_type);
    } else {
      VLOG_W(&ld_vesktdt, "vesk_device_posture_handle_state is not installed, skipped");
    }
  }
  context->posture.devposture.last_report_state = error;
}
