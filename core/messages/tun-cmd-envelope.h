// The tunnel command envelope: how a received envelope is classified and unpacked, how one is
// built into a tunnel message, and how correlation ids are chosen and matched.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dtls_commands_v2.pb-c.h"
#include "tun-msg-frame.h"  // a type-250 tunnel message carries exactly one packed envelope
#include "vesk-unique.h"

// Buffer sizes of the senders: the echo and path-MTU answers, and the bypass report.
constexpr size_t TUN_CMD_ANSWER_BUFFER_SIZE = 2000;
constexpr size_t TUN_CMD_BYPASS_REPORT_BUFFER_SIZE = 2016;
constexpr uint32_t TUN_CMD_BYPASS_REPORT_TIMEOUT_SEC = 5;
// The registration exchange always uses this correlation id.
constexpr uint32_t TUN_CMD_REGISTER_CORRELATION_ID = 1234;

enum tun_cmd_verdict {
  TUN_CMD_HANDLED = 0,
  TUN_CMD_UNSUPPORTED = 1,  // counted as unsupported, ERR_NOT_SUPPORTED
  TUN_CMD_UNKNOWN = 2,      // counted as unknown, ERR_TYPE
  TUN_CMD_BAD_TYPE = 3,     // neither request nor response: ERR_TYPE, counted nowhere
};

// What the receiver does with one (command type, command id) pair.
struct tun_cmd_rule {
  tun_cmd_verdict verdict;
  // The message the payload unpacks as; null when nothing of the payload is read.
  const ProtobufCMessageDescriptor* payload_desc;
  // A handled command that reads a payload is dropped with ERR_ARG when it carries none.
  bool payload_required;
};

tun_cmd_rule tun_cmd_rule_for(int command_type, int command_id);

// The fifth and sixth of the library's counters.
struct tun_cmd_counters {
  uint64_t unknown;
  uint64_t unsupported;
};

using pbc_message_ptr = vesk::pbc_ptr<>;

// A received envelope that the client handles, with its unpacked payload (null when the
// command has none that the client reads). Both are freed with the record.
struct tun_cmd_received {
  pbc_message_ptr envelope;
  pbc_message_ptr payload;

  const Proto__DtlsCmdV2__Command* command() const {
    return reinterpret_cast<const Proto__DtlsCmdV2__Command*>(envelope.get());
  }
  template <typename T>
  const T* payload_as() const {
    return reinterpret_cast<const T*>(payload.get());
  }
};

// Unpacks and classifies one envelope (the payload of a type-250 tunnel message). Returns 0
// for a handled command (out filled), or -ERR_MEM (envelope or payload does not unpack),
// -ERR_ARG (required payload absent), -ERR_NOT_SUPPORTED or -ERR_TYPE; the two counters
// are advanced for unsupported and unknown commands. Nothing is ever answered from here.
// Whenever the envelope itself unpacked, out->envelope holds it, failures included: a null
// envelope after -ERR_MEM tells a broken envelope from a broken payload.
// Handled responses (echo, keepalive, get_info, report_never_off_bypass) go to the pending
// request keyed by (correlation id, command id); keepalive and bypass-report answers carry no
// payload that is read.
int tun_cmd_receive(const uint8_t* data, size_t len, tun_cmd_counters* counters,
                    tun_cmd_received* out);

// Initialises an envelope; command_payload is present (possibly empty) whenever payload is
// not null and points into the caller's memory.
void init_tun_cmd_v2(Proto__DtlsCmdV2__Command* cmd, int command_id, int command_type,
                     uint32_t correlation_id, const uint8_t* payload, size_t len);

// Builds the whole tunnel message (header and envelope) into out; *size holds the buffer's
// size on entry and the message's size on success. -ERR_BUFFER_SPACE when it does not fit.
int prepare_tun_cmd_v2(int command_id, int command_type, const uint8_t* payload, size_t payload_len,
                       uint8_t* out, size_t* size, uint32_t correlation_id);

// The correlation id of a request the client originates, from one wall-clock reading: repeats
// every 64 seconds.
uint32_t tun_cmd_correlation_id(const struct timeval* now);
uint32_t tun_cmd_correlation_id_now();

// Whether a response belongs to the pending request keyed by (correlation id, command id).
bool tun_cmd_matches_pending(const Proto__DtlsCmdV2__Command* response, uint32_t correlation_id,
                             int command_id);

// The registration exchange's answer: register_vpn_client, response, id 1234, with a payload.
bool tun_cmd_is_register_answer(const Proto__DtlsCmdV2__Command* cmd);

const char* tun_cmd_id_name(int command_id);
const char* tun_cmd_type_name(int command_type);
