// The anonymous registration of a freshly connected tunnel: the request built from the
// context's device description, the exchange over the in-tunnel request transport while tunnel
// connect reads the tunnel itself, and the answer applied to the context (tunnel addresses, DNS
// domains, the PoP's identity and worker, the PoP service range). The message rules themselves
// are core/messages' (register-messages.h). Logs on "register" and "tunnel".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ITunnelHttp.h"
#include "register-messages.h"
#include "tunnel-msg.h"

struct VeskContext;

constexpr const char* TUNNEL_REGISTER_PATH = "/unauthenticated_tunnel/ut_register.pb";

// Builds the packed request into buffer (REGISTER_REQUEST_MAX_SIZE bytes) and keeps its JSON
// text as the context's last register message: 0, -ERR_MEM or -ERR_UNKNOWN.
int register_prepare_request(VeskContext* ctx, const device_info* info, uint8_t* buffer,
                             size_t* packed_size);

// Applies an unpacked answer to the context (the tunnel address and DNS servers come only with
// the PoP service range; without it they are cleared): 0, the refusal's error (negative; its text goes to
// the daemon first), or -ERR_ARG for an answer that lacks its fields. receive_time_ms < 0: no
// clock comparison.
int register_handle_response(VeskContext* ctx, const Proto__DtlsCmdV2__RegisterVpnClientResp* resp,
                             int64_t receive_time_ms);

// The registration request in flight: the transport holds it (shared) until it completes or
// fails; tunnel connect reads its result.
class TunnelRegister : public vesk::vesklib::HttpPostRequest,
                       public vesk::vesklib::IHttpRequestCallback {
 public:
  TunnelRegister(VeskContext* ctx, const uint8_t* body, size_t length);

  size_t bodySize() const override { return body_.size(); }
  const uint8_t* body() const override { return body_.data(); }
  void onCompletion(vesk::vesklib::IHttpRequest& request, const uint8_t* body,
                    size_t length) override;
  void onFailure(vesk::vesklib::IHttpRequest& request) override;

  // ERR_TIMEOUT until an answer or a failure came; then 0, a negative refusal error, ERR_REG
  // (an answer that does not unpack) or ERR_TDT_NETWORK_FAILED.
  int result() const { return result_; }
  int workerId() const { return worker_id_; }
  bool pending() const { return pending_; }

 private:
  VeskContext* ctx_;
  int result_;
  int worker_id_ = 0;
  bool pending_ = true;
  std::vector<uint8_t> body_;
};

// Registers the tunnel that just connected: 0 with *worker_id set, or the error (any sign) that
// ends the connect attempt.
int tunnel_register(VeskContext* ctx, int* worker_id);

// What the registration wait's read and interval callbacks share.
struct tunnel_register_wait {
  vesk::vesklib::ITunnelDatagramClient* transport;
  const TunnelRegister* request;
};

// The reader of the tunnel while registration waits (arg: the tunnel_register_wait): only data
// messages holding a UDP packet from the PoP's request port to the client's in-tunnel address
// reach the transport.
int tunnel_register__read_cb(tunnel_link* link, void* arg, read_msg_context* msg);
