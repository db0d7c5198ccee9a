// A local HTTP(S) server for tests, scripted per path: status, headers, body, delays. Its
// certificates come from a test CA made in memory when the process first needs it; the CA is
// trusted only by code that is pointed at ca_file(), never by the host's store.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vesk-unique.h"

namespace vesk::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  HttpHeaders headers;
  std::string body;  // de-chunked
  std::string peer;  // the client's address
  // The first header of that name (any case), or "" when there is none.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  int delay_ms = 0;       // before the status line
  int body_pause_ms = 0;  // after the headers and the first half of the body
};

// A response with that status, body and header lines.
HttpResponse http_answer(int status, std::string body = "", HttpHeaders headers = {});

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;


struct HttpsServerOptions {
  bool tls = true;
  // Subject names of the server certificate: host names, or IP addresses as text.
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  std::string address = "127.0.0.1";  // listening address ("0.0.0.0" for all)
  int port = 0;                       // 0 for an ephemeral port
  std::string netns;                  // listen inside this network namespace when set
};

// The options of an identity service's stand-in for `host`: port 443 on a loopback address of
// this process's own (127.67.x.y from the pid), reached through the pinned resolution of the
// host. Needs root.
inline HttpsServerOptions identity_stand_in_options(const std::string& host) {
  const int pid = static_cast<int>(getpid());
  HttpsServerOptions options;
  options.names = {host};
  options.address =
      "127.67." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
  options.port = 443;
  return options;
}

class HttpsServer {
 public:
  explicit HttpsServer(HttpsServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens on the port of the options. False (with a test failure added) when it cannot.
  bool start();
  void stop();

  int port() const { return port_; }
  // "https://<host>:<port><path>" (http:// without TLS); host defaults to the address.
  std::string url(const std::string& path, const std::string& host = "") const;
  // The PEM file of the test CA that signed the server certificate.
  const std::string& ca_file() const { return ca_file_; }

  // Answers for a path (without query); unknown paths get 404.
  void route(const std::string& path, const HttpResponse& response);
  void route(const std::string& path, HttpHandler handler);

  std::vector<HttpRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd, std::string peer);
  HttpResponse answer(const HttpRequest& request);
  // Waits ms (a scripted delay); false when the server stops meanwhile.
  bool pause(int ms);

  HttpsServerOptions options_;
  TempDir dir_;
  std::string ca_file_;
  vesk::ssl_ctx_ptr ssl_ctx_;  // null without TLS
  vesk::UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, HttpHandler> routes_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;  // owned by their workers; listed so stop() can shut them down
  std::condition_variable stop_wake_;  // ends scripted delays at stop()
};

}  // namespace vesk::test
