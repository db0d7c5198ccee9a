// Where a posture report comes from and how it reaches the PoP: the packed report of a sign-in
// or of the cache refresher (from the posture cache, the client's posture data callback or a
// fresh collection run, always with up-to-date OS information), the last periodically
// collected report and its in-tunnel send, and the PoP's answer, which can block the device or
// ask for a new configuration. Logs on "posture", the periodic side on "veskapi".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "posture-run.h"
#include "vesk-posture-state.h"

struct VeskContext;

// 0, -ERR_POSTURE_COLLECT_FAILED, or -ERR_SUSPEND_LOOP when the collection overlapped a
// suspend or a stop (nothing cached). `config` null takes the stored tunnel configuration;
// `force_fresh` skips the cache read and writes a complete fresh report to the cache.
int get_posture_pb(vesk_devposture_t* devposture, VeskContext* context, uint8_t* out,
                   size_t* out_size, size_t capacity, const vesk_dev_posture_config_t* config,
                   bool force_fresh, posture_collect_initiator initiator);

// Adds the context's current OS information to a packed report (refreshing the device
// description first when it holds no OS details); true when the text is not empty afterwards.
bool fill_packed_report_os_info(VeskContext* context, std::string* packed);

// One periodic collection into the last periodic report, unless one of the same configuration
// version is younger than the interval (and force is false). 0, or 47 when it failed.
int posture_periodic_collect(uint32_t interval, posture_domain_membership_fn domain_membership,
                             posture_device_info_fn device_info_cb, bool production,
                             const char* mock_path, posture_custom_products_fn custom_products,
                             bool skip_rtp_check, const vesk_dev_posture_config_t* config,
                             bool force, uint32_t max_wait_seconds);
// A copy of the last periodic report with the given OS information; none without one.
std::unique_ptr<posture_report> posture_report_prepare_cached_pb_request(
    int os_type, const os_info_texts& os_details);

// The packed report the posture thread or the tunnelless reporter left for the next send;
// reports longer than VESK_POSTURE_PB_CAPACITY are not stored. One lock guards it.
void posture_store_periodic_pb(const uint8_t* data, size_t length);
void posture_clear_periodic_pb();

// Sends the stored periodic report, or else the last periodic report (which then goes to the
// cache too), in-tunnel; 0 or -ERR_UNKNOWN. On the tunnel loop's thread.
int posture_periodic_send(VeskContext* context);
// The posture thread's hand-over, run on the tunnel loop's thread: a failed send ends the
// tunnel with ERR_POSTURE_REPORT_FAILED.
void posture_thread_loop_callback(void* context);

// 0, or -ERR_POSTURE_REPORT_FAILED when the PoP blocked the device (the client is stopped, or
// reconnected when always-on is enabled).
int posture_report_handle_response(VeskContext* context,
                                   const Proto__DtlsCmdV2__DevicePostureReportResp* response);

void posture_clear_cache_if_enabled(VeskContext* context);

// The process-wide report state (library start-up and clean-up).
void posture_report_mutex_init();
void posture_report_mutex_destroy();
