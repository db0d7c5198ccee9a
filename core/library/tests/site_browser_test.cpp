// The local server as Debian's headless chromium reaches it over the loopback bridge: a page of
// the server itself may call it; a page of another site in the same browser (an image, a form
// that posts, a fetch) and a name that a rebinding resolver points at the loopback address
// (here through /etc/hosts in a mount namespace of the browser's own) are refused before any
// page of the server runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "http_bridge.h"
#include "test_support.h"
#include "vesk-http-server.h"

namespace {

using vesk::http::HandlerRegistrar;
using vesk::http::Request;
using vesk::http::Response;

std::mutex g_lock;
std::set<std::string> g_reached;  // the "via" of every request that reached the probe

void probe(VeskContext*, const Request& req, Response& res) {
  for (const auto& arg : req.args) {
    if (arg.name == "via") {
      std::lock_guard<std::mutex> lock(g_lock);
      g_reached.insert(arg.value);
    }
  }
  vesk_http_res_append(&res, "probed", 6);
}

// A page of the server itself that calls the server, as the web UI does.
void own_page(VeskContext*, const Request&, Response& res) {
  static const std::string page =
      "<html><body><img src=\"/site_test/probe?via=own-img\">"
      "<script>fetch('/site_test/probe?via=own-fetch').then(r => r.text())"
      ".then(t => document.body.dataset.answer = t)</script></body></html>";
  vesk_http_res_append(&res, page.data(), page.size());
}

const HandlerRegistrar kSitePages("site_test", {{"probe", CONTENT_TYPE_TEXT_PLAIN, probe},
                                                {"page", CONTENT_TYPE_TEXT_HTML, own_page}});

bool reached(const std::string& via) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_reached.count(via) != 0;
}

class SiteBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    VESK_NEED_ROOT();  // /etc/hosts of the browser's own
    ASSERT_GT(server.port(), 0);
    ASSERT_GT(elsewhere.port(), 0);
  }

  // Loads the URL in the browser until its pages are done; the DOM it ends with.
  std::string chromium(const std::string& url) {
    vesk::test::write_file(profile.file("hosts"),
                           "127.0.0.1 localhost\n127.0.0.1 rebind.vesk-test.example\n");
    const std::string flags =
        "--headless --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --no-sandbox --user-data-dir=" +
        profile.path() + " --virtual-time-budget=5000 --dump-dom";
    std::string out;
    vesk::test::run_command("unshare -m sh -c 'mount --bind " + profile.file("hosts") +
                                " /etc/hosts && exec timeout 40 /usr/bin/chromium " + flags +
                                " \"$0\"' '" + url + "' 2>" + profile.file("stderr.txt"),
                            &out);
    return out;
  }

  vesk::test::LoopbackBridge server;
  // Another site: a loopback address of its own.
  vesk::test::LoopbackBridge elsewhere{nullptr, INADDR_LOOPBACK + 1};
  vesk::test::TempDir profile;
};

TEST_F(SiteBrowser, OwnPagesReachTheServerOtherSitesDoNot) {
  // The server's own page: its image and its fetch reach the probe.
  const std::string dom = chromium(server.url("/site_test/page"));
  EXPECT_NE(dom.find("data-answer=\"probed\""), std::string::npos) << dom;
  EXPECT_TRUE(reached("own-img"));
  EXPECT_TRUE(reached("own-fetch"));

  // A page of another site tries an image, a form that posts, and a fetch.
  const std::string probe = server.url("/site_test/probe?via=");
  elsewhere.addPage("/attack.html",
                    "<html><body><img src=\"" + probe +
                        "img\">"
                        "<iframe src=\"/form.html\"></iframe>"
                        "<script>fetch('" +
                        probe +
                        "fetch', {mode: 'no-cors'})"
                        ".finally(() => document.body.dataset.done = '1')</script></body></html>",
                    "text/html");
  elsewhere.addPage("/form.html",
                    "<html><body><form id=\"f\" method=\"POST\" action=\"" + probe +
                        "form\"><input name=\"a\" value=\"b\"></form>"
                        "<script>document.getElementById('f').submit()</script></body></html>",
                    "text/html");
  vesk::test::LogCapture log;
  const std::string attack = chromium(elsewhere.url("/attack.html"));
  EXPECT_NE(attack.find("data-done=\"1\""), std::string::npos) << attack;
  for (const char* via : {"img", "form", "fetch"}) EXPECT_FALSE(reached(via)) << via;
  // They reached the server, and it refused them.
  EXPECT_TRUE(log.contains("refusing a request from another site"));
  EXPECT_TRUE(log.contains("cross-site"));

  // A rebinding name that resolves to the loopback address: even the page is refused.
  log.clear();
  const std::string rebound = chromium(
      "http://rebind.vesk-test.example:" + std::to_string(server.port()) + "/site_test/page");
  EXPECT_EQ(rebound.find("data-answer"), std::string::npos) << rebound;
  EXPECT_TRUE(log.contains("Host \"rebind.vesk-test.example:" + std::to_string(server.port())));
}

}  // namespace
