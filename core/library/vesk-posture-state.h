// Device posture as a library context carries it: the posture block that device posture works
// on, the context values it reads and sets (the PoP group, the cached-data flag, the posture
// timer, the device-certificate state), the table through which the
// library, the tunnel engine and the sign-in code reach device posture (which sits above them),
// and the in-tunnel posture and detected-networks reports with what they need of the context's
// connection. Both tables are installed before vesk_init; an entry left empty is skipped with a
// log line naming it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "register-messages.h"

struct VeskContext;
struct vesk_dev_posture_config_t;
class VeskConfig;
namespace vesk::vesklib {
class ITunnelHttpRequestHandler;
}
struct Proto__DtlsCmdV2__DevicePostureReportResp;

constexpr size_t VESK_DEV_CERT_SIZE = 4096;
// The decrypted challenge as text, its terminator included.
constexpr size_t VESK_DEV_CERT_CHALLENGE_SIZE = 512;
// Every packed report the posture paths hand around fits this buffer.
constexpr size_t VESK_POSTURE_PB_CAPACITY = 8192;
// The test-mode data path a client's callback may give.
constexpr size_t VESK_POSTURE_TEST_PATH_SIZE = 256;

// What the device answered in the device-certificate steps of a sign-in; status is a value of
// certificate_err_codes (0 no_error ... 6 unknown).
struct vesk_dev_cert_state_t {
  uint8_t certificate[VESK_DEV_CERT_SIZE];
  int32_t certificate_len;  // 0 or less: no certificate
  char challenge[VESK_DEV_CERT_CHALLENGE_SIZE];
  int32_t status;
};

// The posture block of a context. The tunnel loop, the posture thread and the cache refresher
// read and set it from their own threads: every field is atomic or set once.
struct vesk_devposture_t {
  std::atomic<uint32_t> periodic_interval{0};  // seconds; 0: no periodic posture
  std::atomic<uint64_t> posture_products_bitmask{0};
  std::atomic<int32_t> last_report_state{0};  // error code of the last in-tunnel report
  std::atomic<int32_t> anti_malware_rtp_policy{0};  // 0 to 2; 2 skips the RTP check
  std::atomic<int32_t> force_periodic{0};
  std::atomic<uint32_t> suspend_generation{0};
  std::atomic<uint32_t> max_wait_on_running_collection{0};  // seconds; 0 means 60 in a run
  std::atomic<bool> cache_enabled{false};
  // The context that holds the block (its callbacks and device description); set when the
  // context is built.
  VeskContext* context = nullptr;
};

struct vesk_posture_state {
  vesk_devposture_t devposture;
  // The posture timer on the context's timer list (0: none); the tunnel loop's thread only.
  uint32_t timer_id = 0;
  // The PoP group is "production" (set by the registration answer).
  std::atomic<bool> production{false};
  // A report was served from the posture cache since the last periodic send.
  std::atomic<bool> cached_data{false};
  // The device-certificate steps of the sign-in, on the tunnel loop's thread.
  vesk_dev_cert_state_t cert_state{};
};

// Binds the block to its context (the context's constructor).
void vesk_posture_state_bind(VeskContext* context);

// The force-periodic flag: exchanged atomically; a change of its truth value is logged
// ("set_force_periodic_posture: false => true"). Without a context both log a critical error
// and answer false.
bool set_force_periodic_posture(VeskContext* context, bool value);
bool get_force_periodic_posture(const VeskContext* context);
void set_posture_anti_malware_rtp_policy(VeskContext* context, int32_t policy);
void set_max_wait_on_running_collection(VeskContext* context, uint32_t seconds);

// Device posture's entries for the library, the tunnel engine and the sign-in code.
struct vesk_posture_hooks {
  // Every configuration the PoP delivers, on the tunnel loop's thread.
  void (*apply_configuration)(VeskContext* context, const VeskConfig* config);
  // The last step of cancelling the tunnel's recurring timers.
  void (*cancel_periodic)(VeskContext* context);
  // The context's message queue goes away: the posture thread gives up at its next check.
  void (*request_thread_stop)();
  // A posture report request ended with this error code (report type not 0).
  void (*handle_state)(VeskContext* context, int error, int report_type);
  // The PoP's answer to a posture report: 0, or -ERR_POSTURE_REPORT_FAILED (blocked).
  int (*handle_response)(VeskContext* context,
                         const Proto__DtlsCmdV2__DevicePostureReportResp* response);
  // A packed report for the sign-in (device posture needed): 0 or a negative error.
  int (*get_posture_pb)(VeskContext* context, uint8_t* out, size_t* out_size, size_t capacity);
  // The packed certificate request of the CERT_NEEDED and CERT_CHALLENGE_NEEDED steps, made
  // from the context's certificate callbacks into the context's certificate state.
  int (*certificate_step)(VeskContext* context, const char* hint, uint8_t* out, size_t* out_size,
                          size_t capacity);
  int (*challenge_step)(VeskContext* context, const uint8_t* challenge, size_t length,
                        uint8_t* out, size_t* out_size, size_t capacity);
  // Clears the posture cache when the context's block has it enabled.
  void (*clear_cache_if_enabled)(VeskContext* context);
  // The stored posture configuration of a type (0 the tunnel's): merged from a record, and
  // copied out (false when none is stored).
  void (*store_config)(int type, const vesk_dev_posture_config_t* config);
  bool (*copy_stored_config)(int type, vesk_dev_posture_config_t* out);
};

// What the in-tunnel posture and detected-networks reports need of the context's connection;
// whoever owns the context's transports installs it.
struct vesk_posture_requests {
  // The context's in-tunnel request handler (the TCP endpoint when it is active, else the
  // datagram transport), on the tunnel loop's thread; null when the context has none.
  vesk::vesklib::ITunnelHttpRequestHandler* (*tunnel_http_handler)(const VeskContext* context);
  // Always-on is enabled for this device's type (the tunnel engine's switches).
  bool (*is_always_on_enabled)(const VeskContext* context);
};

// Copy the table; null clears it. Called on the main thread before vesk_init.
void vesk_set_posture_hooks(const vesk_posture_hooks* hooks);
const vesk_posture_hooks& vesk_get_posture_hooks();
void vesk_set_posture_requests(const vesk_posture_requests* requests);

// The in-tunnel reports, posted to the PoP's service address through the context's request
// handler; 0 when the request was started, else a negative error (nothing follows then).
// The posture report ("/api_v1/device_posture_report.pb") hands the PoP's answer to device
// posture's handle_response and stores every outcome with tdt_cb_device_posture_set_state,
// report type 2 (-ERR_TDT_NETWORK_FAILED when the transport failed or the answer does not
// unpack; nothing when the transport was torn down). The detected-networks report
// ("/api_v1/detected_networks_report.pb") only logs the answer's result.
int tdt_create_posture_report_request(VeskContext* context, const uint8_t* data, size_t length);
int tdt_create_detected_networks_report(VeskContext* context, std::vector<uint8_t> report);
// False without an installed answer.
bool vesk_is_always_on_enabled(const VeskContext* context);

// A posture report request's outcome: logged by its error name, handed to device posture when
// the report type is not 0, and kept as the block's last report state.
void tdt_cb_device_posture_set_state(VeskContext* context, int error, int report_type);
