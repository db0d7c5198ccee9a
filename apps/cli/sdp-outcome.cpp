#include "sdp-outcome.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "cjson/cJSON.h"
#include "sdp-channel.h"
#include "sdp-log-modules.h"
#include "sdp-prompt.h"
#include "sdp-state.h"
#include "vesk-error-texts.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

namespace {

log_desc* const ld = &ld_sdp_app;

// As long as any one-reply action waits for its answer.
constexpr std::chrono::seconds kStateWait{20};
constexpr char kSignedIn[] = "STATE_AUTHENTICATED";
// Codes of 110 and above are shown as the generic error.
constexpr int kCodeGeneric = 12;
constexpr int kCodeLimit = 110;

#define OLOG(level, ...) vesk_log(ld, (level), "connect_outcome", __LINE__, __VA_ARGS__)

// Whether a status document says the client is connected; state gets the state it names.
bool document_says_connected(const char* payload, std::string* state) {
  if (payload == nullptr) return false;
  vesk::cjson_ptr document(cJSON_Parse(payload));
  if (!cJSON_IsObject(document.get())) return false;
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(document.get(), "code");
  const cJSON* named = cJSON_GetObjectItemCaseSensitive(document.get(), "state");
  const cJSON* office = cJSON_GetObjectItemCaseSensitive(document.get(), "connected_via_office");
  if (cJSON_IsString(named)) *state = named->valuestring;
  if (cJSON_IsNumber(code) && code->valuedouble != 0) return false;
  return cJSON_IsTrue(office) || *state == kSignedIn;
}

// Seconds to pass to a read that must end by the deadline (rounded up), 0 when it has passed.
unsigned seconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

}  // namespace

int status_code_of(bool has_code, int32_t code) {
  if (!has_code) return 0;
  // The magnitude as an unsigned number: INT32_MIN has no positive int.
  const uint32_t magnitude =
      code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
  return magnitude >= kCodeLimit ? kCodeGeneric : static_cast<int>(magnitude);
}

const char* status_text(int code) { return vesk_get_err_str(status_code_of(true, code)); }

bool vesk::cli::daemon_connected(std::string* state) {
  state->clear();
  // The document, not the text: the state is a field of it. The request asks for it alone,
  // whatever format the daemon's other callers use.
  if (!service_client_send_command_format(IPC__COMMAND__ID__Status, nullptr, true)) return false;
  const uint32_t asked = service_client_last_request_id();
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  uint8_t buffer[kSdpMessageMax];
  for (;;) {
    const unsigned wait = seconds_until(deadline);
    if (wait == 0) return false;
    const size_t length = service_client_read(buffer, sizeof(buffer), wait);
    if (sdp_check_signal() || length == 0) return false;
    vesk::pbc_ptr<IPCCommand> reply(ipc__command__unpack(nullptr, length, buffer));
    // What the connect's run still says, and any late answer to its requests, is passed over.
    if (!reply || wire_enum(reply->command_id) != IPC__COMMAND__ID__Status ||
        !reply->has_request_id || reply->request_id != asked) {
      continue;
    }
    return document_says_connected(reply->command_payload, state);
  }
}

int vesk::cli::connect_outcome(int result, bool unanswered) {
  const sdp_state& s = sdp();
  // Ended by a signal, or given up for a reason already shown: nothing more to ask.
  if (s.caught_signal != 0 || (result != 0 && !unanswered)) return result;
  std::string state;
  if (daemon_connected(&state)) return 0;
  if (s.caught_signal != 0) return result;
  if (unanswered) {
    OLOG(LOG_LEVEL_ERROR, "No reply from the Vesk client daemon while connecting: %s",
         status_text(kResultNotConnected));
    return kResultNotConnected;
  }
  if (state.empty()) {
    OLOG(LOG_LEVEL_ERROR, "Not connected: the Vesk client daemon did not report its state");
  } else {
    OLOG(LOG_LEVEL_ERROR, "Not connected (the Vesk client is in %s)", state.c_str());
  }
  return s.last_status_code != 0 ? s.last_status_code : kResultNotConnected;
}

int vesk::cli::answer_outcome(int result) {
  const sdp_state& s = sdp();
  if (result != 0) return result;
  if (s.update_failure != 0) return s.update_failure;
  return s.last_status_code;
}

int vesk::cli::signal_outcome() {
  const int caught = sdp().caught_signal;
  return caught != 0 ? kSignalStatusBase + caught : 0;
}
