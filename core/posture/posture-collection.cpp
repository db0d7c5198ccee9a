#include "posture-collection.h"

#include <algorithm>

#include "VeskContext.h"
#include "posture-cache.h"
#include "posture-requests.h"

namespace {

// A step that found nothing leaves the collection to the next one.
enum class step_end { next, found };

// Releases the posture mutex for the length of a collection, when the caller holds it.
class released {
 public:
  explicit released(std::unique_lock<std::mutex>* held) : held_(held) {
    if (held_ != nullptr) held_->unlock();
  }
  ~released() {
    if (held_ != nullptr) held_->lock();
  }
  released(const released&) = delete;
  released& operator=(const released&) = delete;

 private:
  std::unique_lock<std::mutex>* held_;
};

bool aborted(const posture_collection& c) { return c.aborted != nullptr && c.aborted->load(); }

// The mock document of a non-production caller, when the posture state has an owner to ask.
void read_mock_document(posture_collection& c) {
  if (c.context == nullptr) return;
  c.production = c.context->posture.production.load();
  if (c.production || c.owner == nullptr) return;
  vesk_call_callback(c.context, &callbacks::get_posture_data, c.mock_path,
                     static_cast<int>(sizeof(c.mock_path)));
  c.mock_path[sizeof(c.mock_path) - 1] = 0;
}

// The cache's report for the request's configuration.
step_end take_cached_report(posture_collection& c) {
  if (!c.use_cache) return step_end::next;
  uint32_t length = 0;
  read_dp_from_cache(c.report.data(), static_cast<uint32_t>(std::min(c.report.size(), c.capacity)),
                     &length, c.cache_version, c.cache_products);
  if (length == 0) return step_end::next;
  c.report.resize(length);
  return step_end::found;
}

// What the collection callbacks gave.
enum class callback_end { none, given, nothing_usable, aborted };

// The report of the owner's collection callbacks (the client's, then the telemetry's, as
// vesk_call_callback calls them), without the posture mutex while they collect. The callbacks
// are taken first: a run asked to give up meanwhile may outlive its context, which it no longer
// reads.
callback_end collect_through_callbacks(posture_collection& c) {
  if (c.owner == nullptr) return callback_end::none;
  const auto client = c.owner->cb.get_posture_data_ex;
  const auto telemetry =
      c.owner->telemetry_mode != 0 ? c.owner->telemetry_cb.get_posture_data_ex : nullptr;
  if (client == nullptr && telemetry == nullptr) return callback_end::none;
  int length = 0;
  {
    const released unlocked(c.held);
    const int initiator = static_cast<int>(c.initiator);
    if (client != nullptr) client(c.report.data(), &length, c.config, initiator);
    if (telemetry != nullptr) telemetry(c.report.data(), &length, c.config, initiator);
  }
  if (aborted(c)) return callback_end::aborted;
  if (length < 1 || static_cast<size_t>(length) > std::min(c.report.size(), c.capacity)) {
    return callback_end::nothing_usable;
  }
  c.report.resize(static_cast<size_t>(length));
  set_dp_cache_memory_copy(c.report.data(), c.report.size());
  return callback_end::given;
}

// The posture layer's own run, without the posture mutex while it collects.
posture_found collect_with_posture_layer(posture_collection& c) {
  const vesk_devposture_t& devposture = *c.devposture;
  const callbacks* cb = c.owner != nullptr ? &c.owner->cb : nullptr;
  const posture_domain_membership_fn domain_membership =
      cb != nullptr ? cb->get_device_domain_joined : nullptr;
  const posture_device_info_fn device_info = cb != nullptr ? cb->get_device_info : nullptr;
  const posture_custom_products_fn custom_products =
      cb != nullptr ? cb->get_device_information : nullptr;
  const bool skip_rtp = devposture.anti_malware_rtp_policy.load() == 2;
  const uint32_t max_wait = devposture.max_wait_on_running_collection.load();
  {
    const released unlocked(c.held);
    if (c.purpose == posture_purpose::periodic) {
      c.code = posture_periodic_collect(c.interval, domain_membership, device_info, c.production,
                                        c.mock_path, custom_products, skip_rtp, c.config, c.force,
                                        max_wait);
    } else {
      vesk_dev_posture_run(&c.collected, domain_membership, device_info, skip_rtp, c.production,
                           c.mock_path, custom_products, c.config, c.initiator, max_wait,
                           &c.status);
    }
  }
  return aborted(c) ? posture_found::aborted : posture_found::posture_layer;
}

}  // namespace

posture_found posture_collection_run(posture_collection& c) {
  read_mock_document(c);
  // A mock document stands for the whole device: neither the cache nor a callback answers.
  if (c.mock_path[0] == 0) {
    if (take_cached_report(c) == step_end::found) return posture_found::cache;
    switch (collect_through_callbacks(c)) {
      case callback_end::given:
        return posture_found::callbacks;
      case callback_end::aborted:
        return posture_found::aborted;
      case callback_end::nothing_usable:
        // The periodic thread leaves the collection to a client that collects itself.
        if (c.purpose == posture_purpose::periodic) return posture_found::failed;
        break;
      case callback_end::none:
        break;
    }
  }
  return collect_with_posture_layer(c);
}
