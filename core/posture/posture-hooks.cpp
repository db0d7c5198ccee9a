#include "posture-hooks.h"

#include <cstring>

#include "VeskContext.h"
#include "posture-cache-refresh.h"
#include "posture-cache.h"
#include "posture-cert.h"
#include "posture-config-store.h"
#include "posture-requests.h"
#include "posture-run.h"
#include "posture-thread.h"
#include "vesk-process-hooks.h"

namespace {

constexpr int kDefaultOsType = 3;  // Linux

int context_os_type(const VeskContext* context) {
  const int os_type = context->deviceInfo().os_type;
  return os_type != 0 ? os_type : kDefaultOsType;
}

int sign_in_posture(VeskContext* context, uint8_t* out, size_t* out_size, size_t capacity) {
  return get_posture_pb(&context->posture.devposture, context, out, out_size, capacity, nullptr,
                        false, COLLECT_POSTURE_INITIATOR_UT);
}

int sign_in_certificate(VeskContext* context, const char* hint, uint8_t* out, size_t* out_size,
                        size_t capacity) {
  vesk_dev_cert_state_t& state = context->posture.cert_state;
  std::memset(&state, 0, sizeof(state));
  return get_certificate_from_device(context->cb.get_device_certificate, &state, hint, 1,
                                     context_os_type(context), out, out_size, capacity,
                                     context->user_data);
}

int sign_in_challenge(VeskContext* context, const uint8_t* challenge, size_t length, uint8_t* out,
                      size_t* out_size, size_t capacity) {
  return sign_certificate_challenge(context->cb.get_certificate_challenge,
                                    &context->posture.cert_state, challenge, length,
                                    context_os_type(context), out, out_size, capacity,
                                    context->user_data);
}

void request_thread_stop() { request_device_posture_thread_stop(); }

}  // namespace

void vesk_posture_process_stop() {
  stop_device_posture_thread();
  join_device_posture_thread();
  dp_cache_refresh_shutdown();
  posture_report_mutex_destroy();
}

void vesk_posture_fill_process_hooks(vesk_process_hooks* hooks) {
  hooks->dev_posture_init_locks = vesk_dev_posture_init_locks;
  hooks->stop_device_posture = vesk_stop_device_posture;
  hooks->dev_posture_destroy_locks = vesk_dev_posture_destroy_locks;
  hooks->posture_report_mutex_init = posture_report_mutex_init;
  hooks->posture_report_mutex_destroy = vesk_posture_process_stop;
  vesk_posture_install_config_parser();
  register_log_desc(&ld_dpcache);

  vesk_posture_hooks posture{};
  posture.apply_configuration = vesk_device_posture_apply_configuration;
  posture.cancel_periodic = vesk_device_posture_cancel_periodic;
  posture.request_thread_stop = request_thread_stop;
  posture.handle_state = vesk_device_posture_handle_state;
  posture.handle_response = posture_report_handle_response;
  posture.get_posture_pb = sign_in_posture;
  posture.certificate_step = sign_in_certificate;
  posture.challenge_step = sign_in_challenge;
  posture.clear_cache_if_enabled = posture_clear_cache_if_enabled;
  posture.store_config = store_dev_posture_config_dup;
  posture.copy_stored_config = [](int type, vesk_dev_posture_config_t* out) {
    posture_config_ptr stored = get_dev_posture_config_dup(type);
    return stored != nullptr && dev_posture_config_copy(out, stored.get());
  };
  vesk_set_posture_hooks(&posture);
}
