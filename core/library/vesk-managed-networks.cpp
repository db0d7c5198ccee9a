#include "vesk-managed-networks.h"

#include "VeskContext.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-worker-pipe.h"

namespace {

vesk_platform_services_factory g_factory = nullptr;

}  // namespace

void vesk_set_platform_services_factory(vesk_platform_services_factory factory) {
  g_factory = factory;
}

IPlatformServicesAPI* vesk_make_platform_services() {
  return g_factory != nullptr ? g_factory() : nullptr;
}

void vesk_set_managed_networks_detector(void* context,
                                        vesk::vesklib::IDetectedNetworksReporter* manager) {
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  ctx->managed_networks.store(manager);
}

void vesk_notify_send_detected_networks(void* context) {
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  if (ctx->managed_networks.load() == nullptr) {
    VLOG_E(&ld_trstnw, "pointer to managed networks detector not set (is NULL)");
    return;
  }
  dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_DETECTED_NETWORKS_SEND, 0, nullptr);
}

void detected_networks_send_results(VeskContext* context) {
  if (context == nullptr) return;
  vesk::vesklib::IDetectedNetworksReporter* manager = context->managed_networks.load();
  if (manager != nullptr) manager->tdtSendResults(context);
}
