#include "tunnel-cmd.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "tun-cmd-payloads.h"
#include "vesk-errors.h"
#include "vesk-log.h"

static log_desc ld = LOG_DESC_INIT("tuncmd", LOG_LEVEL_DEBUG);

namespace {

// Large enough for an answer to the largest request the framing carries.
constexpr size_t kAnswerBufferSize = TUNNEL_MSG_MAX_SIZE;
constexpr int kMaxRequestId = 24;
constexpr int kMaxResponseId = 22;

int64_t wall_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

const char* command_name(int id) {
  const ProtobufCEnumValue* v =
      protobuf_c_enum_descriptor_get_value(&proto__dtls_cmd_v2__command__id__descriptor, id);
  return v ? v->name : "unknown";
}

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
  if (rc != 0) return rc;
  return tunnel_send_raw(link, out, int(size));
}

int handle_echo_req(tunnel_link* link, uint32_t corr, const Proto__DtlsCmdV2__EchoReq* req) {
  VLOG_D(&ld, "handling echo request (payload size=%lu)",
         (unsigned long)(req->has_payload ? req->payload.len : 0));
  uint8_t out[kAnswerBufferSize];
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
  disconnect_info info{};
  *out_code = parse_disconnect_pbs(req, &info);
  if (req->has_reason && disconnect_reason_is_reported(req->reason)) {
    const ProtobufCEnumValue* v = protobuf_c_enum_descriptor_get_value(
        &proto__dtls_cmd_v2__disconnect_reason__descriptor, req->reason);
    char text[128];
    std::snprintf(text, sizeof(text), "disconnect_reason=%s", v ? v->name : "unknown");
    tunnel_report(link, "ServerCommand", "handle_tun_cmd_v2_disconnect_req", text, *out_code);
  }
  switch (disconnect_command_action(&info)) {
    case DISCONNECT_NO_EFFECT:
      *out_code = 0;
      break;
    case DISCONNECT_WILL_EXPIRE:
      if (link->session.session_will_expire) {
        link->session.session_will_expire(link->session.arg, -info.code, info.time_to_expire);
      }
      *out_code = 0;
      break;
    case DISCONNECT_EXPIRED:
      break;
  }
  disconnect_info_release(&info);
}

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

void handle_configuration_update(tunnel_link* link,
                                 const Proto__DtlsCmdV2__ConfigurationUpdateReq* req) {
  always_on_update update;
  configuration_update_read(req, link->device_os_type, &update);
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
  if (own >= 0 && update.has_os_flag[own]) link->always_on_enabled = update.enabled;
  const std::string text = always_on_config_json(&update);
  if (link->cb.on_received_conf != nullptr) {
    link->cb.on_received_conf(text.c_str(), int(text.size()), &update, link->cb.user_data);
  }
}

// Unpacks the command's message; null (with *rc set) when it is missing or malformed.
ProtobufCMessage* unpack_payload(const Proto__DtlsCmdV2__Command* cmd,
                                 const ProtobufCMessageDescriptor* desc, int* rc) {
  if (!cmd->has_command_payload) {
    VLOG_W(&ld, "command %s arrived without payload", command_name(cmd->command_id));
    *rc = -ERR_ARG;
    return nullptr;
  }
  ProtobufCMessage* m =
      protobuf_c_message_unpack(desc, nullptr, cmd->command_payload.len, cmd->command_payload.data);
  if (m == nullptr) {
    VLOG_E(&ld, "cant allocate request!");
    *rc = -ERR_MEM;
  }
  return m;
}

struct MessageFree {
  void operator()(ProtobufCMessage* m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};

}  // namespace

int vesk_handle_tun_cmd_v2(tunnel_link* link, const read_msg_context* msg, int* out_code,
                           bool* broken_envelope) {
  if (broken_envelope) *broken_envelope = false;
  const uint8_t* payload = msg->buffer + TUNNEL_MSG_HEADER_SIZE;
  size_t length = tunnel_msg_length(msg->buffer);
  std::unique_ptr<Proto__DtlsCmdV2__Command, void (*)(Proto__DtlsCmdV2__Command*)> cmd(
      proto__dtls_cmd_v2__command__unpack(nullptr, length, payload),
      [](Proto__DtlsCmdV2__Command* c) { proto__dtls_cmd_v2__command__free_unpacked(c, nullptr); });
  if (!cmd) {
    if (broken_envelope) *broken_envelope = true;
    VLOG_E(&ld, "cannot allocate memory for protobuf command");
    return -ERR_MEM;
  }
  const int id = cmd->command_id;
  const uint32_t corr = cmd->correlation_id;
  VLOG_D(&ld, "handling tunnel command v2 (%s %s corr_id=%d)", command_name(id),
         cmd->command_type == PROTO__DTLS_CMD_V2__COMMAND__TYPE__response ? "response" : "request",
         int(corr));
  int rc = 0;
  if (cmd->command_type == PROTO__DTLS_CMD_V2__COMMAND__TYPE__response) {
    const ProtobufCMessageDescriptor* desc = nullptr;
    if (id == PROTO__DTLS_CMD_V2__COMMAND__ID__echo) {
      desc = &proto__dtls_cmd_v2__echo_resp__descriptor;
    } else if (id == PROTO__DTLS_CMD_V2__COMMAND__ID__get_info) {
      desc = &proto__dtls_cmd_v2__get_info_resp__descriptor;
    }
    if (desc != nullptr) {
      std::unique_ptr<ProtobufCMessage, MessageFree> resp(unpack_payload(cmd.get(), desc, &rc));
      if (!resp) return rc;
      dispatch_pending_tun_cmd_response(link, id, corr, false, resp.get());
      return 0;
    }
    if (id != PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive) {
      // Commands without a message here still complete whatever the client sent under that
      // correlation id (the answer to a bypass report among them).
      bool known = false;
      for (const pending_tun_cmd& p : link->pending_cmds) known |= p.correlation_id == corr;
      if (!known) {
        if (id > kMaxResponseId) {
          VLOG_W(&ld, "unknown tunnel command v2 id %d", id);
          link->counters.unknown_commands++;
        } else {
          VLOG_W(&ld, "unsupported tunnel command v2 response %s", command_name(id));
          link->counters.unsupported_commands++;
        }
        return 0;
      }
    } else if (cmd->has_command_payload) {
      VLOG_W(&ld, "command (no desc) arrived with unexpected payload");
    }
    dispatch_pending_tun_cmd_response(link, id, corr, false, nullptr);
    return 0;
  }
  if (cmd->command_type != PROTO__DTLS_CMD_V2__COMMAND__TYPE__request) {
    VLOG_E(&ld, "error in tunnel command v2 type %d", int(cmd->command_type));
    return -ERR_TYPE;
  }
  switch (id) {
    case PROTO__DTLS_CMD_V2__COMMAND__ID__echo: {
      std::unique_ptr<ProtobufCMessage, MessageFree> req(
          unpack_payload(cmd.get(), &proto__dtls_cmd_v2__echo_req__descriptor, &rc));
      if (!req) return rc;
      return handle_echo_req(link, corr,
                             reinterpret_cast<const Proto__DtlsCmdV2__EchoReq*>(req.get()));
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__pmtud_test: {
      std::unique_ptr<ProtobufCMessage, MessageFree> req(
          unpack_payload(cmd.get(), &proto__dtls_cmd_v2__pmtud_test_req__descriptor, &rc));
      if (!req) return rc;
      return handle_pmtud_req(link, corr,
                              reinterpret_cast<const Proto__DtlsCmdV2__PmtudTestReq*>(req.get()));
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__disconnect: {
      std::unique_ptr<ProtobufCMessage, MessageFree> req(
          unpack_payload(cmd.get(), &proto__dtls_cmd_v2__disconnect_req__descriptor, &rc));
      if (!req) return rc;
      handle_disconnect_req(
          link, reinterpret_cast<const Proto__DtlsCmdV2__DisconnectReq*>(req.get()), out_code);
      return 0;
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__reconnect: {
      std::unique_ptr<ProtobufCMessage, MessageFree> req(
          unpack_payload(cmd.get(), &proto__dtls_cmd_v2__reconnect_req__descriptor, &rc));
      if (!req) return rc;
      handle_reconnect_req(link, out_code);
      return 0;
    }
    case PROTO__DTLS_CMD_V2__COMMAND__ID__configuration_update: {
      std::unique_ptr<ProtobufCMessage, MessageFree> req(unpack_payload(
          cmd.get(), &proto__dtls_cmd_v2__configuration_update_req__descriptor, &rc));
      if (!req) return rc;
      handle_configuration_update(
          link, reinterpret_cast<const Proto__DtlsCmdV2__ConfigurationUpdateReq*>(req.get()));
      *out_code = 0;
      return 0;
    }
    default:
      break;
  }
  // The PoP may speak commands this client does not know: they are counted, not fatal.
  if (id == PROTO__DTLS_CMD_V2__COMMAND__ID__report_stability_level || id > kMaxRequestId) {
    VLOG_W(&ld, "unknown tunnel command v2 id %d", id);
    link->counters.unknown_commands++;
  } else {
    VLOG_D(&ld, "unsupported tunnel command v2 request %s", command_name(id));
    link->counters.unsupported_commands++;
  }
  return 0;
}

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
  if (id == TIMER_INVALID_ID) std::free(arg);
  return id;
}

void tun_cmd_add_pending(tunnel_link* link, int command_id, uint32_t correlation_id,
                         uint16_t timeout_sec, uint16_t total_wait_sec,
                         tun_cmd_completion completion, void* arg) {
  VLOG_V(&ld, "allocating pending tun cmd structure correlation id %u", correlation_id);
  pending_tun_cmd p;
  p.completion = completion;
  p.arg = arg;
  p.sent_us = wall_us();
  p.correlation_id = correlation_id;
  p.command_id = command_id;
  p.extra_wait_sec = total_wait_sec >= timeout_sec ? uint16_t(total_wait_sec - timeout_sec) : 0;
  p.timer_id = arm_tun_cmd_v2_timeout(link, timeout_sec, command_id, correlation_id);
  link->pending_cmds.push_front(p);
}

void tun_cmd_clear_pending(tunnel_link* link) {
  for (pending_tun_cmd& p : link->pending_cmds) {
    // No answer will come: the sender learns it as a time-out.
    if (!p.timed_out && p.completion) p.completion(p.correlation_id, true, p.arg, nullptr);
    if (p.timer_id != TIMER_INVALID_ID && link->timers) timer_remove(link->timers, p.timer_id);
  }
  link->pending_cmds.clear();
}

void dispatch_pending_tun_cmd_response(tunnel_link* link, int command_id, uint32_t correlation_id,
                                       bool timed_out, const void* response) {
  auto it = link->pending_cmds.begin();
  for (; it != link->pending_cmds.end(); ++it) {
    // A time-out names its command; a response is matched by its correlation id alone.
    if (it->correlation_id == correlation_id && (!timed_out || it->command_id == command_id)) {
      break;
    }
  }
  if (it == link->pending_cmds.end()) {
    VLOG_E(&ld, "no matching pending tun command with correlation id %d", int(correlation_id));
    return;
  }
  const char* why;
  if (timed_out) {
    it->timer_id = 0;  // the timer that fired is gone
    if (!it->timed_out) {
      VLOG_I(&ld, "command %u: timed out", correlation_id);
      if (it->completion) it->completion(correlation_id, true, it->arg, nullptr);
    }
    if (it->extra_wait_sec > 0) {
      VLOG_I(&ld, "message %u: waiting another %hu seconds for response", correlation_id,
             it->extra_wait_sec);
      it->timer_id = arm_tun_cmd_v2_timeout(link, it->extra_wait_sec, command_id, correlation_id);
      it->timed_out = true;
      it->extra_wait_sec = 0;
      return;
    }
    why = "timeout";
  } else {
    uint32_t rtt_ms = uint32_t((wall_us() - it->sent_us) / 1000);
    link->rtt_samples++;
    link->rtt_avg_ms = uint32_t((uint64_t(link->rtt_avg_ms) * (link->rtt_samples - 1) + rtt_ms) /
                                link->rtt_samples);
    VLOG_D(&ld, "tun cmd v2 corr id %d response rtt=%ums", int(correlation_id), rtt_ms);
    if (it->timer_id != TIMER_INVALID_ID && link->timers &&
        timer_remove(link->timers, it->timer_id) == 0) {
      VLOG_V(&ld, "cancelled timer for corr_id %u", correlation_id);
    }
    VLOG_D(&ld, "command %u: received response", correlation_id);
    if (it->completion) it->completion(correlation_id, false, it->arg, response);
    why = "receiving response";
  }
  VLOG_D(&ld, "message %u: removing after %s", correlation_id, why);
  link->pending_cmds.erase(it);
}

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
