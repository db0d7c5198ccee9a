// TLS/DTLS client stand-ins for tests that drive the framing or the loop without a peer: a
// connected socket pair gives the loop a real descriptor to wait on, and subclasses script the
// reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "IVeskSSL.h"
#include "tunnel-msg.h"
#include "vesk-unique.h"

class FakeChannel : public IVeskSSL {
 public:
  explicit FakeChannel(int tcp) : tcp_(tcp) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      socket_.reset(fds[0]);
      peer_.reset(fds[1]);
    }
  }

  void setContext(void*) override {}
  int initClient(int) override { return 0; }
  int setupSocket(int, const sockaddr*, socklen_t, uint16_t, tunnel_socket_record*) override {
    return 0;
  }
  void closeClient() override {}
  int handshake(const sockaddr*, socklen_t, int, const ICancellation*) override { return 0; }
  int isTcp() const override { return tcp_; }
  int getSocket() const override { return socket_.get(); }
  void setSocket(int) override {}
  int waitReadable(int) override { return 1; }
  int waitReadableOrFd(int, int) override { return 1; }
  void logSocketEndpoints() override {}
  bool leafSignedByNext(X509*, X509*) override { return false; }
  BIO* createDatagramBio(int) override { return nullptr; }
  BIO* createSocketBio(int) override { return nullptr; }
  int handshakeStatus() const override { return HANDSHAKE_DONE; }
  bool dtlsResetSeen() const override { return false; }

 protected:
  // The peer's end of the socket pair.
  int peerSocket() const { return peer_.get(); }

 private:
  int tcp_;
  vesk::UniqueFd socket_;
  vesk::UniqueFd peer_;
};

// A channel whose reads and writes follow a script. Reads hand out queued chunks (an empty
// chunk is a want-read); writes answer from a queue of results and record what they saw.
class ScriptedChannel : public FakeChannel {
 public:
  explicit ScriptedChannel(int tcp) : FakeChannel(tcp) {}
  struct WriteResult {
    int result;  // >0: accept that many bytes (capped at the length), 0: refuse, -1: fail
    int ssl_error;
  };
  std::deque<std::string> reads;
  std::deque<WriteResult> writes;
  std::vector<std::string> written_attempts;
  std::string stream;  // everything accepted, in order

  const char* name() const override { return "scripted"; }
  int write(const void* buffer, int length, long* wire, int* ssl_error) override {
    written_attempts.emplace_back(static_cast<const char*>(buffer), size_t(length));
    WriteResult r = writes.empty() ? WriteResult{length, 0} : writes.front();
    if (!writes.empty()) writes.pop_front();
    if (ssl_error) *ssl_error = r.result > 0 ? 0 : r.ssl_error;
    int n = r.result > length ? length : r.result;
    if (wire) *wire = n > 0 ? n + 29 : 0;
    if (n > 0) stream.append(static_cast<const char*>(buffer), size_t(n));
    return n;
  }
  int read(void* buffer, int capacity, long* wire, int* ssl_error) override {
    if (wire) *wire = 0;
    if (reads.empty() || reads.front().empty()) {
      if (!reads.empty()) reads.pop_front();
      *ssl_error = SSL_READ_ERR_WANT_READ;
      return -1;
    }
    std::string& chunk = reads.front();
    int n = int(chunk.size()) < capacity ? int(chunk.size()) : capacity;
    std::memcpy(buffer, chunk.data(), size_t(n));
    chunk.erase(0, size_t(n));
    if (chunk.empty()) reads.pop_front();
    if (wire) *wire = n + 29;
    *ssl_error = 0;
    return n;
  }
};

// The tunnel as far as the in-tunnel endpoints can tell: the packet of every message written
// goes into a tun device (whose kernel is the peer).
class TunChannel : public FakeChannel {
 public:
  explicit TunChannel(int tun) : FakeChannel(0), tun_(tun) {}
  const char* name() const override { return "tun"; }
  int write(const void* buffer, int length, long* wire, int* ssl_error) override {
    const auto* packet = static_cast<const uint8_t*>(buffer) + TUN_MSG_HEADER_SIZE;
    const size_t size = size_t(length) - TUN_MSG_HEADER_SIZE;
    if (::write(tun_, packet, size) != ssize_t(size)) ADD_FAILURE() << "tun write";
    if (wire) *wire = length;
    if (ssl_error) *ssl_error = 0;
    return length;
  }
  int read(void*, int, long*, int* ssl_error) override {
    *ssl_error = SSL_READ_ERR_WANT_READ;
    return -1;
  }

 private:
  int tun_;
};
