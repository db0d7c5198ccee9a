/*
 * Turns received command envelopes into actions on the link, and tracks the commands that await an
 * answer. A request goes to its handler, which sends an answer, changes the link or leaves a code
 * for the loop in *out_code. A response and a fired timer both end in
 * dispatch_pending_tun_cmd_response, which looks the record up in link->pending_cmds, runs its
 * completion and normally erases it. A record is added once its command is sent, and its timer
 * carries the record's ids, so the two are joined by lookup alone.
 */
#include "tunnel-cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dtls_commands_v2.pb-c.h"
#include "platform/posix/vesk_os_thread.h"
#include "tun-cmd-payloads.h"
#include "vesk-pbc-received.h"  // wire_enum: enumeration fields are read as integers
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_tuncmd;

namespace {

// Large enough for an answer to the largest request the framing carries.
constexpr size_t kAnswerBufferSize = TUN_MSG_MAX_SIZE;

// What a timer needs to find its record again. It holds the two ids and no pointer to the record,
// so a timer that fires after the record was erased finds nothing instead of touching freed
// memory. The link itself must outlive the timer.
struct timeout_arg {
  tunnel_link* link;
  uint32_t correlation_id;
  int command_id;
};

void tun_cmd_timeout_cb(timer_list*, void* p) {
  auto* a = static_cast<timeout_arg*>(p);
  dispatch_pending_tun_cmd_response(a->link, a->command_id, a->correlation_id, true, nullptr);
}

// Answers are built in a buffer that holds the largest message the framing carries.
int send_built_answer(tunnel_link* link, int rc, const uint8_t* out, size_t size) {
  // An answer that was not built sends nothing, and its code goes back to the caller. The size may
  // then not describe a message.
  if (rc != 0) return rc;
  return tunnel_send_raw(link, out, int(size));
}

int handle_echo_req(tunnel_link* link, uint32_t corr, const Proto__DtlsCmdV2__EchoReq* req) {
  VLOG_D(&ld, "handling echo request (payload size=%lu)",
         (unsigned long)(req->has_payload ? req->payload.len : 0));
  uint8_t out[kAnswerBufferSize];
  // Goes in as the room in the buffer and comes back as the length of the answer, which is what
  // gets sent.
  size_t size = sizeof(out);
  int rc = tun_cmd_answer_echo(req, corr, out, &size);
  if (rc == -ERR_UNKNOWN) VLOG_E(&ld, "error packing echo response protobuf");
  return send_built_answer(link, rc, out, size);
}

int handle_pmtud_req(tunnel_link* link, uint32_t corr, const Proto__DtlsCmdV2__PmtudTestReq* req) {
  VLOG_D(&ld, "handling pmtud request: mtu=%u", req->mtu);
  uint8_t out[kAnswerBufferSize];
  size_t size = sizeof(out);
  int rc = tun_cmd_answer_pmtud(req, corr, out, &size);
  if (rc == -ERR_ARG) VLOG_E(&ld, "invalid pmtud request format, fields are missing");
  if (rc == -ERR_UNKNOWN) VLOG_E(&ld, "error packing pmtud response protobuf");
  return send_built_answer(link, rc, out, size);
}

// The disconnect request: its code for the loop, or the announced expiry for the session.
void handle_disconnect_req(tunnel_link* link, const Proto__DtlsCmdV2__DisconnectReq* req,
                           int* out_code) {
  // Zeroed before parsing, and released at the end of the function on every path, so a new case
  // must break out of the switch and not return.
  disconnect_info info{};
  *out_code = parse_disconnect_pbs(req, &info);
  const int reason = req->has_reason ? wire_enum(req->reason) : 0;
  // The report is made before the switch below, so it carries the code the parser gave even where
  // the loop is then handed 0.
  if (req->has_reason && disconnect_reason_is_reported(reason)) {
    char text[128];
    std::snprintf(text, sizeof(text), "disconnect_reason=%s",
                  proto_enum_value_name(reason, &proto__dtls_cmd_v2__disconnect_reason__descriptor));
    tunnel_report(link, "ServerCommand", "handle_tun_cmd_v2_disconnect_req", text, *out_code);
  }
  switch (disconnect_command_action(&info)) {
    case DISCONNECT_NO_EFFECT:
      *out_code = 0;
      break;
    case DISCONNECT_WILL_EXPIRE:
      // The session's callback is optional. With or without it the code becomes 0, since an expiry
      // that is only announced must not end the tunnel now.
      if (link->session.session_will_expire) {
        link->session.session_will_expire(link->session.arg, -info.code, info.time_to_expire);
      }
      *out_code = 0;
      break;
    // The parser's code stays in *out_code, and so reaches the loop.
    case DISCONNECT_EXPIRED:
      break;
  }
  disconnect_info_release(&info);
}

// Forgets which PoP and worker the link belonged to, then hands the loop the reconnect code. The
// report comes first, while the link still holds those values.
void handle_reconnect_req(tunnel_link* link, int* out_code) {
  VLOG_I(&ld, "handling reconnect request from POP");
  tunnel_report(link, "ServerCommand", "handle_tun_cmd_v2_reconnect_req",
                "reconnect requested by pop", 0);
  link->pop_name.clear();
  link->pop_id = 0;
  link->worker_id = -1;
  link->server_addr = sockaddr_storage{};
  *out_code = -ERR_RECONNECT_RECEIVED;
}

// Applies only what the update carries: a system without a flag in it keeps its present setting.
// The callback, if there is one, then gets the update both as JSON and as the structure.
void handle_configuration_update(tunnel_link* link,
                                 const Proto__DtlsCmdV2__ConfigurationUpdateReq* req) {
  always_on_update update;
  configuration_update_read(req, link->device_os_type, &update);
  // Maps each system's index to its field in the link. A system added to the enumeration needs its
  // entry here, or the loop below would write through a null pointer once an update carries its
  // flag.
  bool* flags[ALWAYS_ON_OS_COUNT] = {};
  flags[ALWAYS_ON_OS_WINDOWS] = &link->always_on_windows;
  flags[ALWAYS_ON_OS_MACOS] = &link->always_on_macos;
  flags[ALWAYS_ON_OS_IOS] = &link->always_on_ios;
  flags[ALWAYS_ON_OS_ANDROID] = &link->always_on_android;
  flags[ALWAYS_ON_OS_LINUX] = &link->always_on_linux;
  for (int os = 0; os < ALWAYS_ON_OS_COUNT; os++) {
    if (update.has_os_flag[os]) *flags[os] = update.os_flag[os];
  }
  const int own = always_on_os_for_type(link->device_os_type);
  // The link's overall switch follows the update only when the update has a flag for this device's
  // own system. For example, an update with just the Windows flag changes always_on_windows on a
  // Linux device and leaves always_on_enabled alone. A negative index means the device type has no
  // system in the table.
  if (own >= 0 && update.has_os_flag[own]) link->always_on_enabled = update.enabled;
  const std::string text = always_on_config_json(&update);
  if (link->cb.on_received_conf != nullptr) {
    // Both the text and the update are locals of this function, so the callback must copy what it
    // wants to keep.
    link->cb.on_received_conf(text.c_str(), int(text.size()), &update, link->cb.user_data);
  }
}

// A request the envelope rules handle, with its unpacked payload.
int handle_request(tunnel_link* link, int id, uint32_t corr, const tun_cmd_received& received,
                   int* out_code) {
  switch (id) {
    case PROTO__DTLS_CMD_V2__COMMAND__ID__echo:
      return handle_echo_req(link, corr, received.payload_as<Proto__DtlsCmdV2__EchoReq>());
    case PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test:
      return handle_pmtud_req(link, corr, received.payload_as<Proto__DtlsCmdV2__PmtudTestReq>());
    case PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect:
      handle_disconnect_req(link, received.payload_as<Proto__DtlsCmdV2__DisconnectReq>(),
                            out_code);
      return 0;
    case PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect:
      // Its payload is unpacked only to check its form: no field of it is read.
      handle_reconnect_req(link, out_code);
      return 0;
    case PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update:
      handle_configuration_update(
          link, received.payload_as<Proto__DtlsCmdV2__ConfigurationUpdateReq>());
      *out_code = 0;
      return 0;
    default:
      // The envelope rules pass no other request.
      VLOG_E(&ld, "tunnel command v2 request %d has no handler", id);
      return -ERR_NOT_SUPPORTED;
  }
}

// The pending record of (correlation id, command id), or end().
std::list<pending_tun_cmd>::iterator find_pending(tunnel_link* link, int command_id,
                                                  uint32_t correlation_id) {
  // New records are pushed at the front, so if two ever shared both ids, the newer would be found.
  auto it = link->pending_cmds.begin();
  while (it != link->pending_cmds.end() &&
         !(it->correlation_id == correlation_id && it->command_id == command_id)) {
    ++it;
  }
  return it;
}

// True when the record stays for an extra wait.
bool complete_timed_out(tunnel_link* link, pending_tun_cmd* p) {
  p->timer_id = TIMER_INVALID_ID;  // the timer that fired is gone
  // The completion hears of a time-out once: when the extra wait runs out as well, timed_out is
  // already set and the record goes quietly.
  if (!p->timed_out) {
    VLOG_I(&ld, "command %u: timed out", p->correlation_id);
    if (p->completion) p->completion(p->correlation_id, true, p->arg, nullptr);
  }
  if (p->extra_wait_sec == 0) return false;
  VLOG_I(&ld, "message %u: waiting another %hu seconds for response", p->correlation_id,
         p->extra_wait_sec);
  // With a time-out of 5 s and a total of 30 s, the completion is told of the time-out at 5 s and
  // the timer is set again for 25 s. A response at 12 s still finds the record and runs the
  // completion a second time, now with the response. Without one, the record is removed at 30 s.
  p->timer_id = arm_tun_cmd_v2_timeout(link, p->extra_wait_sec, p->command_id, p->correlation_id);
  p->timed_out = true;
  // Spent, so the next time-out returns false above and the record is erased.
  p->extra_wait_sec = 0;
  return true;
}

void complete_with_response(tunnel_link* link, pending_tun_cmd* p, const void* response) {
  // Counted from when the record was added, in whole milliseconds: 1,234,567 us gives 1234. A
  // response that comes during the extra wait counts its full time.
  const uint32_t rtt_ms = uint32_t((int64_t(monotonic_us()) - p->sent_us) / 1000);
  link_rtt_add(link, rtt_ms);
  VLOG_D(&ld, "tun cmd v2 corr id %d response rtt=%ums", int(p->correlation_id), rtt_ms);
  // A timer left running would fire later, find no record and log an error.
  if (p->timer_id != TIMER_INVALID_ID && link->timers &&
      timer_remove(link->timers, p->timer_id) == 0) {
    VLOG_V(&ld, "cancelled timer for corr_id %u", p->correlation_id);
  }
  VLOG_D(&ld, "command %u: received response", p->correlation_id);
  if (p->completion) p->completion(p->correlation_id, false, p->arg, response);
}

}  // namespace

// Unpacks and checks the message, then splits on its type: a response goes to the pending
// commands, anything else to handle_request. The payload belongs to `received`, so handlers and
// completions may use it only until this function returns.
int vesk_handle_tun_cmd_v2(tunnel_link* link, const read_msg_context* msg, int* out_code,
                           bool* broken_envelope) {
  if (broken_envelope) *broken_envelope = false;
  tun_cmd_received received;
  tun_cmd_counters seen{};
  const int rc = tun_cmd_receive(msg->buffer + TUN_MSG_HEADER_SIZE, tun_msg_length(msg->buffer),
                                 &seen, &received);
  // Added before rc is looked at, because a command that is dropped is counted too.
  link_stat_add(link->counters.info.COUNTER_ERR_UNKNOWN_TUN_CMD_V2, uint64_t(seen.unknown));
  link_stat_add(link->counters.info.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2, uint64_t(seen.unsupported));
  if (rc != 0) {
    // Only an envelope that does not unpack leaves none behind.
    if (broken_envelope) *broken_envelope = received.envelope == nullptr;
    return rc;
  }
  const Proto__DtlsCmdV2__Command* cmd = received.command();
  const int id = wire_enum(cmd->command_id);
  if (wire_enum(cmd->command_type) == TUN_CMD_RESPONSE) {
    // Keyed by both values: the answer to another command never completes this one.
    dispatch_pending_tun_cmd_response(link, id, cmd->correlation_id, false,
                                      received.payload.get());
    // A response nobody waits for is logged by the dispatch and is still 0 here, so a late or
    // repeated answer is no error to the caller.
    return 0;
  }
  return handle_request(link, id, cmd->correlation_id, received, out_code);
}

// Sets the timer for one pending command and returns its id. TIMER_INVALID_ID means that no timer
// runs, because the link has no timer list, memory ran out or the list refused it; the record then
// ends only by a response.
uint32_t arm_tun_cmd_v2_timeout(tunnel_link* link, int seconds, int command_id,
                                uint32_t correlation_id) {
  if (link->timers == nullptr) return TIMER_INVALID_ID;
  // Owned by the timer list, which frees it with free().
  auto* arg = static_cast<timeout_arg*>(std::malloc(sizeof(timeout_arg)));
  if (arg == nullptr) return TIMER_INVALID_ID;
  *arg = timeout_arg{link, correlation_id, command_id};
  VLOG_V(&ld, "allocated tout arg for tun cmd v2 corr id %d (%p)", int(correlation_id),
         static_cast<void*>(arg));
  uint32_t id = timer_add(link->timers, tun_cmd_timeout_cb, arg, seconds, 0, 1);
  // The list did not take the argument, so it is still this function's to free.
  if (id == TIMER_INVALID_ID) std::free(arg);
  return id;
}

// Must run on a command that was sent, as the round-trip time starts here. `arg` is handed to the
// completion as it is and must stay valid until the record is erased, which can be after a first
// call for a time-out.
void tun_cmd_add_pending(tunnel_link* link, int command_id, uint32_t correlation_id,
                         uint16_t timeout_sec, uint16_t total_wait_sec,
                         tun_cmd_completion completion, void* arg) {
  VLOG_V(&ld, "allocating pending tun cmd structure correlation id %u", correlation_id);
  pending_tun_cmd p;
  p.completion = completion;
  p.arg = arg;
  p.sent_us = int64_t(monotonic_us());
  p.correlation_id = correlation_id;
  p.command_id = command_id;
  // The part of the total wait left after the first time-out: 30 and 5 give 25. A total shorter
  // than the time-out gives 0, where the bare subtraction would wrap to a large unsigned value.
  p.extra_wait_sec = total_wait_sec >= timeout_sec ? uint16_t(total_wait_sec - timeout_sec) : 0;
  p.timer_id = arm_tun_cmd_v2_timeout(link, timeout_sec, command_id, correlation_id);
  link->pending_cmds.push_front(p);
}

void dispatch_pending_tun_cmd_response(tunnel_link* link, int command_id, uint32_t correlation_id,
                                       bool timed_out, const void* response) {
  auto it = find_pending(link, command_id, correlation_id);
  if (it == link->pending_cmds.end()) {
    VLOG_E(&ld, "no matching pending tun command with correlation id %d", int(correlation_id));
    return;
  }
  const char* why = "receiving response";
  if (timed_out) {
    // The record has a new timer and must stay in the list.
    if (complete_timed_out(link, &*it)) return;
    why = "timeout";
  } else {
    complete_with_response(link, &*it, response);
  }
  VLOG_D(&ld, "message %u: removing after %s", correlation_id, why);
  // Erased after the completion has run, as the record supplies its arguments. Being a std::list,
  // it keeps this iterator valid if the completion adds another command.
  link->pending_cmds.erase(it);
}

// Reads the flag of the device's own system, as the last configuration update that carried it left
// it. Chrome devices share Android's flag, and an unknown type counts as off.
bool is_always_on_enabled(const tunnel_link* link) {
  switch (link->device_os_type) {
    case TUNNEL_OS_ANDROID:
    case TUNNEL_OS_CHROME:
      return link->always_on_android;
    case TUNNEL_OS_IOS:
      return link->always_on_ios;
    case TUNNEL_OS_LINUX:
      return link->always_on_linux;
    case TUNNEL_OS_WINDOWS:
      return link->always_on_windows;
    case TUNNEL_OS_MAC:
      return link->always_on_macos;
    default:
      VLOG_E(&ld, "Illegal device type: %d", link->device_os_type);
      return false;
  }
}
