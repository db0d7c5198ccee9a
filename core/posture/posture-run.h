// One posture collection run: a posture configuration in, one report out (the device's own
// entries, the framework's products collected by the worker program or in this process, the
// client's custom products, the directory memberships) with a collection status. Also the
// life of the process-wide framework wrapper (set-up thread, re-set-up, teardown) and the
// running guard that keeps one run at a time and teardown away from a running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "posture-config-store.h"
#include "posture-report.h"
#include "register-messages.h"

enum posture_collect_initiator : int {
  COLLECT_POSTURE_INITIATOR_UT = 0,
  COLLECT_POSTURE_INITIATOR_PERIODIC = 1,
  COLLECT_POSTURE_INITIATOR_TNLS = 2,
  COLLECT_POSTURE_INITIATOR_ON_DEMAND = 3,
  COLLECT_POSTURE_INITIATOR_CACHE = 4,
};

// Fills the (zeroed) membership record.
using posture_domain_membership_fn = void (*)(posture_joined_domain* domain);
// The daemon's device-information callback; the run passes no context.
using posture_device_info_fn = int (*)(void* context, device_info* info);
// Supplies the custom products of one type: a malloc'd list and its length.
using posture_custom_products_fn = int (*)(int type, const vesk_dev_posture_config_t* config,
                                           posture_custom_product** head, uint32_t* count);

// The bits of the products bitmask that go to the custom products callback (1, 11, 12, 13).
constexpr uint64_t POSTURE_CUSTOM_PRODUCTS = 0x1C01;

void vesk_dev_posture_init_locks();
// Also frees the stored configurations.
void vesk_dev_posture_destroy_locks();
// Starts the "posture setup" thread, which sets the framework up; nothing waits for it.
void vesk_start_device_posture();
// Joins the set-up thread, then tears the framework down.
void vesk_stop_device_posture();
// 1 already initialised, 0 initialised now, -1 not initialised.
int vesk_dev_posture_setup();
// Leaves the wrapper alive when a run keeps the guard for 60 seconds.
void vesk_dev_posture_teardown();
bool vesk_dev_posture_is_initialized();

// `max_wait_seconds` bounds the wait for a running collection and for the worker program (0
// means 60). A report comes back also with a non-zero status; the status tells whether to use
// it.
void vesk_dev_posture_run(std::unique_ptr<posture_report>* report,
                          posture_domain_membership_fn domain_membership,
                          posture_device_info_fn device_info_cb, bool skip_rtp_check,
                          bool production, const char* mock_path,
                          posture_custom_products_fn custom_products,
                          const vesk_dev_posture_config_t* config,
                          posture_collect_initiator initiator, uint32_t max_wait_seconds,
                          uint32_t* status);
// A run of the stored configuration; its report is only logged.
void vesk_dev_posture_run_on_demand(posture_domain_membership_fn domain_membership,
                                    posture_device_info_fn device_info_cb,
                                    posture_custom_products_fn custom_products);

// The length of the "second" the guard waits and set-up retries count in (tests shorten it).
void vesk_dev_posture_set_pace(std::chrono::milliseconds second);
