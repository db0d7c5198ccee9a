// A TLS/DTLS client stand-in for tests that drive the framing or the loop without a peer: a
// connected socket pair gives the loop a real descriptor to wait on, and subclasses script the
// reads and writes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "IVeskSSL.h"

class FakeChannel : public IVeskSSL {
 public:
  explicit FakeChannel(int tcp) : tcp_(tcp) { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
  ~FakeChannel() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  void setContext(void*) override {}
  int initClient(int) override { return 0; }
  int setupSocket(int, const sockaddr*, socklen_t, uint16_t, tunnel_socket_record*) override {
    return 0;
  }
  void closeClient() override {}
  int handshake(const sockaddr*, socklen_t, int, const ICancellation*) override { return 0; }
  int isTcp() const override { return tcp_; }
  int getSocket() const override { return fds_[0]; }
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
  int peerSocket() const { return fds_[1]; }

 private:
  int tcp_;
  int fds_[2];
};
