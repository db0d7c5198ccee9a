/*
 * Checks the web UI from two sides: the bytes and headers the HTTP server answers for targets
 * under /ui, and the pages a headless Chromium renders from them. The first tests call the request
 * handler directly, with a session built from a string. The browser tests go through a loopback
 * bridge that also serves the JSON samples below under /vesklib/, so the text a view shows can be
 * traced back to them. Each browser test loads one URL fragment and searches the dumped DOM.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http_bridge.h"
#include "string_session.h"
#include "test_support.h"
#include "vesk-webui.h"

namespace {


// Sends a request line with no header fields and copies the whole answer into one string, so
// status line, headers and body come back together. The body starts after the first blank line.
std::string serve(const std::string& target) {
  vesk::test::StringSession session("GET " + target + " HTTP/1.1\r\n\r\n");
  buf_chain_ptr out = vesk_http_server_handle_request(nullptr, &session);
  std::string text(out->length, '\0');
  buf_chain_read_at(out.get(), text.data(), text.size(), 0);
  return text;
}

// The + 2 keeps the CRLF that ends the last header, so an expected head ending in a full line can
// match up to there. Without a blank line in the response, npos + 2 wraps to 1 and a single
// character is left, which fails the comparison.
std::string head_of(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

TEST(WebUi, TableHoldsEveryAsset) {
  // The lookups below would not notice an asset added to the table but not to this list of 14
  // names; the count does.
  EXPECT_EQ(kWebUiAssetCount, 14u);
  for (const char* name :
       {"app.css", "index.html", "js/api.js", "js/app.js", "js/posture-data.mjs",
        "js/status-data.mjs", "js/ui.js", "js/views/connect-times.js", "js/views/device-posture.js",
        "js/views/status.js", "js/views/steering.js", "vendor/htm-3.1.1.min.js",
        "vendor/preact-10.26.4.min.js", "vendor/preact-hooks-10.26.4.min.js"}) {
    // The names are relative to /ui/, without a leading slash.
    const WebUiAsset* asset = webui_find_asset(name);
    ASSERT_NE(asset, nullptr) << name;
    // A floor of 100 bytes tells a real file from an empty or stub entry.
    EXPECT_GT(asset->size, 100u) << name;
  }
  // The vendor files are the published builds, which set their globals.
  const WebUiAsset* preact = webui_find_asset("vendor/preact-10.26.4.min.js");
  EXPECT_NE(
      std::string(reinterpret_cast<const char*>(preact->data), preact->size).find("self.preact="),
      std::string::npos);
}

TEST(WebUi, AnswersAssetsWithTheirHeaders) {
  // Every 200 answer below is expected to carry this policy; the 404 heads are expected without
  // it.
  const std::string csp =
      "Content-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'none'\r\n";
  struct Case {
    const char* target;
    const char* head;  // exact status line, content type and headers up to Content-Length
  };
  // The vendor file has its version in its name, so it may be cached for a year (31536000 s is 365
  // days), while the other assets use no-cache. The ?v=2 row shows that a query does not take part
  // in the lookup. The 404 rows pin that a bare directory, a doubled slash and a different letter
  // case find nothing.
  const Case cases[] = {
      {"/ui/index.html",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
       "X-Content-Type-Options: nosniff\r\n<csp>Cache-Control: no-cache\r\n"},
      {"/ui/vendor/htm-3.1.1.min.js",
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
       "X-Content-Type-Options: nosniff\r\n<csp>"
       "Cache-Control: public, max-age=31536000, immutable\r\n"},
      {"/ui/js/app.js?v=2",
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
       "X-Content-Type-Options: nosniff\r\n<csp>Cache-Control: no-cache\r\n"},
      {"/ui/app.css",
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n"
       "X-Content-Type-Options: nosniff\r\n<csp>Cache-Control: no-cache\r\n"},
      {"/ui/missing.js",
       "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/html\r\n"
       "Cache-Control: no-store\r\nContent-Length: 14\r\n"},
      {"/ui",
       "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/html\r\n"
       "Cache-Control: no-store\r\nContent-Length: 14\r\n"},
      {"/ui/",
       "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/html\r\n"
       "Cache-Control: no-store\r\nContent-Length: 14\r\n"},
      {"//ui/app.css",
       "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/html\r\n"
       "Cache-Control: no-store\r\nContent-Length: 14\r\n"},
      {"/ui/JS/APP.JS",
       "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/html\r\n"
       "Cache-Control: no-store\r\nContent-Length: 14\r\n"},
  };
  for (const Case& c : cases) {
    std::string want = c.head;
    const size_t at = want.find("<csp>");
    // Only the 200 rows hold the marker, which is 5 characters long; replace at npos would throw
    // for the others.
    if (at != std::string::npos) want.replace(at, 5, csp);
    const std::string response = serve(c.target);
    // Compares only as much of the head as the row spells out. The 200 rows stop before
    // Content-Length because it changes with the file.
    EXPECT_EQ(head_of(response).substr(0, want.size()), want) << c.target;
    if (want.find("404") != std::string::npos) {
      // The body text is 14 characters long, the same number the 404 rows expect in
      // Content-Length.
      EXPECT_EQ(response.substr(response.size() - 14), "page not found") << c.target;
    }
  }
  // The whole file, byte for byte.
  const WebUiAsset* css = webui_find_asset("app.css");
  const std::string response = serve("/ui/app.css");
  // The + 4 steps over the blank line's two CRLFs to the first body byte.
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4),
            std::string(reinterpret_cast<const char*>(css->data), css->size));
}

// Sample status pages, shaped as their units print them.
const char* kSettings = R"({"preflight_connectivity_test": 1,
  "steering": {"segment_id": 4711, "test_only": false, "sta_hardcoded": false,
    "update_segment": false, "segment_update_interval_minutes": 2880,
    "geoinfo_update_interval_minutes": 360, "geoinfo_update_interval_minutes_wifi": 60,
    "geoinfo_update_interval_minutes_cell": 10, "country_limitations_update_interval_minutes": 1440,
    "candidates_per_location": 2, "candidates": 16, "candidates_usa": 0, "fixed_rtt": 0,
    "probe_retries": 3, "udp_candidates_before_tcp_fallback": 0, "reconnect_distance_km": 200},
  "keepalive": {"timeout_seconds": 1, "total_tries": 6},
  "connection_cache": {"enabled": -1, "enabled_gp": 1, "captive_portal_enabled": -1,
    "captive_portal_enabled_gp": 1, "geoinfo_enabled": -1, "geoinfo_enabled_gp": 0,
    "validity_period": 0, "validity_period_gp": 604800},
  "posture_spawn_process": false,
  "sa_pop_selection": {"enabled": true, "interval_minutes": 5}})";
// The authToken value is a marker: the status test requires that it never reaches the DOM. The
// false isTcp is what the view words as DTLS over UDP.
const char* kRegister = R"({"deviceId": "dev-0001", "deviceType": "Linux", "osVersion": "Debian 12",
  "clientVersionName": "1.0.0", "isTcp": false, "visibleDeviceName": "lab-host-7",
  "deviceUuid": "6b1f7c1e-0000-4000-8000-000000000001", "authToken": "must-not-show"})";
// One success in two runs with a capacity of 10 goes with the "50%" and "2 / 10" the steering test
// looks for. In run 1, fra-1 has penalty 120 against 190 for ams-2, so it must get the badge.
// Changing these numbers means changing that test.
const char* kSamples = R"({"total_runs": 2, "returned": 2, "capacity": 10, "samples": [
  {"run": 1, "time": "2026-12-18 19:00:00.000 UTC", "timestamp_ms": 1797620400000,
   "duration_ms": 850, "result": "success", "error_code": 0, "error": "ERR_OK",
   "probe_success": true, "geo_country": "DE", "candidates": [
     {"ip": "192.0.2.10", "name": "fra-1", "country": "DE", "rtt_ms": 12, "status": "ok",
      "pop_status": 0, "pop_penalty": 0, "pop_load": 40, "pop_load_penalty": 0, "penalty": 120,
      "weighted_normalized_penalty": 0.1},
     {"ip": "192.0.2.20", "name": "ams-2", "country": "NL", "rtt_ms": 19, "status": "ok",
      "pop_status": 0, "pop_penalty": 0, "pop_load": 20, "pop_load_penalty": 0, "penalty": 190,
      "weighted_normalized_penalty": 0.3}]},
  {"run": 2, "time": "2026-12-18 19:05:00.000 UTC", "timestamp_ms": 1797620700000,
   "duration_ms": 30, "result": "skipped", "error_code": 77, "error": "ERR_INTERNAL",
   "probe_success": false, "geo_country": "", "candidates": []}]})";
// The top-level phases add up to the total, 900 + 1500 = 2400 ms, which the view shows as 2.40 s.
// The DNS phase lies inside the steering phase and is not added again.
const char* kHistory = R"({"total_connects": 1, "returned": 1, "capacity": 20, "records": [
  {"connect": 1, "time": "2026-12-18 18:59:00.000 UTC", "timestamp_ms": 1797620340000,
   "total_duration_ms": 2400, "sleep_duration_ms": 0, "user_interaction": false, "phases": [
     {"event_id": 1, "name": "CONNECT_TIME_ID_STEERING", "duration_ms": 900, "direct": true,
      "phases": [{"event_id": 2, "name": "CONNECT_TIME_ID_DNS", "duration_ms": 200,
                  "direct": true}]},
     {"event_id": 3, "name": "CONNECT_TIME_ID_TUNNEL", "duration_ms": 1500, "direct": true}]}]})";
// The words "Anti-malware" are not in this sample, so finding them in the page shows that the view
// supplies the label itself.
const char* kPosture = R"({"report": {"oesis_version": "4.3.1", "os_type": 3,
  "posture_config_version": 9, "joined_domain": "lab.example", "device_joined_domain": true,
  "posture_os_info": {"name": "Debian GNU/Linux", "version": "12"},
  "products": [{"name": "ClamAV", "vendor": "Cisco", "version": "1.0.7", "capabilities": 1,
                "enabled": true, "real_time_protection": false, "vendor_id": 11,
                "product_id": 22}]}})";

// Every test gets its own bridge and browser profile, so no cache or storage carries over from one
// test to the next.
class WebUiBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so a machine without
    // the browser reports a skip and not a failure.
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    ASSERT_GT(bridge.port(), 0);
    bridge.addPage("/vesklib/settings.json", kSettings);
    bridge.addPage("/vesklib/register_message.json", kRegister);
    bridge.addPage("/vesklib/steering/samples.json", kSamples);
    bridge.addPage("/vesklib/connect-time/history.json", kHistory);
    bridge.addPage("/vesklib/device-posture/cache.json", kPosture);
  }

  // Runs the browser once and returns its standard output. Standard error goes to a file in the
  // profile directory and from there into console, replacing the text of the run before. The
  // timeout command ends a hung browser after 40 seconds, and the virtual time budget gives the
  // page 5 seconds of its own time to fetch and render.
  std::string chromium(const std::string& mode, const std::string& fragment) {
    // Chromium refuses to start as root with its sandbox on, hence the extra flag for that user
    // alone.
    const std::string flags =
        "--headless --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" +
        profile.path() + (vesk::test::is_root() ? " --no-sandbox" : "") +
        " --enable-logging=stderr --v=0 --virtual-time-budget=5000 --window-size=1280,900 ";
    std::string out;
    vesk::test::run_command("timeout 40 /usr/bin/chromium " + flags + mode + " '" +
                                bridge.url("/ui/index.html#" + fragment) + "' 2>" +
                                profile.file("stderr.txt"),
                            &out);
    console = vesk::test::read_file(profile.file("stderr.txt"));
    return out;
  }

  // Renders one view, keeps its screenshot in the build tree and answers the DOM.
  std::string render(const std::string& fragment) {
    const std::string shot = "webui-" + fragment + ".png";
    // The screenshot and the DOM dump are separate browser runs, so the console checks below see
    // only the output of the second.
    chromium("--screenshot=" VESK_WEBUI_SHOT_DIR "/" + shot, fragment);
    std::string dom = chromium("--dump-dom", fragment);
    // A blocked resource or an uncaught script error shows only in the console log; the DOM could
    // still look right.
    EXPECT_EQ(console.find("Content Security Policy"), std::string::npos) << console;
    EXPECT_EQ(console.find("Uncaught"), std::string::npos) << console;
    EXPECT_NE(dom.find("class=\"brand\">VeskLib<"), std::string::npos) << dom;
    return dom;
  }

  vesk::test::LoopbackBridge bridge;
  vesk::test::TempDir profile;
  std::string console;
};

TEST_F(WebUiBrowser, StatusViewShowsSettingsAndRegistration) {
  const std::string dom = render("status");
  EXPECT_NE(dom.find("data-page=\"status\""), std::string::npos);
  // The sample's segment_id 4711, with a thousands separator added by the view.
  EXPECT_NE(dom.find("4,711"), std::string::npos) << dom;  // segment id, runtime card
  EXPECT_NE(dom.find("lab-host-7"), std::string::npos);    // registration summary
  EXPECT_NE(dom.find("DTLS over UDP"), std::string::npos);
  EXPECT_NE(dom.find("remote: 604800"), std::string::npos);  // "_gp" companion badge
  EXPECT_EQ(dom.find("must-not-show"), std::string::npos);   // never authentication data
}

TEST_F(WebUiBrowser, SteeringViewShowsRunsAndBestCandidate) {
  const std::string dom = render("steering");
  EXPECT_NE(dom.find("data-page=\"steering\""), std::string::npos);
  EXPECT_NE(dom.find("2 / 10"), std::string::npos) << dom;
  EXPECT_NE(dom.find("50%"), std::string::npos);
  // Matches the markup as one piece, so the badge has to follow this candidate's name directly.
  EXPECT_NE(dom.find("fra-1<span class=\"badge ok\">lowest penalty</span>"), std::string::npos);
}

TEST_F(WebUiBrowser, ConnectTimesViewShowsPhases) {
  const std::string dom = render("connect-times");
  EXPECT_NE(dom.find("data-page=\"connect-times\""), std::string::npos);
  EXPECT_NE(dom.find("STEERING"), std::string::npos) << dom;
  // The view must cut the prefix from every phase name, nested ones included.
  EXPECT_EQ(dom.find("CONNECT_TIME_ID_"), std::string::npos);
  EXPECT_NE(dom.find("2.40 s"), std::string::npos);
}

TEST_F(WebUiBrowser, DevicePostureViewShowsProducts) {
  const std::string dom = render("device-posture");
  EXPECT_NE(dom.find("data-page=\"device-posture\""), std::string::npos);
  EXPECT_NE(dom.find("ClamAV"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Anti-malware"), std::string::npos);
  EXPECT_NE(dom.find("Debian GNU/Linux"), std::string::npos);
}

TEST_F(WebUiBrowser, UnknownFragmentShowsTheFirstTab) {
  EXPECT_NE(render("nonsense").find("data-page=\"status\""), std::string::npos);
}

}  // namespace
