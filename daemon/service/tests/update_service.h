// The update service as the daemon meets it, for tests that run in the sandbox: the HTTPS
// stand-in on port 443 of a loopback address of this process, named by the sandbox's
// /etc/hosts as the regional "client-upgrade" service that "vesk_regional.cfg" names, its test
// CA the bundle that requests verify against; a signed-in user in "latest_cred.cfg"; and
// packages signed with the build's test key (openssl).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "https_server.h"
#include "platform-paths.h"
#include "regional-config.h"
#include "reply_channel.h"
#include "sandbox.h"
#include "service-build-config.h"
#include "store-build-config.h"
#include "test_support.h"
#include "update-client.h"
#include "vesk-cred.h"
#include "vesk-curl.h"

namespace vesk::service_test {

// The version the tests' daemon runs.
inline constexpr client_version kRunning{6, 0, 1, 9678};

inline std::string update_host() {
  return std::string("client-upgrade.us1.") + vesk::store_config::kRegionalServiceDomains[0];
}

// Signs file into file.sig with the build's test key; false (with a failure) when it cannot.
inline bool sign_package(const std::string& file, const std::string& signature) {
  const int rc = vesk::test::run_command("openssl dgst -sha256 -sign '" +
                                         std::string(VESK_UPDATE_TEST_SIGNING_KEY) + "' -out '" +
                                         signature + "' '" + file + "'");
  EXPECT_EQ(rc, 0) << "openssl dgst -sign " << file;
  return rc == 0;
}

// Skips a test that signs packages in a build configured with the provider's key.
#define VESK_NEED_TEST_SIGNING_KEY()                                               \
  do {                                                                             \
    if (std::strlen(VESK_UPDATE_TEST_SIGNING_KEY) == 0)                            \
      GTEST_SKIP() << "the build trusts a configured signing key, not a test key"; \
  } while (0)

// A signed-in user of the service in latest_cred.cfg.
inline void store_signed_in_user(const char* user = "demo user@vesk.test",
                                 const char* account = "Acme & Co", uint32_t user_id = 4242) {
  make_dirs(vesk_cred_data_dir());
  user_cred cred{};
  std::strcpy(cred.workspace, account);
  std::strcpy(cred.account_name, account);
  std::strcpy(cred.user_name, user);
  cred.user_id = user_id;
  char json[kCredJsonMax];
  ASSERT_TRUE(vesk_cred_to_json_buffer(&cred, json, sizeof(json)));
  ASSERT_TRUE(save_latest_credential(json));
}

// The package "vesk-update-probe" at a version, made with dpkg-deb, carrying the client version
// `client` in its control field as the client's own packages do (no field when empty): its
// bytes. Installed, it leaves its version in /usr/share/vesk-update-probe/version.
inline std::string probe_package(const std::string& version, const std::string& client) {
  vesk::test::TempDir dir;
  const std::string root = dir.file("probe");
  make_dirs(root + "/DEBIAN");
  make_dirs(root + "/usr/share/vesk-update-probe");
  std::string control = "Package: vesk-update-probe\nVersion: " + version +
                        "\nArchitecture: all\nMaintainer: Vesk client team "
                        "<client-team@vesk-service.test>\nDescription: probe\n";
  if (!client.empty()) control += "Vesk-Client-Version: " + client + "\n";
  vesk::test::write_file(root + "/DEBIAN/control", control);
  vesk::test::write_file(root + "/usr/share/vesk-update-probe/version", version + "\n");
  EXPECT_EQ(vesk::test::run_command("dpkg-deb --root-owner-group --build '" + root + "' '" +
                                    dir.file("probe.deb") + "' >/dev/null"),
            0);
  return vesk::test::read_file(dir.file("probe.deb"));
}

// A package in the update directory with a signature over signed_bytes beside it.
inline std::string place_package(const std::string& name, const std::string& bytes,
                                 const std::string& signed_bytes) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("signed"), signed_bytes);
  make_dirs("/opt/vesk/update", 0700);
  std::string path = "/opt/vesk/update/" + name;
  EXPECT_TRUE(sign_package(dir.file("signed"), path + ".sig"));
  vesk::test::write_file(path, bytes);
  return path;
}

// A program that writes its arguments, one a line, to record and exits with the status that
// <record>.status holds (0 without one).
inline void recording_tool(const std::string& program, const std::string& record) {
  vesk::test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" + record + "\nexit $(cat " +
                                      record + ".status 2>/dev/null || echo 0)\n");
  ::chmod(program.c_str(), 0755);
}

// The update messages that reached the command-line socket, as (status, version, package); the
// other replies go to others when given.
struct Update {
  int status;
  std::string version;
  std::string package;
  bool operator==(const Update&) const = default;
};
inline std::vector<Update> updates(ReplyChannel& channel, std::vector<Reply>* others = nullptr) {
  std::vector<Update> seen;
  while (std::optional<Reply> reply = channel.next()) {
    if (reply->update_status >= 0) {
      seen.push_back({reply->update_status, reply->update_version, reply->update_package});
    } else if (others != nullptr) {
      others->push_back(*reply);
    }
  }
  return seen;
}

class UpdateService {
 public:
  UpdateService() : server_(options()) {
    if (!server_.start()) return;
    make_dirs(platform_opt_dir());
    vesk::test::write_file("/etc/hosts", address_ + " " + update_host() + "\n");
    regional_config regional{};
    std::snprintf(regional.multi_region_client_upgrade_url,
                  sizeof(regional.multi_region_client_upgrade_url), "https://%s",
                  update_host().c_str());
    EXPECT_TRUE(vesk_regional_config_store_to_file(&regional));
    vesk_curl_set_ca_file(server_.ca_file().c_str());
  }
  ~UpdateService() { vesk_curl_set_ca_file(nullptr); }
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  vesk::test::HttpsServer& server() { return server_; }
  std::string url(const std::string& path) const { return "https://" + update_host() + path; }

  // The service's answer to every version query.
  void answer(int status, const std::string& body) {
    server_.route("/getClientVersion", vesk::test::http_answer(status, body));
  }
  // Offers version with the package at /pkg/<name> (and its signature beside it, unless not
  // signed); the package's bytes are served with a pause of pause_ms in their middle.
  void offer(const std::string& version, const std::string& name, const std::string& bytes,
             bool signed_package = true, int pause_ms = 0) {
    answer(200, R"({"version": ")" + version + R"(", "url": ")" + url("/pkg/" + name) + R"("})");
    vesk::test::HttpResponse package = vesk::test::http_answer(200, bytes);
    package.body_pause_ms = pause_ms;
    server_.route("/pkg/" + name, package);
    if (!signed_package) return;
    const std::string file = dir_.file(name);
    vesk::test::write_file(file, bytes);
    if (sign_package(file, file + ".sig")) {
      server_.route("/pkg/" + name + ".sig",
                    vesk::test::http_answer(200, vesk::test::read_file(file + ".sig")));
    }
  }
  // The requests for a path (without the query).
  std::vector<vesk::test::HttpRequest> requests(const std::string& path) const {
    std::vector<vesk::test::HttpRequest> found;
    for (const auto& r : server_.requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

 private:
  vesk::test::HttpsServerOptions options() {
    vesk::test::HttpsServerOptions o = vesk::test::identity_stand_in_options(update_host());
    address_ = o.address;
    return o;
  }

  std::string address_;
  vesk::test::TempDir dir_;
  vesk::test::HttpsServer server_;
};

}  // namespace vesk::service_test
