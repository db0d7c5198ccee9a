/*
 * Runs the client end of an OpenSSL session over one socket, as DTLS on UDP for layer 0 or TLS on
 * TCP for layer 1. The order of calls matters: initClient drops the old session and its socket and
 * builds the SSL object, setupSocket opens the new socket, and handshake attaches a BIO and
 * alternates connectStep and waitStep until the session is up, fails or runs out of time. Once the
 * pinned certificate has been checked, reads go to a record opener that works outside OpenSSL if
 * it could be armed, and to SSL_read otherwise. Writes end in SSL_write, on TLS perhaps after
 * waiting in a gather buffer. The field tcp_ picks the path in most methods, and closeClient sets
 * it back to 0.
 */
#include "VeskSSLClientOpenSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/vesk_os_datagram_batch.h"
#include "platform/posix/vesk_os_socket.h"
#include "platform/posix/vesk_os_thread.h"
#include "tunnel-build-config.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_ssl;

namespace {

// initClientInternal registers this number and add_extension_cb checks for it, so both have to use
// the same constant.
constexpr int kExtensionType = 0xFF07;
constexpr const char* kDtlsCiphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
// A cipher list governs suites up to TLS 1.2. The TLS 1.3 suites have a list of their own and stay
// on offer whatever is named here, which vesk_ssl_set_cipher_list relies on.
constexpr const char* kTlsCiphers = "DHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTlsGroups =
    "X25519MLKEM768:x25519:secp256r1:x448:secp384r1:secp521r1:ffdhe2048:ffdhe3072";
// The same list without the hybrid group, for OpenSSL builds that do not know it.
constexpr const char* kTlsGroupsClassic =
    "x25519:secp256r1:x448:secp384r1:secp521r1:ffdhe2048:ffdhe3072";
// ALPN wire form: a length byte, here 7, then that many characters without a terminating zero.
// sizeof therefore gives 8, the exact length to pass on; a changed name needs a changed length
// byte.
constexpr unsigned char kAlpn[] = {7, 'u', '8', 'o', 'm', 'g', '-', '1'};
// Longest wait between two SSL_connect calls over TLS, where OpenSSL has no retransmission timer
// to ask.
constexpr int kTlsStepTimeoutSec = 3;
// Total handshake time when the caller passes 0 seconds.
constexpr int kDefaultHandshakeSec = 7;
// The largest plaintext of one TLS record.
constexpr int kStreamRecord = 16384;
// Gathered TLS writes: a pass's messages, several records' worth.
constexpr int kGatherBytes = 256 * 1024;
// What one socket read of the TLS stream may take: a few records.
constexpr size_t kStreamReadBuffer = size_t{64} * 1024;

// The client of an SSL object, for OpenSSL's callbacks.
int client_ex_index() {
  // The static local reserves the slot once per process, on first use; C++ makes that
  // initialisation thread-safe, so concurrent clients share one index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Gives null for an SSL object whose slot was not filled, so the callbacks test the result before
// they use it.
VeskSSLClientOpenSSL* client_of(const SSL* ssl) {
  return static_cast<VeskSSLClientOpenSSL*>(SSL_get_ex_data(ssl, client_ex_index()));
}

std::string last_ssl_error_text() {
  // Peeking leaves the error in the queue, so the text can be logged more than once; the callers
  // clear the queue when they are done with it.
  unsigned long e = ERR_peek_error();
  if (e == 0) return "none";
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}

// OpenSSL asks this while it builds the hello: 1 adds the extension and 0 leaves it out. The
// payload is a constant array, so nothing has to be freed afterwards, and no free callback is
// registered.
int add_extension_cb(SSL*, unsigned int ext_type, const unsigned char** out, size_t* outlen, int*,
                     void*) {
  if (ext_type != kExtensionType) return 0;
  *out = vesk::tunnel_config::kHelloExtensionPayload;
  *outlen = sizeof(vesk::tunnel_config::kHelloExtensionPayload);
  return 1;
}

// Turns OpenSSL's handshake events into the client's handshake status. connectStep and waitStep
// read that status later to tell wrong keys from a server that did not answer.
void general_info_callback(const SSL* ssl, int where, int ret) {
  VeskSSLClientOpenSSL* client = client_of(ssl);
  if (where & SSL_CB_ALERT) {
    const char* desc = SSL_alert_desc_string_long(ret);
    VLOG_W(&ld, "SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
           SSL_alert_type_string_long(ret), desc);
    // This text is OpenSSL's own description of the alert. connectStep sees the resulting status
    // and returns VESK_SSL_NOT_FINISHED instead of the general error.
    if (std::strcmp(desc, "unknown PSK identity") == 0) {
      VLOG_I(&ld, "HANDSHAKE_BAD_KEYS");
      if (client) client->setHandshakeStatus(HANDSHAKE_BAD_KEYS);
    }
  }
  const char* state = SSL_state_string(ssl);
  VLOG_V(&ld, "SSL handshake state: %s", state);
  // OpenSSL's short state name for having read ServerHelloDone, so the server is known to be
  // there. A handshake that runs out of time after this point is reported as unfinished, not as a
  // silent server.
  if (std::strstr(state, "TRSD") != nullptr) {
    VLOG_D(&ld, "HANDSHAKE_SERVER_ANSWER (%s)", state);
    if (client) client->setHandshakeStatus(HANDSHAKE_SERVER_ANSWER);
  } else if (where & SSL_CB_HANDSHAKE_START) {
    VLOG_D(&ld, "HANDSHAKE_STARTED");
    if (client) client->setHandshakeStatus(HANDSHAKE_STARTED);
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    VLOG_D(&ld, "HANDSHAKE_DONE");
    if (client) client->setHandshakeStatus(HANDSHAKE_DONE);
  }
  if (ret == 0) {
    VLOG_V(&ld, "-- general_info_callback: error occurred.");
    return;
  }
  const char* what = (where & SSL_CB_LOOP)              ? "LOOP"
                     : (where & SSL_CB_HANDSHAKE_START) ? "HANDSHAKE START"
                     : (where & SSL_CB_HANDSHAKE_DONE)  ? "HANDSHAKE DONE"
                                                        : "";
  VLOG_V(&ld, "+ %20.20s - %30.30s  - %5.10s ", what, SSL_state_string_long(ssl), state);
}

// Logs the chain and returns OpenSSL's verdict unchanged. With SSL_VERIFY_NONE that verdict does
// not stop the handshake; pinningVerifyCertificate decides once SSL_connect has succeeded.
int verify_cert_callback(int preverify, X509_STORE_CTX* store) {
  VLOG_V(&ld, "verify certificate preverify:%d", preverify);
  // get1 returns a new stack with a reference on each certificate, which is why it is released
  // with sk_X509_pop_free below.
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(store);
  if (chain == nullptr) {
    VLOG_V(&ld, "Failed to retrieve the certificate chain");
    return preverify;
  }
  for (int i = 0; i < sk_X509_num(chain); i++) {
    X509* cert = sk_X509_value(chain, i);
    VLOG_V(&ld, "cert #%d", i);
    if (cert == nullptr) {
      VLOG_V(&ld, "Empty certificate");
      continue;
    }
    char subject[256];
    char issuer[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    VLOG_V(&ld, "Subject: %s", subject);
    VLOG_V(&ld, "Issuer:  %s", issuer);
    VLOG_V(&ld, "HASH:    %s", extract_hash_from_pubkey(cert).c_str());
  }
  sk_X509_pop_free(chain, X509_free);
  return preverify;
}

// Watches the datagrams the DTLS BIO hands to OpenSSL for the PoP's reset alert. It looks at
// each datagram right after it was received, so it never judges stale buffer contents.
long dtls_reset_hook(BIO* bio, int oper, const char* argp, size_t, int, long, int ret,
                     size_t* processed) {
  // Acts only on the call OpenSSL makes after a read that delivered bytes. Each path returns ret
  // as it came, because the callback's return value becomes the result of the read.
  if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || argp == nullptr ||
      processed == nullptr) {
    return ret;
  }
  const auto* record = reinterpret_cast<const unsigned char*>(argp);
  size_t length = *processed;
  // A DTLS record header takes 13 bytes: type 1, version 2, epoch 2, sequence number 6, length 2.
  if (length < 13) return ret;
  auto* client = reinterpret_cast<VeskSSLClientOpenSSL*>(BIO_get_callback_arg(bio));
  // The hook stays on for the whole session: one SSL_read can take an application datagram
  // and the reset behind it in turn, and a hook that left at the first would miss the second.
  if (isDtlsResetPacket(record, length)) {
    // Only a flag is set here, in the middle of a BIO read. sslRead turns it into
    // SSL_READ_ERR_DTLS_RESET when SSL_read next asks for more data.
    if (client) client->markDtlsReset();
    // One sighting is enough. sslRead tests dtls_reset_ before it would install the hook again, so
    // the hook stays off for this session.
    BIO_set_callback_ex(bio, nullptr);
  }
  return ret;
}

// A negative other_fd leaves the first descriptor alone in the poll. The flags are written only
// when poll reports something, so callers set them to false beforehand; the result is poll's own:
// negative, 0 on timeout, or a count.
int poll_readable(int fd, int other_fd, int ms, bool* fd_ready, bool* other_ready) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
  nfds_t n = other_fd >= 0 ? 2 : 1;
  int rc = poll(fds, n, ms);
  // POLLERR and POLLHUP count as readable, so the caller goes on to read and gets the actual error
  // from the socket instead of waiting on it again.
  if (rc > 0) {
    *fd_ready = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    *other_ready = n == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }
  return rc;
}

}  // namespace

// Returns the base64 text of the SHA-256 digest over the DER-encoded public key, or an empty
// string on failure. It covers the key and not the whole certificate, so a certificate reissued
// with the same key gives the same text.
std::string extract_hash_from_pubkey(X509* cert) {
  vesk::evp_pkey_ptr key(X509_get_pubkey(cert));
  if (!key) {
    VLOG_E(&ld, "No public key was found");
    return {};
  }
  vesk::bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || i2d_PUBKEY_bio(mem.get(), key.get()) != 1) {
    VLOG_E(&ld, "Failed to encode");
    return {};
  }
  // Points into the memory BIO's own buffer: it is not freed here and is valid only while mem
  // lives.
  char* der = nullptr;
  long der_len = BIO_get_mem_data(mem.get(), &der);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  if (der_len <= 0 ||
      EVP_Digest(der, size_t(der_len), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    VLOG_E(&ld, "Failed to encode");
    return {};
  }
  // 32 digest bytes make 11 groups of three, the last one padded, so 44 characters and a
  // terminating zero: 45 bytes in a buffer of 64.
  unsigned char text[64];
  int n = EVP_EncodeBlock(text, digest, int(digest_len));
  return std::string(reinterpret_cast<char*>(text), size_t(n));
}

// Recognises the reset by its header alone: content type 21, an alert, with sequence number
// 0xFF0A. The epoch, version and length are logged but do not affect the result.
bool isDtlsResetPacket(const unsigned char* record, size_t length) {
  if (length < 13 || record[0] != 21) return false;
  uint64_t sequence = 0;
  // Bytes 5 to 10 hold the 48-bit sequence number, highest byte first. The bytes 00 00 00 00 FF 0A
  // build up to 0xFF0A and match.
  for (int i = 5; i <= 10; i++) sequence = (sequence << 8) | record[i];
  if (sequence != 0xFF0A) return false;
  uint16_t version;
  uint16_t epoch;
  uint16_t len;
  // These fields lie at odd offsets in the datagram, so they are copied out and not read through a
  // cast pointer.
  std::memcpy(&version, record + 1, 2);
  std::memcpy(&epoch, record + 3, 2);
  std::memcpy(&len, record + 11, 2);
  VLOG_W(&ld,
         "DTLS reset -- content_type: %d, version: %x, length: %x, epoch: %x, sequence_num: %ld",
         record[0], version, len, epoch, long(sequence));
  return true;
}

// Maps a handshake or read result to the program's error codes by position, so the order of the
// table is tied to the numeric values of those results.
int vesk_ssl_error_to_err(int code) {
  static const int table[] = {ERR_OK,
                              ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST,
                              ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE,
                              ERR_DTLS_TIMEOUT_SERVER_FINISHED,
                              ERR_DTLS_SSL_ERROR,
                              ERR_OS,
                              ERR_USER_INTERRUPTED,
                              ERR_UNKNOWN,
                              ERR_DTLS_RESET,
                              ERR_SSL,
                              ERR_NETWORK_UNREACHABLE,
                              ERR_TUNNEL_HANDSHAKE_WAIT_FAILED};
  // The sign is ignored: 8 and -8 both give ERR_DTLS_RESET. The table has 12 entries, so 12 and
  // above give ERR_SSL.
  int index = code < 0 ? -code : code;
  if (index >= int(sizeof(table) / sizeof(table[0]))) return ERR_SSL;
  return table[index];
}

VeskSslBase::VeskSslBase() {
  // The payload is fixed at build time; nothing is left to fill per process.
  static_assert(sizeof(vesk::tunnel_config::kHelloExtensionPayload) == 8);
}

// Waits for the session's socket and one more descriptor at once. The result is negative on error,
// 0 on timeout, else 1 for the socket plus 2 for the other, so 3 when both are ready. It looks at
// descriptors only; data already taken off the socket is reported by readPending.
int VeskSslBase::waitReadableOrFd(int fd, int ms) {
  bool sock_ready = false;
  bool other_ready = false;
  int rc = poll_readable(getSocket(), fd, ms, &sock_ready, &other_ready);
  if (rc <= 0) return rc;
  return (sock_ready ? 1 : 0) | (other_ready ? 2 : 0);
}

VeskSSLClientOpenSSL::VeskSSLClientOpenSSL() = default;

VeskSSLClientOpenSSL::~VeskSSLClientOpenSSL() { closeClient(); }

// Closing first lets one object serve several sessions in turn. It also drops the socket, so
// setupSocket has to come after this call.
int VeskSSLClientOpenSSL::initClient(int layer) {
  closeClient();
  return initClientInternal(layer);
}

// The TLS-only options: ALPN and the key-exchange groups.
void VeskSSLClientOpenSSL::setTlsOptions() {
  // This OpenSSL call returns 0 on success, the reverse of the group call below. A failure of
  // either is logged and the connection goes on without that option.
  if (SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof(kAlpn)) != 0) {
    VLOG_E(&ld, "SSL_CTX_set_alpn_protos failed - verify ALPN string format and length are valid.");
  }
  if (SSL_CTX_set1_groups_list(ctx_.get(), kTlsGroups) != 1) {
    VLOG_E(&ld, "SSL_CTX_set1_groups_list - failed to set group list");
    // Without this the rejected list would stay in the thread's error queue and show up as the
    // cause of some later failure, since the log reads the oldest entry.
    ERR_clear_error();
    // OpenSSL 3.0 rejects the whole list for the one hybrid name it does not know; the
    // classic groups keep their order of preference.
    if (SSL_CTX_set1_groups_list(ctx_.get(), kTlsGroupsClassic) != 1) ERR_clear_error();
  }
}

// Returns 1 if the context has something to offer. A TLS context whose list matches no suite is
// raised to TLS 1.3 as its lowest version, because those suites do not depend on this list; on
// DTLS the failure goes back to the caller.
int vesk_ssl_set_cipher_list(SSL_CTX* ctx, const char* list, bool tls) {
  const int rc = SSL_CTX_set_cipher_list(ctx, list);
  if (rc == 1 || !tls || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return rc;
  ERR_clear_error();
  VLOG_W(&ld, "this OpenSSL has none of the cipher suites %s: the connection offers TLS 1.3 only",
         list);
  return 1;
}

// Resets what belongs to one session, then builds the context and the SSL object. On failure it
// returns -1 with both pointers empty, and a later handshake call refuses to start.
int VeskSSLClientOpenSSL::initClientInternal(int layer) {
  VLOG_D(&ld, "Initializing ssl client");
  dtls_reset_ = false;
  read_errors_ = 0;
  datagram_counts_ = {};
  opener_.disarm();
  opener_counts_ = {};
  renegotiating_ = false;
  // The value noteSegmentation compares against first: a limit equal to it logs nothing.
  segment_limit_ = UINT16_MAX;
  ctx_.reset(SSL_CTX_new(layer == 0 ? DTLS_client_method() : TLS_client_method()));
  if (!ctx_) {
    VLOG_E(&ld, "Error: cannot create SSL_CTX\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  int rc = SSL_CTX_add_client_custom_ext(ctx_.get(), kExtensionType, add_extension_cb, nullptr,
                                         nullptr, nullptr, nullptr);
  if (rc != 1) {
    VLOG_E(&ld, "Cannot add custom extension, ret = %u", unsigned(rc));
    ctx_.reset();
    return -1;
  }
  SSL_CTX_set_dh_auto(ctx_.get(), 1);
  const char* ciphers = layer == 0 ? kDtlsCiphers : kTlsCiphers;
  VLOG_D(&ld, "Set cipher suite(s) %s", ciphers);
  rc = vesk_ssl_set_cipher_list(ctx_.get(), ciphers, layer != 0);
  if (rc != 1) {
    VLOG_E(&ld, "Error: cannot set preferred cipher list, rc = 0x%x\n", unsigned(rc));
    ctx_.reset();
    return -1;
  }
  // OpenSSL is told not to judge the chain, so a chain it cannot build to its own store still
  // completes the handshake. What accepts or rejects the server is pinningVerifyCertificate, which
  // connectStep calls before it reports the session as up.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, verify_cert_callback);
  if (layer == 1) {
    tcp_ = 1;
    setTlsOptions();
    // One socket read takes every record that is there (up to the read buffer), instead of
    // a read for each record's header and another for its body.
    SSL_CTX_set_read_ahead(ctx_.get(), 1);
    // 64 KiB has space for three full records and most of a fourth, as each takes 16384 bytes plus
    // header and tag.
    SSL_CTX_set_default_read_buffer_len(ctx_.get(), kStreamReadBuffer);
  }
  // The first option stops OpenSSL from asking the BIO for an MTU, so the value set below stays in
  // force. The second makes a peer that ends the stream without a close alert look like an
  // ordinary close, not a protocol error.
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_IGNORE_UNEXPECTED_EOF);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) {
    ctx_.reset();
    VLOG_E(&ld, "Error: cannot create new SSL*.\n");
    return -1;
  }
  stream_start_ = stream_end_ = 0;
  out_start_ = out_end_ = 0;
  // True means the last read left OpenSSL with nothing to give, so readPending does not ask it.
  read_wanted_ = true;
  if (layer == 1) {
    // Both buffers outlive closeClient and are reused by the next TLS session of this object; only
    // the positions in them are reset.
    if (!stream_) stream_ = std::make_unique<uint8_t[]>(kStreamRecord);
    if (!out_) out_ = std::make_unique<uint8_t[]>(kGatherBytes);
    // The reader watches the SSL object from before the first SSL_connect. armTlsReader ends the
    // watch, either by arming the reader or by giving up on it.
    tls_reader_.watch(ssl_.get());
    tls_watch_ = true;
    // A gathered run goes out record by record, and a retry may come from a moved buffer.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_.get());
  }
  // Handshake messages are split to fit datagrams of at most 1000 bytes, so a long certificate
  // chain does not depend on the path carrying larger ones.
  SSL_set_mtu(ssl_.get(), 1000);
  // Stored before the info callback is installed, because that callback finds its client through
  // this slot.
  SSL_set_ex_data(ssl_.get(), client_ex_index(), this);
  handshake_status_ = HANDSHAKE_IDLE;
  VLOG_D(&ld, "HANDSHAKE_IDLE");
  SSL_set_info_callback(ssl_.get(), general_info_callback);
  return 0;
}

// Opens the socket for the layer and returns 0, the set-up's own error code, or 12 for a layer
// other than 0 and 1. On any failure the client is left with descriptor -1.
int VeskSSLClientOpenSSL::setupSocket(int layer, const sockaddr* remote, socklen_t remote_len,
                                      uint16_t local_port, tunnel_socket_record* record) {
  if (layer != 0 && layer != 1) {
    setSocket(-1);
    return 12;
  }
  sockaddr_storage target{};
  // The copy is cut at the size of the storage, so an oversized length cannot write past it; a
  // shorter address leaves the rest zero.
  std::memcpy(&target, remote, remote_len < sizeof(target) ? remote_len : sizeof(target));
  int fd = -1;
  int rc;
  if (layer == 1) {
    const vesk_socket_context socket_context{nullptr, 1};
    rc = socket_setup_tcp(&target, local_port, &socket_context, &fd);
    if (rc == 0) {
      // Tunnel records are small and latency matters more than coalescing.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
  } else {
    // Connected to the PoP by the set-up: the datagram BIO writes to its peer with send().
    rc = socket_setup_udp(&target, local_port, &fd);
  }
  setSocket(rc == 0 ? fd : -1);
  // Only a successful UDP set-up fills the caller's record, so it never holds the descriptor of a
  // failed attempt.
  if (rc == 0 && layer == 0 && record != nullptr) {
    record->udp_fd = fd;
    std::memset(&record->remote, 0, sizeof(record->remote));
    std::memcpy(&record->remote, &target, sizeof(target));
    record->remote_len = remote_len;
  }
  return rc;
}

// BIO_NOCLOSE, here and in createSocketBio, keeps the descriptor out of the BIO's hands: freeing
// the SSL object leaves it open, and closeClient releases it through socket_.
BIO* VeskSSLClientOpenSSL::createDatagramBio(int fd) { return BIO_new_dgram(fd, BIO_NOCLOSE); }

BIO* VeskSSLClientOpenSSL::createSocketBio(int fd) { return BIO_new_socket(fd, BIO_NOCLOSE); }

// The MTU of the route to the PoP and the IP and UDP headers in front of each datagram.
void VeskSSLClientOpenSSL::learnPathMtu() {
  // Stays 0 if either query below fails. writeRecords takes 0 as unknown and then skips the size
  // check.
  path_mtu_ = 0;
  oversize_seen_ = 0;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  const bool v6 = local.ss_family == AF_INET6;
  int mtu = 0;
  len = sizeof(mtu);
  if (getsockopt(socket_.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu,
                 &len) != 0) {
    return;
  }
  path_mtu_ = mtu;
  // 40 bytes of IPv6 header or 20 of IPv4, plus 8 of UDP.
  datagram_headers_ = v6 ? 48 : 28;
  VLOG_I(&ld, "path MTU to the PoP: %d", mtu);
}

// A datagram larger than the path MTU is fragmented by the kernel, at a cost on both ends:
// said once per tunnel and counted, never silent.
void VeskSSLClientOpenSSL::noteOversize(long wire) {
  // With an MTU of 1500 over IPv4, 1472 bytes of record plus 28 of headers just fit; 1473 is
  // counted as oversize.
  if (wire + datagram_headers_ <= path_mtu_) return;
  if (oversize_seen_++ == 0) {
    VLOG_W(&ld, "datagram of %ld bytes exceeds the path MTU %d: the network fragments it",
           wire + datagram_headers_, path_mtu_);
  }
}

// Tells whether a read could give data without new bytes from the socket. The order follows the
// data's path: first the rest of a record already opened, then whichever layer reads the socket at
// the moment. An armed TLS reader answers alone, since OpenSSL no longer sees the stream.
bool VeskSSLClientOpenSSL::readPending() const {
  if (stream_end_ > stream_start_) return true;
  if (tls_reader_.armed()) return tls_reader_.record_buffered();
  if (!tcp_ && vesk_datagram_batch_unread(bio_) > 0) return true;
  // SSL_has_pending also answers 1 for part of a record, which yields nothing until more bytes
  // arrive. Asking only when the last read gave data keeps the caller from spinning on such a
  // fragment.
  return ssl_ && !read_wanted_ && SSL_has_pending(ssl_.get()) == 1;
}

// Buffered data has to be checked before the poll: those bytes have left the socket, and the poll
// could sleep through its whole timeout beside them. Returns 1 at once in that case, else poll's
// result.
int VeskSSLClientOpenSSL::waitReadable(int ms) {
  if (readPending()) return 1;
  bool ready = false;
  bool unused = false;
  return poll_readable(socket_.get(), -1, ms, &ready, &unused);
}

// Builds the BIO chain for the session and hands it to the SSL object. Both socket_ and ssl_ must
// be set before the call.
bool VeskSSLClientOpenSSL::attachBio(const sockaddr* remote, socklen_t remote_len) {
  bio_ = tcp_ ? createSocketBio(socket_.get()) : createDatagramBio(socket_.get());
  if (bio_ == nullptr) {
    VLOG_E(&ld, "cannot create BIO");
    return false;
  }
  if (!tcp_) {
    // Datagrams move in batches under the session (a pass's records leave together while the
    // loop holds writes); without the filter they move one by one.
    if (BIO* batch = vesk_datagram_batch_new(socket_.get())) {
      // BIO_push returns the head of the chain, so from here bio_ is the batch filter, with the
      // datagram BIO behind it. The later batch calls are all given this pointer.
      bio_ = BIO_push(batch, bio_);
      // No data record reaches OpenSSL: until the handshake is done none is taken, and then the
      // client opens them itself (or, with a suite it cannot open, hands them all to OpenSSL).
      vesk_datagram_batch_filter(batch, DtlsRecordOpener::strip_application_records);
      // The PoP's runs of datagrams (and a receiving NIC's coalescing) arrive as one receive.
      if (!vesk_datagram_batch_coalesce(batch)) {
        VLOG_I(&ld, "no UDP receive coalescing on this kernel: datagrams arrive one by one");
      }
    } else {
      VLOG_W(&ld, "no datagram batching: datagrams are sent and received one by one");
    }
  }
  if (!tcp_ && remote != nullptr && remote_len > 0) {
    vesk::fn_unique_ptr<BIO_ADDR, BIO_ADDR_free> peer(BIO_ADDR_new());
    const void* where = nullptr;
    size_t wherelen = 0;
    unsigned short port = 0;
    const int family = remote->sa_family;
    if (family == AF_INET) {
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(remote);
      where = &a4->sin_addr;
      wherelen = sizeof(a4->sin_addr);
      // Left in network byte order, which is the form BIO_ADDR_rawmake takes.
      port = a4->sin_port;
    } else if (family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(remote);
      where = &a6->sin6_addr;
      wherelen = sizeof(a6->sin6_addr);
      port = a6->sin6_port;
    }
    // For another address family where is still null, and the BIO is simply not told of a peer.
    if (peer && where != nullptr &&
        BIO_ADDR_rawmake(peer.get(), family, where, wherelen, port) == 1) {
      BIO_ctrl(bio_, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer.get());
    }
  }
  // The same BIO serves both directions, and this call passes its one reference to the SSL object.
  // bio_ is a borrowed pointer from here on and ends with ssl_.
  SSL_set_bio(ssl_.get(), bio_, bio_);
  return true;
}

// Makes one SSL_connect call. VESK_SSL_OK with done still false means the handshake needs to wait;
// any other result ends it.
int VeskSSLClientOpenSSL::connectStep(bool* done) {
  VLOG_V(&ld, "calling SSL_connect...");
  // Zeroed so that a syscall error below is not judged by a value some earlier call left behind.
  errno = 0;
  const int rc = SSL_connect(ssl_.get());
  const int err = SSL_get_error(ssl_.get(), rc);
  bool unreachable = false;
  switch (err) {
    case SSL_ERROR_NONE: {
      VLOG_V(&ld, "SSL_get_error=SSL_ERROR_NONE");
      // Checked before done is set, so a server with the wrong key never reaches the state in
      // which session data flows. The ERR_clear_error that follows drops whatever the check left
      // in the queue.
      const int pin = pinningVerifyCertificate();
      ERR_clear_error();
      if (pin != 0) {
        VLOG_E(&ld, "handshake success, but certificate validation failed, err:%d", pin);
        return pin;
      }
      // The handshake may have read records of the session ahead; the next wait asks OpenSSL.
      read_wanted_ = false;
      if (!tcp_) learnPathMtu();
      if (!tcp_) armOpener();
      if (tcp_) armTlsReader();
      if (!tcp_) {
        // Watch from the first datagram of the session on, not only after a first read.
        BIO_set_callback_arg(bio_, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(bio_, dtls_reset_hook);
      }
      *done = true;
      return VESK_SSL_OK;
    }
    case SSL_ERROR_WANT_READ:
      VLOG_V(&ld, "SSL_get_error=SSL_ERROR_WANT_READ");
      return VESK_SSL_OK;
    case SSL_ERROR_WANT_WRITE:
      VLOG_V(&ld, "SSL_get_error=SSL_ERROR_WANT_WRITE");
      return VESK_SSL_OK;
    case SSL_ERROR_SSL:
      VLOG_E(&ld, "SSL_get_error=SSL_ERROR_SSL");
      break;
    case SSL_ERROR_SYSCALL:
      VLOG_E(&ld, "SSL_get_error=SSL_ERROR_SYSCALL %s", strerror(errno));
      // Kept apart from other failures so that the caller can wait for connectivity instead of
      // blaming this server.
      if (errno == ENETUNREACH) {
        VLOG_E(&ld, "Network unreachable, failing entire loop to wait for connectivity");
        unreachable = true;
      }
      break;
    default:
      VLOG_E(&ld, "SSL_get_error=unknown ssl error %d", err);
      break;
  }
  VLOG_E(&ld, "ssl error string: %s", last_ssl_error_text().c_str());
  if (unreachable) return VESK_SSL_NETWORK_UNREACHABLE;
  // The same result as waitStep gives for a server that answered and then went quiet: both point
  // to the keys and not to the connection.
  return handshake_status_ == HANDSHAKE_BAD_KEYS ? VESK_SSL_NOT_FINISHED : VESK_SSL_ERROR;
}

// Waits for the peer until OpenSSL's next step is due (the DTLS retransmission timer, or 3 s
// over TLS) or the total time is spent; VESK_SSL_OK to go on with the next SSL_connect.
int VeskSSLClientOpenSSL::waitStep(int64_t* total_left, const ICancellation* cancellation) {
  int64_t step;
  if (tcp_) {
    step = int64_t(kTlsStepTimeoutSec) * 1000000;
  } else {
    timeval tv{};
    // Anything but 1 means no timer is running, so there is nothing to bound the wait, and the
    // handshake ends here.
    if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) {
      VLOG_E(&ld, "no dtls timeout is set!");
      return VESK_SSL_NO_TIMER;
    }
    VLOG_V(&ld, "DTLS timeout = %lu.%06lu", (unsigned long)tv.tv_sec, (unsigned long)tv.tv_usec);
    step = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
  }
  bool last_wait = false;
  // With 7 s in total and steps of 3 s over TLS, two waits that time out leave 1 s; the third is
  // cut to that 1 s and marked as the last.
  if (step > *total_left) {
    VLOG_V(&ld,
           "handshake timeout is greater then total time left, using total time left as a "
           "timeout");
    step = *total_left;
    last_wait = true;
  }
  VLOG_V(&ld, "wait for ssl data with timeout %lu.%06lu, total time left=%lu.%06lu",
         (unsigned long)(step / 1000000), (unsigned long)(step % 1000000),
         (unsigned long)(*total_left / 1000000), (unsigned long)(*total_left % 1000000));
  const uint64_t before = monotonic_us();
  // Rounded up to whole milliseconds: 1500 us waits 2 ms, and 1 us waits 1 ms. Rounding down would
  // turn the shortest waits into 0 and make the loop spin.
  const int sel = waitReadable(int((step + 999) / 1000));
  // Saved at once, because the clock and log calls below may change errno.
  const int saved_errno = errno;
  const int64_t spent = int64_t(monotonic_us() - before);
  if (spent >= *total_left) {
    *total_left = 0;
    last_wait = true;
  } else {
    *total_left -= spent;
  }
  VLOG_V(&ld, "spent %lu.%06lu seconds selecting, total time left=%lu.%06lu",
         (unsigned long)(spent / 1000000), (unsigned long)(spent % 1000000),
         (unsigned long)(*total_left / 1000000), (unsigned long)(*total_left % 1000000));
  if (sel < 0) {
    VLOG_E(&ld, "select error! (vesk_ssl_do_handshake) %s", strerror(saved_errno));
    if (saved_errno == EINTR && (cancellation == nullptr || !cancellation->isStopRequested()) &&
        *total_left > 0) {
      return VESK_SSL_OK;  // a signal that asked for no stop: wait again for what is left
    }
    return saved_errno == EINTR ? VESK_SSL_INTERRUPTED : VESK_SSL_WAIT_FAILED;
  }
  // Arrived data wins even if the time has just run out: SSL_connect gets one more go, and the
  // next wait is then cut to 0.
  if (sel > 0) return VESK_SSL_OK;
  VLOG_W(&ld, "select timed out on handshake");
  if (last_wait) {
    VLOG_E(&ld, "total timeout expired! handshake_stt:%d", handshake_status_);
    // Decided by how far the info callback saw the handshake get. After the server's answer a
    // timeout counts as an unfinished handshake, before it as no server.
    if (handshake_status_ == HANDSHAKE_SERVER_ANSWER) {
      VLOG_E(&ld, "didnt finish the handshake, probably keys are wrong");
      return VESK_SSL_NOT_FINISHED;
    }
    VLOG_E(&ld, "handshake didnt start yet, no dtls server?");
    return VESK_SSL_TIMEOUT_NO_SERVER;
  }
  if (!tcp_) {
    // Resends the last flight, since a lost datagram is not repeated by UDP. TLS skips this
    // because TCP does its own resending. The result is only logged; the next SSL_connect follows
    // either way.
    const long handled = DTLSv1_handle_timeout(ssl_.get());
    VLOG_V(&ld, "DTLSv1_handle_timeout returned %ld", handled);
  }
  return VESK_SSL_OK;
}

// Drives the handshake to its end and returns VESK_SSL_OK or the reason it stopped. Call it once
// per initClient, after setupSocket, as it attaches a new BIO to the SSL object.
int VeskSSLClientOpenSSL::handshake(const sockaddr* remote, socklen_t remote_len, int seconds,
                                    const ICancellation* cancellation) {
  const uint64_t start = monotonic_us();
  if (!ssl_ || !socket_) {
    VLOG_E(&ld, "handshake without ssl client or socket");
    return VESK_SSL_ERROR;
  }
  if (!attachBio(remote, remote_len)) return VESK_SSL_ERROR;
  int64_t total_left = int64_t(seconds == 0 ? kDefaultHandshakeSec : seconds) * 1000000;
  VLOG_D(&ld, "dtls handshake timeout is set to %d seconds", int(total_left / 1000000));
  handshake_status_ = HANDSHAKE_STARTED;
  VLOG_D(&ld, "HANDSHAKE_STARTED");
  int result = VESK_SSL_OK;
  bool done = false;
  while (!done && result == VESK_SSL_OK) {
    // Looked at before every step, so a stop request that arrived during a wait takes effect
    // before OpenSSL is called again.
    if (cancellation != nullptr && cancellation->isStopRequested()) {
      VLOG_W(&ld, "dtls handshake interrupted");
      result = VESK_SSL_INTERRUPTED;
      break;
    }
    result = connectStep(&done);
    if (result == VESK_SSL_OK && !done) result = waitStep(&total_left, cancellation);
  }
  const uint64_t total = monotonic_us() - start;
  if (done) {
    VLOG_I(&ld, "handshake %s, total time = %lu.%06lu sec", "success",
           (unsigned long)(total / 1000000), (unsigned long)(total % 1000000));
  } else {
    VLOG_E(&ld, "handshake %s, total time = %lu.%06lu sec", "failed",
           (unsigned long)(total / 1000000), (unsigned long)(total % 1000000));
  }
  // SSL_get_error consults the thread's error queue, so entries left here could be taken for
  // errors of a later read or write.
  ERR_clear_error();
  return result;
}

// Checks one link of the chain, with next as the issuer of cert. It needs three things: matching
// names, an issuer that is a CA, and a signature made by that issuer's key.
bool VeskSSLClientOpenSSL::leafSignedByNext(X509* cert, X509* next) {
  if (X509_check_issued(next, cert) != X509_V_OK) {
    VLOG_E(&ld, "Leaf certificate is not issued by the pinned root");
    return false;
  }
  // An issuer must be a CA: otherwise any end-entity certificate under the pinned root could
  // sign a certificate for a PoP of its choosing.
  if ((X509_get_extension_flags(next) & EXFLAG_CA) == 0) {
    VLOG_E(&ld, "Issuing certificate is not a CA");
    return false;
  }
  vesk::evp_pkey_ptr key(X509_get_pubkey(next));
  if (!key) {
    VLOG_E(&ld, "Failed to extract root public key");
    return false;
  }
  // The issuer check above compares names and identifiers, which can be copied into any
  // certificate. The signature is what proves the link.
  if (X509_verify(cert, key.get()) != 1) {
    VLOG_E(&ld, "Leaf signature does not verify against the pinned root key");
    return false;
  }
  return true;
}

// Accepts the server only if the last certificate it sent carries a pinned key and each one before
// it is signed by the next. Returns 0 on success. The chain belongs to the SSL object, so nothing
// is freed here.
int VeskSSLClientOpenSSL::pinningVerifyCertificate() {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
  if (chain == nullptr) {
    VLOG_E(&ld, "SSL_get_peer_cert_chain failed (no certificate chain). Exiting.");
    return VESK_SSL_ERROR;
  }
  int count = sk_X509_num(chain);
  if (count < 1) {
    VLOG_E(&ld, "Certificate chain count: %d", count);
    return VESK_SSL_ERROR;
  }
  VLOG_I(&ld, "Certificate chain count: %d", count);
  X509* root = sk_X509_value(chain, count - 1);
  if (root == nullptr) {
    VLOG_E(&ld, "Missing root certificate in chain");
    return VESK_SSL_ERROR;
  }
  std::string digest = extract_hash_from_pubkey(root);
  if (digest.empty()) {
    VLOG_E(&ld, "Failed to extract public key from root certificate");
    return VESK_SSL_ERROR;
  }
  // A SHA-256 digest in base64 has exactly 44 characters, and the comparison below reads that many
  // bytes from both sides.
  if (digest.size() != 44) {
    VLOG_E(&ld, "Incompatible server public key HASH length: %zu", digest.size());
    return VESK_SSL_ERROR;
  }
  bool pinned = false;
  for (const char* pin : vesk::tunnel_config::kPinnedRootDigests) {
    // The length test keeps memcmp inside the pin's text, and a configured entry of another length
    // can never match.
    if (std::strlen(pin) == 44 && std::memcmp(pin, digest.data(), 44) == 0) pinned = true;
  }
  if (!pinned) {
    VLOG_E(&ld, "Server public key HASH [%s] doesn't match", digest.c_str());
    return VESK_SSL_ERROR;
  }
  // The only certificate is then the one whose key was just matched, so there is no link to check.
  if (count == 1) {
    VLOG_I(&ld, "skipping leaf verification (chain count 1)");
    return 0;
  }
  // A chain of three checks certificate 0 against 1 and then 1 against 2, where 2 is the one
  // matched to a pin.
  for (int i = 1; i < count; i++) {
    if (!leafSignedByNext(sk_X509_value(chain, i - 1), sk_X509_value(chain, i))) {
      return VESK_SSL_ERROR;
    }
  }
  return 0;
}

// Takes a message for sending and returns its length, 0 if it was not taken, or -1 on failure.
// DTLS goes straight to SSL_write. TLS does so only when writes are not held and nothing waits;
// otherwise the new bytes would overtake those already gathered.
int VeskSSLClientOpenSSL::write(const void* buffer, int length, long* wire_bytes, int* ssl_error) {
  if (!tcp_ || !out_ || (!hold_writes_ && out_end_ == out_start_)) {
    return writeRecords(buffer, length, wire_bytes, ssl_error);
  }
  // Gathered: behind what waits, in order. A full buffer is flushed first; one the socket
  // will not take refuses the write, as the socket would.
  if (wire_bytes) *wire_bytes = 0;
  if (ssl_error) *ssl_error = 0;
  // Slides the waiting bytes to the front to regain the space of those already sent. With 200 KiB
  // sent and 50 KiB waiting, the free space grows from 6 KiB to 206 KiB.
  if (length > kGatherBytes - out_end_ && out_start_ > 0) {
    std::memmove(out_.get(), out_.get() + out_start_, size_t(out_end_ - out_start_));
    out_end_ -= out_start_;
    out_start_ = 0;
  }
  if (length > kGatherBytes - out_end_) {
    const int flushed = flush();
    if (flushed < 0) return -1;
    // A partial flush moves out_start_ but not out_end_, so the message is refused for now. The
    // next call slides the buffer and finds the space.
    if (length > kGatherBytes - out_end_) {
      if (ssl_error) *ssl_error = SSL_ERROR_WANT_WRITE;
      return 0;
    }
  }
  std::memcpy(out_.get() + out_end_, buffer, size_t(length));
  out_end_ += length;
  // The wire bytes of a gathered message: its share of the records (header and AEAD tag).
  if (wire_bytes) *wire_bytes = length + 5 + 16;
  // A flush result of 1 still counts as success: the socket is full, but the bytes are in the
  // buffer and go out with a later flush.
  if (!hold_writes_ && flush() < 0) return -1;
  return length;
}

// Returns the bytes OpenSSL took, 0 if nothing was sent but the session goes on, or -1 if it is
// broken. The OpenSSL error code goes to ssl_error when SSL_write fails.
int VeskSSLClientOpenSSL::writeRecords(const void* buffer, int length, long* wire_bytes,
                                       int* ssl_error) {
  if (wire_bytes) *wire_bytes = 0;
  if (ssl_error) *ssl_error = 0;
  if (length == 0) {
    VLOG_W(&ld, "trying to write 0 bytes to ssl !");
    return 0;
  }
  if (!ssl_) {
    VLOG_E(&ld, "ssl is NULL");
    return 0;
  }
  BIO* wbio = SSL_get_wbio(ssl_.get());
  // The wire size is the growth of the BIO's byte counter across the write, so it includes record
  // headers and tags.
  uint64_t before = wbio ? BIO_number_written(wbio) : 0;
  // TLS 1.3 wants a requested key update answered before the next application data. The client's
  // own reader takes those requests in, so the answer is sent from here, ahead of SSL_write.
  if (tcp_) tls_reader_.answer_key_update_if_owed();
  errno = 0;
  int written = SSL_write(ssl_.get(), buffer, length);
  int saved_errno = errno;
  uint64_t after = wbio ? BIO_number_written(wbio) : 0;
  if (wire_bytes) *wire_bytes = long(after - before);
  if (written > 0) {
    // On DTLS one write makes one record, so the growth of the counter is the size of that
    // datagram without IP and UDP headers.
    if (!tcp_ && path_mtu_ > 0) noteOversize(long(after - before));
    return written;
  }
  int err = SSL_get_error(ssl_.get(), written);
  VLOG_V(&ld, "SSL_write with length %d, bytes_written=%d, SSL_error=%d, bio_written=%lu", length,
         written, err, (unsigned long)(after - before));
  if (ssl_error) *ssl_error = err;
  int result = -1;
  switch (err) {
    // None of these codes breaks the write path by itself, so the result is 0 and the caller tells
    // them apart through ssl_error.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      result = 0;
      break;
    case SSL_ERROR_SYSCALL:
      // A datagram the host refused on its own (its packet filter, a want of buffers) is lost
      // as any datagram may be; the keepalive tells whether the path is dead. A peer that
      // refuses the port (ECONNREFUSED) is not, nor is any error of the stream.
      if (saved_errno == ETIME || saved_errno == EMSGSIZE || saved_errno == ENETUNREACH ||
          (!tcp_ && (saved_errno == EPERM || saved_errno == ENOBUFS))) {
        VLOG_W(&ld, "SSL_ERROR_SYSCALL: ignoring socket error=%d %s", saved_errno,
               strerror(saved_errno));
        result = 0;
      } else {
        unsigned long e = ERR_peek_error();
        VLOG_E(&ld, "SSL_ERROR_SYSCALL: ERR_get_error=%lu %s", e,
               (e == 0 && written == 0) ? "EOF" : strerror(saved_errno));
      }
      break;
    case SSL_ERROR_SSL:
      VLOG_E(&ld, "SSL_ERROR_SSL: ERR_get_error=%lu", ERR_peek_error());
      VLOG_E(&ld, "%s", last_ssl_error_text().c_str());
      break;
    default:
      VLOG_E(&ld, "SSL_ERROR: not handled (%d), report error.", err);
      break;
  }
  VLOG_V(&ld, "SSL_write failed! (bytes_written: %d), SSL_get_error=%d, tried to write %d bytes",
         written, err, length);
  ERR_clear_error();
  return result;
}

// On TLS a whole record is opened first and handed out in pieces. A record of 1000 bytes read with
// a capacity of 600 gives 600, then 400 without touching the socket, and readPending is true in
// between. The wire bytes are reported with the first piece.
int VeskSSLClientOpenSSL::read(void* buffer, int capacity, long* wire_bytes, int* ssl_error) {
  VESK_ASSERT(ssl_error != nullptr);
  if (!tcp_ || !stream_) return readRecord(buffer, capacity, wire_bytes, ssl_error);
  if (wire_bytes) *wire_bytes = 0;
  if (stream_start_ == stream_end_) {
    const int n = tls_reader_.armed() ? readOpened(wire_bytes, ssl_error)
                                      : readStreamRecord(wire_bytes, ssl_error);
    if (n < 0) return n;
    stream_start_ = 0;
    stream_end_ = n;
  }
  const int take = std::min(capacity, stream_end_ - stream_start_);
  // stream_at_ points into stream_ or into the reader's own memory, depending on who opened the
  // record. It stays valid because the next record is fetched only after this one is used up.
  std::memcpy(buffer, stream_at_ + stream_start_, size_t(take));
  stream_start_ += take;
  *ssl_error = 0;
  return take;
}

int VeskSSLClientOpenSSL::readStreamRecord(long* wire_bytes, int* ssl_error) {
  const int n = sslRead(stream_.get(), kStreamRecord, wire_bytes, ssl_error);
  stream_at_ = stream_.get();
  // Tried after each read until it is settled: read-ahead may leave more records inside OpenSSL,
  // and the hand-over has to wait until they are drained.
  if (tls_watch_) armTlsReader();
  return n;
}

// Once OpenSSL holds nothing of the stream, the client reads it: OpenSSL's part ends here.
void VeskSSLClientOpenSSL::armTlsReader() {
  // The reader takes its bytes directly from the socket, so anything still held by OpenSSL would
  // be skipped and the stream would lose its place.
  if (!tls_watch_ || SSL_has_pending(ssl_.get()) != 0) return;
  // Cleared before the attempt, so it is made once per session, whatever its outcome.
  tls_watch_ = false;
  if (tls_reader_.arm(ssl_.get())) {
    VLOG_I(&ld, "TLS records of %s are opened by the client from now on",
           SSL_get_cipher_name(ssl_.get()));
  } else {
    tls_reader_.unwatch(ssl_.get());
    VLOG_I(&ld, "TLS records of %s %s are opened by OpenSSL", SSL_get_version(ssl_.get()),
           SSL_get_cipher_name(ssl_.get()));
  }
}

// Alternates between opening what is buffered and fetching more, until a record's data, an end or
// an empty socket is found. The caller has set wire_bytes to 0, and each receive adds to it.
int VeskSSLClientOpenSSL::readOpened(long* wire_bytes, int* ssl_error) {
  for (;;) {
    switch (tls_reader_.next()) {
      case TlsRecordOpener::Result::kData:
        stream_at_ = tls_reader_.data();
        // A success or an empty socket sets the count back, so readSyscallError gives up only on
        // failures in a row.
        read_errors_ = 0;
        *ssl_error = 0;
        return int(tls_reader_.data_length());
      case TlsRecordOpener::Result::kClosed:
        VLOG_W(&ld, "the PoP closed the TLS session");
        *ssl_error = SSL_READ_ERR_ZERO_RETURN;
        return -1;
      case TlsRecordOpener::Result::kFailed:
        VLOG_E(&ld, "TLS read error: %s", tls_reader_.why());
        *ssl_error = SSL_READ_ERR_SSL;
        return -1;
      case TlsRecordOpener::Result::kNeedBytes:
        break;
    }
    size_t room = 0;
    uint8_t* at = tls_reader_.space(&room);
    // MSG_DONTWAIT keeps the read from blocking whatever mode the socket is in; waiting is left to
    // waitReadable.
    const ssize_t n = recv(socket_.get(), at, std::min(room, size_t{16384}), MSG_DONTWAIT);
    if (n > 0) {
      tls_reader_.commit(size_t(n));
      if (wire_bytes) *wire_bytes += n;
      continue;
    }
    // The peer closed the TCP stream without a TLS close alert. It gives the same result as a
    // proper close.
    if (n == 0) {
      VLOG_W(&ld, "the PoP ended the TLS stream");
      *ssl_error = SSL_READ_ERR_ZERO_RETURN;
      return -1;
    }
    const int failure = errno;
    if (failure == EINTR) continue;
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
      read_errors_ = 0;
      *ssl_error = SSL_READ_ERR_WANT_READ;
      return -1;
    }
    *ssl_error = readSyscallError(failure);
    return -1;
  }
}

// A failed socket read: the first few pass as a dropped packet, then the channel gives up.
int VeskSSLClientOpenSSL::readSyscallError(int saved_errno) {
  if (saved_errno != 0) VLOG_W(&ld, "ERROR_SYSCALL GETSOCKETERRNO:%s", strerror(saved_errno));
  // The old count is compared, so nine failures in a row pass as a wish for more data and the
  // tenth ends the channel.
  if (read_errors_++ > 8) return SSL_READ_ERR_SYSCALL;
  VLOG_W(&ld, "Drop packet (%d)", read_errors_);
  return SSL_READ_ERR_WANT_READ;
}

int VeskSSLClientOpenSSL::readRecord(void* buffer, int capacity, long* wire_bytes,
                                     int* ssl_error) {
  if (tcp_ || !opener_.armed()) return sslRead(buffer, capacity, wire_bytes, ssl_error);
  return openRecord(buffer, capacity, wire_bytes, ssl_error);
}

// At most this many records are dropped in one read before the loop gets its turn.
constexpr int kDropsPerRead = 64;

// Opens datagrams at the front of the batch with the client's own keys, straight into the caller's
// buffer. Records it must not judge are passed to OpenSSL, and the SSL_read below then deals with
// them. Plaintext length or -1 comes back as from sslRead.
int VeskSSLClientOpenSSL::openRecord(void* buffer, int capacity, long* wire_bytes, int* ssl_error) {
  long dropped = 0;
  // A record the keys could not open before any did, handed to OpenSSL: should OpenSSL open it,
  // the keys are wrong.
  bool watched = false;
  for (int i = 0; i < kDropsPerRead; i++) {
    size_t length = 0;
    // This only looks at the datagram; it stays in the batch until it is taken or passed on.
    const uint8_t* front = vesk_datagram_batch_front(bio_, &length);
    // None came, or the socket failed: OpenSSL's read says which, as without the opener.
    if (front == nullptr) break;
    if (length == 0) {  // an empty datagram carries no record
      vesk_datagram_batch_take(bio_, 0);
      continue;
    }
    size_t record = 0;
    size_t plain = 0;
    const DtlsRecordOpener::Result result = opener_.open(
        front, length, static_cast<uint8_t*>(buffer), size_t(capacity), &record, &plain);
    if (result == DtlsRecordOpener::Result::kOpened) {
      // A datagram may carry several records. Only this record's bytes are taken, so the next one
      // is at the front for the following read.
      vesk_datagram_batch_take(bio_, record);
      // Dropped records came over the wire too, so their bytes are counted along with this one's.
      if (wire_bytes) *wire_bytes = dropped + long(record);
      read_errors_ = 0;
      *ssl_error = 0;
      return int(plain);
    }
    // Once the keys have opened a record, one that fails authentication is damaged or forged and
    // is dropped. Before that the keys themselves are in doubt, so the record goes to OpenSSL for
    // a second opinion.
    if (result == DtlsRecordOpener::Result::kDropped ||
        (result == DtlsRecordOpener::Result::kNotAuthentic && opener_.proven())) {
      vesk_datagram_batch_take(bio_, record);
      dropped += long(record);
      continue;
    }
    watched = result == DtlsRecordOpener::Result::kNotAuthentic;
    vesk_datagram_batch_pass(bio_, record);
    break;
  }
  BIO* rbio = SSL_get_rbio(ssl_.get());
  const uint64_t before = rbio != nullptr ? BIO_number_read(rbio) : 0;
  const int n = sslRead(buffer, capacity, wire_bytes, ssl_error);
  // Added after sslRead, because sslRead overwrites the count.
  if (wire_bytes) *wire_bytes += dropped;
  // What OpenSSL returned came from the watched record only if it read that record.
  if (watched && n > 0 && rbio != nullptr && BIO_number_read(rbio) != before) {
    disarmOpener("OpenSSL opened a record these keys could not");
  }
  // A renegotiation the PoP began: records of the old keys are opened until it completes, and
  // from then on only the new epoch's, by OpenSSL.
  if (SSL_in_init(ssl_.get()) == 1) {
    renegotiating_ = true;
  } else if (renegotiating_) {
    renegotiating_ = false;
    opener_.retire();
    VLOG_I(&ld, "DTLS session renegotiated: its records are opened by OpenSSL from now on");
  }
  return n;
}

// Called when the handshake is done. The handshake's filter, which strips application records, has
// to go first, or OpenSSL would get no session data if the opener cannot be armed.
void VeskSSLClientOpenSSL::armOpener() {
  vesk_datagram_batch_filter(bio_, nullptr);
  renegotiating_ = false;
  if (!opener_.arm(ssl_.get())) {
    VLOG_I(&ld, "DTLS records of %s are opened by OpenSSL alone", SSL_get_cipher_name(ssl_.get()));
    return;
  }
  // Opener and gate go together: if the batch cannot hold records back from OpenSSL, the opener is
  // switched off and OpenSSL reads them all.
  if (!vesk_datagram_batch_gate(bio_, true)) opener_.disarm();
}

// Does nothing when the opener is not armed, so closeClient can call it at any time. A null why
// leaves out the warning, as at a normal close.
void VeskSSLClientOpenSSL::disarmOpener(const char* why) {
  if (!opener_.armed()) return;
  // Copied before the disarm below; openerCounts answers from this copy once the opener is off.
  opener_counts_ = opener_.counts();
  if (why != nullptr) {
    VLOG_W(&ld, "DTLS records are opened by OpenSSL alone from now on: %s", why);
  }
  VLOG_I(&ld,
         "DTLS records opened on the data path: %llu; dropped: %llu replayed, %llu not "
         "authentic, %llu malformed",
         (unsigned long long)opener_counts_.opened, (unsigned long long)opener_counts_.replayed,
         (unsigned long long)opener_counts_.not_authentic,
         (unsigned long long)opener_counts_.malformed);
  opener_.disarm();
  // Opens the gate again so that OpenSSL receives the records the opener no longer takes. This
  // uses bio_, so closeClient calls it before the SSL object is freed.
  vesk_datagram_batch_gate(bio_, false);
}

dtls_opener_counts VeskSSLClientOpenSSL::openerCounts() const {
  return opener_.armed() ? opener_.counts() : opener_counts_;
}

// The read through OpenSSL: returns the plaintext length, or -1 with the reason in ssl_error.
// wire_bytes is the growth of the BIO's read counter, which can be above 0 even when no data came
// out.
int VeskSSLClientOpenSSL::sslRead(void* buffer, int capacity, long* wire_bytes, int* ssl_error) {
  if (wire_bytes) *wire_bytes = 0;
  if (!ssl_) {
    *ssl_error = SSL_READ_ERR_SSL;
    return -1;
  }
  BIO* rbio = SSL_get_rbio(ssl_.get());
  uint64_t before = rbio ? BIO_number_read(rbio) : 0;
  errno = 0;
  int n = SSL_read(ssl_.get(), buffer, capacity);
  int saved_errno = errno;
  uint64_t after = rbio ? BIO_number_read(rbio) : 0;
  if (wire_bytes) *wire_bytes = long(after - before);
  if (n > 0) {
    // The common case costs no error-queue look-up and no log line.
    read_wanted_ = false;
    read_errors_ = 0;
    *ssl_error = 0;
    return n;
  }
  // Tells readPending that OpenSSL has given all it can until more bytes arrive.
  read_wanted_ = true;
  int err = SSL_get_error(ssl_.get(), n);
  if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) {
    VLOG_V(&ld, "received %d bytes from remote (bio read=%lu), ssl result code (ssl_error):%d", n,
           (unsigned long)(after - before), err);
  } else {
    VLOG_W(&ld, "received %d bytes from remote (bio read=%lu), ssl result code (ssl_error):%d", n,
           (unsigned long)(after - before), err);
  }
  switch (err) {
    case SSL_ERROR_NONE:
      read_errors_ = 0;
      *ssl_error = 0;
      return n;
    case SSL_ERROR_WANT_READ:
      VLOG_V(&ld, "SSL_WANT_READ : SSL_read() needs more data from remote");
      read_errors_ = 0;
      *ssl_error = SSL_READ_ERR_WANT_READ;
      if (!tcp_) {
        // The hook set this flag while SSL_read was taking datagrams. It is reported here, when
        // SSL_read has no more data to give, so data from before the reset is delivered first.
        if (dtls_reset_) {
          VLOG_W(&ld, "SSL_WANT_READ : DTLS_RESET");
          if (wire_bytes) *wire_bytes = -1;
          *ssl_error = SSL_READ_ERR_DTLS_RESET;
        } else if (rbio != nullptr && BIO_get_callback_ex(rbio) == nullptr) {
          // Puts the hook in place if the BIO has none. The argument is set first, since the hook
          // finds its client through it.
          BIO_set_callback_arg(rbio, reinterpret_cast<char*>(this));
          BIO_set_callback_ex(rbio, dtls_reset_hook);
        }
      }
      break;
    case SSL_ERROR_SYSCALL: {
      unsigned long e = ERR_peek_error();
      VLOG_W(&ld, "socket read error, ERR_get_error=%lu", e);
      *ssl_error = readSyscallError(e == 0 && n == -1 ? saved_errno : 0);
      break;
    }
    case SSL_ERROR_SSL:
      VLOG_E(&ld, "SSL read error: %s (%d)", last_ssl_error_text().c_str(), err);
      *ssl_error = SSL_READ_ERR_SSL;
      break;
    case SSL_ERROR_ZERO_RETURN:
      VLOG_W(&ld, "SSL_ERROR_ZERO_RETURN");
      *ssl_error = SSL_READ_ERR_ZERO_RETURN;
      break;
    default:
      VLOG_E(&ld, "unexpected error %d while reading!", err);
      *ssl_error = err;
      break;
  }
  ERR_clear_error();
  // The reason is already in ssl_error, and the queue was cleared so that it cannot colour the
  // next call's result.
  return -1;
}

// Writes both ends of the connection to the log and changes nothing. An end whose address cannot
// be read or formatted is left out.
void VeskSSLClientOpenSSL::logSocketEndpoints() {
  if (!ssl_) {
    VLOG_W(&ld, "ssl is NULL");
    return;
  }
  const int fd = SSL_get_fd(ssl_.get());
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      getnameinfo(reinterpret_cast<sockaddr*>(&local), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    // The fallback text stays for an address that no interface could be found for.
    char owner[IF_NAMESIZE] = "none";
    if (socket_local_addr_interface_name(&local, owner, sizeof(owner)) != 0) {
      std::snprintf(owner, sizeof(owner), "none");
    }
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&local);
    char scope[IF_NAMESIZE] = {0};
    // The family is tested first because a6 is a cast that holds meaning only for IPv6. A scope,
    // as link-local addresses have, is printed after the address in the form address%interface.
    if (local.ss_family == AF_INET6 && a6->sin6_scope_id != 0 &&
        if_indextoname(a6->sin6_scope_id, scope) != nullptr) {
      VLOG_I(&ld, "local IP: %s%%%s:%s (owner interface: %s)", host, scope, serv, owner);
    } else {
      VLOG_I(&ld, "local IP: %s:%s (owner interface: %s)", host, serv, owner);
    }
  }
  sockaddr_storage peer{};
  len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    VLOG_I(&ld, "peer (remote) IP: %s:%s", host, serv);
  }
}

// Ends the session and returns the object to its unconnected state; with nothing open it just
// resets fields. The order counts: the shutdown needs the live SSL object, the counts and the
// opener need bio_, and tcp_ is cleared last because the steps above test it.
void VeskSSLClientOpenSSL::closeClient() {
  VLOG_D(&ld, "closing ssl client");
  if (ssl_ && !tcp_) {
    // Sends the close alert on DTLS, where the peer would otherwise get no sign that the session
    // ended. On TLS the closing socket shows that.
    const int rc = SSL_shutdown(ssl_.get());
    VLOG_D(&ld, "shut down ssl connection (%d)", rc);
  }
  // Kept so that datagramCounts still answers after the BIO is gone; the next initClient sets it
  // to zero.
  if (!tcp_ && bio_ != nullptr) datagram_counts_ = vesk_datagram_batch_counts_of(bio_);
  disarmOpener(nullptr);
  tls_reader_.disarm();
  tls_watch_ = false;
  ssl_.reset();  // and the BIO it owns
  bio_ = nullptr;
  // After the SSL object, whose BIO uses the descriptor without owning it.
  socket_.reset();
  if (ctx_) {
    VLOG_D(&ld, "freeing ssl context");
    ctx_.reset();
  }
  ERR_clear_error();
  read_errors_ = 0;
  stream_start_ = stream_end_ = 0;
  out_start_ = out_end_ = 0;
  hold_writes_ = false;
  tcp_ = 0;
}

// The kernel refused a segmented send (said once per change of what it still takes).
void VeskSSLClientOpenSSL::noteSegmentation() {
  // Called from every DTLS flush, so only a limit that differs from the last one seen is logged.
  const int limit = vesk_datagram_batch_segment_limit(bio_);
  if (limit == segment_limit_) return;
  segment_limit_ = limit;
  if (limit == 0) {
    VLOG_I(&ld, "UDP segmentation refused on this route: datagrams are sent one by one");
  } else {
    VLOG_I(&ld,
           "UDP segmentation refused above the path MTU: datagrams over %d bytes are sent "
           "one by one",
           limit);
  }
}

// While held, TLS messages gather in out_ and datagrams in the batch. On TLS, ending the hold
// sends nothing by itself: what waits leaves with the next write or flush.
void VeskSSLClientOpenSSL::holdWrites(bool hold) {
  hold_writes_ = hold;
  if (!tcp_) vesk_datagram_batch_hold(bio_, hold);
}

uint64_t VeskSSLClientOpenSSL::writesDropped() const {
  return tcp_ || bio_ == nullptr ? 0 : vesk_datagram_batch_counts_of(bio_).datagrams_dropped;
}

bool VeskSSLClientOpenSSL::writesPending() const {
  return tcp_ ? out_end_ > out_start_ : vesk_datagram_batch_queued(bio_) > 0;
}

// Live numbers while the BIO exists, and the copy made by closeClient after that.
vesk_datagram_batch_counts VeskSSLClientOpenSSL::datagramCounts() const {
  if (tcp_) return {};
  return bio_ != nullptr ? vesk_datagram_batch_counts_of(bio_) : datagram_counts_;
}

// Sends what waits. On TLS the result is 0 when all is gone, 1 when the socket is full and the
// rest waits, and -1 on failure; on DTLS it is the batch's own result.
int VeskSSLClientOpenSSL::flush() {
  if (!tcp_) {
    const int rc = vesk_datagram_batch_flush(bio_);
    if (rc < 0) VLOG_E(&ld, "datagram send failed: %s", strerror(errno));
    noteSegmentation();
    return rc;
  }
  while (out_end_ > out_start_) {
    int err = 0;
    // Partial writes are enabled, so 40000 bytes leave as 16384, 16384 and 7232 in three rounds. A
    // retry must offer OpenSSL the same bytes again: out_start_ moves only past what was taken,
    // and gathering adds only behind.
    const int n = writeRecords(out_.get() + out_start_, out_end_ - out_start_, nullptr, &err);
    if (n > 0) {
      out_start_ += n;
      continue;
    }
    // Only a wish to write or read later is a reason to wait. Errors that writeRecords passes over
    // with 0 are failures here, because a stream cannot go on with a gap.
    if (n < 0 || (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)) return -1;
    return 1;
  }
  // With nothing waiting both positions return to the front, so the whole buffer is free again
  // without moving any bytes.
  out_start_ = out_end_ = 0;
  return 0;
}
