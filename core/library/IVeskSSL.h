// The TLS/DTLS client of the tunnel: one per library context, used by one thread at a time
// (tunnel connect and the tunnel loop, or a probe that owns a private client). The interface
// lives here, beside the context that owns the client; core/tunnel implements it.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <cstdint>

#include "ICancellation.h"

// TLS client result codes: handshake results, and read error classes negated.
enum vesk_ssl_result : int {
  VESK_SSL_OK = 0,
  VESK_SSL_TIMEOUT_NO_SERVER = -1,
  VESK_SSL_TIMEOUT_HELLO_DONE = -2,
  VESK_SSL_NOT_FINISHED = -3,
  VESK_SSL_ERROR = -4,
  VESK_SSL_OS = -5,
  VESK_SSL_INTERRUPTED = -6,
  VESK_SSL_NO_TIMER = -7,
  VESK_SSL_DTLS_RESET = -8,
  VESK_SSL_OTHER = -9,
  VESK_SSL_NETWORK_UNREACHABLE = -10,
  VESK_SSL_WAIT_FAILED = -11,
};

// Read error classes reported through read()'s error out-parameter.
enum vesk_ssl_read_error : int {
  SSL_READ_ERR_SSL = 1,
  SSL_READ_ERR_WANT_READ = 2,
  SSL_READ_ERR_WANT_WRITE = 3,
  SSL_READ_ERR_SYSCALL = 5,
  SSL_READ_ERR_ZERO_RETURN = 6,
  SSL_READ_ERR_DTLS_RESET = 8,
  SSL_READ_ERR_CORRUPT = 9,
};

// Handshake progress of one client, as the info callback sees it.
enum vesk_handshake_status : int {
  HANDSHAKE_IDLE = 0,
  HANDSHAKE_STARTED = 1,
  HANDSHAKE_SERVER_ANSWER = 2,
  HANDSHAKE_DONE = 3,
  HANDSHAKE_BAD_KEYS = 4,
};

// Where the datagram path keeps the UDP socket and its peer (a record of the library context).
struct tunnel_socket_record {
  int udp_fd = -1;
  sockaddr_storage remote{};  // 128 bytes
  socklen_t remote_len = 0;
};

class IVeskSSL {
 public:
  virtual ~IVeskSSL() = default;
  virtual const char* name() const = 0;
  virtual void setContext(void* context) = 0;
  // layer 0: UDP/DTLS; any other value TLS, and exactly 1 also TCP.
  virtual int initClient(int layer) = 0;
  virtual int setupSocket(int layer, const sockaddr* remote, socklen_t remote_len,
                          uint16_t local_port, tunnel_socket_record* record) = 0;
  virtual void closeClient() = 0;
  // > 0 bytes written, 0 retry later, -1 failure.
  virtual int write(const void* buffer, int length, long* wire_bytes, int* ssl_error) = 0;
  // > 0 bytes read, or -1 with *ssl_error set to a read error class.
  virtual int read(void* buffer, int capacity, long* wire_bytes, int* ssl_error) = 0;
  virtual int handshake(const sockaddr* remote, socklen_t remote_len, int seconds,
                        const ICancellation* cancellation) = 0;
  virtual int isTcp() const = 0;
  virtual int getSocket() const = 0;
  // Takes the descriptor; the client closes it.
  virtual void setSocket(int fd) = 0;
  virtual int waitReadable(int ms) = 0;
  virtual int waitReadableOrFd(int fd, int ms) = 0;
  virtual void logSocketEndpoints() = 0;
  virtual bool leafSignedByNext(X509* cert, X509* next) = 0;
  virtual BIO* createDatagramBio(int fd) = 0;
  virtual BIO* createSocketBio(int fd) = 0;
  virtual int handshakeStatus() const = 0;
  virtual bool dtlsResetSeen() const = 0;
  // Gathering writes (the tunnel loop, one pass at a time): while held, a write the channel
  // can gather is accepted whole and goes out with the next flush, in order, in as few
  // socket writes as fit. flush(): 0 all out, 1 some wait for the socket to take them (the
  // next flush goes on with them), -1 the channel failed. A channel that gathers nothing
  // writes at once and has nothing to flush.
  virtual void holdWrites(bool /*hold*/) {}
  virtual int flush() { return 0; }
  virtual bool writesPending() const { return false; }
  // Gathered writes the host refused when they left (its packet filter, its buffers, the
  // route), dropped as a datagram is, since the channel was made: a datagram channel's only.
  virtual uint64_t writesDropped() const { return 0; }
};
