// A received command envelope (the payload of a type-250 tunnel message) through the
// classifier, then, for each command the client handles, through the reader or answer of its
// payload as the tunnel engine calls them. An answer the client builds must read back as the
// response it meant.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enums.pb-c.h"
#include "tun-cmd-envelope.h"
#include "tun-cmd-payloads.h"
#include "vesk-pbc-received.h"
#include "vesk-unique.h"

namespace {

constexpr int kRequest = PROTO__DTLS_CMD_V2__COMMAND__TYPE__request;
constexpr int kResponse = PROTO__DTLS_CMD_V2__COMMAND__TYPE__response;

// The answer in out must be one whole tunnel message: the header of a type-250 message whose
// length is that of the envelope behind it, a response to id with the request's correlation id.
void check_answer(const uint8_t* out, size_t size, int id, uint32_t correlation_id) {
  if (size < TUN_MSG_HEADER_SIZE) std::abort();
  const uint32_t type = out[0] | out[1] << 8;
  const uint32_t length = out[4] | out[5] << 8 | out[6] << 16 | static_cast<uint32_t>(out[7]) << 24;
  if (type != TUN_MSG_TYPE_COMMAND_V2 || length != size - TUN_MSG_HEADER_SIZE) std::abort();
  vesk::pbc_ptr<Proto__DtlsCmdV2__Command> answer(
      proto__dtls_cmd_v2__command__unpack(nullptr, length, out + TUN_MSG_HEADER_SIZE));
  if (!answer || !tun_cmd_matches_pending(answer.get(), correlation_id, id)) std::abort();
}

void answer_request(const tun_cmd_received& received, int id, uint32_t correlation_id) {
  uint8_t out[TUN_CMD_ANSWER_BUFFER_SIZE];
  size_t size = sizeof(out);
  switch (id) {
    case PROTO__DTLS_CMD_V2__COMMAND__ID__echo: {
      const auto* req = received.payload_as<Proto__DtlsCmdV2__EchoReq>();
      if (tun_cmd_answer_echo(req, correlation_id, out, &size) == 0)
        check_answer(out, size, id, correlation_id);
      break;
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test: {
      const auto* req = received.payload_as<Proto__DtlsCmdV2__PmtudTestReq>();
      if (tun_cmd_answer_pmtud(req, correlation_id, out, &size) == 0)
        check_answer(out, size, id, correlation_id);
      break;
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect: {
      const auto* req = received.payload_as<Proto__DtlsCmdV2__DisconnectReq>();
      disconnect_info info{};
      const int code = parse_disconnect_pbs(req, &info);
      if (code > 0 || code != info.code) std::abort();
      (void)disconnect_command_action(&info);
      (void)disconnect_logout_action(&info);
      disconnect_info_release(&info);
      break;
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update: {
      const auto* req = received.payload_as<Proto__DtlsCmdV2__ConfigurationUpdateReq>();
      always_on_update update;
      configuration_update_read(req, PROTO__CLIENT_OS_TYPE__OS_LINUX, &update);
      const std::string json = always_on_config_json(&update);
      if (json.empty() || json.find("\"bypass_seed\" : \"________________\"") == std::string::npos)
        std::abort();
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tun_cmd_counters counters{};
  tun_cmd_received received;
  const int rc = tun_cmd_receive(data, size, &counters, &received);
  if (rc != 0) {
    // A dropped command keeps its envelope (when that unpacked) but never a payload; an
    // envelope that does not unpack is counted nowhere.
    const uint64_t counted = counters.unknown + counters.unsupported;
    if (rc > 0 || received.payload || counted > 1 || (!received.envelope && counted != 0)) {
      std::abort();
    }
    return 0;
  }
  const Proto__DtlsCmdV2__Command* cmd = received.command();
  const int id = wire_enum(cmd->command_id);
  const int type = wire_enum(cmd->command_type);
  (void)tun_cmd_id_name(id);
  (void)tun_cmd_type_name(type);
  (void)tun_cmd_is_register_answer(cmd);
  // Only requests and responses are handled, and a response matches its own pending entry.
  if (type != kRequest && type != kResponse) std::abort();
  if (type == kResponse && !tun_cmd_matches_pending(cmd, cmd->correlation_id, id)) std::abort();
  if (type == kRequest) answer_request(received, id, cmd->correlation_id);
  return 0;
}
