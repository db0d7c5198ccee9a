#include "tdt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "tdt-clients.h"
#include "tdt-packet.h"
#include "tun-msg-frame.h"
#include "tunnel-link.h"
#include "tunnel-msg.h"
#include "vesk-chunked-buf.h"
#include "vesk-errors.h"
#include "vesk-http-answer.h"
#include "vesk-http-server.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-timer.h"

namespace vesk::vesklib {

namespace {

log_desc& ld = ld_vesktdt;

// A flow may need at most this many blocks: block numbers are 16-bit and the ACK of the last
// one names the number after it.
constexpr uint64_t kMaxBlocks = 65535;

enum session_flags : uint8_t {
  SESSION_SERVER = 1,
  SESSION_CLIENT = 2,
  SESSION_RESPONSE_PENDING = 4,
};

enum send_state : uint8_t {
  SEND_NONE = 0,
  SEND_BLOCK_SENT = 1,  // a block is out and more are to come
  SEND_FINAL_SENT = 2,
  SEND_UPLOAD_DONE = 3,  // the final block was acknowledged; a client now waits for the answer
};

// An address as text without allocating: dropped packets are logged on the packet path.
struct dotted {
  explicit dotted(uint32_t address_network_order) {
    inet_ntop(AF_INET, &address_network_order, text, sizeof(text));
  }
  char text[INET_ADDRSTRLEN] = "";
};

uint32_t or_default(uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; }

uint64_t blocks_for(uint64_t bytes) {
  return bytes == 0 ? 1 : (bytes + TDT_BLOCK_PAYLOAD - 1) / TDT_BLOCK_PAYLOAD;
}

// The PoP's requests come from the transport's service address or from one of the addresses
// of the PoP service table; nobody else may call the local pages.
bool is_pop_service_address(uint32_t address) {
  if (address == htonl(TDT_DEFAULT_SERVER_ADDRESS)) return true;
  for (int type = 0; type < cps_type_number; ++type) {
    const uint32_t service = pop_services_get_address(type);
    if (service != 0 && service == address) return true;
  }
  return false;
}

}  // namespace

class TDTImpl;

class ServerSession final : public IHttpServerSession {
 public:
  explicit ServerSession(tdt_session* session) : session_(session) {
    reader_.init(HTTP_REQUEST_LIMIT);
  }
  const HttpRequestParser& request() const override { return reader_; }
  HttpRequestParser& reader() { return reader_; }
  void sendResponse(buf_chain_ptr response) override;
  void setResponsePending(bool pending) override;

 private:
  tdt_session* session_;
  HttpRequestParser reader_;
};

struct tdt_session {
  uint8_t flags = 0;
  // Client: its own source port. Server: the PoP's source port. Host order.
  uint16_t port = 0;
  // Client: the service address it talks to. Server: the PoP address the request came from.
  uint32_t peer = 0;  // network order
  // The current outgoing packet; an ACK rewrites only its transport header.
  uint8_t packet[TDT_PACKET_MAX] = {};
  size_t packet_size = 0;
  std::shared_ptr<IHttpRequest> request;
  std::unique_ptr<ServerSession> server;
  tdt_completion_fn completion = nullptr;
  tdt_failure_fn failure = nullptr;
  void* user_data = nullptr;
  bool any_status = false;
  uint32_t timer_id = TIMER_INVALID_ID;
  TDTImpl* owner = nullptr;
  bool uploading = false;
  buf_chain_ptr send_buffer;
  uint64_t sent = 0;  // bytes placed in blocks so far
  uint64_t total = 0;
  uint16_t block_to_send = 0;
  uint8_t send_state = SEND_NONE;
  uint8_t retries = 0;
  std::vector<uint8_t> received;  // grows as blocks arrive
  uint16_t expected_block = 0;
  bool message_complete = false;  // the final block arrived and was handled
  uint16_t final_block = 0;
  uint32_t block_timeout_ms = TDT_BLOCK_TIMEOUT_MS;
  uint32_t final_block_timeout_ms = TDT_FINAL_BLOCK_TIMEOUT_MS;
  uint32_t response_timeout_ms = TDT_RESPONSE_TIMEOUT_MS;
  uint64_t request_id = 0;

  bool is_server() const { return (flags & SESSION_SERVER) != 0; }
  const char* role() const { return is_server() ? "server" : "client"; }
};

uint64_t tdt_session_request_id(const tdt_session* session) {
  return session != nullptr ? session->request_id : 0;
}

class TDTImpl final : public TDT {
 public:
  TDTImpl(tunnel_link* link, VeskContext* http_context)
      : link_(link), http_context_(http_context) {}
  ~TDTImpl() override { destroy(); }
  TDTImpl(const TDTImpl&) = delete;
  TDTImpl& operator=(const TDTImpl&) = delete;

  uint64_t sendRequestAsync(std::shared_ptr<IHttpRequest> request) override;
  int init() override;
  void destroy() override;
  tdt_session* sendRequestEx(tunnel_link* context, uint32_t server_address, const char* path,
                             bool is_get, const void* data, size_t data_length, bool upload,
                             bool form_encoded, void* user_data, tdt_completion_fn completion,
                             tdt_failure_fn failure, const tdt_timeouts* timeouts,
                             bool any_status) override;
  int handleClient(tunnel_link* context, const uint8_t* packet, size_t length) override;
  int handleServer(tunnel_link* context, const uint8_t* packet, size_t length) override;
  void handleTimers(long elapsed_sec, long elapsed_usec) override;
  void cancelRequest(uint64_t request_id) override;
  void closeAll() override;

  void sendResponse(tdt_session* session, buf_chain_ptr response);
  void handleTimeout(tdt_session* session);

 private:
  using SessionRef = std::shared_ptr<tdt_session>;

  struct request_args {
    uint32_t server_address;
    const char* path;
    bool is_get;
    const uint8_t* data;
    size_t data_length;
    bool upload;
    bool form_encoded;
    std::shared_ptr<IHttpRequest> request;
    void* user_data;
    tdt_completion_fn completion;
    tdt_failure_fn failure;
    const tdt_timeouts* timeouts;
    bool any_status;
  };

  SessionRef sendRequestInternal(request_args args);
  // The steps of a request: its HTTP head (false when it could not be made), its session (null
  // when it could not be made), and its first block (the head and what of the body fits).
  static bool requestHead(const request_args& args, const std::string& host, std::string* head);
  SessionRef newClientSession(const request_args& args, uint32_t server);
  void writeFirstBlock(tdt_session* s, const std::string& head, const request_args& args);
  int sendData(tdt_session* s, uint16_t block, bool is_data);
  int sendAck(tdt_session* s, uint16_t block, bool arm_timer);
  int transmit(tdt_session* s);
  void armTimer(tdt_session* s, uint32_t ms);
  void cancelTimer(tdt_session* s);
  void buildNextBlock(tdt_session* s);
  int receive(const SessionRef& s, const tdt_packet& p);
  int ackStep(const SessionRef& s, const tdt_packet& p);
  int dataStep(const SessionRef& s, const tdt_packet& p);
  void serveRequest(const SessionRef& s);
  void completeClient(const SessionRef& s);
  bool detach(const SessionRef& s);
  void endFlow(const SessionRef& s, bool success);
  static void reportFailure(tdt_session* s);
  SessionRef find(const tdt_session* s) const;
  SessionRef findPeer(uint8_t role, uint16_t port, uint32_t peer) const;
  size_t serverSessions() const;
  uint16_t nextClientPort();
  bool readPacket(tunnel_link* context, const char* entry, const uint8_t* packet, size_t length,
                  tdt_packet* out);
  bool tcpTunnel() const { return link_->ssl != nullptr && link_->ssl->isTcp() == 1; }

  tunnel_link* link_;
  VeskContext* http_context_;
  std::list<SessionRef> sessions_;  // newest first
  timer_list* timers_ = nullptr;    // none: not initialised
  uint16_t last_client_port_ = 0;
  uint64_t next_request_id_ = 1;
};

namespace {

void tdt_timeout_cb(timer_list*, void* arg) {
  auto* session = static_cast<tdt_session*>(arg);
  session->owner->handleTimeout(session);
}

}  // namespace

void ServerSession::sendResponse(buf_chain_ptr response) {
  session_->owner->sendResponse(session_, std::move(response));
}

void ServerSession::setResponsePending(bool pending) {
  if (pending) {
    session_->flags |= SESSION_RESPONSE_PENDING;
  } else {
    session_->flags &= uint8_t(~SESSION_RESPONSE_PENDING);
  }
}

// ---- life ----

int TDTImpl::init() {
  VLOG_I(&ld, "tdt init");
  if (timers_ != nullptr) {
    if (timers_ == link_->timers) {
      VLOG_I(&ld, "tdt already initiated - with the same context, ignoring new init");
      return 0;
    }
    // The flows of the earlier run hold timers on the other list: they end with it.
    VLOG_W(&ld, "already initiated - destroy was not called, continue with new init");
    destroy();
  }
  last_client_port_ = 0;
  next_request_id_ = 1;
  if (link_->timers == nullptr) {
    VLOG_E(&ld, "error initializing timer");
    return -ERR_INTERNAL;
  }
  timers_ = link_->timers;
  tdt_clients_init();
  return 0;
}

void TDTImpl::destroy() {
  if (timers_ == nullptr) {
    VLOG_D(&ld, "tdt already been destroyed");
    return;
  }
  VLOG_I(&ld, "tdt destroy");
  std::list<SessionRef> all;
  all.swap(sessions_);
  for (const SessionRef& s : all) {
    cancelTimer(s.get());
    VLOG_D(&ld, "removing tdt source_port %u", s->port);
    if (s->server) vesk_http_server_session_closed(s->server.get());
  }
  timers_ = nullptr;
  tdt_clients_destroy(this);
}

// ---- sending requests ----

uint64_t TDTImpl::sendRequestAsync(std::shared_ptr<IHttpRequest> request) {
  if (!request || request->callback() == nullptr) {
    VLOG_E(&ld, "invalid pointer");
    if (request) request->setState(HTTP_REQUEST_FAILED);
    return 0;
  }
  const int32_t method = request->method();
  VESK_LIB_ASSERT(&ld, method == HTTP_METHOD_GET || method == HTTP_METHOD_POST,
                  "Use of not yet implemented functionality");
  request->setState(HTTP_REQUEST_SENT);
  const std::string path(request->path());
  const bool is_get = method == HTTP_METHOD_GET;
  request_args args{};
  args.server_address = request->serverAddress();
  args.path = path.c_str();
  args.is_get = is_get;
  args.data = is_get ? nullptr : request->body();
  args.data_length = is_get ? 0 : request->bodySize();
  args.upload = !is_get;
  args.request = request;
  SessionRef s = sendRequestInternal(std::move(args));
  if (!s) {
    request->setState(HTTP_REQUEST_FAILED);
    return 0;
  }
  return s->request_id;
}

tdt_session* TDTImpl::sendRequestEx(tunnel_link* context, uint32_t server_address, const char* path,
                                    bool is_get, const void* data, size_t data_length, bool upload,
                                    bool form_encoded, void* user_data,
                                    tdt_completion_fn completion, tdt_failure_fn failure,
                                    const tdt_timeouts* timeouts, bool any_status) {
  VESK_LIB_ASSERT(&ld, context == link_, "TDT called with incorrect context pointer sendRequestEx");
  request_args args{};
  args.server_address = server_address;
  args.path = path;
  args.is_get = is_get;
  args.data = static_cast<const uint8_t*>(data);
  args.data_length = data_length;
  args.upload = upload;
  args.form_encoded = form_encoded;
  args.user_data = user_data;
  args.completion = completion;
  args.failure = failure;
  args.timeouts = timeouts;
  args.any_status = any_status;
  return sendRequestInternal(std::move(args)).get();
}

bool TDTImpl::requestHead(const request_args& args, const std::string& host, std::string* head) {
  const std::string_view path(args.path);
  try {
    if (args.is_get) {
      *head = "GET " + std::string(path);
      if (args.data != nullptr && args.data_length > 0) {
        *head += "?";
        head->append(reinterpret_cast<const char*>(args.data), args.data_length);
      }
      *head += " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
      return true;
    }
    *head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string_view type = args.request ? args.request->contentType() : "";
    if (!type.empty()) {
      *head += "Content-Type: " + std::string(type) + "\r\n";
    } else if (args.form_encoded) {
      *head += "Content-Type: application/x-www-form-urlencoded\r\n";
    } else {
      *head += "Content-Type: application/binary\r\n";
    }
    *head += "Content-Length: " + std::to_string(args.data_length) + "\r\nAccept: */*\r\n\r\n";
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld, "can't allocate tdt_session");
    return false;
  }
  return true;
}

TDTImpl::SessionRef TDTImpl::newClientSession(const request_args& args, uint32_t server) {
  SessionRef s;
  try {
    s = std::make_shared<tdt_session>();
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld, "can't allocate tdt_session");
    return nullptr;
  }
  s->owner = this;
  s->flags = SESSION_CLIENT;
  s->peer = server;
  if (args.upload) {
    s->send_buffer.reset(buf_chain_new());
    if (!s->send_buffer ||
        (args.data_length > 0 &&
         buf_chain_append(s->send_buffer.get(), args.data, args.data_length) == nullptr)) {
      VLOG_E(&ld, "failed allocating vesk buf");
      return nullptr;
    }
    s->total = args.data_length;
  }
  s->request_id = next_request_id_++;
  return s;
}

void TDTImpl::writeFirstBlock(tdt_session* s, const std::string& head, const request_args& args) {
  uint8_t* payload = s->packet + TDT_HEADERS_SIZE;
  std::copy(head.begin(), head.end(), payload);
  size_t body_in_block = 0;
  if (args.upload) {
    body_in_block = std::min(TDT_BLOCK_PAYLOAD - head.size(), args.data_length);
    if (body_in_block < args.data_length) {
      VLOG_D(&ld, "data length is too long, reducing size to %zu", body_in_block);
    }
    if (body_in_block > 0) std::memcpy(payload + head.size(), args.data, body_in_block);
    s->sent = body_in_block;
  }
  const size_t payload_length = head.size() + body_in_block;

  s->port = nextClientPort();
  tdt_packet_write_ip_udp(s->packet, htonl(TUNNEL_LOCAL_ADDRESS), s->peer, s->port, TDT_PORT,
                          payload_length);
  s->packet_size = TDT_HEADERS_SIZE + payload_length;
}

TDTImpl::SessionRef TDTImpl::sendRequestInternal(request_args args) {
  VLOG_I(&ld, "tdt_create_and_send_request, url: %s (upload: %d)",
         args.path != nullptr ? args.path : "(null)", int(args.upload));
  if (timers_ == nullptr) {
    VLOG_E(&ld, "can't use tdt without timer");
    return nullptr;
  }
  // A POST always uploads its body and a GET never does (its data is the query).
  if (args.path == nullptr || args.path[0] == '\0' || args.upload == args.is_get) {
    VLOG_E(&ld, "tdt invalid arguments");
    return nullptr;
  }
  if (args.data == nullptr) args.data_length = 0;
  const uint32_t server = or_default(args.server_address, htonl(TDT_DEFAULT_SERVER_ADDRESS));
  const std::string host = std::string(dotted(server).text) + ":" + std::to_string(TDT_PORT);

  std::string head;
  if (!requestHead(args, host, &head)) return nullptr;
  if (head.size() > TDT_BLOCK_PAYLOAD) {
    const size_t url_length =
        std::strlen(args.path) + host.size() + (args.is_get ? args.data_length : 0);
    VLOG_E(&ld, "URL is too long for TDT usage, total_url_length:%zu", url_length);
    return nullptr;
  }
  if (args.upload && blocks_for(head.size() + args.data_length) > kMaxBlocks) {
    VLOG_E(&ld, "tdt request body too long: %zu bytes", args.data_length);
    return nullptr;
  }

  SessionRef s = newClientSession(args, server);
  if (!s) return nullptr;
  writeFirstBlock(s.get(), head, args);
  s->request = std::move(args.request);
  s->completion = args.completion;
  s->failure = args.failure;
  s->user_data = args.user_data;
  s->any_status = args.any_status;
  if (args.timeouts != nullptr) {
    s->block_timeout_ms = or_default(args.timeouts->block_ms, TDT_BLOCK_TIMEOUT_MS);
    s->final_block_timeout_ms =
        or_default(args.timeouts->final_block_ms, TDT_FINAL_BLOCK_TIMEOUT_MS);
    s->response_timeout_ms = or_default(args.timeouts->response_ms, TDT_RESPONSE_TIMEOUT_MS);
  }
  s->uploading = args.upload;
  VLOG_D(&ld, "TDT session 0x%p, send request on port %u", static_cast<void*>(s.get()), s->port);
  sessions_.push_front(s);
  // A block the tunnel did not take is resent by the timer like a lost one.
  sendData(s.get(), 0, true);
  return s;
}

uint16_t TDTImpl::nextClientPort() {
  // A port still held by a running flow is passed over.
  constexpr int kPorts = TDT_LAST_CLIENT_PORT - TDT_FIRST_CLIENT_PORT + 1;
  for (int tries = 0; tries < kPorts; ++tries) {
    last_client_port_ = (last_client_port_ == 0 || last_client_port_ >= TDT_LAST_CLIENT_PORT)
                            ? TDT_FIRST_CLIENT_PORT
                            : uint16_t(last_client_port_ + 1);
    bool in_use = false;
    for (const SessionRef& s : sessions_) {
      in_use = in_use || (!s->is_server() && s->port == last_client_port_);
    }
    if (!in_use) break;
  }
  return last_client_port_;
}

// ---- blocks ----

void TDTImpl::buildNextBlock(tdt_session* s) {
  std::memset(s->packet, 0, sizeof(s->packet));
  const size_t length = size_t(std::min<uint64_t>(s->total - s->sent, TDT_BLOCK_PAYLOAD));
  if (length > 0) {
    buf_chain_read_at(s->send_buffer.get(), s->packet + TDT_HEADERS_SIZE, length, s->sent);
  }
  VLOG_V(&ld, "update data_len: from:%zu to:%zu", size_t(s->sent), size_t(s->sent + length));
  s->sent += length;
  const uint16_t source_port = s->is_server() ? TDT_PORT : s->port;
  const uint16_t destination_port = s->is_server() ? s->port : TDT_PORT;
  tdt_packet_write_ip_udp(s->packet, htonl(TUNNEL_LOCAL_ADDRESS), s->peer, source_port,
                          destination_port, length);
  s->packet_size = TDT_HEADERS_SIZE + length;
  VLOG_V(&ld, "(tdt hdr) tot_len: %zu (query_string_len: %zu), state:%d, id:%d", s->packet_size,
         length, int(s->send_state), 1);
}

void TDTImpl::cancelTimer(tdt_session* s) {
  if (s->timer_id != TIMER_INVALID_ID && timers_ != nullptr) timer_remove(timers_, s->timer_id);
  s->timer_id = TIMER_INVALID_ID;
}

// One timer per session: arming replaces the one running, so that no timer outlives the
// session it names.
void TDTImpl::armTimer(tdt_session* s, uint32_t ms) {
  cancelTimer(s);
  s->timer_id = timer_add(timers_, tdt_timeout_cb, s, ms / 1000, int64_t(ms % 1000) * 1000, 0);
  if (s->timer_id == TIMER_INVALID_ID) VLOG_E(&ld, "tdt: cannot arm the timer of port %u", s->port);
}

int TDTImpl::sendData(tdt_session* s, uint16_t block, bool is_data) {
  bool final_block = false;
  if (is_data) {
    final_block = s->sent == s->total;
    s->send_state = final_block ? SEND_FINAL_SENT : SEND_BLOCK_SENT;
    VLOG_D(&ld, "---> next_block_to_send: %d, is final?:%d", block, int(final_block));
  }
  tdt_packet_write_header(s->packet, block, is_data,
                          is_data ? int(final_block) : TDT_KEEP_FINAL_FLAG);
  uint32_t ms = s->response_timeout_ms;
  if (!s->is_server() && s->uploading && is_data && !tcpTunnel()) {
    VLOG_D(&ld, "Uploading via UDP");
    ms = final_block ? s->final_block_timeout_ms : s->block_timeout_ms;
  }
  armTimer(s, ms);
  return transmit(s);
}

int TDTImpl::sendAck(tdt_session* s, uint16_t block, bool arm_timer) {
  tdt_packet_write_header(s->packet, block, false, TDT_KEEP_FINAL_FLAG);
  if (arm_timer) armTimer(s, s->response_timeout_ms);
  return transmit(s);
}

int TDTImpl::transmit(tdt_session* s) {
  s->packet[4] = 0;  // identification 1 on every packet
  s->packet[5] = 1;
  set_ipv4_header_checksum(s->packet);
  if (s->packet_size > TUN_MSG_MAX_PAYLOAD) {
    VLOG_E(&ld, "packet too long! max_data_msg_size:%zu tdt_session.packet_to_send_size:%zu",
           TUN_MSG_MAX_PAYLOAD, s->packet_size);
    return 1;
  }
  uint8_t message[TUN_MSG_HEADER_SIZE + TDT_PACKET_MAX];
  tun_msg_write_header(message, TUN_MSG_TYPE_DATA, uint32_t(s->packet_size));
  std::memcpy(message + TUN_MSG_HEADER_SIZE, s->packet, s->packet_size);
  const int rc = link_->ssl != nullptr ? tunnel_send_encapsulated(link_, message) : ERR_INTERNAL;
  if (rc != 0) VLOG_E(&ld, "Error writing to remote!");
  return rc;
}

// ---- receiving ----

bool TDTImpl::readPacket(tunnel_link* context, const char* entry, const uint8_t* packet,
                         size_t length, tdt_packet* out) {
  if (context != link_) {
    const std::string reason = std::string("TDT called with incorrect context pointer ") + entry;
    vesk_lib_assert_fail(&ld, "context == owner", entry, __LINE__, reason.c_str());
  }
  const int rc = tdt_packet_read(packet, length, out);
  if (rc != TDT_PACKET_OK) {
    VLOG_W(&ld, "tdt packet of %zu bytes dropped: %s", length, tdt_packet_error_text(rc));
    return false;
  }
  if (timers_ == nullptr) {
    VLOG_W(&ld, "tdt is not initialised, packet dropped");
    return false;
  }
  if (out->destination != htonl(TUNNEL_LOCAL_ADDRESS)) {
    VLOG_W(&ld, "tdt packet for %s dropped", dotted(out->destination).text);
    return false;
  }
  return true;
}

int TDTImpl::handleClient(tunnel_link* context, const uint8_t* packet, size_t length) {
  tdt_packet p;
  if (!readPacket(context, "handleClient", packet, length, &p)) return 1;
  VLOG_D(&ld, "tdt_got_response for port %u size:%u", p.destination_port, unsigned(length));
  if (p.source_port != TDT_PORT) return 1;
  // An answer belongs to the flow of that port and must come from the address it talks to.
  SessionRef s = findPeer(SESSION_CLIENT, p.destination_port, p.source);
  if (!s) {
    VLOG_D(&ld, "tdt_got_response no session");
    return 1;
  }
  VLOG_D(&ld, "got data (version:%d) block_number:%d is_final_block:%d is_data:%d", p.version,
         p.block_number, int(p.is_final_block), int(p.is_data));
  return receive(s, p);
}

int TDTImpl::handleServer(tunnel_link* context, const uint8_t* packet, size_t length) {
  tdt_packet p;
  if (!readPacket(context, "handleServer", packet, length, &p)) return 1;
  VLOG_D(&ld, "tdt_handle_server from port %u size:%u", p.source_port, unsigned(length));
  if (p.destination_port != TDT_PORT) return 1;
  SessionRef s = findPeer(SESSION_SERVER, p.source_port, p.source);
  if (!s) {
    // Only the first block of a request opens a session: a late ACK or a stray block of a
    // finished one would otherwise hold a session that nothing ever ends.
    if (!p.is_data || p.block_number != 0) {
      VLOG_I(&ld, "tdt_handle_server: no session for port %u, block %d dropped", p.source_port,
             p.block_number);
      return 1;
    }
    if (!is_pop_service_address(p.source)) {
      VLOG_W(&ld, "tdt request from %s, not a PoP service address, dropped", dotted(p.source).text);
      return 1;
    }
    if (serverSessions() >= TDT_SERVER_SESSIONS_MAX) {
      VLOG_W(&ld, "tdt: %zu requests are being served, request from port %u dropped",
             TDT_SERVER_SESSIONS_MAX, p.source_port);
      return 1;
    }
    VLOG_D(&ld, "new request session");
    try {
      s = std::make_shared<tdt_session>();
      s->server = std::make_unique<ServerSession>(s.get());
    } catch (const std::bad_alloc&) {
      VLOG_E(&ld, "can't allocate tdt_session");
      return 1;
    }
    s->owner = this;
    s->flags = SESSION_SERVER;
    s->port = p.source_port;
    s->peer = p.source;
    // Until it answers, the session's packet is a bare header: its ACKs carry no payload.
    tdt_packet_write_ip_udp(s->packet, htonl(TUNNEL_LOCAL_ADDRESS), s->peer, TDT_PORT, s->port, 0);
    tdt_packet_write_header(s->packet, 0, false, 0);
    s->packet_size = TDT_HEADERS_SIZE;
    sessions_.push_front(s);
  }
  return receive(s, p);
}

int TDTImpl::receive(const SessionRef& s, const tdt_packet& p) {
  if (!p.is_data) {
    if (s->uploading) return ackStep(s, p);
    VLOG_D(&ld, "TDT %s: ACK num:%d on a session that sends nothing, ignored", s->role(),
           p.block_number);
    return 1;
  }
  return dataStep(s, p);
}

int TDTImpl::ackStep(const SessionRef& s, const tdt_packet& p) {
  VLOG_D(&ld, "got ACK");
  // A copy of the final ACK once the upload is complete would otherwise send a block past the
  // end.
  if (s->send_state != SEND_BLOCK_SENT && s->send_state != SEND_FINAL_SENT) {
    VLOG_D(&ld, "got ack num:%d after the upload ended (ignore)", p.block_number);
    return 1;
  }
  const uint16_t expected = uint16_t(s->block_to_send + 1);
  if (p.block_number > expected) {
    VLOG_D(&ld, "got block num:%d, expecting block num:%d", p.block_number, expected);
    return 1;
  }
  if (p.block_number < expected) {
    VLOG_D(&ld, "got ack for previous block (ignore)- num:%d, expecting block num:%d",
           p.block_number, expected);
    return 1;
  }
  if (s->send_state == SEND_FINAL_SENT) {
    if (s->is_server()) {
      VLOG_D(&ld, "got final ack num:%d, timer:%u", p.block_number, s->timer_id);
      endFlow(s, true);
      return 0;
    }
    VLOG_D(&ld, "got final empty ack, waiting for response num:%d, timer:%u", p.block_number,
           s->timer_id);
    s->send_state = SEND_UPLOAD_DONE;
    s->expected_block = 0;
    armTimer(s.get(), s->response_timeout_ms);
    return 1;
  }
  s->expected_block = 0;
  s->block_to_send = expected;
  s->retries = 0;
  buildNextBlock(s.get());
  sendData(s.get(), s->block_to_send, true);
  VLOG_D(&ld, "tdt_got_response, next block sent");
  return 1;
}

int TDTImpl::dataStep(const SessionRef& s, const tdt_packet& p) {
  if (s->message_complete) {
    // The PoP missed the ACK of its final block: it hears the ACK again, and the request is not
    // taken twice.
    if (p.is_final_block && p.block_number == s->final_block) {
      VLOG_D(&ld, "TDT %s: final block %d again - resend ack", s->role(), p.block_number);
      sendAck(s.get(), uint16_t(p.block_number + 1), s->uploading);
    } else {
      VLOG_D(&ld, "TDT %s: block %d after the final one, ignored", s->role(), p.block_number);
    }
    return 1;
  }
  if (p.block_number == s->expected_block) {
    if (s->received.size() + p.payload_length >= TDT_RECEIVE_LIMIT) {
      VLOG_W(&ld, "TDT %s session 0x%p, data too big, cant write data", s->role(),
             static_cast<void*>(s.get()));
      VLOG_W(&ld, "tdt_got_response - failure");
      endFlow(s, false);
      return 0;
    }
    try {
      s->received.insert(s->received.end(), p.payload, p.payload + p.payload_length);
    } catch (const std::bad_alloc&) {
      VLOG_E(&ld, "TDT %s session 0x%p, cannot keep the data", s->role(),
             static_cast<void*>(s.get()));
      endFlow(s, false);
      return 0;
    }
    if (!p.is_final_block) {
      VLOG_D(&ld, "got block %d asking for the next one", p.block_number);
      s->expected_block = uint16_t(s->expected_block + 1);
      sendAck(s.get(), uint16_t(p.block_number + 1), true);
      return 1;
    }
    sendAck(s.get(), uint16_t(p.block_number + 1), true);
    cancelTimer(s.get());
    VLOG_D(&ld, "got final block num:%d, timer:%u", p.block_number, s->timer_id);
    s->message_complete = true;
    s->final_block = p.block_number;
    if (s->is_server()) {
      serveRequest(s);
    } else {
      completeClient(s);
    }
    return 0;
  }
  if (uint16_t(p.block_number + 1) == s->expected_block) {
    VLOG_D(&ld, "TDT %s: duplicated block - resend ack", s->role());
    sendAck(s.get(), s->expected_block, true);
    return 1;
  }
  VLOG_D(&ld, "%s session 0x%p, got wrong block, ignore it! got:%d, expecting:%d", s->role(),
         static_cast<void*>(s.get()), p.block_number, s->expected_block);
  return 1;
}

void TDTImpl::serveRequest(const SessionRef& s) {
  ServerSession& server = *s->server;
  const int32_t state = server.reader().feed(s->received.data(), s->received.size());
  std::vector<uint8_t>().swap(s->received);  // the reader holds what it needs
  if (state != HTTP_READ_COMPLETE) {
    VLOG_W(&ld, "TDT server session 0x%p, invalid or incomplete HTTP request",
           static_cast<void*>(s.get()));
    endFlow(s, false);
    return;
  }
  buf_chain_ptr response = vesk_http_server_handle_request(http_context_, &server);
  if (!find(s.get())) return;  // a page ended every flow meanwhile
  if (response) {
    sendResponse(s.get(), std::move(response));
  } else if ((s->flags & SESSION_RESPONSE_PENDING) != 0) {
    VLOG_D(&ld, "TDT server session 0x%p: the answer comes later", static_cast<void*>(s.get()));
  } else if (!s->uploading) {
    endFlow(s, true);  // nothing to send; a page that answered at once is already sending
  }
}

void TDTImpl::completeClient(const SessionRef& s) {
  const http_answer answer = http_answer_read(s->received.data(), s->received.size());
  // Whatever the callbacks do, this flow is no longer reachable.
  detach(s);
  if (!answer.readable) {
    VLOG_W(&ld, "TDT client session 0x%p: the answer has no readable HTTP head",
           static_cast<void*>(s.get()));
    reportFailure(s.get());
    return;
  }
  if (answer.status == HTTP_STATUS_NONE) VLOG_D(&ld, "no delimiter! probably protobuf response");
  if (s->request) {
    IHttpRequest& request = *s->request;
    request.setResponseStatus(answer.status);
    if (request.acceptsStatus(answer.status)) {
      request.setState(HTTP_REQUEST_COMPLETED);
      request.callback()->onCompletion(request, answer.body, answer.body_length);
    } else {
      VLOG_W(&ld, "tdt request %" PRIu64 " answered with status %d: failed", s->request_id,
             answer.status);
      request.setState(HTTP_REQUEST_FAILED);
      request.callback()->onFailure(request);
    }
  }
  if (s->completion != nullptr || s->failure != nullptr) {
    if (s->any_status || httpStatusIsSuccess(answer.status)) {
      if (s->completion != nullptr) {
        s->completion(s->user_data, answer.status, answer.body, answer.body_length);
      }
    } else {
      VLOG_W(&ld, "tdt request %" PRIu64 " answered with status %d: failed", s->request_id,
             answer.status);
      if (s->failure != nullptr) s->failure(s->user_data);
    }
  }
  VLOG_D(&ld, "close flow");
}

void TDTImpl::sendResponse(tdt_session* session, buf_chain_ptr response) {
  SessionRef s = find(session);
  if (!s) {
    VLOG_W(&ld, "tdt response for a session that has ended, dropped");
    return;
  }
  if (!s->is_server()) {
    VLOG_W(&ld, "tdt_send_response is called on a client session, discarding...");
    endFlow(s, false);
    return;
  }
  if (s->uploading) {
    VLOG_W(&ld, "TDT server session 0x%p is already answering, second answer dropped",
           static_cast<void*>(s.get()));
    return;
  }
  if (!response || blocks_for(response->length) > kMaxBlocks) {
    VLOG_E(&ld, "TDT server session 0x%p: no answer to send", static_cast<void*>(s.get()));
    endFlow(s, false);
    return;
  }
  s->block_to_send = 0;
  s->send_state = SEND_NONE;
  s->sent = 0;
  s->uploading = true;
  s->total = response->length;
  s->send_buffer = std::move(response);
  buildNextBlock(s.get());
  sendData(s.get(), 0, true);
}

// ---- timers ----

void TDTImpl::handleTimers(long elapsed_sec, long elapsed_usec) {
  if (timers_ != nullptr && timer_has_tasks(timers_)) {
    timer_advance(timers_, elapsed_sec, elapsed_usec);
  }
}

void TDTImpl::handleTimeout(tdt_session* session) {
  SessionRef s = find(session);
  if (!s) return;
  s->timer_id = TIMER_INVALID_ID;  // the list dropped the task it ran
  VLOG_D(&ld, "TIMER tdt_response_timeout_cb: %u (%s)", s->port, s->role());
  if (!s->uploading) {
    VLOG_I(&ld, "tdt %s remote response timeout expired, free entry for port %u", s->role(),
           s->port);
    endFlow(s, false);
    return;
  }
  if (++s->retries > TDT_MAX_RETRIES) {
    VLOG_W(&ld, "TDT %s, session 0x%p: reached max retries (%d) - end flow", s->role(),
           static_cast<void*>(s.get()), TDT_MAX_RETRIES);
    endFlow(s, false);
    return;
  }
  if (!s->is_server() && !s->received.empty()) {
    VLOG_D(&ld,
           "TDT client session 0x%p: response download in progress, re-send ACK for block %d "
           "(retry %d/%d)",
           static_cast<void*>(s.get()), s->expected_block, s->retries, TDT_MAX_RETRIES);
    sendAck(s.get(), s->expected_block, true);
  } else if (!s->is_server() && s->send_state == SEND_UPLOAD_DONE) {
    VLOG_D(&ld, "TDT client session 0x%p: waiting for first response block, re-arm timer",
           static_cast<void*>(s.get()));
    armTimer(s.get(), s->response_timeout_ms);
  } else {
    sendData(s.get(), s->block_to_send, true);
  }
}

// ---- ending flows ----

bool TDTImpl::detach(const SessionRef& s) {
  auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  cancelTimer(s.get());
  if (s->server) vesk_http_server_session_closed(s->server.get());
  return true;
}

void TDTImpl::reportFailure(tdt_session* s) {
  if (s->request) {
    if (s->request->state() != HTTP_REQUEST_CANCELLED) s->request->setState(HTTP_REQUEST_FAILED);
    s->request->callback()->onFailure(*s->request);
  }
  if (s->failure != nullptr) s->failure(s->user_data);
}

// Unlinks first: what the callbacks do (send, cancel, close everything) cannot reach this flow
// again, and it is freed when the last reference here goes.
void TDTImpl::endFlow(const SessionRef& s, bool success) {
  VLOG_D(&ld, "close_flow: %d", int(success));
  if (!detach(s)) {
    VLOG_W(&ld, "TDT session 0x%p (client port %u) was not found in the session list!",
           static_cast<void*>(s.get()), s->port);
    return;
  }
  if (!success) reportFailure(s.get());
}

void TDTImpl::cancelRequest(uint64_t request_id) {
  if (request_id == 0 || timers_ == nullptr) return;
  for (const SessionRef& s : sessions_) {
    if (s->is_server() || s->request_id != request_id) continue;
    const SessionRef held = s;
    if (held->request) held->request->setState(HTTP_REQUEST_CANCELLED);
    endFlow(held, false);
    return;
  }
  VLOG_I(&ld, "cancelRequest: no client session for request id %" PRIu64, request_id);
}

void TDTImpl::closeAll() {
  std::list<SessionRef> all;
  all.swap(sessions_);
  int removed = 0;
  for (const SessionRef& s : all) {
    VLOG_D(&ld, "removing tdt session at 0x%p, source_port %u, timer index %u",
           static_cast<void*>(s.get()), s->port, s->timer_id);
    cancelTimer(s.get());
    if (s->server) vesk_http_server_session_closed(s->server.get());
    reportFailure(s.get());
    removed++;
  }
  VLOG_I(&ld, "tdt sessions removed: %d", removed);
}

// ---- lookups ----

TDTImpl::SessionRef TDTImpl::find(const tdt_session* s) const {
  for (const SessionRef& candidate : sessions_) {
    if (candidate.get() == s) return candidate;
  }
  return nullptr;
}

TDTImpl::SessionRef TDTImpl::findPeer(uint8_t role, uint16_t port, uint32_t peer) const {
  for (const SessionRef& s : sessions_) {
    if ((s->flags & role) != 0 && s->port == port && s->peer == peer) return s;
  }
  return nullptr;
}

size_t TDTImpl::serverSessions() const {
  return size_t(std::count_if(sessions_.begin(), sessions_.end(),
                              [](const SessionRef& s) { return s->is_server(); }));
}

std::unique_ptr<TDT> createTdt(tunnel_link* link, VeskContext* http_context) {
  return std::make_unique<TDTImpl>(link, http_context);
}

}  // namespace vesk::vesklib
