// The tests' own certificate authority for openssl s_server and other TLS peers, trusted by the
// probes through SSL_CERT_FILE while a TrustOnly lives.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "probe_lab.h"
#include "test_support.h"

namespace vesk::diag::test {

// A CA made for the test and the certificates it signs, as files for openssl s_server and the
// Python server; the probe trusts it through SSL_CERT_FILE.
class TestCa {
 public:
  explicit TestCa(const std::string& name) : name_(name) {
    ok_ = vesk::test::run_command(
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              dir_.file("ca.key") + " -out " + ca_file() + " -days 2 -subj '/CN=" + name +
              "' -addext basicConstraints=critical,CA:TRUE 2>&1") == 0;
  }
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // The certificate (and key beside it, ".key") of a server with those subject names.
  std::string leaf(const std::string& file, const std::string& subject_names) {
    vesk::test::write_file(dir_.file(file + ".ext"), "subjectAltName=" + subject_names + "\n");
    std::string out = dir_.file(file);
    std::string log;
    if (vesk::test::run_command(
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + out +
                ".key -out " + out + ".csr -subj /CN=leaf 2>&1 && openssl x509 -req -in " + out +
                ".csr -CA " + ca_file() + " -CAkey " + dir_.file("ca.key") +
                " -CAcreateserial -days 2 -out " + out + " -extfile " + dir_.file(file + ".ext") +
                " 2>&1",
            &log) != 0) {
      ADD_FAILURE() << log;
    }
    return out;
  }
  const vesk::test::TempDir& dir() const { return dir_; }

 private:
  std::string name_;
  vesk::test::TempDir dir_;
  bool ok_ = false;
};

// SSL_CERT_FILE for the probe's default trust store, put back afterwards.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustOnly() { unsetenv("SSL_CERT_FILE"); }
};

// openssl s_server -WWW on address:port of the server namespace serving the CA's folder, with extra
// options.
inline std::unique_ptr<vesk::test::Child> sServer(ProbeLab& lab, const TestCa& ca,
                                                  const std::string& cert,
                                                  const std::string& address, uint16_t port,
                                                  const std::string& options) {
  return lab.serve("sh -c 'cd " + ca.dir().path() + " && exec openssl s_server -accept " + address +
                       ":" + std::to_string(port) + " -cert " + cert + " -key " + cert +
                       ".key -WWW " + options + "'",
                   "ACCEPT");
}

}  // namespace vesk::diag::test
