#include "vesk-lwip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "http-response-reader.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "platform/posix/vesk_os_thread.h"
#include "tdt-packet.h"
#include "tun-msg-frame.h"
#include "tunnel-address.h"
#include "vesk-http-server.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_tunnel;

namespace vesk::vesklib {
namespace {

constexpr u8_t kPollInterval = 2;  // lwIP's coarse timer ticks (500 ms each)

uint64_t now_ms() { return monotonic_ms(); }

struct RandomSource {
  std::mutex lock;  // guards everything below
  std::unique_ptr<std::random_device> device;
  std::string token;  // of device
  std::optional<std::mt19937> fallback;
  bool failure_logged = false;
};

RandomSource& random_source() {
  static RandomSource source;
  return source;
}

// The client connections' local ports: a start drawn from vesk_lwip_rand, then one after
// another in lwIP's range for local ports, skipping those in use. Debian's lwIP draws its own
// start with rand(); binding each connection here keeps that sequence out of it. Used on the
// thread of the one active endpoint.
constexpr uint16_t kLocalPortFirst = 0xC000;
uint16_t g_next_local_port = 0;

err_t bind_local_port(tcp_pcb* pcb) {
  if (g_next_local_port == 0) {
    g_next_local_port = uint16_t(kLocalPortFirst | (vesk_lwip_rand() & 0x3FFF));
  }
  for (uint32_t tries = 0; tries <= 0xFFFFu - kLocalPortFirst; ++tries) {
    const uint16_t port = g_next_local_port;
    g_next_local_port = port == 0xFFFF ? kLocalPortFirst : uint16_t(port + 1);
    const err_t err = tcp_bind(pcb, IP4_ADDR_ANY, port);
    if (err != ERR_USE) return err;
  }
  return ERR_USE;
}

class VeskLwipImpl;

struct HttpServerSession final : IHttpServerSession {
  HttpServerSession(VeskLwipImpl* owner, tcp_pcb* block, uint64_t session_id)
      : endpoint(owner), pcb(block), id(session_id) {
    reader.init(LWIP_HTTP_LIMIT);
  }
  const HttpRequestParser& request() const override { return reader; }
  void sendResponse(buf_chain_ptr response) override;
  void setResponsePending(bool pending) override { response_pending = pending; }

  VeskLwipImpl* endpoint;
  tcp_pcb* pcb;  // null once lwIP has freed it
  uint64_t id;
  uint64_t deadline_ms = 0;
  HttpRequestParser reader;
  bool queued = false;
  std::vector<uint8_t> response;
  size_t sent = 0;
  bool response_set = false;
  bool response_pending = false;
  bool finished = false;
};

struct HttpClientSession {
  VeskLwipImpl* endpoint = nullptr;
  std::shared_ptr<IHttpRequest> request;
  int32_t state = HTTP_REQUEST_CREATED;
  uint64_t id = 0;
  std::string head;
  std::vector<uint8_t> body;
  size_t sent = 0;  // of head and body together
  tcp_pcb* pcb = nullptr;
  uint64_t deadline_ms = 0;
  HttpResponseReader answer;
  size_t received = 0;
};

enum class Finish { graceful, abort };

class VeskLwipImpl final : public VeskLwip {
 public:
  VeskLwipImpl(tunnel_link* link, VeskContext* context) : link_(link), context_(context) {}
  ~VeskLwipImpl() override {
    // Sessions hold lwIP blocks whose callbacks point here: none may outlive the endpoint.
    destroy();
  }

  int init() override;
  void destroy() override;
  uint64_t sendRequestAsync(std::shared_ptr<IHttpRequest> request) override;
  bool isInitialized() const override { return initialized_; }
  void inputPacket(const uint8_t* packet, size_t length) override;
  int nextTimeoutMs(int current_timeout_ms) override;
  void processTimeouts() override;

  void sendResponse(HttpServerSession* session, buf_chain_ptr response);

 private:
  // lwIP callbacks (arg: the endpoint or the session).
  static err_t netif_init_cb(netif* nif);
  static err_t netif_output_cb(netif* nif, pbuf* p, const ip4_addr_t* address);
  static err_t accept_cb(void* arg, tcp_pcb* pcb, err_t err);
  static err_t server_recv_cb(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t server_sent_cb(void* arg, tcp_pcb* pcb, u16_t length);
  static err_t server_poll_cb(void* arg, tcp_pcb* pcb);
  static void server_err_cb(void* arg, err_t err);
  static err_t client_connected_cb(void* arg, tcp_pcb* pcb, err_t err);
  static err_t client_recv_cb(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t client_sent_cb(void* arg, tcp_pcb* pcb, u16_t length);
  static err_t client_poll_cb(void* arg, tcp_pcb* pcb);
  static void client_err_cb(void* arg, err_t err);

  void startServer();
  err_t accept(tcp_pcb* pcb, err_t err);
  err_t serverReceive(HttpServerSession* s, pbuf* p);
  // Answers true when the block was aborted (a callback then answers ERR_ABRT).
  bool writeServer(HttpServerSession* s);
  bool finishServer(HttpServerSession* s, Finish how);

  bool startClient(HttpClientSession* c);
  bool writeClient(HttpClientSession* c);
  err_t clientReceive(HttpClientSession* c, pbuf* p);
  bool completeRequest(HttpClientSession* c, int32_t state);

  void abortAllSessions();
  void dispatchServerRequests();
  void deliverPending();

  tunnel_link* link_;
  VeskContext* context_;
  netif netif_{};
  bool initialized_ = false;
  tcp_pcb* listener_ = nullptr;
  uint64_t next_session_id_ = 0;
  uint64_t next_request_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<HttpClientSession>> clients_;
  std::list<std::unique_ptr<HttpClientSession>> finished_clients_;
  std::unordered_map<uint64_t, std::unique_ptr<HttpServerSession>> servers_;
  std::list<std::unique_ptr<HttpServerSession>> finished_servers_;
  std::list<uint64_t> ready_;
  int dispatch_depth_ = 0;
  bool delivering_ = false;
  uint8_t out_[TUN_MSG_MAX_SIZE];  // one outgoing data message
};

// lwIP is one stack per process: initialised once, serving one endpoint at a time. The lock
// guards only the choice of that endpoint; everything else runs on the endpoint's own thread.
std::mutex g_stack_lock;
bool g_lwip_ready = false;            // guarded by g_stack_lock
VeskLwipImpl* g_active = nullptr;     // guarded by g_stack_lock

void detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

// Writes bytes[*sent..size) as far as lwIP's send buffer takes them. 0 when all went or the
// buffer is full (the sent callback goes on), else the error that ended the write.
err_t write_bytes(tcp_pcb* pcb, const uint8_t* bytes, size_t size, size_t* sent) {
  while (*sent < size) {
    const size_t room = tcp_sndbuf(pcb);
    if (room == 0) break;
    const size_t n = std::min({size - *sent, room, size_t(0xFFFF)});
    const err_t err = tcp_write(pcb, bytes + *sent, u16_t(n), TCP_WRITE_FLAG_COPY);
    if (err == ERR_MEM) break;
    if (err != ERR_OK) return err;
    *sent += n;
  }
  tcp_output(pcb);
  return ERR_OK;
}

// ---- interface ----

err_t VeskLwipImpl::netif_init_cb(netif* nif) {
  nif->name[0] = 'v';
  nif->name[1] = 't';
  nif->mtu = LWIP_MTU;
  nif->output = netif_output_cb;
  return ERR_OK;
}

err_t VeskLwipImpl::netif_output_cb(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<VeskLwipImpl*>(nif->state);
  if (self == nullptr || !self->initialized_) return ERR_MEM;
  if (p->tot_len > LWIP_MAX_PACKET) return ERR_BUF;
  const u16_t length = pbuf_copy_partial(p, self->out_ + TUN_MSG_HEADER_SIZE, p->tot_len, 0);
  tun_msg_write_header(self->out_, TUN_MSG_TYPE_DATA, length);
  return vesk_lwip_link_send(self->link_, self->out_) ? ERR_OK : ERR_IF;
}

int VeskLwipImpl::init() {
  if (initialized_) {
    VLOG_W(&ld, "lwip already initialized - destroy was not called, ignoring init");
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_stack_lock);
  if (!g_lwip_ready) {
    lwip_init();
    g_lwip_ready = true;
  }
  if (g_active != nullptr) {
    VLOG_E(&ld, "lwip: failed to attach netif");
    return -1;
  }
  ip4_addr_t address, netmask, gateway;
  address.addr = htonl(TUNNEL_LOCAL_ADDRESS);
  netmask.addr = 0xFFFFFFFF;
  gateway.addr = 0;
  if (netif_add(&netif_, &address, &netmask, &gateway, this, netif_init_cb, ip_input) == nullptr) {
    VLOG_E(&ld, "lwip: failed to attach netif");
    return -1;
  }
  netif_set_default(&netif_);
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  initialized_ = true;
  g_active = this;
  startServer();
  return 0;
}

void VeskLwipImpl::destroy() {
  if (!initialized_) return;
  if (listener_ != nullptr) {
    tcp_arg(listener_, nullptr);
    tcp_accept(listener_, nullptr);
    tcp_close(listener_);  // a listening block closes at once
    listener_ = nullptr;
  }
  abortAllSessions();
  initialized_ = false;
  netif_set_down(&netif_);
  netif_remove(&netif_);
  {
    std::lock_guard<std::mutex> lock(g_stack_lock);
    if (g_active == this) g_active = nullptr;
  }
  deliverPending();
}

void VeskLwipImpl::inputPacket(const uint8_t* packet, size_t length) {
  if (!initialized_ || length == 0 || length > 0xFFFF) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(length), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet, u16_t(length));
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  deliverPending();
}

int VeskLwipImpl::nextTimeoutMs(int current_timeout_ms) {
  if (!initialized_) return current_timeout_ms;
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return current_timeout_ms;
  const uint64_t wanted = uint64_t(sleep) + 1;
  if (current_timeout_ms < 0 || wanted < uint64_t(current_timeout_ms)) return int(wanted);
  return current_timeout_ms;
}

void VeskLwipImpl::processTimeouts() {
  if (!initialized_) return;
  sys_check_timeouts();
  deliverPending();
}

// ---- server ----

void VeskLwipImpl::startServer() {
  tcp_pcb* pcb = tcp_new();
  // Connections of an earlier tunnel may still wait out their TIME-WAIT on port 80.
  if (pcb != nullptr) ip_set_option(pcb, SOF_REUSEADDR);
  if (pcb != nullptr && tcp_bind(pcb, IP4_ADDR_ANY, LWIP_HTTP_PORT) == ERR_OK) {
    tcp_pcb* listening = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (listening != nullptr) {
      listener_ = listening;
      tcp_arg(listener_, this);
      tcp_accept(listener_, accept_cb);
      return;
    }
  }
  if (pcb != nullptr) tcp_abort(pcb);
  VLOG_E(&ld, "lwip http server: failed to listen on port %u, incoming requests are not served",
         unsigned(LWIP_HTTP_PORT));
}

err_t VeskLwipImpl::accept_cb(void* arg, tcp_pcb* pcb, err_t err) {
  return static_cast<VeskLwipImpl*>(arg)->accept(pcb, err);
}

err_t VeskLwipImpl::accept(tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) {
    VLOG_W(&ld, "lwip http server: accept failed %d", int(err));
    return ERR_VAL;
  }
  if (!initialized_) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  const uint64_t id = next_session_id_++;
  bool registered = false;
  try {
    auto session = std::make_unique<HttpServerSession>(this, pcb, id);
    HttpServerSession* s = session.get();
    servers_.emplace(id, std::move(session));
    registered = true;
    tcp_arg(pcb, s);
    tcp_recv(pcb, server_recv_cb);
    tcp_sent(pcb, server_sent_cb);
    tcp_err(pcb, server_err_cb);
    tcp_poll(pcb, server_poll_cb, kPollInterval);
    s->deadline_ms = now_ms() + LWIP_DEADLINE_MS;
    VLOG_D(&ld, "lwip http server: session %" PRIu64 " accepted", id);
    return ERR_OK;
  } catch (const std::exception& e) {
    VLOG_E(&ld, "lwip http server: failed to create session %" PRIu64 ": %s", id, e.what());
  } catch (...) {
    VLOG_E(&ld, "lwip http server: failed to create session %" PRIu64, id);
  }
  if (!registered) return ERR_MEM;  // lwIP resets the connection
  auto it = servers_.find(id);
  detach(pcb);
  tcp_abort(pcb);
  if (it != servers_.end()) servers_.erase(it);
  return ERR_ABRT;
}

err_t VeskLwipImpl::server_recv_cb(void* arg, tcp_pcb*, pbuf* p, err_t err) {
  auto* s = static_cast<HttpServerSession*>(arg);
  if (s == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (err != ERR_OK) {
    if (p != nullptr) pbuf_free(p);
    return s->endpoint->finishServer(s, Finish::abort) ? ERR_ABRT : ERR_OK;
  }
  return s->endpoint->serverReceive(s, p);
}

err_t VeskLwipImpl::serverReceive(HttpServerSession* s, pbuf* p) {
  if (p == nullptr) {
    VLOG_D(&ld, "lwip http server: session %" PRIu64 " connection closed by client", s->id);
    // A queued request keeps its session: its answer may still be written.
    if (s->queued) return ERR_OK;
    return finishServer(s, Finish::abort) ? ERR_ABRT : ERR_OK;
  }
  int32_t state = s->reader.state;
  for (pbuf* q = p; q != nullptr && state == HTTP_READ_MORE; q = q->next) {
    state = s->reader.feed(q->payload, q->len);
  }
  tcp_recved(s->pcb, p->tot_len);
  pbuf_free(p);
  if (state == HTTP_READ_COMPLETE && !s->queued) {
    try {
      ready_.push_back(s->id);
      s->queued = true;
    } catch (...) {
      VLOG_E(&ld, "lwip http server: session %" PRIu64 " failed to queue the request", s->id);
      return finishServer(s, Finish::abort) ? ERR_ABRT : ERR_OK;
    }
  } else if (state == HTTP_READ_FAILED) {
    VLOG_W(&ld, "lwip http server: session %" PRIu64 " invalid HTTP request", s->id);
    return finishServer(s, Finish::abort) ? ERR_ABRT : ERR_OK;
  }
  return ERR_OK;
}

err_t VeskLwipImpl::server_sent_cb(void* arg, tcp_pcb*, u16_t) {
  auto* s = static_cast<HttpServerSession*>(arg);
  if (s == nullptr || !s->response_set) return ERR_OK;
  return s->endpoint->writeServer(s) ? ERR_ABRT : ERR_OK;
}

err_t VeskLwipImpl::server_poll_cb(void* arg, tcp_pcb*) {
  auto* s = static_cast<HttpServerSession*>(arg);
  if (s == nullptr) return ERR_OK;
  if (!s->queued && now_ms() >= s->deadline_ms) {
    VLOG_W(&ld, "lwip http server: session %" PRIu64 " timed out receiving the request", s->id);
    return s->endpoint->finishServer(s, Finish::abort) ? ERR_ABRT : ERR_OK;
  }
  if (!s->response_set) return ERR_OK;
  return s->endpoint->writeServer(s) ? ERR_ABRT : ERR_OK;
}

void VeskLwipImpl::server_err_cb(void* arg, err_t err) {
  auto* s = static_cast<HttpServerSession*>(arg);
  if (s == nullptr) return;
  VLOG_W(&ld, "lwip http server: session %" PRIu64 " tcp error %d", s->id, int(err));
  s->pcb = nullptr;  // lwIP has freed it
  s->endpoint->finishServer(s, Finish::abort);
}

void HttpServerSession::sendResponse(buf_chain_ptr response) {
  endpoint->sendResponse(this, std::move(response));
}

void VeskLwipImpl::sendResponse(HttpServerSession* s, buf_chain_ptr response) {
  if (!response) {
    VLOG_W(&ld, "lwip http server: session %" PRIu64 " null response", s->id);
    return;
  }
  if (s->finished || s->response_set) {
    VLOG_W(&ld, "lwip http server: session %" PRIu64 " %s, discarding response", s->id,
           s->finished ? "already finished" : "response already set");
    return;
  }
  const size_t size = size_t(response->length);
  try {
    s->response.resize(size);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "lwip http server: session %" PRIu64 " failed to copy %zu bytes of response: %s",
           s->id, size, e.what());
    finishServer(s, Finish::abort);
    return;
  }
  buf_chain_read_at(response.get(), s->response.data(), size, 0);
  response.reset();
  s->response_set = true;
  writeServer(s);
}

bool VeskLwipImpl::writeServer(HttpServerSession* s) {
  if (s->finished || s->pcb == nullptr) return false;
  if (write_bytes(s->pcb, s->response.data(), s->response.size(), &s->sent) != ERR_OK) {
    return finishServer(s, Finish::abort);
  }
  if (s->sent == s->response.size()) return finishServer(s, Finish::graceful);
  return false;
}

bool VeskLwipImpl::finishServer(HttpServerSession* s, Finish how) {
  if (s->finished) return false;
  s->finished = true;
  bool aborted = false;
  if (s->pcb != nullptr) {
    detach(s->pcb);
    if (how == Finish::graceful && tcp_close(s->pcb) == ERR_OK) {
      // lwIP sends what is queued, then the FIN, and frees the block itself.
    } else {
      tcp_abort(s->pcb);
      aborted = true;
    }
    s->pcb = nullptr;
  }
  auto it = servers_.find(s->id);
  if (it != servers_.end()) {
    finished_servers_.push_back(std::move(it->second));
    servers_.erase(it);
  }
  return aborted;
}

void VeskLwipImpl::dispatchServerRequests() {
  while (!ready_.empty()) {
    const uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = servers_.find(id);
    if (it == servers_.end()) continue;
    HttpServerSession* s = it->second.get();
    ++dispatch_depth_;
    buf_chain_ptr response = vesk_http_server_handle_request(context_, s);
    if (response) {
      sendResponse(s, std::move(response));
    } else if (!s->response_pending && !s->response_set && !s->finished) {
      VLOG_W(&ld, "lwip http server: session %" PRIu64 " no response from the handler", s->id);
      finishServer(s, Finish::abort);
    }
    --dispatch_depth_;
  }
}

// ---- client ----

uint64_t VeskLwipImpl::sendRequestAsync(std::shared_ptr<IHttpRequest> request) {
  if (!request || request->callback() == nullptr) {
    VLOG_E(&ld, "received null or invalid request");
    return 0;
  }
  if (!initialized_) {
    VLOG_W(&ld, "lwip not initialized/active, request not accepted");
    request->setState(HTTP_REQUEST_FAILED);
    return 0;
  }
  const int32_t method = request->method();
  VESK_LIB_ASSERT(&ld, method == HTTP_METHOD_GET || method == HTTP_METHOD_POST,
                  "Not supported yet - only HTTP GET and POST are supported now");
  const uint64_t id = next_request_id_++;
  try {
    auto session = std::make_unique<HttpClientSession>();
    session->endpoint = this;
    session->request = request;
    session->id = id;
    if (startClient(session.get())) {
      clients_.emplace(id, std::move(session));
      return id;
    }
  } catch (const std::exception& e) {
    VLOG_E(&ld, "lwip http: request %" PRIu64 " could not start: %s", id, e.what());
  }
  VLOG_W(&ld, "lwip: request start failed");
  if (request->state() != HTTP_REQUEST_FAILED) request->setState(HTTP_REQUEST_FAILED);
  return 0;
}

bool VeskLwipImpl::startClient(HttpClientSession* c) {
  IHttpRequest& request = *c->request;
  const uint32_t server_address = request.serverAddress() != 0
                                      ? request.serverAddress()
                                      : htonl(TDT_DEFAULT_SERVER_ADDRESS);
  ip_addr_t server = IPADDR4_INIT(server_address);
  const bool post = request.method() == HTTP_METHOD_POST;
  if (post && request.bodySize() > 0) {
    if (request.body() == nullptr) {
      VLOG_E(&ld, "lwip http: request %" PRIu64 " has %zu bytes of upload data but no buffer",
             c->id, request.bodySize());
      return false;
    }
    try {
      c->body.assign(request.body(), request.body() + request.bodySize());
    } catch (const std::exception& e) {
      VLOG_E(&ld, "lwip http: request %" PRIu64 " failed to copy %zu bytes of upload data: %s",
             c->id, request.bodySize(), e.what());
      return false;
    }
  }
  c->answer.init();
  std::string& head = c->head;
  head.append(post ? "POST " : "GET ").append(request.path()).append(" HTTP/1.1\r\nHost: ");
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &server_address, dotted, sizeof(dotted));
  head.append(dotted).append("\r\n");
  if (post) {
    const std::string_view type = request.contentType();
    head.append("Content-Type: ").append(type.empty() ? "application/binary" : type);
    head.append("\r\nContent-Length: ").append(std::to_string(c->body.size())).append("\r\n");
  }
  head.append("Accept: */*\r\nConnection: close\r\n\r\n");

  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return false;
  if (bind_local_port(pcb) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  c->pcb = pcb;
  tcp_arg(pcb, c);
  tcp_recv(pcb, client_recv_cb);
  tcp_sent(pcb, client_sent_cb);
  tcp_err(pcb, client_err_cb);
  tcp_poll(pcb, client_poll_cb, kPollInterval);
  c->deadline_ms = now_ms() + LWIP_DEADLINE_MS;
  c->state = HTTP_REQUEST_SENT;
  request.setState(HTTP_REQUEST_SENT);
  if (tcp_connect(pcb, &server, LWIP_HTTP_PORT, client_connected_cb) != ERR_OK) {
    request.setState(HTTP_REQUEST_FAILED);
    detach(pcb);
    tcp_abort(pcb);
    c->pcb = nullptr;
    return false;
  }
  return true;
}

bool VeskLwipImpl::writeClient(HttpClientSession* c) {
  if (c->state != HTTP_REQUEST_SENT || c->pcb == nullptr) return false;
  const size_t head_size = c->head.size();
  err_t err = ERR_OK;
  if (c->sent < head_size) {
    err = write_bytes(c->pcb, reinterpret_cast<const uint8_t*>(c->head.data()), head_size,
                      &c->sent);
  }
  if (err == ERR_OK && c->sent >= head_size && !c->body.empty()) {
    size_t body_sent = c->sent - head_size;
    err = write_bytes(c->pcb, c->body.data(), c->body.size(), &body_sent);
    c->sent = head_size + body_sent;
  }
  return err != ERR_OK ? completeRequest(c, HTTP_REQUEST_FAILED) : false;
}

err_t VeskLwipImpl::client_connected_cb(void* arg, tcp_pcb*, err_t err) {
  auto* c = static_cast<HttpClientSession*>(arg);
  if (c == nullptr) return ERR_OK;
  VeskLwipImpl* self = c->endpoint;
  if (err != ERR_OK) return self->completeRequest(c, HTTP_REQUEST_FAILED) ? ERR_ABRT : ERR_OK;
  return self->writeClient(c) ? ERR_ABRT : ERR_OK;
}

err_t VeskLwipImpl::client_sent_cb(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<HttpClientSession*>(arg);
  if (c == nullptr) return ERR_OK;
  return c->endpoint->writeClient(c) ? ERR_ABRT : ERR_OK;
}

err_t VeskLwipImpl::client_recv_cb(void* arg, tcp_pcb*, pbuf* p, err_t err) {
  auto* c = static_cast<HttpClientSession*>(arg);
  if (c == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (err != ERR_OK) {
    if (p != nullptr) pbuf_free(p);
    return c->endpoint->completeRequest(c, HTTP_REQUEST_FAILED) ? ERR_ABRT : ERR_OK;
  }
  return c->endpoint->clientReceive(c, p);
}

err_t VeskLwipImpl::clientReceive(HttpClientSession* c, pbuf* p) {
  if (p == nullptr) {
    VLOG_D(&ld, "lwip http: request %" PRIu64 " connection closed by server, received %zu bytes",
           c->id, c->received);
    const int32_t state = c->answer.finish();
    return completeRequest(c, state == HttpResponseReader::COMPLETE ? HTTP_REQUEST_COMPLETED
                                                                    : HTTP_REQUEST_FAILED)
               ? ERR_ABRT
               : ERR_OK;
  }
  c->received += p->tot_len;
  if (c->received > LWIP_HTTP_LIMIT) {
    VLOG_W(&ld, "lwip http: request %" PRIu64 " response exceeds %zu bytes", c->id,
           LWIP_HTTP_LIMIT);
    pbuf_free(p);
    return completeRequest(c, HTTP_REQUEST_FAILED) ? ERR_ABRT : ERR_OK;
  }
  int32_t state = c->answer.state;
  for (pbuf* q = p; q != nullptr && state == HttpResponseReader::READING; q = q->next) {
    state = c->answer.feed(q->payload, q->len);
  }
  if (c->pcb != nullptr) tcp_recved(c->pcb, p->tot_len);
  pbuf_free(p);
  if (state == HttpResponseReader::FAILED) {
    if (c->answer.exception) {
      VLOG_E(&ld, "lwip http: request %" PRIu64 " response unexpected exception %s", c->id,
             c->answer.error.c_str());
    } else {
      VLOG_W(&ld, "lwip http: request %" PRIu64 " response parse error %s", c->id,
             c->answer.error.c_str());
    }
    return completeRequest(c, HTTP_REQUEST_FAILED) ? ERR_ABRT : ERR_OK;
  }
  if (state == HttpResponseReader::COMPLETE) {
    return completeRequest(c, HTTP_REQUEST_COMPLETED) ? ERR_ABRT : ERR_OK;
  }
  return ERR_OK;
}

err_t VeskLwipImpl::client_poll_cb(void* arg, tcp_pcb*) {
  auto* c = static_cast<HttpClientSession*>(arg);
  if (c == nullptr) return ERR_OK;
  if (now_ms() >= c->deadline_ms) {
    VLOG_W(&ld, "lwip http: request %" PRIu64 " timed out", c->id);
    return c->endpoint->completeRequest(c, HTTP_REQUEST_FAILED) ? ERR_ABRT : ERR_OK;
  }
  return c->endpoint->writeClient(c) ? ERR_ABRT : ERR_OK;
}

void VeskLwipImpl::client_err_cb(void* arg, err_t err) {
  auto* c = static_cast<HttpClientSession*>(arg);
  if (c == nullptr) return;
  VLOG_W(&ld, "lwip http: request %" PRIu64 " tcp error %d", c->id, int(err));
  c->pcb = nullptr;  // lwIP has freed it
  c->endpoint->completeRequest(c, HTTP_REQUEST_FAILED);
}

bool VeskLwipImpl::completeRequest(HttpClientSession* c, int32_t state) {
  if (c->state != HTTP_REQUEST_SENT) return false;
  if (state == HTTP_REQUEST_COMPLETED) {
    // The request decides what the status means; one that expects success takes only 2xx.
    const auto status = int32_t(c->answer.status);
    if (c->request->acceptsStatus(status)) {
      c->request->setResponseStatus(status);
    } else {
      VLOG_W(&ld, "lwip http: request %" PRIu64 " HTTP status %u", c->id, c->answer.status);
      state = HTTP_REQUEST_FAILED;
    }
  }
  c->state = state;
  c->request->setState(state);
  bool aborted = false;
  if (c->pcb != nullptr) {
    detach(c->pcb);
    if (state != HTTP_REQUEST_COMPLETED || tcp_close(c->pcb) != ERR_OK) {
      tcp_abort(c->pcb);
      aborted = true;
    }
    c->pcb = nullptr;
  }
  auto it = clients_.find(c->id);
  if (it != clients_.end()) {
    finished_clients_.push_back(std::move(it->second));
    clients_.erase(it);
  }
  return aborted;
}

// ---- teardown and delivery ----

void VeskLwipImpl::abortAllSessions() {
  VLOG_I(&ld, "lwip http: aborting %zu in-flight requests", clients_.size());
  while (!clients_.empty()) completeRequest(clients_.begin()->second.get(), HTTP_REQUEST_ABORTED);
  VLOG_I(&ld, "lwip http server: aborting %zu sessions", servers_.size());
  while (!servers_.empty()) finishServer(servers_.begin()->second.get(), Finish::abort);
  ready_.clear();
}

void VeskLwipImpl::deliverPending() {
  if (delivering_) return;
  delivering_ = true;
  dispatchServerRequests();
  while (!finished_clients_.empty()) {
    std::unique_ptr<HttpClientSession> c = std::move(finished_clients_.front());
    finished_clients_.pop_front();
    IHttpRequestCallback* callback = c->request->callback();
    if (callback == nullptr) continue;
    if (c->state == HTTP_REQUEST_COMPLETED) {
      callback->onCompletion(*c->request, c->answer.body.data(), c->answer.body.size());
    } else {
      callback->onFailure(*c->request);
    }
    // A callback may have started requests or answered pages: serve what they queued.
    dispatchServerRequests();
  }
  if (dispatch_depth_ == 0) {
    while (!finished_servers_.empty()) {
      std::unique_ptr<HttpServerSession> s = std::move(finished_servers_.front());
      finished_servers_.pop_front();
      // A page still answering later finds no session instead of freed memory.
      vesk_http_server_session_closed(s.get());
    }
  }
  delivering_ = false;
}

}  // namespace

std::unique_ptr<VeskLwip> createVeskLwip(tunnel_link* link, VeskContext* http_context) {
  return std::make_unique<VeskLwipImpl>(link, http_context);
}

uint32_t vesk_lwip_rand_from(const char* device_token) {
  RandomSource& r = random_source();
  std::lock_guard<std::mutex> guard(r.lock);
  const char* token = device_token != nullptr ? device_token : "default";
  try {
    if (!r.device || r.token != token) {
      r.device.reset();
      r.device = std::make_unique<std::random_device>(token);
      r.token = token;
    }
    return (*r.device)();
  } catch (const std::exception& e) {
    r.device.reset();
    if (!r.failure_logged) {
      VLOG_W(&ld, "random_device failed, using fallback generator: %s", e.what());
    }
  } catch (...) {
    r.device.reset();
    if (!r.failure_logged) {
      VLOG_W(&ld, "random_device failed with unknown exception, using fallback generator");
    }
  }
  r.failure_logged = true;
  if (!r.fallback) {
    r.fallback.emplace(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  return (*r.fallback)();
}

uint32_t vesk_lwip_rand() { return vesk_lwip_rand_from("default"); }

}  // namespace vesk::vesklib
