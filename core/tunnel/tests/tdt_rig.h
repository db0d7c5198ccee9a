// The client's in-tunnel request transport against the test PoP's peer of it (tests/pop), in
// process and on a clock of the test's own: every packet the client writes goes to the peer,
// every packet the peer sends comes back through the loop's read handler, and time moves to the
// next timer of either side only once both are idle. Runs of minutes of protocol time (loss,
// resends, time-outs) take milliseconds and repeat exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_channel.h"
#include "pop-tdt.h"
#include "tdt-packet.h"
#include "tdt.h"
#include "tunnel-loop.h"
#include "vesk-timer.h"

namespace vesk::tdt_test {

// A channel that keeps every message the client writes and never has anything to read.
class PacketChannel : public FakeChannel {
 public:
  explicit PacketChannel(int tcp) : FakeChannel(tcp) {}
  std::deque<std::string> written;
  const char* name() const override { return "packets"; }
  int write(const void* buffer, int length, long* wire, int* ssl_error) override {
    written.emplace_back(static_cast<const char*>(buffer), size_t(length));
    if (wire) *wire = length;
    if (ssl_error) *ssl_error = 0;
    return length;
  }
  int read(void*, int, long* wire, int* ssl_error) override {
    if (wire) *wire = 0;
    *ssl_error = SSL_READ_ERR_WANT_READ;
    return -1;
  }
};

// What the test reads of one packet the client sent.
struct SentPacket {
  std::string bytes;
  tdt_packet view;
  int64_t at_ms;
};

// A control-plane request as the library's request classes are: its own callback, counting
// what it hears.
template <typename Base>
class Probe final : public Base, public vesk::vesklib::IHttpRequestCallback {
 public:
  // NOLINTNEXTLINE(performance-unnecessary-value-param): path is moved into the base below
  explicit Probe(std::string path, std::string body = {}) : body_(std::move(body)) {
    this->path_ = std::move(path);
    this->callback_ = this;
  }
  size_t bodySize() const override { return body_.size(); }
  const uint8_t* body() const override { return reinterpret_cast<const uint8_t*>(body_.data()); }
  bool acceptsStatus(int32_t status) const override {
    return any_status || Base::acceptsStatus(status);
  }
  void onCompletion(vesk::vesklib::IHttpRequest& request, const uint8_t* body,
                    size_t length) override {
    completions++;
    end_state = request.state();
    answer.assign(reinterpret_cast<const char*>(body), length);
  }
  void onFailure(vesk::vesklib::IHttpRequest& request) override {
    failures++;
    end_state = request.state();
  }
  bool ended() const { return completions + failures > 0; }

  bool any_status = false;
  int completions = 0;
  int failures = 0;
  int32_t end_state = -1;
  std::string answer;

 private:
  std::string body_;
};
using GetProbe = Probe<vesk::vesklib::HttpGetRequest>;
using PostProbe = Probe<vesk::vesklib::HttpPostRequest>;

class TdtRig {
 public:
  // The local server's pages are served with `http_context` (none by default).
  explicit TdtRig(int tcp = 0, VeskContext* http_context = nullptr)
      : channel_(tcp),
        pop([this](const uint8_t* p,
                   size_t n) { to_client_.emplace_back(reinterpret_cast<const char*>(p), n); },
            [this](const std::string& line) { pop_log.push_back(line); }) {
    link.ssl = &channel_;
    link.timers = timers_.get();
    tdt = vesk::vesklib::createTdt(&link, http_context);
    link.tdt = tdt.get();
    EXPECT_EQ(tdt->init(), 0);
    pop.flow_deadline_ms = 3600 * 1000;
  }
  ~TdtRig() { tdt->destroy(); }

  // Moves packets both ways until neither side has anything more to say at this instant.
  void pump() {
    while (!channel_.written.empty() || !to_client_.empty()) {
      while (!channel_.written.empty()) {
        const std::string message = std::move(channel_.written.front());
        channel_.written.pop_front();
        SentPacket sent{message.substr(TUN_MSG_HEADER_SIZE), {}, now_ms};
        EXPECT_EQ(tdt_packet_read(reinterpret_cast<const uint8_t*>(sent.bytes.data()),
                                  sent.bytes.size(), &sent.view),
                  TDT_PACKET_OK);
        client_sent.push_back(sent);
        if (lose_to_pop && lose_to_pop(sent)) continue;
        pop.take(reinterpret_cast<const uint8_t*>(sent.bytes.data()), sent.bytes.size(), now_ms);
      }
      while (!to_client_.empty()) {
        const std::string packet = std::move(to_client_.front());
        to_client_.pop_front();
        const int copies = copies_to_client ? copies_to_client(packet) : 1;
        for (int i = 0; i < copies; i++) deliver(packet);
      }
    }
  }

  // A packet to the client as the loop gets it from the tunnel.
  void deliver(const std::string& packet) {
    tun_msg_write_header(msg_->buffer, TUN_MSG_TYPE_DATA, uint32_t(packet.size()));
    std::memcpy(msg_->buffer + TUN_MSG_HEADER_SIZE, packet.data(), packet.size());
    msg_->already_read = int(TUN_MSG_HEADER_SIZE + packet.size());
    tunnel_read_handler(&link, nullptr, msg_.get());
  }

  // Runs until done() holds or nothing is left to happen before `limit_ms` of protocol time.
  bool run(const std::function<bool()>& done, int64_t limit_ms = int64_t{3600} * 1000) {
    for (int steps = 0; steps < 10000000; steps++) {
      pump();
      if (done()) return true;
      int64_t next = -1;
      if (timer_has_tasks(link.timers)) {
        int64_t sec = 0, usec = 0;
        timer_time_to_next(link.timers, &sec, &usec);
        next = now_ms + (sec * 1000000 + usec + 999) / 1000;
      }
      const int64_t pop_due = pop.next_due_ms();
      if (pop_due >= 0 && (next < 0 || pop_due < next)) next = pop_due;
      if (next < 0 || next > limit_ms) return done();
      advance_to(next < now_ms ? now_ms : next);
    }
    return done();
  }

  void advance_to(int64_t t) {
    const int64_t dt = t - now_ms;
    now_ms = t;
    tdt->handleTimers(long(dt / 1000), long(dt % 1000) * 1000);
    pop.tick(now_ms);
  }

  // The data blocks the client sent from `port`.
  std::vector<tdt_packet> data_blocks_from(uint16_t port) const {
    std::vector<tdt_packet> out;
    for (const SentPacket& p : client_sent) {
      if (p.view.source_port == port && p.view.is_data) out.push_back(p.view);
    }
    return out;
  }
  // Lines of the peer that start with `prefix`.
  std::vector<std::string> pop_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : pop_log) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  PacketChannel channel_;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers_{timer_init()};
  std::deque<std::string> to_client_;
  std::unique_ptr<read_msg_context> msg_ = std::make_unique<read_msg_context>();

 public:
  tunnel_link link;
  std::unique_ptr<vesk::vesklib::TDT> tdt;
  pop::TdtPeer pop;
  std::vector<std::string> pop_log;
  std::vector<SentPacket> client_sent;
  int64_t now_ms = 0;
  // Targeted faults on top of the peer's own: a client packet the peer never hears, and how
  // many copies of a peer packet reach the client.
  std::function<bool(const SentPacket&)> lose_to_pop;
  std::function<int(const std::string&)> copies_to_client;
};

}  // namespace vesk::tdt_test
