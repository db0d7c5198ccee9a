#include "pop-server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/posix/vesk_os_datagram_batch.h"

namespace pop {

namespace {

constexpr int kHelloExtension = 0xFF07;
constexpr int kHandshakeMs = 10000;
// The sending thread's ring: eight merged writes of records of 64 KB.
constexpr size_t kSenderRing = size_t(512) * 1024;
// Packets taken from the tun device per wake-up, so that the session socket and the control
// FIFO are still served under a flood.
constexpr int kTunReadsPerWake = 256;
// Records read from the session per wake-up: a batch of datagrams. What each one writes to the
// tun makes the local stack answer at once (acknowledgements queue on the tun), so the tun is
// read between batches before its queue overflows. What is left is read without a wait.
constexpr int kSessionReadsPerWake = 64;
// The records gathered for one write to the stream socket, at most.
constexpr long kGatherBytes = 64L * 1024;

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

void log_ssl_errors(const char* what) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    std::printf("pop: %s: %s\n", what, text);
  }
}

// The private extension, registered so that OpenSSL hands it over instead of skipping it.
int hello_extension_parse_cb(SSL*, unsigned int, unsigned int, const unsigned char* data,
                             size_t len, X509*, size_t, int*, void*) {
  std::printf("pop: hello extension ff07 %s\n", hex(data, len).c_str());
  return 1;
}

int alpn_select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    std::printf("pop: alpn %.*s\n", int(n), reinterpret_cast<const char*>(in + i + 1));
    if (n == 7 && std::memcmp(in + i + 1, "u8omg-1", 7) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Sends every datagram a second time, as a duplicating network would.
long duplicate_cb(BIO* bio, int oper, const char* argp, size_t, int, long, int ret,
                  size_t* processed) {
  if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    if (fd >= 0 && send(fd, argp, *processed, 0) < 0) {
      std::printf("pop: duplicate send failed: %s\n", strerror(errno));
    }
  }
  return ret;
}

// A write buffer of kGatherBytes on a socket BIO of its own; nullptr when it cannot be made.
BIO* gathering_bio(int fd) {
  BIO* buffer = BIO_new(BIO_f_buffer());
  BIO* socket_bio = BIO_new_socket(fd, BIO_NOCLOSE);
  if (buffer == nullptr || socket_bio == nullptr ||
      BIO_set_write_buffer_size(buffer, kGatherBytes) != 1) {
    BIO_free(buffer);
    BIO_free(socket_bio);
    return nullptr;
  }
  return BIO_push(buffer, socket_bio);
}

// A filter that hands each write (a datagram, or a record's bytes) to the session's sending
// thread; everything else (the datagram BIO's MTU queries) is the next BIO's.
int sender_write(BIO* bio, const char* data, int length) {
  auto* sender = static_cast<vesk::PacketWriter*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  if (size_t(length) > vesk::PacketWriter::kMaxPacket) return -1;  // never cut a record
  return sender->push(reinterpret_cast<const uint8_t*>(data), size_t(length)) ? length : -1;
}

long sender_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_WPENDING) return 0;
  BIO* next = BIO_next(bio);
  return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

int sender_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// `next` with the filter on top; nullptr when it cannot be made.
BIO* sending_bio(vesk::PacketWriter* sender, BIO* next) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "pop sender");
    if (m != nullptr) {
      BIO_meth_set_write(m, sender_write);
      BIO_meth_set_ctrl(m, sender_ctrl);
      BIO_meth_set_create(m, sender_create);
    }
    return m;
  }();
  BIO* filter = method != nullptr ? BIO_new(method) : nullptr;
  if (filter == nullptr) return nullptr;
  BIO_set_data(filter, sender);
  return BIO_push(filter, next);
}

bool set_nonblocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

// A socket buffer; the forced form works as root, the plain one up to the system cap. 0
// leaves the system's default.
void set_buffer(int fd, int force, int plain, int bytes) {
  if (bytes > 0 && setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof(bytes));
  }
}

std::string field_u32(uint32_t v) { return std::to_string(v); }

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)),
      tdt_(
          [this](const uint8_t* packet, size_t length) {
            send_message(frame(kTypeData, send_sequence_,
                               std::string(reinterpret_cast<const char*>(packet), length)));
          },
          [](const std::string& line) { std::printf("pop: %s\n", line.c_str()); }),
      http_(
          &tdt_, [this] { return bool(ssl_); },
          [](const std::string& line) { std::printf("pop: %s\n", line.c_str()); }) {
  tdt_.on_result = [this](const TdtResult& result) { http_.on_result(result); };
  // The registration answers as scripted, with the worker of the session's source port.
  tdt_.route("/unauthenticated_tunnel/ut_register.pb", [this](const TdtRequest& request) {
    const RegisterReply reply = answer_registration(request.body, register_, session_worker_);
    TdtAnswer answer;
    answer.answer = reply.answer;
    answer.delay_ms = reply.delay_ms;
    answer.status = reply.status;
    answer.body = reply.body;
    return answer;
  });
  install_control_plane(&tdt_, &control_plane_);
}

// The certificates sent after the leaf, in the order of the file.
bool Server::load_chain() {
  vesk::bio_ptr file(BIO_new_file(options_.chain.c_str(), "r"));
  if (!file) {
    std::printf("pop: cannot open %s\n", options_.chain.c_str());
    return false;
  }
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx_.get(), cert);
  }
  ERR_clear_error();
  return true;
}

bool Server::init() {
  ctx_.reset(SSL_CTX_new(options_.dtls ? DTLS_server_method() : TLS_server_method()));
  if (!ctx_) return false;
  if (SSL_CTX_use_certificate_file(ctx_.get(), options_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    log_ssl_errors("certificate");
    return false;
  }
  if (!options_.chain.empty() && !load_chain()) return false;
  SSL_CTX_set_dh_auto(ctx_.get(), 1);
  if (SSL_CTX_add_custom_ext(ctx_.get(), kHelloExtension, SSL_EXT_CLIENT_HELLO, nullptr, nullptr,
                             nullptr, hello_extension_parse_cb, nullptr) != 1) {
    log_ssl_errors("custom extension");
    return false;
  }
  SSL_CTX_set_alpn_select_cb(ctx_.get(), alpn_select_cb, nullptr);
  // Read-ahead on both transports: over TLS one socket read takes every record that is there.
  SSL_CTX_set_read_ahead(ctx_.get(), 1);
  if (!options_.tun.empty() && !open_tun()) return false;
  if (!options_.control.empty()) {
    control_fd_.reset(open(options_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!control_fd_) {
      std::printf("pop: cannot open control %s: %s\n", options_.control.c_str(), strerror(errno));
      return false;
    }
  }
  return open_listener();
}

bool Server::open_tun() {
  std::string error;
  if (!tun_.open(options_.tun, &error)) {
    std::printf("pop: %s\n", error.c_str());
    return false;
  }
  tun_.set_merging(options_.merge);
  std::printf("pop: tun %s\n", options_.tun.c_str());
  return true;
}

bool Server::open_listener() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listen_address.c_str(), &addr.sin_addr) != 1) return false;
  listen_fd_.reset(socket(AF_INET, (options_.dtls ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::printf("pop: bind: %s\n", strerror(errno));
    return false;
  }
  if (!options_.dtls && listen(listen_fd_.get(), 4) != 0) return false;
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  options_.port = ntohs(addr.sin_port);
  std::printf("pop: listening %s %u\n", options_.dtls ? "dtls" : "tls", options_.port);
  return true;
}

bool Server::take_client() {
  if (!options_.dtls) {
    accepted_fd_.reset(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted_fd_) return false;
    session_fd_ = accepted_fd_.get();
    int one = 1;
    setsockopt(session_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }
  // A worker-search probe is answered and leaves the port open; any other first datagram
  // names the client, and the socket is then connected to it alone.
  if (answer_probe()) return false;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  char probe[1];
  if (recvfrom(listen_fd_.get(), probe, sizeof(probe), MSG_PEEK, reinterpret_cast<sockaddr*>(&peer),
               &len) < 0) {
    return false;
  }
  if (connect(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), len) != 0) return false;
  session_fd_ = listen_fd_.get();
  return true;
}

BIO* Server::datagram_bio() {
  BIO* bio = BIO_new_dgram(session_fd_, BIO_NOCLOSE);
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  getpeername(session_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
  if (duplicate_) {
    BIO_set_callback_ex(bio, duplicate_cb);
    return bio;
  }
  // Datagrams come in batches (one recvmmsg); they go out in batches too (one sendmmsg per
  // pass) when merging, held from the start, so the handshake's flights leave with OpenSSL's
  // own flushes; else each one as it is written.
  if (BIO* batch = vesk_datagram_batch_new(session_fd_)) {
    vesk_datagram_batch_hold(batch, options_.merge);
    bio = BIO_push(batch, bio);
  }
  return bio;
}

void Server::session_up() {
  std::printf("pop: session up %s %s\n", SSL_get_version(ssl_.get()),
              SSL_get_cipher_name(ssl_.get()));
  if (options_.send_thread && !options_.merge && !duplicate_) start_sender();
  sockaddr_in peer{};
  socklen_t peer_len = sizeof(peer);
  getpeername(session_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  session_worker_ = worker_of_port(ntohs(peer.sin_port), hello_verify_.workers);
  std::printf("pop: session worker %d port %u\n", session_worker_, ntohs(peer.sin_port));
  stream_length_ = 0;
}

bool Server::handshake() {
  for (int waited = 0; waited < kHandshakeMs;) {
    int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
      session_up();
      return true;
    }
    int err = SSL_get_error(ssl_.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      log_ssl_errors("handshake");
      end_session("handshake failed");
      return false;
    }
    pollfd p{session_fd_, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 100);
    waited += 100;
    if (options_.dtls) DTLSv1_handle_timeout(ssl_.get());
  }
  end_session("handshake timed out");
  return false;
}

bool Server::accept_session() {
  if (!take_client()) return false;
  set_nonblocking(session_fd_);
  set_buffer(session_fd_, SO_RCVBUFFORCE, SO_RCVBUF, options_.receive_buffer);
  set_buffer(session_fd_, SO_SNDBUFFORCE, SO_SNDBUF, options_.send_buffer);
  ssl_.reset(SSL_new(ctx_.get()));
  BIO* bio = options_.dtls ? datagram_bio() : BIO_new_socket(session_fd_, BIO_NOCLOSE);
  // Over TLS the records a pass writes leave together, at its end or whenever a buffer's worth
  // waits, in one write; reads keep the plain socket, so that nothing read waits in a buffer.
  BIO* gathering = !options_.dtls && options_.merge ? gathering_bio(session_fd_) : nullptr;
  if (gathering != nullptr) {
    SSL_set0_rbio(ssl_.get(), bio);
    SSL_set0_wbio(ssl_.get(), gathering);
  } else {
    SSL_set_bio(ssl_.get(), bio, bio);
  }
  SSL_set_accept_state(ssl_.get());
  return handshake();
}

Server::~Server() {
  // The sending thread writes what it was handed while the socket is still open.
  ssl_.reset();
  sender_.reset();
}

void Server::start_sender() {
  auto sender = std::make_unique<vesk::PacketWriter>(session_fd_, nullptr, nullptr, kSenderRing);
  if (options_.dtls) {
    sender->write_datagrams();
  } else {
    sender->write_whole();
  }
  BIO* below = SSL_get_wbio(ssl_.get());
  BIO_up_ref(below);  // the SSL's reference goes with the BIO it is given instead
  BIO* filter = sender->start() ? sending_bio(sender.get(), below) : nullptr;
  if (filter == nullptr) {
    BIO_free(below);
    std::printf("pop: no sending thread; the PoP sends itself\n");
    return;
  }
  SSL_set0_wbio(ssl_.get(), filter);
  sender_ = std::move(sender);
  std::printf("pop: sending thread on\n");
}

void Server::end_session(const char* why) {
  std::printf("pop: session down (%s)\n", why);
  // What waits in the gathering buffer still goes, as it would have without one.
  if (ssl_) BIO_flush(SSL_get_wbio(ssl_.get()));
  ssl_.reset();
  sender_.reset();  // after it wrote what it was handed, while the socket is still open
  session_fd_ = -1;
  session_worker_ = -1;
  tdt_.forget_flows();
  http_.session_ended();
  if (options_.dtls) {
    // A fresh socket on the same port, open to whichever client comes next.
    listen_fd_.reset();
    open_listener();
  } else {
    accepted_fd_.reset();
  }
  stream_length_ = 0;
}

bool Server::write_all(const uint8_t* bytes, size_t length) {
  size_t done = 0;
  for (int spins = 0; done < length && spins < 1000;) {
    int n = SSL_write(ssl_.get(), bytes + done, int(length - done));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    int err = SSL_get_error(ssl_.get(), n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    if (options_.dtls) return true;  // a datagram the socket refused is lost
    pollfd p{session_fd_, POLLOUT, 0};
    poll(&p, 1, 10);
    spins++;
  }
  return done == length;
}

bool Server::send_message(const std::string& message) {
  return send_message(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

bool Server::send_message(const uint8_t* message, size_t length) {
  if (!ssl_ || silence_) return true;
  if (loss_percent_ > 0 && int(rand_r(&loss_seed_) % 100) < loss_percent_) return true;
  if (!write_all(message, length)) {
    end_session("write failed");
    return false;
  }
  return true;
}

void Server::take_datagram(int n) {
  if (loss_percent_ > 0 && int(rand_r(&loss_seed_) % 100) < loss_percent_) return;
  if (n < kHeaderSize) {
    std::printf("pop: short datagram %d\n", n);
    return;
  }
  Header h = parse_header(receive_);
  if (uint32_t(n) != kHeaderSize + h.length) {
    std::printf("pop: datagram length %d does not match header %u\n", n, h.length);
    return;
  }
  handle_message(h.type, h.sequence, receive_ + kHeaderSize, h.length);
}

bool Server::take_stream(int n) {
  stream_length_ += size_t(n);
  size_t offset = 0;
  while (stream_length_ - offset >= size_t(kHeaderSize)) {
    Header h = parse_header(receive_ + offset);
    if (h.length < 1 || h.length > uint32_t(kMaxMessage - kHeaderSize)) {
      std::printf("pop: corrupt stream (length %u)\n", h.length);
      end_session("corrupt stream");
      return false;
    }
    if (stream_length_ - offset < kHeaderSize + h.length) break;
    handle_message(h.type, h.sequence, receive_ + offset + kHeaderSize, h.length);
    if (!ssl_) return false;
    offset += kHeaderSize + h.length;
  }
  // The buffer holds two whole messages, so an incomplete one always fits after the move.
  std::memmove(receive_, receive_ + offset, stream_length_ - offset);
  stream_length_ -= offset;
  return true;
}

void Server::read_session() {
  session_more_ = false;
  for (int reads = 0;; reads++) {
    if (!ssl_) return;
    if (reads == kSessionReadsPerWake) {
      session_more_ = true;
      return;
    }
    // DTLS: one datagram per read. TLS: whatever the stream holds, behind what is left of the
    // last read.
    uint8_t* into = options_.dtls ? receive_ : receive_ + stream_length_;
    const int room = options_.dtls ? int(sizeof(receive_)) : int(sizeof(receive_) - stream_length_);
    int n = SSL_read(ssl_.get(), into, room);
    if (n <= 0) {
      int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      log_ssl_errors("read");
      end_session(err == SSL_ERROR_ZERO_RETURN ? "closed by client" : "read failed");
      return;
    }
    if (options_.dtls) {
      take_datagram(n);
    } else if (!take_stream(n)) {
      return;
    }
  }
}

void Server::handle_message(uint16_t type, uint16_t sequence, const uint8_t* payload,
                            size_t length) {
  if (sequence != 0) std::printf("pop: client sent sequence %u\n", sequence);
  if (silence_) {
    // Read and dropped: the client hears nothing, the test still sees what it sent.
    auto command = type == kTypeCommand
                       ? parse_command(std::string(reinterpret_cast<const char*>(payload), length))
                       : std::nullopt;
    if (command && command->type == 0) {
      std::printf("pop: silenced request id=%u corr=%u\n", command->id, command->correlation_id);
    }
    return;
  }
  if (type == kTypeData) {
    if (tdt_.take(payload, length, clock_ms())) return;
    rx_data_++;
    if (tun_) tun_.write(payload, length);
    return;
  }
  if (type == kTypeCommand) {
    handle_command(std::string(reinterpret_cast<const char*>(payload), length));
    return;
  }
  std::printf("pop: message type %u (%zu bytes)\n", type, length);
}

namespace {

// What the log says of a client's answer beyond its ids: the size of an echo's payload and
// whether it came back changed, or the MTU a path MTU answer names.
std::string response_detail(const Command& c) {
  if (c.id != 0 && c.id != 15) return "";
  auto fields = c.payload ? parse_fields(*c.payload) : std::nullopt;
  const Field* f = fields ? find_field(*fields, 1) : nullptr;
  if (c.id == 15) {
    return f && f->wire_type == 5 ? " mtu=" + field_u32(uint32_t(f->value)) : " mtu=absent";
  }
  std::string detail = f ? " payload=" + std::to_string(f->bytes.size()) : " payload=absent";
  if (f && f->bytes.find_first_not_of('e') != std::string::npos) detail += " (changed)";
  return detail;
}

}  // namespace

void Server::handle_command(const std::string& envelope) {
  auto command = parse_command(envelope);
  if (!command) {
    std::printf("pop: bad envelope (%zu bytes)\n", envelope.size());
    return;
  }
  const Command& c = *command;
  if (c.type == 1) {
    std::printf("pop: client response id=%u corr=%u%s\n", c.id, c.correlation_id,
                response_detail(c).c_str());
    return;
  }
  std::printf("pop: client request id=%u corr=%u payload=%zu\n", c.id, c.correlation_id,
              c.payload ? c.payload->size() : size_t(0));
  // Every request of the client is answered with its id and correlation id.
  Command answer{c.id, 1, c.correlation_id, std::nullopt};
  send_message(frame(kTypeCommand, send_sequence_, build_command(answer)));
}

void Server::read_tun() {
  // The packet is read straight behind the header, so the message goes out without a copy.
  for (int i = 0; i < kTunReadsPerWake; i++) {
    const ssize_t n = tun_.read(send_ + kHeaderSize, kMaxMessage - kHeaderSize);
    if (n <= 0) return;
    tx_data_++;
    write_header(send_, kTypeData, send_sequence_, uint32_t(n));
    if (!send_message(send_, size_t(kHeaderSize + n))) return;
  }
}

void Server::read_control() {
  char buf[4096];
  ssize_t n = read(control_fd_.get(), buf, sizeof(buf));
  if (n <= 0) return;
  control_buffer_.append(buf, size_t(n));
  size_t eol;
  while ((eol = control_buffer_.find('\n')) != std::string::npos) {
    std::string line = control_buffer_.substr(0, eol);
    control_buffer_.erase(0, eol + 1);
    run_control(line);
  }
}

// Control lines:
//   echo CORR LEN | echo-empty CORR | pmtud CORR MTU GARBAGE (-1: no garbage field)
//   disconnect REASON [TIME_TO_EXPIRE] | reconnect | config-update LINUX(0/1)
//   command ID TYPE CORR (an envelope without payload) | message TYPE LEN (any payload type)
//   corrupt | silence on/off | loss PERCENT | duplicate on/off | dtls-reset | close
//   sequence N (sequence field of what the PoP sends) | stats | quit
//   hvr ... (worker-search answers, pop-hello-verify.h) | register ... (the answers of the
//   registration route, pop-register.h) | tdt ... (the in-tunnel request transport's peer,
//   pop-tdt.h) | cp ... (the control-plane answers, pop-control-plane.h)
//   http serve|relay ADDRESS PORT (HTTP over TCP on the PoP's side, pop-http.h)
void Server::send_request(uint32_t id, uint32_t corr, std::optional<std::string> payload) {
  send_message(
      frame(kTypeCommand, send_sequence_, build_command({id, 0, corr, std::move(payload)})));
}

bool Server::run_request_control(const std::string& verb, std::istringstream& in) {
  if (verb == "echo") {
    uint32_t corr = 0;
    size_t len = 0;
    in >> corr >> len;
    send_request(0, corr, Writer().bytes(1, std::string(len, 'e')).str());
  } else if (verb == "echo-empty") {
    uint32_t corr = 0;
    in >> corr;
    send_request(0, corr, std::string());
  } else if (verb == "pmtud") {
    uint32_t corr = 0, mtu = 0;
    long garbage = -1;
    in >> corr >> mtu >> garbage;
    Writer w;
    w.fixed32(1, mtu);
    if (garbage >= 0) w.bytes(2, std::string(size_t(garbage), 'g'));
    send_request(15, corr, w.str());
  } else if (verb == "disconnect") {
    // A time to expire (seconds) makes it a notice of a session about to expire.
    uint32_t reason = 0;
    long long expire = -1;
    in >> reason;
    if (!(in >> expire)) expire = -1;
    Writer w;
    w.varint(1, reason);
    if (expire >= 0) w.varint(2, uint64_t(expire));
    send_request(22, 1, w.str());
  } else if (verb == "reconnect") {
    send_request(9, 1, Writer().varint(3, 20).str());
  } else if (verb == "config-update") {
    int linux_on = 0;
    in >> linux_on;
    send_request(24, 1, Writer().varint(9, uint64_t(linux_on)).bytes(2, "seed-secret").str());
  } else {
    return false;
  }
  return true;
}

bool Server::run_wire_control(const std::string& verb, std::istringstream& in) {
  if (verb == "command") {
    uint32_t id = 0, type = 0, corr = 0;
    in >> id >> type >> corr;
    send_message(frame(kTypeCommand, send_sequence_, build_command({id, type, corr, {}})));
  } else if (verb == "message") {
    unsigned type = 0;
    size_t len = 0;
    in >> type >> len;
    send_message(frame(uint16_t(type), send_sequence_, std::string(len, 'm')));
  } else if (verb == "corrupt") {
    // A header whose length no message may have; over DTLS a datagram shorter than a header.
    if (ssl_) {
      const std::string bytes =
          options_.dtls ? std::string("\xfe\0\0", 3) : frame(kTypeData, 0, "").substr(0, 8);
      write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  } else if (verb == "dtls-reset") {
    // An alert record carrying the reset marker as its sequence number, sent outside the
    // DTLS session as any host on the path could.
    const unsigned char alert[] = {21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0xff, 0x0a, 0, 2, 2, 40};
    if (session_fd_ >= 0 && send(session_fd_, alert, sizeof(alert), 0) < 0) {
      std::printf("pop: dtls-reset send failed: %s\n", strerror(errno));
    }
  } else if (verb == "close") {
    if (ssl_) end_session("closed by control");
  } else {
    return false;
  }
  return true;
}

bool Server::run_fault_control(const std::string& verb, std::istringstream& in) {
  if (verb == "silence") {
    std::string v;
    in >> v;
    silence_ = v == "on";
  } else if (verb == "loss") {
    in >> loss_percent_;
  } else if (verb == "duplicate") {
    std::string v;
    in >> v;
    duplicate_ = v == "on";
    if (ssl_ && options_.dtls)
      BIO_set_callback_ex(SSL_get_wbio(ssl_.get()), duplicate_ ? duplicate_cb : nullptr);
  } else if (verb == "sequence") {
    in >> send_sequence_;
  } else if (verb == "stats") {
    std::printf("pop: stats rx_data=%llu tx_data=%llu\n", (unsigned long long)rx_data_,
                (unsigned long long)tx_data_);
  } else if (verb == "quit") {
    quit_ = true;
  } else {
    return false;
  }
  return true;
}

bool Server::run_script_control(const std::string& verb, std::istringstream& in) {
  if (verb == "hvr") return run_hello_verify_control(in, &hello_verify_);
  if (verb == "register") return run_register_control(in, &register_);
  if (verb == "cp") return run_control_plane_control(in, &control_plane_);
  if (verb == "tdt") return tdt_.run_control(in, clock_ms());
  if (verb != "http") return false;
  std::string how, address;
  unsigned port = 0;
  in >> how >> address >> port;
  return (how == "serve" || how == "relay") && port != 0 && port <= 65535 &&
         http_.listen(address, uint16_t(port), how == "relay");
}

// Control lines:
//   echo CORR LEN | echo-empty CORR | pmtud CORR MTU GARBAGE (-1: no garbage field)
//   disconnect REASON [TIME_TO_EXPIRE] | reconnect | config-update LINUX(0/1)
//   command ID TYPE CORR (an envelope without payload) | message TYPE LEN (any payload type)
//   corrupt | silence on/off | loss PERCENT | duplicate on/off | dtls-reset | close
//   sequence N (sequence field of what the PoP sends) | stats | quit
//   hvr ... (worker-search answers, pop-hello-verify.h) | register ... (the answers of the
//   registration route, pop-register.h) | tdt ... (the in-tunnel request transport's peer,
//   pop-tdt.h) | cp ... (the control-plane answers, pop-control-plane.h)
//   http serve|relay ADDRESS PORT (HTTP over TCP on the PoP's side, pop-http.h)
void Server::run_control(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (!run_request_control(verb, in) && !run_wire_control(verb, in) &&
      !run_fault_control(verb, in) && !run_script_control(verb, in)) {
    std::printf("pop: unknown control %s\n", line.c_str());
    return;
  }
  std::printf("pop: control %s\n", line.c_str());
}

bool Server::answer_probe() {
  uint8_t datagram[2048];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n = recvfrom(listen_fd_.get(), datagram, sizeof(datagram), MSG_PEEK,
                             reinterpret_cast<sockaddr*>(&from), &len);
  uint8_t wanted = 0;
  if (n <= 0 || !is_worker_probe(datagram, size_t(n), &wanted)) return false;
  recv(listen_fd_.get(), datagram, sizeof(datagram), 0);
  const uint16_t port = ntohs(from.sin_port);
  const int worker = worker_of_port(port, hello_verify_.workers);
  const HelloVerifyScript& s = hello_verify_;
  const int index = ++hello_verify_.probes_seen;
  const bool lost =
      (s.loss_percent > 0 && int(rand_r(&hello_verify_.loss_seed) % 100) < s.loss_percent) ||
      (s.lose_every > 0 && index % s.lose_every == 0);
  std::printf("pop: probe port %u wanted %u worker %d load %u%s\n", port, wanted, worker,
              load_of_port(port, s.workers), lost ? " lost" : "");
  if (lost) return true;
  const std::string answer = hello_verify_answer(from, s);
  for (int copies = s.duplicate ? 2 : 1; copies > 0; copies--) {
    delayed_.push_back({clock_ms() + s.delay_ms, from, answer});
  }
  send_delayed();
  return true;
}

void Server::send_delayed() {
  const int64_t now = clock_ms();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due_ms > now) {
      ++it;
      continue;
    }
    if (sendto(listen_fd_.get(), it->bytes.data(), it->bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&it->to), sizeof(it->to)) < 0) {
      std::printf("pop: probe answer send failed: %s\n", strerror(errno));
    }
    it = delayed_.erase(it);
  }
}

int Server::next_wait_ms() const {
  int64_t wait = 1000;
  const int64_t now = clock_ms();
  const int64_t tdt_due = tdt_.next_due_ms();
  if (tdt_due >= 0) wait = std::min<int64_t>(wait, std::max<int64_t>(0, tdt_due - now));
  for (const Delayed& d : delayed_)
    wait = std::min<int64_t>(wait, d.due_ms > now ? d.due_ms - now : 0);
  return int(wait);
}

void Server::serve_pass(const std::vector<pollfd>& fds, int tun_index, int control_index,
                        size_t http_from) {
  send_delayed();
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) || (session_more_ && ssl_)) {
    // The handshake may have read the client's first records ahead; no wait sees them.
    if (ssl_ || accept_session()) read_session();
  }
  // The batch's packets reach the kernel, merged where they continue one another.
  if (tun_ && !tun_.flush()) std::printf("pop: tun write: %s\n", strerror(errno));
  tdt_.tick(clock_ms());
  if (tun_index >= 0 && (fds[tun_index].revents & POLLIN)) read_tun();
  if (control_index >= 0 && (fds[control_index].revents & POLLIN)) read_control();
  http_.handle(fds.data() + http_from, fds.size() - http_from, clock_ms());
  // What the pass wrote leaves together; what the socket refuses is lost, as a full socket
  // loses a single datagram (the PoP never waits for room).
  if (ssl_) {
    BIO* out = SSL_get_wbio(ssl_.get());
    if (vesk_datagram_batch_flush(out) != 0) vesk_datagram_batch_discard(out);
    BIO_flush(out);
  }
}

int Server::run() {
  while (!quit_) {
    std::vector<pollfd> fds;
    int socket_fd = ssl_ ? session_fd_ : listen_fd_.get();
    // Gathered records the socket had no room for go out when it has.
    const bool gathered = ssl_ && !options_.dtls && BIO_wpending(SSL_get_wbio(ssl_.get())) > 0;
    fds.push_back({socket_fd, short(gathered ? POLLIN | POLLOUT : POLLIN), 0});
    int tun_index = -1, control_index = -1;
    if (tun_ && ssl_) {
      tun_index = int(fds.size());
      fds.push_back({tun_.fd(), POLLIN, 0});
    }
    if (control_fd_) {
      control_index = int(fds.size());
      fds.push_back({control_fd_.get(), POLLIN, 0});
    }
    const size_t http_from = fds.size();
    http_.add_pollfds(&fds);
    int rc = poll(fds.data(), nfds_t(fds.size()), session_more_ && ssl_ ? 0 : next_wait_ms());
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    serve_pass(fds, tun_index, control_index, http_from);
  }
  return 0;
}

}  // namespace pop
