// Device posture out of tunnel: behind an edgebox, on the user-awareness thread, the tunnel
// API gets the device's posture report ("submit_posture", with the tunnelless posture
// configuration fetched first from "posture_config.json") and proof that the device holds its
// certificate ("get_certificate_hint", "check_certificate", "validate_challenge"). Requests
// with a body are signed with the user-awareness key; the report ids of the answers go back to
// the collector, which returns them with every configuration fetch. Logs on "tnls_dp".
#pragma once

#include <cstddef>
#include <cstdint>

#include "posture-cert.h"
#include "posture-run.h"
#include "tunnelless-collector.h"

// The daemon's posture callbacks, then the OS type number (3 on Linux).
struct tnls_dp_callbacks {
  posture_certificate_fn certificate;              // 0
  posture_challenge_fn challenge;                  // 1
  posture_domain_membership_fn domain_membership;  // 2
  // 3: copies a configured test-mode path into the buffer, or nothing.
  void (*test_mode_path)(char* buffer, size_t size);
  // 4: fills a packed report itself (buffer of *length bytes on entry).
  int (*custom_collection)(uint8_t* buffer, size_t* length,
                           const vesk_dev_posture_config_t* config, int initiator);
  posture_custom_products_fn custom_products;  // 5
  posture_device_info_fn device_info;          // 6
  int32_t os_type;
};

struct tnls_dp_ctx;

// Pending bits of a failed pass.
constexpr uint32_t TNLS_DP_PENDING_POSTURE = 1;
constexpr uint32_t TNLS_DP_PENDING_CERTIFICATE = 2;

// 0, or -1 (nothing made).
int tnls_dp_init_ctx(tnls_dp_ctx** out, const tnls_dp_callbacks* callbacks);
// The collector is borrowed: the user-awareness processor keeps it alive.
void tnls_dp_set_collector(tnls_dp_ctx* context, tunnelless_collector_instance* collector);
// One pass: 0, or the pending bits after the first failure of a streak (a second failure in
// a row answers 0 and waits for the next due time).
int collect_tnls_dp(tnls_dp_ctx* context, bool forced);
void tnls_dp_free_ctx(tnls_dp_ctx* context);

// Whether the last certificate check found a matching certificate (process-wide).
bool tnls_dp_last_cert_matched();

// The wall clock of the due times (tests present their own; null restores time()).
void tnls_dp_set_clock(int64_t (*now)());
