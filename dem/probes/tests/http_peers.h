// The web probes' peers in a lab namespace: a test CA made with openssl for the process, which
// this process trusts through SSL_CERT_FILE (the system store is never touched), nginx with a
// configuration of the test's, openssl s_server, and the scripted python servers of
// http_peers.py.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "https_server.h"
#include "lab.h"
#include "test_support.h"

namespace vesk::dem::test {

// Certificates of the process's test CA, and two that it does not vouch for.
struct TestPki {
  std::string caFile;
  std::string serverCert;  // the lab's names (kServerNames)
  std::string serverKey;
  std::string otherNameCert;  // signed by the CA for "other.test" only
  std::string otherNameKey;
  std::string selfSignedCert;  // for the lab's names, signed by nobody the client trusts
  std::string selfSignedKey;
};

// The names the lab's server certificate carries.
inline const std::vector<std::string> kServerNames = {"api.test", "web.test", "10.1.0.2",
                                                      "100.64.0.2"};

namespace detail {

inline std::string sanOf(const std::vector<std::string>& names) {
  std::string san = "subjectAltName=";
  for (const std::string& name : names) {
    if (san.back() != '=') san += ",";
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(name, notAnAddress);
    san += (notAnAddress ? "DNS:" : "IP:") + name;
  }
  return san;
}

inline bool makeCert(const std::string& dir, const std::string& name,
                     const std::vector<std::string>& names, bool selfSigned) {
  const std::string key = dir + "/" + name + ".key";
  const std::string cert = dir + "/" + name + ".pem";
  vesk::test::write_file(dir + "/" + name + ".ext", sanOf(names) + "\n");
  const std::string newKey =
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
      names.front() + " -keyout " + key;
  const std::string command =
      selfSigned ? newKey + " -x509 -days 2 -addext '" + sanOf(names) + "' -out " + cert
                 : newKey + " -out " + dir + "/" + name + ".csr && openssl x509 -req -days 2 -in " +
                       dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
                       "/ca.key -CAcreateserial -extfile " + dir + "/" + name + ".ext -out " + cert;
  std::string output;
  if (vesk::test::run_command(command + " 2>&1", &output) != 0) {
    ADD_FAILURE() << "openssl: " << output;
    return false;
  }
  return true;
}

}  // namespace detail

// Made on first use and trusted by this process from then on: SSL_CERT_FILE names a bundle of
// this CA and the one the tree's HttpsServer signs with. Call before the first TLS exchange of
// the process (the exchanges' TLS context reads the store once).
inline const TestPki& trustedTestPki() {
  static vesk::test::TempDir dir;
  static const TestPki pki = [] {
    TestPki made;
    const std::string& d = dir.path();
    std::string output;
    if (vesk::test::run_command(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj '/CN=vesk probe test CA' -keyout " +
                d + "/ca.key -out " + d + "/ca.pem 2>&1",
            &output) != 0) {
      ADD_FAILURE() << "openssl: " << output;
    }
    detail::makeCert(d, "server", kServerNames, false);
    detail::makeCert(d, "other", {"other.test"}, false);
    detail::makeCert(d, "self", kServerNames, true);
    made.caFile = d + "/ca.pem";
    made.serverCert = d + "/server.pem";
    made.serverKey = d + "/server.key";
    made.otherNameCert = d + "/other.pem";
    made.otherNameKey = d + "/other.key";
    made.selfSignedCert = d + "/self.pem";
    made.selfSignedKey = d + "/self.key";
    // The HttpsServer's CA comes with its first server.
    vesk::test::HttpsServer server;
    server.start();
    const std::string bundle = d + "/bundle.pem";
    vesk::test::write_file(
        bundle, vesk::test::read_file(made.caFile) + vesk::test::read_file(server.ca_file()));
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    return made;
  }();
  return pki;
}

// A server started in a lab node, stopped with its process group on destruction.
class LabPeer {
 public:
  // Starts command in the node's namespace and waits for ready in its output.
  bool start(const lab::Node& node, const std::string& command, const std::string& ready) {
    if (!child_.start("ip netns exec " + node.netns() + " " + command, dir_.file("output"))) {
      ADD_FAILURE() << "cannot start " << command;
      return false;
    }
    if (!child_.wait_output(ready, std::chrono::seconds(20))) {
      ADD_FAILURE() << command << " is not ready: " << child_.output();
      return false;
    }
    return true;
  }
  std::string output() const { return child_.output(); }
  // Lines of the output that are exactly `line`.
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    const std::string text = "\n" + output();
    for (std::size_t at = text.find("\n" + line + "\n"); at != std::string::npos;
         at = text.find("\n" + line + "\n", at + 1)) {
      ++n;
    }
    return n;
  }
  const vesk::test::TempDir& dir() const { return dir_; }

 private:
  vesk::test::TempDir dir_;
  vesk::test::Child child_;
};

// The scripted servers of http_peers.py.
inline bool startPythonPeer(LabPeer& peer, const lab::Node& node, const std::string& arguments) {
  return peer.start(
      node,
      std::string(VESK_PYTHON3) + " -u " VESK_DEM_PROBES_TEST_DIR "/http_peers.py " + arguments,
      "listening");
}

// openssl s_server answering every request with its status page (-www).
inline bool startOpensslServer(LabPeer& peer, const lab::Node& node, const std::string& accept,
                               const std::string& cert, const std::string& key,
                               const std::string& options = "") {
  return peer.start(
      node,
      "openssl s_server -www -accept " + accept + " -cert " + cert + " -key " + key + " " + options,
      "ACCEPT");
}

// nginx with the http{} body given (server blocks, using ${DIR} for the peer's folder, where
// it finds its certificates as server.pem and server.key and its pages below www/). Ready once
// the first port of `readyPort` listens.
inline bool startNginx(LabPeer& peer, const lab::Node& node, std::string http, int readyPort) {
  const std::string d = peer.dir().path();
  for (std::size_t at = http.find("${DIR}"); at != std::string::npos; at = http.find("${DIR}")) {
    http.replace(at, 6, d);
  }
  const TestPki& pki = trustedTestPki();
  std::string output;
  if (vesk::test::run_command("mkdir -p " + d + "/www && cp " + pki.serverCert + " " + d +
                                  "/server.pem && cp " + pki.serverKey + " " + d + "/server.key",
                              &output) != 0) {
    ADD_FAILURE() << output;
    return false;
  }
  const std::string conf =
      "user root;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" + "error_log " + d +
      "/error.log info;\nevents { worker_connections 256; }\n" + "http {\n  access_log " + d +
      "/access.log;\n  client_body_temp_path " + d + "/tmp-body;\n  proxy_temp_path " + d +
      "/tmp-proxy;\n" + "  fastcgi_temp_path " + d + "/tmp-fastcgi;\n  uwsgi_temp_path " + d +
      "/tmp-uwsgi;\n  scgi_temp_path " + d + "/tmp-scgi;\n" + http + "\n}\n";
  vesk::test::write_file(d + "/nginx.conf", conf);
  // Ready is judged by its listening port below, not by its output.
  if (!peer.start(node, "nginx -e stderr -p " + d + " -c " + d + "/nginx.conf -g 'daemon off;'",
                  "")) {
    return false;
  }
  const bool listening = vesk::test::eventually([&] {
    return node.try_sh("ss -Hltn 'sport = :" + std::to_string(readyPort) + "' | grep -q LISTEN") ==
           0;
  });
  if (!listening)
    ADD_FAILURE() << "nginx does not listen: " << vesk::test::read_file(d + "/error.log");
  return listening;
}

// nginx over TLS on the server's port 443 with the test CA's certificate, answering "nginx".
inline bool startNginxTls(LabPeer& peer, const lab::Node& node) {
  return startNginx(peer, node,
                    "server { listen 10.1.0.2:443 ssl; ssl_certificate ${DIR}/server.pem;"
                    " ssl_certificate_key ${DIR}/server.key;"
                    " location / { return 200 'nginx'; } }",
                    443);
}

}  // namespace vesk::dem::test
