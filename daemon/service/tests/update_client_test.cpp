// The update client in the sandbox against the HTTPS stand-in as the update service: the query
// and its parameters, the service URL, what each answer gives, and the download into root's own
// update directory (partial files, stalls, stop, https only, the file name, the signature).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "https_server.h"
#include "sandbox.h"
#include "service-build-config.h"
#include "store-build-config.h"
#include "test_support.h"
#include "update-client.h"
#include "update_service.h"
#include "vesk-cred.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::store_signed_in_user;
using vesk::service_test::UpdateService;
using vesk::test::eventually;
using vesk::test::http_answer;
using vesk::test::LogCapture;

constexpr char kUpdateDir[] = "/opt/vesk/update";

// The value expected for the query's platform parameter, taken from the running kernel so that the
// test holds on any architecture.
std::string machine() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

// A directory that does not exist gives an empty set, so the checks for "nothing left" hold both
// when a download cleaned up after itself and when it never got as far as making the directory.
std::set<std::string> update_dir_entries() {
  std::set<std::string> names;
  DIR* dir = ::opendir(kUpdateDir);
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.insert(e->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

// Lets a test download without a query first: only the URL and the version text are filled in, and
// the rest stays zero.
update_record record_for(const std::string& url) {
  update_record record{};
  std::snprintf(record.url, sizeof(record.url), "%s", url.c_str());
  std::snprintf(record.version_text, sizeof(record.version_text), "7.0");
  return record;
}

// Gives 0 for a package that was kept, -1 when the directory or the file name is refused, and a
// curl code when the transfer itself ends badly. The path buffer starts empty.
int download(const std::string& url, std::string* path = nullptr) {
  const update_record record = record_for(url);
  char out[kUpdateUrlSize] = "";
  const int rc = download_package(&record, out, sizeof(out));
  if (path != nullptr) *path = out;
  return rc;
}

std::string package_bytes(size_t size) {
  std::string bytes(size, '\0');
  // The bytes start 7, 138, 18 and repeat every 251. That length does not divide a power-of-two
  // block size, so a block that is lost or swapped changes the content.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// Neither string is escaped, so both must be free of quotes and backslashes.
std::string answer(const std::string& version, const std::string& url) {
  return R"({"version": ")" + version + R"(", "url": ")" + url + R"("})";
}

TEST(UpdateClient, QueryCarriesTheParametersInOrder) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    service.answer(200, answer("6.0.1.9678", ""));
    // The stored user and account contain a space, "@" and "&". An "&" left unescaped would end
    // the account parameter early, so it has to arrive as %26.
    const std::string user = "&user=demo%20user%40vesk.test&account=Acme%20%26%20Co";
    struct Case {
      const char* tools;  // what of dpkg and rpm the system has
      const char* credential;
      std::string query;  // "" when no query is made
    };
    const std::string common = "type=Linux&osDistribution=";
    const std::string platform = "&platform=" + machine() + "&currentVer=6.0.1.9678";
    // The order matters. The dpkg case uses the system as it is, the rpm case then takes dpkg
    // away, and the "neither" cases go on from there without putting anything back.
    const Case cases[] = {
        {"dpkg", "", common + "deb" + platform + user + "&user_id=4242"},
        {"rpm", "", common + "rpm" + platform + user + "&user_id=4242"},
        {"neither", "", common + platform + user + "&user_id=4242"},
        // The id is left out when the credential has none; no account or user: no query.
        {"neither", R"({"workspace": "w", "account_name": "Acme", "user_name": "u"})",
         common + platform + "&user=u&account=Acme"},
        {"neither", R"({"workspace": "w", "user_name": "u"})", ""},
        {"neither", R"({"workspace": "w", "account_name": "Acme"})", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tools) + " " + c.credential);
      // Both possible paths of dpkg are removed, and an empty script stands in for rpm: it only
      // needs to be there and executable. Removing a file that is already gone is no error, so
      // "neither" can run several times.
      if (std::strcmp(c.tools, "rpm") == 0) {
        std::filesystem::remove("/usr/bin/dpkg");
        std::filesystem::remove("/bin/dpkg");
        vesk::test::write_file("/usr/bin/rpm", "#!/bin/sh\n");
        ::chmod("/usr/bin/rpm", 0755);
      } else if (std::strcmp(c.tools, "neither") == 0) {
        std::filesystem::remove("/usr/bin/rpm");
      }
      if (c.credential[0] == '\0') {
        store_signed_in_user();
      } else {
        ASSERT_TRUE(save_latest_credential(c.credential));
      }
      // The service keeps the requests of all cases, so each case compares with the count it
      // started from.
      const size_t before = service.requests("/getClientVersion").size();
      update_record record;
      const UpdateStatus status =
          query_latest_version(vesk::service_test::kRunning, vesk_cred_latest_path(), &record);
      const auto queries = service.requests("/getClientVersion");
      // Without an account or user name the check fails before anything is sent, which the
      // unchanged count shows.
      if (c.query.empty()) {
        EXPECT_EQ(status, UPDATE__STATUS__Check_failed);
        EXPECT_EQ(queries.size(), before);
        continue;
      }
      EXPECT_EQ(status, UPDATE__STATUS__Already_updated);
      ASSERT_EQ(queries.size(), before + 1);
      // Comparing the whole string checks the order and the escaping along with the values.
      EXPECT_EQ(queries.back().query, c.query);
    }
  });
}

TEST(UpdateClient, ServiceUrlIsTheRegionalOneOrTheFormationsLegacyOne) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    const auto& legacy = vesk::service_config::kUpdateServiceUrls;
    const std::string domain = vesk::store_config::kRegionalServiceDomains[0];
    const std::string regional = "https://client-upgrade.eu2." + domain;
    // Its domain is an accepted one and only the first label differs from the good URL, so the
    // label alone gets it refused.
    const std::string wrong_label = "https://client-logs.eu2." + domain;
    struct Case {
      std::string file;  // "vesk_regional.cfg", or "" for none
      uint32_t formation;
      std::string url;  // "" when none may be used
    };
    // An override of -1 leaves the key out of the file, which is not the same as 0: without the
    // key an invalid URL may fall back, with 0 it may not.
    const auto file = [](const std::string& url, int override_value) {
      std::string text = R"({"multi_region_client_upgrade_url": ")" + url + R"(")";
      if (override_value >= 0) {
        text += R"(, "multi_region_is_enabled_override": )" + std::to_string(override_value);
      }
      return text + "}";
    };
    const std::string path = "/getClientVersion";
    // Formations are tried on both sides of each change: 5 gives legacy[0] and 6 legacy[1], 11 and
    // 12 part legacy[1] from legacy[2], 17 and 18 part legacy[2] from legacy[3], and 20 is back at
    // legacy[0]. A valid regional URL wins whatever the formation.
    const Case cases[] = {
        {file(regional, 0), 7, regional + path},
        {file(wrong_label, -1), 3, legacy[0] + path},  // invalid, and the fallback allowed
        {file(wrong_label, 0), 3, ""},
        {file("", 0), 3, ""},
        {file("", 1), 8, legacy[1] + path},
        {"", 0, legacy[0] + path},
        {"", 5, legacy[0] + path},
        {"", 6, legacy[1] + path},
        {"", 11, legacy[1] + path},
        {"", 12, legacy[2] + path},
        {"", 17, legacy[2] + path},
        {"", 18, legacy[3] + path},
        {"", 19, legacy[3] + path},
        {"", 20, legacy[0] + path},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file + " formation " + std::to_string(c.formation));
      // The file of the case before would otherwise decide the cases that are meant to run without
      // one.
      std::filesystem::remove("/opt/vesk/vesk_regional.cfg");
      if (!c.file.empty()) vesk::test::write_file("/opt/vesk/vesk_regional.cfg", c.file);
      // A refusal has to clear the buffer: "unset" would show up in the comparison with "".
      char url[kUpdateUrlSize] = "unset";
      EXPECT_EQ(get_upgrade_service_url(c.formation, url, sizeof(url)), !c.url.empty());
      EXPECT_EQ(std::string(url), c.url);
    }
  });
}

TEST(UpdateClient, EachAnswerGivesItsStatus) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    store_signed_in_user();
    const client_version running{5, 1, 9, 9};
    const std::string url = service.url("/pkg/vesk.deb");
    struct Case {
      int status;
      std::string body;
      UpdateStatus expected;
      client_version version;  // of an answer that reads
      vesk::test::HttpHeaders headers = {};
    };
    const Case cases[] = {
        {200, answer("5.2", url), UPDATE__STATUS__Update_needed, {5, 2, 0, 0}},
        {200, answer("5.1.9.9", url), UPDATE__STATUS__Already_updated, {5, 1, 9, 9}},
        {200, answer("5.1.9.8", url), UPDATE__STATUS__Already_updated, {5, 1, 9, 8}},
        {200, answer("5.2.0.1-rc1", url), UPDATE__STATUS__Update_needed, {5, 2, 0, 1}},
        {200, answer("5.1.9.9.1", url), UPDATE__STATUS__Already_updated, {5, 1, 9, 9}},
        {200, answer("2147483647", url), UPDATE__STATUS__Update_needed, {2147483647, 0, 0, 0}},
        {200, answer("5.2147483648", url), UPDATE__STATUS__Check_failed, {}},
        {200, answer("5.99999999999999999999", url), UPDATE__STATUS__Check_failed, {}},
        {200, answer("6.-1", url), UPDATE__STATUS__Check_failed, {}},
        {200, R"({"version": "5.2"})", UPDATE__STATUS__Check_failed, {}},
        {200, R"({"url": ")" + url + R"("})", UPDATE__STATUS__Check_failed, {}},
        {200, R"(["version", "5.2", "url"])", UPDATE__STATUS__Check_failed, {}},
        {200, "version=5.2", UPDATE__STATUS__Check_failed, {}},
        {500, answer("9.0", url), UPDATE__STATUS__Check_failed, {}},
        // The query never follows a redirect.
        {302, "", UPDATE__STATUS__Check_failed, {}, {{"Location", service.url("/elsewhere")}}},
    };
    // The redirect's target offers 9.0, so a client that followed it would report an update, and
    // the request would be counted as well.
    service.server().route("/elsewhere", http_answer(200, answer("9.0", url)));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      service.server().route("/getClientVersion", http_answer(c.status, c.body, c.headers));
      update_record record;
      EXPECT_EQ(query_latest_version(running, vesk_cred_latest_path(), &record), c.expected);
      // After a failed check the version must be 0.0.0.0. An answer that is not newer keeps its
      // version but gives no URL, so there is nothing to download by mistake.
      EXPECT_EQ(client_version_compare(record.version, c.version), 0);
      EXPECT_EQ(std::string(record.url), c.expected == UPDATE__STATUS__Update_needed ? url : "");
    }
    EXPECT_TRUE(service.requests("/elsewhere").empty());
  });
}

TEST(UpdateClient, PackageIsNeverUnderItsNameWhilePartial) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    const std::string bytes = package_bytes(size_t{256} * 1024);
    const std::string name = "vesk-client_7.0_amd64.deb";
    service.offer("7.0", name, bytes, true, 1500);
    int rc = -2;
    std::string path;
    // Runs on its own thread so that the directory can be watched during the transfer. rc and path
    // are read only after the join.
    std::thread fetch([&] { rc = download(service.url("/pkg/" + name), &path); });
    // Half of the package is in, the rest is still to come.
    const bool partial = eventually([&] {
      const std::set<std::string> names = update_dir_entries();
      for (const std::string& entry : names) {
        struct stat st {};
        // A partial file has the package's name, a dot and six more characters, hence the + 7. The
        // finished signature, with its four characters of ".sig", does not match, and a size above
        // zero shows that data has arrived.
        if (entry.rfind(name + ".", 0) == 0 && entry.size() == name.size() + 7 &&
            ::stat((std::string(kUpdateDir) + "/" + entry).c_str(), &st) == 0 && st.st_size > 0) {
          return names.count(name) == 0;
        }
      }
      return false;
    });
    // Joined before any check: an ASSERT that left the function with the thread still joinable
    // would end the whole process through std::terminate.
    fetch.join();
    EXPECT_TRUE(partial);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(path, std::string(kUpdateDir) + "/" + name);
    // The exact set also shows that no temporary file stays behind next to the package and its
    // signature.
    EXPECT_EQ(update_dir_entries(), (std::set<std::string>{name, name + ".sig"}));
    EXPECT_EQ(vesk::test::read_file(path), bytes);
    EXPECT_EQ(file_info(path).mode, 0700);
    const auto dir = file_info(kUpdateDir);
    EXPECT_EQ(dir.mode, 0700);
    EXPECT_EQ(dir.uid, 0u);
  });
}

TEST(UpdateClient, UpdateDirectoryMustBeRootsOwnAndPrivate) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    service.offer("7.0", "p.deb", "package", false);
    make_dirs("/tmp/elsewhere");
    struct Case {
      const char* what;
      const char* setup;
    };
    const Case cases[] = {
        {"a link", "ln -s /tmp/elsewhere /opt/vesk/update"},
        {"another owner's", "mkdir -m 0700 /opt/vesk/update && chown 1234 /opt/vesk/update"},
        {"open to others", "mkdir -m 0755 /opt/vesk/update"},
        {"open to its group", "mkdir -m 0770 /opt/vesk/update"},
        {"not a directory", "touch /opt/vesk/update"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // For a link this removes the link and not what it points to, so /tmp/elsewhere lasts
      // through all cases and can be checked at the end.
      std::filesystem::remove_all(kUpdateDir);
      ASSERT_EQ(vesk::test::run_command(c.setup), 0);
      LogCapture log;
      EXPECT_EQ(download(service.url("/pkg/p.deb")), -1);
      // The signature is not asked for either, so the directory is judged before anything is
      // fetched.
      EXPECT_TRUE(service.requests("/pkg/p.deb.sig").empty());
      // Either message will do, since not every case is caught at the same step.
      EXPECT_TRUE(log.contains("Refusing the update directory /opt/vesk/update") ||
                  log.contains("Failed creating path= \"/opt/vesk/update\""));
    }
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/elsewhere"));
    std::filesystem::remove_all("/tmp/elsewhere");
  });
}

TEST(UpdateClient, StalledDownloadEndsAtTheLowSpeedLimit) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    service.offer("7.0", "p.deb", package_bytes(size_t{256} * 1024), true, 60000);
    // Starts from the settings in force and changes one field, so the signing key and the rest
    // stay as they were.
    update_client_settings settings = update_client_get_settings();
    settings.low_speed_time_s = 2;
    update_client_set_settings(settings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(service.url("/pkg/p.deb")), CURLE_OPERATION_TIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // Two seconds without progress, give or take the progress meter's second.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // Kept wide for slow machines; it only has to show that the limit ended the transfer and not
    // the server.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(update_dir_entries().empty());
  });
}

TEST(UpdateClient, StopAbortsASlowDownloadAtOnce) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    service.offer("7.0", "p.deb", package_bytes(size_t{256} * 1024), true, 60000);
    // Starts as success, so the abort has to be reported for the check below to pass.
    int rc = 0;
    std::thread fetch([&] { rc = download(service.url("/pkg/p.deb")); });
    const bool transferring = eventually([] {
      for (const std::string& entry : update_dir_entries()) {
        struct stat st {};
        // "p.deb." and six characters make 12, while "p.deb.sig" has only 9. Waiting for such a
        // file with data in it makes sure that the stop meets a transfer in progress.
        if (entry.rfind("p.deb.", 0) == 0 && entry.size() == 12 &&
            ::stat((std::string(kUpdateDir) + "/" + entry).c_str(), &st) == 0 && st.st_size > 0) {
          return true;
        }
      }
      return false;
    });
    const auto start = std::chrono::steady_clock::now();
    // Called from this thread while the other is inside curl. The transfer notices at its next
    // progress callback, whose refusal curl reports as CURLE_ABORTED_BY_CALLBACK.
    update_stop_curl_req();
    fetch.join();
    EXPECT_TRUE(transferring);
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
    // Within the progress meter's interval (a second).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(update_dir_entries().empty());
  });
}

TEST(UpdateClient, OnlyHttpsIsFetchedRedirectsIncluded) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    auto& server = service.server();
    service.offer("7.0", "p.deb", package_bytes(4096));
    const std::string plain = "http://" + vesk::service_test::update_host() + ":443";
    // A redirect to an https URL is followed, for the package and its signature alike.
    for (const char* suffix : {"", ".sig"}) {
      server.route(std::string("/pkg/moved.deb") + suffix,
                   http_answer(302, "", {{"Location", service.url("/pkg/p.deb") + suffix}}));
      server.route(std::string("/pkg/downgraded.deb") + suffix,
                   http_answer(302, "", {{"Location", plain + "/pkg/p.deb" + suffix}}));
    }
    std::string path;
    EXPECT_EQ(download(service.url("/pkg/moved.deb"), &path), 0);
    // The file is named after the URL that was asked for, not after the p.deb that the redirect
    // led to.
    EXPECT_EQ(path, std::string(kUpdateDir) + "/moved.deb");
    const size_t fetched = service.requests("/pkg/p.deb.sig").size();
    EXPECT_EQ(fetched, 1u);

    // Clears away the package that was kept, so the last check speaks for the two refused
    // downloads alone.
    std::filesystem::remove_all(kUpdateDir);
    const int connections = server.connections();
    EXPECT_EQ(download(plain + "/pkg/p.deb"), CURLE_UNSUPPORTED_PROTOCOL);
    // The scheme is refused before any connection is opened.
    EXPECT_EQ(server.connections(), connections);
    EXPECT_EQ(download(service.url("/pkg/downgraded.deb")), CURLE_UNSUPPORTED_PROTOCOL);
    // Still 1: the downgraded redirect was not followed for the signature, which is fetched ahead
    // of the package.
    EXPECT_EQ(service.requests("/pkg/p.deb.sig").size(), fetched);
    EXPECT_TRUE(update_dir_entries().empty());
  });
}

TEST(UpdateClient, PackageNameIsTheUrlsLastSegment) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    // An empty segment, "." and ".." name no file inside the directory, and a segment of 241
    // characters is refused as well. The connection count below shows that the name is judged
    // before the network is used.
    for (const std::string& tail : {std::string("/pkg/"), std::string("/pkg/."),
                                    std::string("/pkg/.."), "/" + std::string(241, 'p')}) {
      SCOPED_TRACE(tail);
      EXPECT_EQ(download(service.url(tail)), -1);
    }
    EXPECT_EQ(service.server().connections(), 0);
  });
}

TEST(UpdateClient, OnlyASignedPackageIsKept) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    service.offer("7.0", "signed.deb", package_bytes(8192));
    service.offer("7.0", "unsigned.deb", package_bytes(8192), false);
    // One byte longer than signed.deb, so that a signature of the one cannot fit the other.
    service.offer("7.0", "other.deb", package_bytes(8193));
    // Has to come first: its signature file is served below as the one for other.deb, and the loop
    // then empties the directory.
    ASSERT_EQ(download(service.url("/pkg/signed.deb")), 0);
    // The signature of another package.
    service.server().route(
        "/pkg/other.deb.sig",
        http_answer(200, vesk::test::read_file("/opt/vesk/update/signed.deb.sig")));
    struct Case {
      const char* name;
      bool key;
      const char* logged;
    };
    // The last package was accepted a moment ago with the key set, so only the missing key can be
    // what stops it now.
    const Case cases[] = {
        {"unsigned.deb", true, "failed to download: ["},
        {"other.deb", true, "The signature of the package other.deb does not verify"},
        {"signed.deb", false, "No package-signing key configured"},
    };
    const update_client_settings configured = update_client_get_settings();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(kUpdateDir);
      // Each case starts again from the saved settings, so a key cleared for one does not stay
      // cleared for the next.
      update_client_settings settings = configured;
      if (!c.key) settings.signing_key.clear();
      update_client_set_settings(settings);
      LogCapture log;
      // The cases fail at different steps, so only success is ruled out here and the log tells
      // which step it was.
      EXPECT_NE(download(service.url(std::string("/pkg/") + c.name)), 0);
      EXPECT_TRUE(log.contains(c.logged));
      EXPECT_TRUE(update_dir_entries().empty());
    }
    // Without a signature the package itself is not even fetched.
    EXPECT_TRUE(service.requests("/pkg/unsigned.deb").empty());
  });
}

}  // namespace
