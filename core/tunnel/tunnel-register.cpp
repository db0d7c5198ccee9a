/*
 * Registers a connected tunnel by sending a request through the tunnel itself and blocking until
 * it is answered, fails or runs out of time. tunnel_register packs the request, hands it to the
 * datagram transport and then pumps tunnel messages: tunnel_register__read_cb filters each packet
 * and feeds the transport, while register_interval_cb drives its timers and decides when to stop.
 * The request object is its own completion callback, and a decoded answer goes through
 * register_handle_response, which writes addresses, DNS settings and identity into the shared
 * VeskContext. The result has to be taken before the transport's flows are closed.
 */
#include "tunnel-register.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "VeskContext.h"
#include "client_time.pb-c.h"
#include "formation.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"
#include "vesk-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-tunnel-api.h"
#include "vesk-unique.h"

namespace {

// Longest single wait for the socket, passed on as 800 ms. The limit below is compared only
// between waits, so on a silent tunnel the checks fall at about 800, 1600 and 2400 ms, and the
// third one ends the registration.
constexpr long kRegisterWaitUs = 800000;
constexpr long kRegisterLimitMs = 2000;
constexpr uint16_t kRequestPort = 5050;

std::string ipv4_text(uint32_t network_order) { return vesk::http::ipv4ToText(network_order); }

// Returning true ends tunnel_read_blocking_until. The pending check comes first, so a finished
// request stops the wait without running the timers again. The total is compared in milliseconds:
// 1 s and 600000 us give 1600, which is still within the limit.
bool register_interval_cb(tunnel_link*, void* arg, long wait_sec, long wait_usec, long total_sec,
                          long total_usec) {
  auto* wait = static_cast<tunnel_register_wait*>(arg);
  if (!wait->request->pending()) return true;
  wait->transport->handleTimers(wait_sec, wait_usec);
  return total_sec * 1000 + total_usec / 1000 > kRegisterLimitMs;
}

// Walks every slot of the context, not just the answered ones, so names left by an earlier
// registration are erased. With two names in the answer, slots 0 and 1 are set and the rest become
// empty with their flag false.
void apply_dns_domains(VeskContext* ctx, const register_answer& answer) {
  log_desc& ld = ld_register;
  const int count = static_cast<int>(answer.dns_domains.size());
  VLOG_I(&ld, ">>> num_dns_domains=%d", count);
  for (int i = 0; i < CONTEXT_MAX_DNS_DOMAINS; i++) {
    const bool set = i < count;
    ctx->dns_domains[i] = set ? answer.dns_domains[size_t(i)] : std::string();
    ctx->dns_domain_set[i] = set;
    if (set) VLOG_I(&ld, "dns_domains[%d]:%s", i, ctx->dns_domains[i].c_str());
  }
  ctx->num_dns_domains = count;
}

void apply_pop_identity(VeskContext* ctx, const register_answer& answer) {
  log_desc& ld = ld_register;
  if (answer.pop_id != 0) {
    VLOG_I(&ld, ">>> pop_id=%d", static_cast<int>(answer.pop_id));
  } else {
    VLOG_I(&ld, ">>> no pop id");
  }
  if (answer.has_pop_group) {
    VLOG_I(&ld, ">>> pop_group=%s", answer.formation_name.c_str());
  } else {
    VLOG_I(&ld, ">>> no pop group");
  }
  ctx->tunnel.pop_name = answer.pop_name;
  ctx->tunnel.pop_id = answer.pop_id;
  // Cleared first, so an answer without a pop group cannot leave the production flag of an earlier
  // one standing.
  ctx->is_production = false;
  if (answer.has_pop_group) {
    ctx->formation_name = answer.formation_name;
    ctx->is_production = answer.production;
    ctx->formation = static_cast<int32_t>(answer.formation);
    VLOG_I(&ld, "POP formation: %s", formation_to_str(answer.formation));
  }
  // Called after the fields are stored, so the callback finds the context already updated. The
  // names it gets point into the context's own strings and last only until those are next
  // assigned.
  vesk_call_callback(ctx, &callbacks::on_server_info, ctx->tunnel.pop_name.c_str(),
                     ctx->tunnel.pop_id, ctx->formation_name.c_str(), ctx->user_data);
}

void register_message_page(VeskContext* ctx, const vesk::http::Request*,
                           vesk::http::Response* res) {
  if (ctx == nullptr) return;
  vesk_http_res_append(res, ctx->last_register_message.data(), ctx->last_register_message.size());
}

const vesk::http::HandlerRegistrar kRegisterPage(
    "vesklib", {{"register_message.json", CONTENT_TYPE_APPLICATION_JSON,
                 vesk::http::rawAdapter(register_message_page)}});

}  // namespace

// The buffer must hold REGISTER_REQUEST_MAX_SIZE bytes, since that size is assumed and not passed
// in. The JSON text replaces the one served by register_message_page only on success; after a
// failure the page keeps the previous request.
int register_prepare_request(VeskContext* ctx, const device_info* info, uint8_t* buffer,
                             size_t* packed_size) {
  register_switches switches{};
  switches.conf_update_callback = ctx->cb.on_received_conf != nullptr;
  switches.posture_supported = true;
  switches.confidence_levels = ctx->args.support_confidence_levels;
  switches.user_notifications = ctx->args.support_user_notifications;
  switches.webserver_tcp = ctx->args.use_lwip;
  std::string json;
  const int rc = register_request_prepare(info, &switches, ctx->tunnel.is_tcp, buffer,
                                          REGISTER_REQUEST_MAX_SIZE, packed_size, &json);
  if (rc == 0) ctx->last_register_message = std::move(json);
  return rc;
}

// Returns 0 once the answer has been applied. -ERR_ARG goes back silently, while another error is
// also passed to the notification callback if the answer carries a text. In both cases the
// context's addresses are left untouched.
int register_handle_response(VeskContext* ctx, const Proto__DtlsCmdV2__RegisterVpnClientResp* resp,
                             int64_t receive_time_ms) {
  log_desc& ld = ld_register;
  register_answer answer;
  const int rc = register_read_response(resp, receive_time_ms, &answer);
  if (rc == -ERR_ARG) return rc;
  if (rc != 0) {
    // A refusal: its text is for the user.
    if (answer.has_result_msg) {
      vesk_call_callback(ctx, &callbacks::on_veskd_notification_message, rc,
                         answer.result_msg.c_str(), ctx->user_data);
    }
    return rc;
  }
  VLOG_I(&ld, "received a valid register response v2 message:");
  // A site gets no address of its own: address, DNS servers and service range are zeroed, and the
  // return skips the domain, worker and pop steps below.
  if (answer.is_site) {
    ctx->internal_ip = 0;
    ctx->dns_server1 = 0;
    ctx->dns_server2 = 0;
    update_pop_services_addresses(ipv4_range{0, 0});
    return 0;
  }
  VLOG_I(&ld, "connected as a vpn user");
  VLOG_I(&ld, "ip=%s", ipv4_text(answer.ip).c_str());
  VLOG_I(&ld, "dns_server1=%s", ipv4_text(answer.dns_server1).c_str());
  VLOG_I(&ld, "dns_server2=%s", ipv4_text(answer.dns_server2).c_str());
  if (answer.has_service_range) {
    VLOG_I(&ld, "pop services - account_srv_from=%s", ipv4_text(answer.account_srv_from).c_str());
    VLOG_I(&ld, "pop services - account_srv_to=%s", ipv4_text(answer.account_srv_to).c_str());
    ctx->internal_ip = answer.ip;
    ctx->dns_server1 = answer.dns_server1;
    ctx->dns_server2 = answer.dns_server2;
  } else {
    // An answer without the range names no tunnel addresses to trust: the previous tunnel's
    // address and DNS servers must not outlive it.
    VLOG_W(&ld, "no pop service range, tunnel address and dns servers cleared");
    ctx->internal_ip = 0;
    ctx->dns_server1 = 0;
    ctx->dns_server2 = 0;
  }
  apply_dns_domains(ctx, answer);
  if (answer.has_worker_id) {
    VLOG_I(&ld, "worker_id: %d, assigning to context", answer.worker_id);
    ctx->tunnel.worker_id = answer.worker_id;
  }
  if (answer.has_pop_identity) apply_pop_identity(ctx, answer);
  if (answer.is_china_pop) {
    VLOG_I(&ld, "received a china pop flag %d", 1);
    vesk_call_callback(ctx, &callbacks::on_region_notice, static_cast<void*>(ctx));
  }
  // Reset before the check, so an answer without a source address does not keep the one from an
  // earlier registration.
  ctx->external_ip = 0;
  if (answer.has_client_src_ip) {
    ctx->external_ip = answer.client_src_ip;
    VLOG_I(&ld, "client_src_ip=%s", ipv4_text(answer.client_src_ip).c_str());
  }
  update_pop_services_addresses(ipv4_range{answer.account_srv_from, answer.account_srv_to});
  return 0;
}

// The result starts as ERR_TIMEOUT, so a request that sees neither onCompletion nor onFailure
// reads as timed out. The body is copied, which frees the caller to pass a stack buffer.
TunnelRegister::TunnelRegister(VeskContext* ctx, const uint8_t* body, size_t length)
    : ctx_(ctx), result_(ERR_TIMEOUT), body_(body, body + length) {
  callback_ = this;
  path_ = TUNNEL_REGISTER_PATH;
}

void TunnelRegister::onCompletion(vesk::vesklib::IHttpRequest&, const uint8_t* body,
                                  size_t length) {
  VLOG_I(&ld_tunnel, "TunnelRegister::onCompletion, %zu", length);
  pending_ = false;
  vesk::pbc_ptr<Proto__DtlsCmdV2__RegisterVpnClientResp> resp(
      proto__dtls_cmd_v2__register_vpn_client_resp__unpack(nullptr, length, body));
  // Unpacking gives null for malformed bytes as well as for failed allocation; both end as
  // ERR_REG. The request is no longer pending by then, so the wait ends instead of running to its
  // limit.
  if (!resp) {
    VLOG_E(&ld_tunnel, "cannot allocate memory for protobuf register response: %zu %s", length,
           "(does not unpack)");
    result_ = ERR_REG;
    return;
  }
  result_ = register_handle_response(ctx_, resp.get(), -1);
  if (result_ == 0 && resp->has_worker_id) worker_id_ = resp->worker_id;
}

void TunnelRegister::onFailure(vesk::vesklib::IHttpRequest&) {
  VLOG_W(&ld_tunnel, "TunnelRegister::onFailure");
  result_ = ERR_TDT_NETWORK_FAILED;
  pending_ = false;
}

// Returns 0 even for packets it drops, because another value could end the wait with an error.
// After a 0 the read loop calls register_interval_cb, which notices whether this packet completed
// the request.
int tunnel_register__read_cb(tunnel_link* link, void* arg, read_msg_context* msg) {
  log_desc& ld = ld_tunnel;
  VLOG_D(&ld, "read register tdt callback was reached");
  if (tun_msg_type(msg->buffer) != TUN_MSG_TYPE_DATA) {
    VLOG_W(&ld, "Tunnel register: invalid packet type");
    return 0;
  }
  const uint8_t* packet = msg->buffer + TUN_MSG_HEADER_SIZE;
  const size_t length = tun_msg_length(msg->buffer);
  // Nothing past the packet is read: the header lengths are checked before their fields.
  const size_t header = length >= 20 ? size_t(packet[0] & 0x0F) * 4 : 0;
  // The low four bits of the first byte count 32-bit words of IPv4 header: 0x45 gives 5 * 4 = 20,
  // so at least 28 bytes are needed to include the 8-byte UDP header. A first byte of 0x44 gives
  // 16 and is dropped.
  if (header < 20 || length < header + 8) {
    VLOG_W(&ld, "Tunnel register: invalid packet type");
    return 0;
  }
  uint32_t destination;
  std::memcpy(&destination, packet + 16, 4);
  if (ntohl(destination) != TUNNEL_LOCAL_ADDRESS) {
    VLOG_W(&ld, "Tunnel register: invalid destination address");
    return 0;
  }
  // Ports are big-endian on the wire: bytes 0x13 and 0xBA combine to 5050. The source port is
  // tested because this is a reply coming from the request port.
  const uint16_t source_port = uint16_t(packet[header] << 8 | packet[header + 1]);
  if (packet[9] != IPPROTO_UDP || source_port != kRequestPort) {
    VLOG_W(&ld, "Tunnel register: invalid destination port");
    return 0;
  }
  const int rc =
      static_cast<tunnel_register_wait*>(arg)->transport->handleClient(link, packet, length);
  VLOG_D(&ld, "finished handling register TDT client data with result %d", rc);
  return 0;
}

// Blocks the calling thread and needs an open tunnel socket. *worker_id is written only on
// success, so callers must not read it after an error.
int tunnel_register(VeskContext* ctx, int* worker_id) {
  log_desc& ld = ld_tunnel;
  init_pop_services(ctx->sub_sessions_num == 0);
  VLOG_I(&ld, "Post connect: registering the tunnel as anonymous using TDT");
  uint8_t buffer[REGISTER_REQUEST_MAX_SIZE];
  size_t size = 0;
  const device_info device = ctx->deviceInfo();
  int rc = register_prepare_request(ctx, &device, buffer, &size);
  if (rc != 0) {
    VLOG_E(&ld, "failed preparing register request");
    return rc;
  }
  vesk::vesklib::ITunnelDatagramClient* tdt = context_tdt(ctx);
  if (tdt == nullptr) {
    VLOG_E(&ld, "the in-tunnel request transport did not start");
    return ERR_TDT_NETWORK_FAILED;
  }
  const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);
  auto request = std::make_shared<TunnelRegister>(ctx, buffer, size);
  const uint64_t id = tdt->sendRequestAsync(request);
  VLOG_I(&ld, "dispatched register request, id %lu, waiting for response",
         static_cast<unsigned long>(id));
  // A request the transport did not take has no answer to wait for.
  int wait_rc = 0;
  if (id != 0) {
    // The wait holds a raw pointer to the request, which stays valid because the shared pointer
    // above lives until this function returns.
    tunnel_register_wait wait{tdt, request.get()};
    auto msg = std::make_unique<read_msg_context>();
    wait_rc = tunnel_read_blocking_until(&ctx->tunnel, msg.get(), &wait, tunnel_register__read_cb,
                                         register_interval_cb, kRegisterWaitUs);
  }
  // The outcome as the wait left it: ending the flows fails a request still in flight, and a
  // registration that got no answer in time ends as timed out, not as a transport failure.
  const int result = id == 0 ? ERR_TDT_NETWORK_FAILED : request->result();
  tdt->closeAll();
  context_time_measure_add_since_ms(
      &ctx->time_measure, PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_UT_REGISTER,
      start_ms);
  // A tunnel error wins over the request's own result: an interrupted wait returns
  // ERR_USER_INTERRUPTED although the unanswered request still reads ERR_TIMEOUT. When nothing was
  // sent, wait_rc is 0 and the check below reports the transport failure.
  if (wait_rc != 0) {
    VLOG_W(&ld, "Failed reading register response, tunnel error:%d[%s]", wait_rc,
           error_to_str(wait_rc));
    return wait_rc;
  }
  if (result != 0) {
    VLOG_E(&ld, "registration failed");
    return result;
  }
  VLOG_I(&ld, "Successfully registered");
  *worker_id = request->workerId();
  return 0;
}
