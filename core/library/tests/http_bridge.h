// A loopback TCP bridge for tests: it plays the part of an in-tunnel server session, so that
// real clients (curl, a browser) talk to the local HTTP server over 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk-http-server.h"
#include "vesk-unique.h"

namespace vesk::test {

class BridgeSession final : public vesk::vesklib::IHttpServerSession {
 public:
  explicit BridgeSession(int fd) : fd_(fd) { reader_.init(HTTP_REQUEST_LIMIT); }

  const HttpRequestParser& request() const override { return reader_; }
  HttpRequestParser& reader() { return reader_; }

  void sendResponse(buf_chain_ptr response) override {
    char block[767];  // the datagram transport's block size
    uint64_t offset = 0;
    size_t n;
    const int fd = fd_.get();
    while (fd >= 0 && (n = buf_chain_read_at(response.get(), block, sizeof(block), offset)) > 0) {
      size_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(fd, block + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      if (sent < n) break;
      offset += n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fd_.reset();
  }
  void setResponsePending(bool pending) override { pending_ = pending; }
  bool pending() const { return pending_; }

 private:
  std::mutex mutex_;
  vesk::UniqueFd fd_;
  HttpRequestParser reader_;
  std::atomic<bool> pending_{false};
};

class LoopbackBridge {
 public:
  // address: another loopback address (127.0.0.2, say) makes the bridge a site of its own.
  explicit LoopbackBridge(VeskContext* context = nullptr, uint32_t address = INADDR_LOOPBACK)
      : context_(context),
        address_(address),
        listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof(addr);
    const int fd = listen_fd_.get();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // Pages the bridge answers itself (path without query -> body, JSON unless said otherwise),
  // standing in for units that are not part of the program under test.
  void addPage(const std::string& path, const std::string& body,
               const std::string& type = "application/json") {
    std::lock_guard<std::mutex> lock(pages_lock_);
    pages_[path] = {body, type};
  }
  std::string url(const std::string& path) const {
    in_addr a{};
    a.s_addr = htonl(address_);
    return "http://" + std::string(inet_ntoa(a)) + ":" + std::to_string(port_) + path;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{listen_fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(std::make_unique<BridgeSession>(fd), fd);
    }
  }

  // Reads one request (bounded to a few seconds) and answers it, or parks the session while
  // its response is pending.
  void serve(std::unique_ptr<BridgeSession> session, int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int32_t state = HTTP_READ_MORE;
    char buf[16384];
    while (state == HTTP_READ_MORE && std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      state = session->reader().feed(buf, static_cast<size_t>(n));
    }
    buf_chain_ptr response;
    const std::string path = session->request().url.substr(0, session->request().url.find('?'));
    std::optional<std::pair<std::string, std::string>> page;
    {
      std::lock_guard<std::mutex> lock(pages_lock_);
      auto it = pages_.find(path);
      if (it != pages_.end()) page = it->second;
    }
    if (state == HTTP_READ_COMPLETE && page) {
      const std::string& body = page->first;
      response.reset(buf_chain_new());
      buf_chain_printf(response.get(),
                       "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                       "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                       page->second.c_str(), body.size());
      buf_chain_append(response.get(), body.data(), body.size());
    } else if (state == HTTP_READ_COMPLETE) {
      response = vesk_http_server_handle_request(context_, session.get());
    } else if (state == HTTP_READ_FAILED) {
      response = vesk_http_server_error_response(400);
    }
    if (response) {
      session->sendResponse(std::move(response));
    } else if (state == HTTP_READ_COMPLETE) {
      // The handler went pending: its continuation may answer on another thread at any moment,
      // even before this line, so the session lives until the bridge goes.
      parked_.push_back(std::move(session));
    }
  }

  VeskContext* context_;
  uint32_t address_;
  vesk::UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<BridgeSession>> parked_;
  std::mutex pages_lock_;                     // pages may be added while the bridge serves
  // path -> body and content type; guarded by pages_lock_
  std::map<std::string, std::pair<std::string, std::string>> pages_;
};

}  // namespace vesk::test
