// The OpenSSL binding of the tunnel transport: DTLS 1.2 over UDP, TLS over TCP, root-key
// pinning and DTLS reset detection.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "IVeskSSL.h"
#include "dtls-record-opener.h"
#include "platform/posix/vesk_os_datagram_batch.h"
#include "tls-record-opener.h"
#include "vesk-unique.h"

class VeskSslBase : public IVeskSSL {
 public:
  VeskSslBase();
  void setContext(void* context) override { context_ = context; }
  int waitReadableOrFd(int fd, int ms) override;
  bool leafSignedByNext(X509*, X509*) override { return false; }

 protected:
  void* context_ = nullptr;
};

class VeskSSLClientOpenSSL : public VeskSslBase {
 public:
  VeskSSLClientOpenSSL();
  ~VeskSSLClientOpenSSL() override;
  VeskSSLClientOpenSSL(const VeskSSLClientOpenSSL&) = delete;
  VeskSSLClientOpenSSL& operator=(const VeskSSLClientOpenSSL&) = delete;

  const char* name() const override { return "VeskSSL Client OpenSSL (base)"; }
  int initClient(int layer) override;
  int setupSocket(int layer, const sockaddr* remote, socklen_t remote_len, uint16_t local_port,
                  tunnel_socket_record* record) override;
  void closeClient() override;
  int write(const void* buffer, int length, long* wire_bytes, int* ssl_error) override;
  int read(void* buffer, int capacity, long* wire_bytes, int* ssl_error) override;
  int handshake(const sockaddr* remote, socklen_t remote_len, int seconds,
                const ICancellation* cancellation) override;
  int isTcp() const override { return tcp_; }
  int getSocket() const override { return socket_.get(); }
  // Takes the descriptor (-1: none); the client closes it.
  void setSocket(int fd) override { socket_.reset(fd); }
  int waitReadable(int ms) override;
  void logSocketEndpoints() override;
  bool leafSignedByNext(X509* cert, X509* next) override;
  BIO* createDatagramBio(int fd) override;
  BIO* createSocketBio(int fd) override;
  int handshakeStatus() const override { return handshake_status_; }
  bool dtlsResetSeen() const override { return dtls_reset_; }
  // Datagrams written larger than the path MTU (fragmented on the way).
  uint64_t oversizeDatagrams() const { return oversize_seen_; }
  // Over TLS the channel gathers held writes itself; over DTLS the datagram filter under the
  // session queues the records and a flush sends them together.
  void holdWrites(bool hold) override;
  int flush() override;
  bool writesPending() const override;
  uint64_t writesDropped() const override;
  // The socket calls and datagrams of the DTLS session so far, or of the last one once it
  // closed (zero over TLS).
  vesk_datagram_batch_counts datagramCounts() const;
  // The PoP's records this client opened itself over DTLS (the session's so far, or the last
  // one's once it closed), and whether it does so in this session.
  dtls_opener_counts openerCounts() const;
  bool opensRecords() const { return opener_.armed(); }
  // Over TLS 1.3: whether the client reads the PoP's records itself in this session, and the
  // key updates of the PoP it followed.
  bool readsTlsRecords() const { return tls_reader_.armed(); }
  uint64_t tlsKeyUpdates() const { return tls_reader_.key_updates(); }

  // The handshake-status and reset hooks reach their client through these.
  void setHandshakeStatus(int status) { handshake_status_ = status; }
  void markDtlsReset() { dtls_reset_ = true; }

 private:
  int initClientInternal(int layer);
  void setTlsOptions();
  int pinningVerifyCertificate();
  // The handshake's steps: the BIO on the socket, one SSL_connect, the wait before the next.
  bool attachBio(const sockaddr* remote, socklen_t remote_len);
  int connectStep(bool* done);
  int waitStep(int64_t* total_left, const ICancellation* cancellation);
  int readRecord(void* buffer, int capacity, long* wire_bytes, int* ssl_error);
  // The next record of the TLS stream with data, into the stream's view: by OpenSSL, or by
  // the client once it took over.
  int readStreamRecord(long* wire_bytes, int* ssl_error);
  int readOpened(long* wire_bytes, int* ssl_error);
  void armTlsReader();
  int readSyscallError(int saved_errno);
  // OpenSSL's read of one record, and the data path's beside it over DTLS.
  int sslRead(void* buffer, int capacity, long* wire_bytes, int* ssl_error);
  int openRecord(void* buffer, int capacity, long* wire_bytes, int* ssl_error);
  void armOpener();
  void disarmOpener(const char* why);
  int writeRecords(const void* buffer, int length, long* wire_bytes, int* ssl_error);
  void learnPathMtu();
  void noteOversize(long wire);
  void noteSegmentation();
  // Bytes the channel holds that no socket wait would announce.
  bool readPending() const;

  vesk::ssl_ctx_ptr ctx_;
  vesk::ssl_ptr ssl_;  // owns the BIO once the handshake attached it
  BIO* bio_ = nullptr;
  // The socket is the client's on both transports; the BIO never closes it.
  vesk::UniqueFd socket_;
  int tcp_ = 0;
  int read_errors_ = 0;
  // Over TLS one SSL_read takes a whole record into `stream_`, and reads are served from it;
  // once the client reads the stream itself, from the record opened in its buffer:
  // [stream_start_, stream_end_) of `stream_at_` is what is left. Made once per client, never
  // per message.
  std::unique_ptr<uint8_t[]> stream_;
  const uint8_t* stream_at_ = nullptr;
  int stream_start_ = 0;
  int stream_end_ = 0;
  // TLS 1.3: the PoP's records opened by the client once OpenSSL has nothing of them buffered
  // after the handshake; until then, `tls_watch_`.
  TlsRecordOpener tls_reader_;
  bool tls_watch_ = false;
  // Over TLS, writes gathered while held: [out_start_, out_end_) of `out_` is not yet taken
  // by SSL_write (partial writes on, the buffer may move: what is pending keeps its bytes).
  std::unique_ptr<uint8_t[]> out_;
  int out_start_ = 0;
  int out_end_ = 0;
  bool hold_writes_ = false;
  // DTLS: the route's MTU learnt after the handshake (0: unknown), the headers in front of a
  // datagram, and the datagrams that exceeded it.
  int path_mtu_ = 0;
  int datagram_headers_ = 28;
  uint64_t oversize_seen_ = 0;
  vesk_datagram_batch_counts datagram_counts_{};  // of the last session, kept at its close
  int segment_limit_ = UINT16_MAX;                // the batch's, as last logged
  // DTLS: the PoP's application records opened here; OpenSSL, gated, sees the others. A record
  // that fails the tag while the keys are not yet proven goes to OpenSSL too: should OpenSSL
  // open it, the keys are wrong and OpenSSL reads alone from then on.
  DtlsRecordOpener opener_;
  dtls_opener_counts opener_counts_{};  // of the last session, kept at its close
  bool renegotiating_ = false;  // OpenSSL is in a handshake the PoP began after the first
  // The last SSL_read wanted the socket: what OpenSSL still buffers is no whole record.
  bool read_wanted_ = true;
  // Per client, so that a probe's handshake in another thread never sees this one's state.
  int handshake_status_ = HANDSHAKE_IDLE;
  bool dtls_reset_ = false;
};

// Sets the suites a connection offers below TLS 1.3, SSL_CTX_set_cipher_list's result. An
// OpenSSL without any of them (one built or patched without finite-field Diffie-Hellman, whose
// suites are all the stream offers) can still connect over TLS 1.3, with the library's own
// suites: a TLS context (`tls`) is then limited to TLS 1.3, rather than offering suites below
// it that this client never chose, and the result is 1.
int vesk_ssl_set_cipher_list(SSL_CTX* ctx, const char* list, bool tls);
// Maps a TLS client result code to the library's ERR_* code (positive).
int vesk_ssl_error_to_err(int code);
// Base64 of the SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string extract_hash_from_pubkey(X509* cert);
// True for an alert record whose 48-bit sequence number is the PoP's reset marker 0xFF0A.
bool isDtlsResetPacket(const unsigned char* record, size_t length);
