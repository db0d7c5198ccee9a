#include "vesk-posture-state.h"

#include <utility>

#include "VeskContext.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

namespace {

vesk_posture_hooks g_hooks{};
vesk_posture_requests g_requests{};

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

device_info vesk_posture_state::deviceInfo() const {
  std::lock_guard<std::mutex> lock(device_lock_);
  return device_;
}

void vesk_posture_state::setDeviceInfo(const device_info& info) {
  std::lock_guard<std::mutex> lock(device_lock_);
  device_ = info;
}

int32_t vesk_posture_state::defaultOsType(int32_t os_type) {
  std::lock_guard<std::mutex> lock(device_lock_);
  if (device_.os_type == 0) device_.os_type = os_type;
  return device_.os_type;
}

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
  if (g_requests.posture_report == nullptr) {
    VLOG_E(&ld_vesktdt, "no in-tunnel request transport for the posture report");
    return -ERR_INTERNAL;
  }
  return g_requests.posture_report(context, data, length);
}

int tdt_create_detected_networks_report(VeskContext* context, std::vector<uint8_t> report) {
  VLOG_D(&ld_vesktdt, "tdt_create_networks_report_request: %zu", report.size());
  if (g_requests.detected_networks_report == nullptr) {
    VLOG_E(&ld_vesktdt, "no in-tunnel request transport for the detected networks report");
    return -ERR_INTERNAL;
  }
  return g_requests.detected_networks_report(context, std::move(report));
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
