/*
 * Runs a small HTTP/1.1 server for tests, over TLS with a certificate from a CA made in this
 * process, or in plain text. start() writes the CA file, prepares the TLS context and the
 * listening socket, and then starts the acceptor, which gives each connection a worker thread. A
 * worker reads one request, has answer() record it and find its handler, writes the response and
 * closes. Routes, requests, workers and open descriptors are shared under mutex_. stop() ends the
 * acceptor first, then wakes and joins the workers.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vesk::test {

HttpResponse http_answer(int status, std::string body, HttpHeaders headers) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

namespace {

// Kept together because signing takes the issuer's private key and also its certificate, for the
// name and key identifier.
struct Key {
  vesk::evp_pkey_ptr key;
  vesk::x509_ptr cert;
};

using bignum_ptr = vesk::fn_unique_ptr<BIGNUM, BN_free>;
using x509_extension_ptr = vesk::fn_unique_ptr<X509_EXTENSION, X509_EXTENSION_free>;

// The context tells OpenSSL which certificates "hash" and "keyid" refer to: "hash" is computed
// from the subject's public key and "keyid" is copied from the issuer. The public key must
// therefore be set before extensions are added.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
vesk::x509_ptr make_cert(EVP_PKEY* key, const Key* issuer, const std::string& common_name,
                         const std::vector<std::string>& names) {
  vesk::x509_ptr owned(X509_new());
  X509* cert = owned.get();
  if (cert == nullptr) return owned;
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the serial fits a positive ASN.1 integer of at most eight bytes.
  serial[0] &= 0x7F;
  bignum_ptr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert));
  // Valid from an hour ago until a day from now, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& n : names) {
      // Large enough for either address family; just the verdict of inet_pton() is used.
      in6_addr any{};
      bool ip =
          inet_pton(AF_INET, n.c_str(), &any) == 1 || inet_pton(AF_INET6, n.c_str(), &any) == 1;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san.c_str());
  }
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : key, EVP_sha256());
  return owned;
}

// One CA per test process: every server's certificate chains to it.
const Key& test_ca() {
  // A function-local static is initialised once even when several threads get here together.
  static Key ca = [] {
    Key k;
    k.key.reset(EVP_EC_gen("P-256"));
    k.cert = make_cert(k.key.get(), nullptr, "vesk test CA", {});
    return k;
  }();
  return ca;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 511:
      return "Network Authentication Required";
    default:
      return "Status";
  }
}

// Blocking I/O over a plain socket or a TLS session.
class Stream {
 public:
  // Borrows both the descriptor and the session; serve() owns them and must outlive the stream. A
  // null ssl selects plain socket I/O.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // A result of 0 or less means end, error or an expired socket timeout; callers treat these
  // alike.
  long read(char* buf, size_t len) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(len));
    return ::recv(fd_, buf, len, 0);
  }
  bool write(const std::string& data) {
    size_t done = 0;
    // send() may take just part of the data, so the rest is offered again. Empty data succeeds
    // without a call.
    while (done < data.size()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                   : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads until `buffer` holds at least `want` bytes past `from`; false on end or error.
bool fill(Stream& stream, std::string& buffer, size_t want) {
  char chunk[16384];
  // `want` is a total size counted from the buffer's start, so callers add their own position to
  // it. A read may bring more than asked; the surplus stays in the buffer for the next step.
  while (buffer.size() < want) {
    long n = stream.read(chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool read_line(Stream& stream, std::string& buffer, size_t& pos, std::string* line) {
  size_t end;
  while ((end = buffer.find("\r\n", pos)) == std::string::npos) {
    // Asking for one byte more amounts to one successful read. The search then starts again at
    // pos, so a CR and LF that arrive in separate reads are still found.
    if (!fill(stream, buffer, buffer.size() + 1)) return false;
  }
  *line = buffer.substr(pos, end - pos);
  pos = end + 2;
  return true;
}

// Reads the request line, the headers and the body (by length or chunked); false when the
// client ends the connection or breaks off early.
bool read_request(Stream& stream, HttpRequest* request) {
  std::string buffer;
  size_t pos = 0;
  std::string line;
  if (!read_line(stream, buffer, pos, &line)) return false;
  // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, which gives the target "/a?x=1", the path
  // "/a" and the query "x=1".
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  request->method = line.substr(0, sp1);
  request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  if (q != std::string::npos) request->query = request->target.substr(q + 1);
  bool ok;
  while ((ok = read_line(stream, buffer, pos, &line)) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of nothing but blanks becomes empty, since erasing up to npos removes it whole.
    value.erase(0, value.find_first_not_of(" \t"));
    request->headers.emplace_back(line.substr(0, colon), value);
  }
  // Such a client may hold its body back until it sees this interim answer, so it has to go out
  // before the body is read; otherwise both sides would wait.
  if (ok && lower(request->header("Expect")) == "100-continue") {
    ok = stream.write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (ok && lower(request->header("Transfer-Encoding")) == "chunked") {
    while (ok) {
      ok = read_line(stream, buffer, pos, &line);
      if (!ok) break;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes, and 28 are awaited to include the CRLF
      // after the data. Parsing stops at a ';', so chunk extensions are ignored.
      size_t size = strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        read_line(stream, buffer, pos, &line);
        break;
      }
      ok = fill(stream, buffer, pos + size + 2);
      if (ok) request->body += buffer.substr(pos, size);
      pos += size + 2;
    }
  } else if (ok && request->has_header("Content-Length")) {
    size_t size = strtoul(request->header("Content-Length").c_str(), nullptr, 10);
    // Part of the body may already have arrived with the headers; fill() reads just what is
    // lacking.
    ok = fill(stream, buffer, pos + size);
    if (ok) request->body = buffer.substr(pos, size);
  }
  return ok;
}

std::string response_head(const HttpResponse& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [key, value] : response.headers) {
    head.append(key).append(": ").append(value).append("\r\n");
  }
  // These two statuses carry no body, so no length is announced for them.
  if (response.status != 204 && response.status != 304) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // A worker serves a single request, and this tells the client not to reuse the connection.
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

// Gives the first match, ignoring case. An absent header and an empty one both give "", and
// has_header() tells them apart.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool HttpRequest::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpsServer::HttpsServer(HttpsServerOptions options) : options_(std::move(options)) {}

// The threads use this object, so they must be joined before its members go away.
HttpsServer::~HttpsServer() { stop(); }

bool HttpsServer::start() {
  // A client that gives up mid-answer must not end the test program (TLS writes use write()).
  signal(SIGPIPE, SIG_IGN);
  const Key& ca = test_ca();
  ca_file_ = dir_.file("ca.pem");
  vesk::file_ptr out(fopen(ca_file_.c_str(), "w"));
  // The close is checked too, as buffered data may fail to reach the file only then. release()
  // hands the file over so that it is not closed twice.
  if (!out || PEM_write_X509(out.get(), ca.cert.get()) != 1 || fclose(out.release()) != 0) {
    ADD_FAILURE() << "cannot write the test CA file";
    return false;
  }

  if (options_.tls) {
    vesk::evp_pkey_ptr key(EVP_EC_gen("P-256"));
    vesk::x509_ptr cert = make_cert(
        key.get(), &ca, options_.names.empty() ? "server" : options_.names[0], options_.names);
    vesk::ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so key and cert may go at the end of this block. The
    // certificate goes in first, which lets OpenSSL check the key against it.
    bool ok = ctx && cert && SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
    if (!ok) {
      ADD_FAILURE() << "cannot set up the TLS server context";
      return false;
    }
    ssl_ctx_ = std::move(ctx);
  }

  auto make_listener = [this] {
    vesk::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof(addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 64) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // Read back from the socket, so port 0 ends up as the number the system chose.
    port_ = ntohs(addr.sin_port);
    listen_fd_ = std::move(fd);
  };
  if (options_.netns.empty()) {
    make_listener();
  } else {
    // A socket belongs to the namespace it was made in, whichever thread uses it later.
    std::thread maker([&] {
      // setns() moves just the calling thread, so a short-lived one does it and the caller stays
      // where it was. A failure leaves listen_fd_ empty, which is reported below.
      vesk::UniqueFd ns(open(("/run/netns/" + options_.netns).c_str(), O_RDONLY | O_CLOEXEC));
      if (ns && setns(ns.get(), CLONE_NEWNET) == 0) make_listener();
    });
    maker.join();
  }
  if (!listen_fd_) {
    ADD_FAILURE() << "cannot listen on " << options_.address;
    return false;
  }
  // Started last: the threads read ssl_ctx_ and listen_fd_ without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void HttpsServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), returns at once. The flag is
  // never cleared, so a stopped server cannot be started again.
  if (stopping_.exchange(true)) return;
  if (listen_fd_) shutdown(listen_fd_.get(), SHUT_RDWR);
  // With the acceptor gone nothing adds to workers_ or open_fds_, so the lists taken below are
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes workers blocked in a read or write. The descriptors are shut down but not closed,
    // because each worker closes its own.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    // Swapped out so that the joins happen without mutex_, which each worker needs in order to
    // finish.
    workers.swap(workers_);
  }
  // Since stopping_ was set before mutex_ was taken above, a worker in pause() either saw the flag
  // or was already waiting by now, so this wake-up cannot be missed.
  stop_wake_.notify_all();
  for (auto& worker : workers) worker.join();
  listen_fd_.reset();
}

// The port is known once start() has succeeded. A host given here replaces just the address, for a
// name that the client has to resolve.
std::string HttpsServer::url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") +
         (host.empty() ? options_.address : host) + ":" + std::to_string(port_) + path;
}

void HttpsServer::route(const std::string& path, const HttpResponse& response) {
  route(path, [response](const HttpRequest&) { return response; });
}

void HttpsServer::route(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later route for the same path replaces the earlier one. Lookup is by exact path, without the
  // query.
  routes_[path] = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_.get(), POLLIN, 0};
    // The timeout bounds how long a stop can go unnoticed.
    if (poll(&pfd, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    // Five seconds per blocking read or write, so a silent client cannot hold a worker for good.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // Listing the descriptor and starting its worker happen under one lock, so the worker cannot
    // look for its entry before it exists.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, peer_text = std::string(text)] { serve(fd, peer_text); });
  }
}

// True when the time has passed, false when the server is stopping, which tells serve() to give up
// the answer. Other workers can take mutex_ during the wait.
bool HttpsServer::pause(int ms) {
  if (ms <= 0) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_wake_.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return stopping_.load(); });
}

HttpResponse HttpsServer::answer(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the lookup, so requests that end in a 404 are listed as well.
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    // Copied so that it runs without mutex_: a handler may call route() or requests(), and slow
    // handlers do not hold up other connections.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    HttpResponse missing;
    missing.status = 404;
    missing.body = "not found\n";
    return missing;
  }
  return handler(request);
}

void HttpsServer::serve(int fd, std::string peer) {
  vesk::UniqueFd owned(fd);
  vesk::ssl_ptr ssl;
  // A handshake the client refuses leaves nothing to serve.
  bool connected = true;
  if (ssl_ctx_) {
    ssl.reset(SSL_new(ssl_ctx_.get()));
    connected = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  if (connected) {
    Stream stream(fd, ssl.get());
    HttpRequest request;
    request.peer = std::move(peer);
    if (read_request(stream, &request)) {
      HttpResponse response = answer(request);
      if (pause(response.delay_ms)) {
        // With a pause set, a body of 5 bytes goes out as 2 and then 3. Otherwise the first write
        // carries it whole and the second has nothing to send. The head announces the full length
        // either way.
        size_t half = response.body_pause_ms > 0 ? response.body.size() / 2 : response.body.size();
        if (stream.write(response_head(response) + response.body.substr(0, half)) &&
            pause(response.body_pause_ms)) {
          stream.write(response.body.substr(half));
        }
      }
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  // Freed while the descriptor is still open. SSL_set_fd() does not pass on ownership, so closing
  // is left to `owned`.
  ssl.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  auto listed = std::find(open_fds_.begin(), open_fds_.end(), fd);
  if (listed != open_fds_.end()) open_fds_.erase(listed);
  // Closed under the lock, so stop() never shuts down a number the system has handed out again.
  owned.reset();
}

}  // namespace vesk::test
