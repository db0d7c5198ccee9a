/*
 * Classifies, unpacks and builds tunnel command envelopes. An incoming envelope is unpacked first;
 * its type and id then pick a rule from one of two switch tables, and the rule's descriptor
 * decides how the nested payload bytes are unpacked. An outgoing envelope is filled in on the
 * stack, measured, and packed behind the space left for the tunnel message header. No state is
 * kept here between calls: counters, output records and buffers belong to the caller.
 */
#include "tun-cmd-envelope.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "messages-log.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"

namespace {

constexpr int kRequest = PROTO__DTLS_CMD_V2__COMMAND__TYPE__request;
constexpr int kResponse = PROTO__DTLS_CMD_V2__COMMAND__TYPE__response;

tun_cmd_rule handled(const ProtobufCMessageDescriptor* desc, bool required) {
  return {TUN_CMD_HANDLED, desc, required};
}

// Ids with a case are decided there and the range check after the switch sorts the rest, so a
// newly handled request needs its own case or it is refused.
tun_cmd_rule request_rule(int id) {
  switch (id) {
    case PROTO__DTLS_CMD_V2__COMMAND__ID__echo:
      return handled(&proto__dtls_cmd_v2__echo_req__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect:
      // Unpacked only to check its form: an empty payload is acted on, an absent one is not.
      return handled(&proto__dtls_cmd_v2__reconnect_req__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test:
      return handled(&proto__dtls_cmd_v2__pmtud_test_req__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect:
      return handled(&proto__dtls_cmd_v2__disconnect_req__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update:
      return handled(&proto__dtls_cmd_v2__configuration_update_req__descriptor, true);
    // Decided ahead of the range check below, so this id is unknown rather than unsupported,
    // whatever its number.
    case PROTO__DTLS_CMD_V2__COMMAND__ID__report_stability_level:
      return {TUN_CMD_UNKNOWN, nullptr, false};
    default:
      break;
  }
  if (id >= 1 && id <= PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update)
    return {TUN_CMD_UNSUPPORTED, nullptr, false};
  return {TUN_CMD_UNKNOWN, nullptr, false};
}

tun_cmd_rule response_rule(int id) {
  switch (id) {
    case PROTO__DTLS_CMD_V2__COMMAND__ID__echo:
      return handled(&proto__dtls_cmd_v2__echo_resp__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive:
      return handled(nullptr, false);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__get_info:
      return handled(&proto__dtls_cmd_v2__get_info_resp__descriptor, true);
    case PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass:
      // The PoP's acknowledgement of a bypass report completes the pending report; without
      // it a delivered report could not be told from a lost one.
      return handled(nullptr, false);
    default:
      break;
  }
  // Responses have their own upper bound, disconnect (22), where requests stop at
  // configuration_update. Id 0 and negative ids fall outside both ranges and stay unknown.
  if (id >= 1 && id <= PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect)
    return {TUN_CMD_UNSUPPORTED, nullptr, false};
  return {TUN_CMD_UNKNOWN, nullptr, false};
}

}  // namespace

// The type is judged before the id, so an envelope with a bad type never reaches the id tables,
// even when its id is unknown too.
tun_cmd_rule tun_cmd_rule_for(int command_type, int command_id) {
  if (command_type == kRequest) return request_rule(command_id);
  if (command_type == kResponse) return response_rule(command_id);
  return {TUN_CMD_BAD_TYPE, nullptr, false};
}

const char* tun_cmd_id_name(int command_id) {
  return proto_enum_value_name(command_id, &proto__dtls_cmd_v2__command__id__descriptor);
}

const char* tun_cmd_type_name(int command_type) {
  return proto_enum_value_name(command_type, &proto__dtls_cmd_v2__command__type__descriptor);
}

int tun_cmd_receive(const uint8_t* data, size_t len, tun_cmd_counters* counters,
                    tun_cmd_received* out) {
  VESK_ASSERT(counters != nullptr && out != nullptr);
  // Cleared before anything can fail, so a reused record never shows the previous command's
  // messages after an error return.
  out->envelope.reset();
  out->payload.reset();

  pbc_message_ptr envelope(
      protobuf_c_message_unpack(&proto__dtls_cmd_v2__command__descriptor, nullptr, len, data));
  if (!envelope) {
    VLOG_E(&g_log_tuncmd, "cannot allocate memory for protobuf command");
    return -ERR_MEM;
  }
  const auto* cmd = reinterpret_cast<const Proto__DtlsCmdV2__Command*>(envelope.get());
  const int id = wire_enum(cmd->command_id);
  const int type = wire_enum(cmd->command_type);
  VLOG_D(&g_log_tuncmd, "handling tunnel command v2 (%s %s corr_id=%u)", tun_cmd_type_name(type),
         tun_cmd_id_name(id), cmd->correlation_id);

  // Handed over before the verdict is looked at, which is what leaves the envelope with the caller
  // on the failure paths below. cmd stays usable: the move changes the owner, not the address of
  // the message.
  out->envelope = std::move(envelope);
  const tun_cmd_rule rule = tun_cmd_rule_for(type, id);
  switch (rule.verdict) {
    case TUN_CMD_BAD_TYPE:
      VLOG_E(&g_log_tuncmd, "error in tunnel command v2 type %d", type);
      return -ERR_TYPE;
    case TUN_CMD_UNKNOWN:
      counters->unknown++;
      VLOG_E(&g_log_tuncmd, "unknown tunnel command v2 id %d", id);
      return -ERR_TYPE;
    case TUN_CMD_UNSUPPORTED:
      counters->unsupported++;
      if (type == kRequest) {
        VLOG_D(&g_log_tuncmd, "unsupported tunnel command v2 request %s", tun_cmd_id_name(id));
      } else {
        VLOG_W(&g_log_tuncmd, "unsupported tunnel command v2 response %s", tun_cmd_id_name(id));
      }
      return -ERR_NOT_SUPPORTED;
    case TUN_CMD_HANDLED:
      break;
  }

  // A payload nobody expects is only logged and the command still succeeds, with out->payload left
  // null.
  if (rule.payload_desc == nullptr) {
    if (cmd->has_command_payload)
      VLOG_W(&g_log_tuncmd, "command (no desc) arrived with unexpected payload");
  } else if (!cmd->has_command_payload) {
    VLOG_W(&g_log_tuncmd, "command %s arrived without payload", tun_cmd_id_name(id));
    return -ERR_ARG;
  } else {
    // The envelope carries the payload as opaque bytes, so this is a second, separate unpack with
    // the descriptor from the rule. Malformed payload bytes also give null here, not just a failed
    // allocation.
    pbc_message_ptr payload(protobuf_c_message_unpack(
        rule.payload_desc, nullptr, cmd->command_payload.len, cmd->command_payload.data));
    if (!payload) {
      VLOG_E(&g_log_tuncmd, "cant allocate request!");
      return -ERR_MEM;
    }
    out->payload = std::move(payload);
  }
  return 0;
}

void init_tun_cmd_v2(Proto__DtlsCmdV2__Command* cmd, int command_id, int command_type,
                     uint32_t correlation_id, const uint8_t* payload, size_t len) {
  // Must come first: it overwrites the whole struct, including any field set earlier.
  proto__dtls_cmd_v2__command__init(cmd);
  cmd->command_id = static_cast<Proto__DtlsCmdV2__CommandId>(command_id);
  cmd->command_type = static_cast<Proto__DtlsCmdV2__CommandType>(command_type);
  cmd->correlation_id = correlation_id;
  // The pointer, not the length, decides presence: a null payload leaves the field absent and len
  // unused, while a non-null one with len 0 sends an empty field.
  if (payload != nullptr) {
    cmd->has_command_payload = 1;
    // The cast only satisfies the generated struct type. The bytes are borrowed, so they must
    // outlive every use of cmd, and cmd must not be released as if it owned them.
    cmd->command_payload.data = const_cast<uint8_t*>(payload);
    cmd->command_payload.len = len;
  }
}

int prepare_tun_cmd_v2(int command_id, int command_type, const uint8_t* payload, size_t payload_len,
                       uint8_t* out, size_t* size, uint32_t correlation_id) {
  VESK_ASSERT(out && size && (*size));
  Proto__DtlsCmdV2__Command cmd;
  init_tun_cmd_v2(&cmd, command_id, command_type, correlation_id, payload, payload_len);
  const size_t packed = proto__dtls_cmd_v2__command__get_packed_size(&cmd);
  // Checked before the first write, so on failure neither out nor *size has changed. A 20-byte
  // envelope needs 20 + TUN_MSG_HEADER_SIZE bytes, and a buffer of exactly that size is accepted.
  if (*size < packed + TUN_MSG_HEADER_SIZE) {
    VLOG_E(&g_log_tuncmd, "buffer size not enough for tunnel command");
    return -ERR_BUFFER_SPACE;
  }
  proto__dtls_cmd_v2__command__pack(&cmd, out + TUN_MSG_HEADER_SIZE);
  // The length in the header counts the envelope alone; *size, set next, counts the header as
  // well.
  tun_msg_write_header(out, TUN_MSG_TYPE_COMMAND_V2, static_cast<uint32_t>(packed));
  *size = packed + TUN_MSG_HEADER_SIZE;
  VLOG_D(&g_log_tuncmd, "prepared tun cmd %s v2 (%s, corr_id=%u)", tun_cmd_type_name(command_type),
         tun_cmd_id_name(command_id), correlation_id);
  VLOG_V(&g_log_tuncmd, "request packed size=%u", static_cast<unsigned>(payload_len));
  VLOG_V(&g_log_tuncmd, "command packed size=%lu", static_cast<unsigned long>(packed));
  return 0;
}

// Built as (seconds mod 64) * 1000000 + microseconds. For 130 s and 250000 us, 130 mod 64 is 2 and
// the id is 2250000. The largest result, 63999999, fits easily in 32 bits.
uint32_t tun_cmd_correlation_id(const struct timeval* now) {
  int64_t seconds = static_cast<int64_t>(now->tv_sec) % 64;
  // The remainder of a negative number is negative in C++, so a clock before 1970 is shifted back
  // into 0..63: -1 becomes 63.
  if (seconds < 0) seconds += 64;
  return static_cast<uint32_t>(seconds * 1000000 + (now->tv_usec % 1000000));
}

uint32_t tun_cmd_correlation_id_now() {
  struct timeval now = {};
  gettimeofday(&now, nullptr);
  return tun_cmd_correlation_id(&now);
}

// Ids repeat, so the id alone does not identify a request; the command id has to agree as well. A
// null response matches nothing.
bool tun_cmd_matches_pending(const Proto__DtlsCmdV2__Command* response, uint32_t correlation_id,
                             int command_id) {
  return response != nullptr && wire_enum(response->command_type) == kResponse &&
         response->correlation_id == correlation_id && wire_enum(response->command_id) == command_id;
}

// response_rule has no case for this command, so tun_cmd_receive returns an error for it. The test
// therefore reads only the envelope, which that function leaves in its output record even then.
bool tun_cmd_is_register_answer(const Proto__DtlsCmdV2__Command* cmd) {
  return cmd != nullptr &&
         wire_enum(cmd->command_id) == PROTO__DTLS_CMD_V2__COMMAND__ID__register_vpn_client &&
         wire_enum(cmd->command_type) == kResponse &&
         cmd->correlation_id == TUN_CMD_REGISTER_CORRELATION_ID &&
         cmd->has_command_payload;
}
