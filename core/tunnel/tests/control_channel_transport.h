// Stands in for the in-tunnel request transport where a registration must go through while that
// transport is not at hand (the tunnel connect tests and the benchmark client): a request goes
// to the test PoP as a control line ("register-answer"), whose answer unit sends the scripted
// answer back through the tunnel as one UDP packet from the PoP's request port; its payload is
// taken as the whole response. The registration's timing, its reading of the tunnel and its
// filter are the real ones.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ITunnelHttp.h"

namespace vesk::tunnel_test {

class ControlChannelTransport : public vesk::vesklib::ITunnelDatagramClient {
 public:
  // send_control writes one control line to the PoP.
  explicit ControlChannelTransport(std::function<bool(const std::string&)> send_control)
      : send_control_(std::move(send_control)) {}

  bool fail_requests = false;  // a transport failure at the first timer advance
  std::string body;            // of the last request
  std::atomic<int> packets{0};

  uint64_t sendRequestAsync(std::shared_ptr<vesk::vesklib::IHttpRequest> request) override {
    body.assign(reinterpret_cast<const char*>(request->body()), request->bodySize());
    request->setState(vesk::vesklib::HTTP_REQUEST_SENT);
    request_ = std::move(request);
    if (!fail_requests) {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : body) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      send_control_("register-answer 6666 " + hex);
    }
    return ++id_;
  }
  int handleClient(tunnel_link*, const uint8_t* packet, size_t length) override {
    packets++;
    if (!request_) return 1;
    const size_t header = size_t(packet[0] & 0x0F) * 4 + 8;
    if (length < header) return 1;
    auto request = std::move(request_);
    request->setState(vesk::vesklib::HTTP_REQUEST_COMPLETED);
    request->callback()->onCompletion(*request, packet + header, length - header);
    return 0;
  }
  void handleTimers(long, long) override {
    if (fail_requests) fail();
  }
  void closeAll() override { fail(); }
  int init() override { return 0; }
  void destroy() override {}

 private:
  void fail() {
    if (!request_) return;
    auto request = std::move(request_);
    request->setState(vesk::vesklib::HTTP_REQUEST_FAILED);
    request->callback()->onFailure(*request);
  }

  std::function<bool(const std::string&)> send_control_;
  std::shared_ptr<vesk::vesklib::IHttpRequest> request_;
  uint64_t id_ = 0;
};

}  // namespace vesk::tunnel_test
