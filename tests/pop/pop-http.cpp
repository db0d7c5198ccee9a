#include "pop-http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pop {

namespace {

// A request larger than this is not one the PoP's peers send.
constexpr size_t kRequestLimit = 1 << 20;

std::string plain_answer(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string peer_of(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  char text[INET_ADDRSTRLEN] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  }
  return text;
}

}  // namespace

HttpEndpoints::HttpEndpoints(TdtPeer* tdt, std::function<bool()> connected, Log log)
    : tdt_(tdt), connected_(std::move(connected)), log_(std::move(log)) {}

bool HttpEndpoints::listen(const std::string& address, uint16_t port, bool relay) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  Listener l;
  l.relay = relay;
  l.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || !l.fd ||
      setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      setsockopt(l.fd.get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof(on)) != 0 ||
      bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(l.fd.get(), 64) != 0) {
    log_("http cannot listen on " + address + ":" + std::to_string(port) + ": " +
         std::strerror(errno));
    return false;
  }
  log_(std::string("http ") + (relay ? "relay" : "serve") + " listening " + address + ":" +
       std::to_string(port));
  listeners_.push_back(std::move(l));
  return true;
}

void HttpEndpoints::add_pollfds(std::vector<pollfd>* fds) const {
  for (const Listener& l : listeners_) fds->push_back({l.fd.get(), POLLIN, 0});
  for (const auto& [fd, c] : connections_) {
    // A relayed request waits for the client's answer, not for its browser.
    short events = POLLIN;
    if (c.sent < c.out.size()) {
      events = POLLOUT;
    } else if (c.waiting_for != 0) {
      events = 0;
    }
    fds->push_back({fd, events, 0});
  }
}

void HttpEndpoints::handle(const pollfd* fds, size_t count, int64_t now_ms) {
  for (size_t i = 0; i < count; i++) {
    if (fds[i].revents == 0) continue;
    bool is_listener = false;
    for (const Listener& l : listeners_) {
      if (l.fd.get() == fds[i].fd) {
        accept_from(l);
        is_listener = true;
      }
    }
    if (is_listener) continue;
    auto it = connections_.find(fds[i].fd);
    if (it == connections_.end()) continue;
    Connection& c = it->second;
    bool keep = true;
    if (fds[i].revents & POLLOUT) keep = write_to(c);
    if (keep && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) keep = read_from(c, now_ms);
    if (!keep) connections_.erase(it);
  }
}

void HttpEndpoints::accept_from(const Listener& listener) {
  for (;;) {
    vesk::UniqueFd fd(accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    Connection c;
    c.relay = listener.relay;
    const int key = fd.get();
    c.fd = std::move(fd);
    connections_[key] = std::move(c);
  }
}

bool HttpEndpoints::read_from(Connection& c, int64_t now_ms) {
  char buffer[16384];
  const ssize_t n = recv(c.fd.get(), buffer, sizeof(buffer), 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;  // the peer is gone (or half-closed after its request)
  if (c.done || c.waiting_for != 0) return true;
  c.in.append(buffer, size_t(n));
  const HttpRequestMessage m = read_http_request(c.in);
  if (!m.head_complete) {
    if (c.in.size() > kRequestLimit) answer(c, plain_answer(400, "Bad Request"));
    return true;
  }
  const size_t length =
      m.content_length.empty() ? 0 : std::strtoul(m.content_length.c_str(), nullptr, 10);
  if (length > kRequestLimit) {
    answer(c, plain_answer(400, "Bad Request"));
    return true;
  }
  if (m.request.body.size() < length) return true;
  TdtRequest request = m.request;
  request.body.resize(length);
  dispatch(c, request, now_ms);
  return true;
}

void HttpEndpoints::dispatch(Connection& c, const TdtRequest& request, int64_t now_ms) {
  const std::string from = peer_of(c.fd.get());
  if (!c.relay) {
    const TdtAnswer a = tdt_->answer(request);
    log_("http serve " + request.method + " " + request.target + " from " + from + " bytes " +
         std::to_string(request.body.size()) + " status " + std::to_string(a.status));
    // An answer scripted to stay away leaves the connection open and silent; delays are the
    // datagram transport's, not kept here.
    if (a.answer) answer(c, TdtPeer::answer_bytes(a));
    return;
  }
  if (!connected_()) {
    log_("http relay " + request.method + " " + request.target + " from " + from + ": no session");
    answer(c, plain_answer(502, "Bad Gateway"));
    return;
  }
  c.waiting_for = tdt_->request(request.method, request.target, request.body, now_ms);
  log_("http relay " + request.method + " " + request.target + " from " + from + " as " +
       std::to_string(c.waiting_for));
}

void HttpEndpoints::on_result(const TdtResult& result) {
  for (auto& [fd, c] : connections_) {
    if (c.waiting_for != result.id || result.id == 0) continue;
    c.waiting_for = 0;
    answer(c, result.answered ? result.head + "\r\n\r\n" + result.body
                              : plain_answer(504, "Gateway Timeout"));
  }
}

void HttpEndpoints::session_ended() {
  for (auto& [fd, c] : connections_) {
    if (c.waiting_for == 0) continue;
    c.waiting_for = 0;
    answer(c, plain_answer(502, "Bad Gateway"));
  }
}

void HttpEndpoints::answer(Connection& c, const std::string& bytes) {
  c.out = bytes;
  c.sent = 0;
  c.done = true;
  write_to(c);
}

bool HttpEndpoints::write_to(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.sent += size_t(n);
  }
  // All written: the peer reads to the end of the stream.
  if (c.done) shutdown(c.fd.get(), SHUT_WR);
  return true;
}

}  // namespace pop
