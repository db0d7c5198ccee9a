// The library's requests to the PoP over the in-tunnel transports, on the client thread:
//   - the configuration revision ("/api_v1/get_configuration_revision.json") and, when a
//     revision changed, the configuration ("/api_v1/get_site_configuration.json"), parsed,
//     merged with the work folder's "manual_config_merge.json" on test formations, masked and
//     handed to the context (vesk-context-updates.h, conf-update.h);
//   - the in-tunnel keepalive ("/api_v1/keepalive"), throttled to one per 3 s, whose answer
//     marks the PoP as responding and gives a round-trip time;
//   - the re-authentication with a token and posture or certificate data, the headless
//     (device-code) login's acquire and poll, and the logout ("/logout", sent once more after a
//     failure).
// The posture and detected-network reports are the library's (vesk-posture-state.h); they go
// through the same handler (context_request_handler). Logs on "vesktdt"; no token, device code
// or form body is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ITunnelHttp.h"

struct VeskContext;
namespace vesk::vesklib {
class TDT;
}

// The revisions of the last configuration applied, process-wide; zeroed (with the logout
// failure counter) by tdt_clients_init, which every start of the request transport runs.
struct tdt_revisions {
  uint64_t account = 0;
  uint64_t site = 0;
  std::string bypass_seed_uid;  // at most 63 characters, empty when none
  uint32_t tunnel = 0;
};
void tdt_clients_init();
// The end of that request transport: the records of its flows still waiting are freed (the
// transport drops those flows without a callback).
void tdt_clients_destroy(const vesk::vesklib::TDT* tdt);
// Flows of these clients waiting for an answer or a failure, across transports.
size_t tdt_clients_in_flight();
tdt_revisions tdt_last_applied_revisions();

// The handler the configuration, posture and detected-network requests go through: the TCP
// endpoint while it is initialised, else the request transport; null when the context has
// neither.
vesk::vesklib::ITunnelHttpRequestHandler* context_request_handler(const VeskContext* ctx);
// Points the tunnel record's keepalive and revision steps at these requests and the posture
// reports at context_request_handler; steps the session already set are kept.
void tdt_clients_attach(VeskContext* ctx);

// Starts one revision request when updates are allowed (checkIfUpdatesEnabled).
void tdt_create_revision_file_request(VeskContext* ctx);

// The keepalive timer's request; ignored while one sent less than 3000 ms ago is outstanding.
void tdt_prepare_and_dispatch_keepalive(VeskContext* ctx);

// A form POST of "state=<token>&device_posture=<data>" (or device_cert) to `path` at the
// identity service's address; its answer (or its failure, with no text) goes to the daemon's
// re-authentication slot. True when the request was started.
bool tdt_create_reauth_with_token_and_data_request_ex(void* context, const char* path,
                                                      const char* token, bool posture,
                                                      const uint8_t* data, size_t length,
                                                      int final_block_ms);

// The headless login's request: an acquire GETs `path` as it is; a poll (whose path must carry
// "&device_code=") POSTs the query of `path` as a form to its path with "?device_login=true".
// The answer goes to vesk_unauth_headless_on_transport_response / _failure with `generation`.
// The request id (for TDT cancelRequest), 0 when it was not started.
uint64_t tdt_create_headless_unauth_login_request(VeskContext* ctx, const char* path,
                                                  uint32_t generation, bool acquire);

// The logout. Its answer goes to tdt_cb_on_unauth_register_response; a failure sends it once
// more, and when that fails too the daemon hears it on the failure slot ("Logout") and `done`,
// when given, hears -ERR_TDT_NETWORK_FAILED (0 when the PoP answered). True when started.
using tdt_logout_done_fn = void (*)(VeskContext* ctx, int result);
bool tdt_create_logout_request(VeskContext* ctx, tdt_logout_done_fn done = nullptr);
