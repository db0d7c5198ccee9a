// The daemon's start-up fill of the session's library table, run for real: every entry whose
// function exists is set, and the adapted entries reach the library's functions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include <cstring>
#include <string>
#include <vector>

#include "daemon-hooks.h"
#include "session-neighbours.h"
#include "vesk-unique.h"

namespace {

struct Entry {
  const char* name;
  bool set;
};

#define VESK_ENTRY(calls, member) \
  Entry { #member, (calls).member != nullptr }

// The entries the daemon must fill: all of them.
std::vector<Entry> wired_entries(const session_library_calls& c) {
  return {
      VESK_ENTRY(c, handle_unauthenticated_response),
      VESK_ENTRY(c, tunnel_entered_auth_state),
      VESK_ENTRY(c, identity_base_url),
      VESK_ENTRY(c, send_request),
      VESK_ENTRY(c, login_error_text),
      VESK_ENTRY(c, login_path_and_params),
      VESK_ENTRY(c, tdt_reauth_request),
      VESK_ENTRY(c, headless_start_async),
      VESK_ENTRY(c, headless_stop),
      VESK_ENTRY(c, set_headless_transport),
      VESK_ENTRY(c, geoinfo_update_and_check_if_allowed),
      VESK_ENTRY(c, get_steering_location),
      VESK_ENTRY(c, blacklist_handle_notice),
      VESK_ENTRY(c, blacklist_next_retry_delay),
      VESK_ENTRY(c, blacklist_clear),
      VESK_ENTRY(c, prepare_empty_certificate),
      VESK_ENTRY(c, posture_clear_cache),
      VESK_ENTRY(c, send_client_time_info),
      VESK_ENTRY(c, dem_set_office_detected),
      VESK_ENTRY(c, unauth_stop_http_requests),
      VESK_ENTRY(c, unauth_allow_http_requests),
  };
}
constexpr size_t kWiredCount = 21;

// A new entry of the table must be wired here.
static_assert(sizeof(session_library_calls) == kWiredCount * sizeof(void (*)()),
              "an entry of session_library_calls is not wired");

class ClientdHooks : public ::testing::Test {
 protected:
  void SetUp() override { daemon_fill_service_hooks(); }
  void TearDown() override {
    session_set_library_calls(nullptr);
    session_set_service_calls(nullptr);
  }
};

TEST_F(ClientdHooks, FillsEveryLibraryEntryThatHasAFunction) {
  const std::vector<Entry> entries = wired_entries(session_library());
  ASSERT_EQ(entries.size(), kWiredCount);
  for (const Entry& e : entries) EXPECT_TRUE(e.set) << e.name << " is empty";
}

TEST_F(ClientdHooks, FillsEveryServiceEntry) {
  const session_service_calls& s = session_service();
  const Entry entries[] = {
      VESK_ENTRY(s, send_cmd),
      VESK_ENTRY(s, send_ui_protobuf_cmd),
      VESK_ENTRY(s, send_login_result),
      VESK_ENTRY(s, send_status_message),
      VESK_ENTRY(s, configuration_changed),
      VESK_ENTRY(s, store_connect_args_file),
      VESK_ENTRY(s, reset_connect_args_file),
      VESK_ENTRY(s, set_upgrade_mode),
      VESK_ENTRY(s, sees_signin_link),
  };
  static_assert(sizeof(session_service_calls) == 9 * sizeof(void (*)()));
  for (const Entry& e : entries) EXPECT_TRUE(e.set) << e.name << " is empty";
}

// The adapted entries pass their arguments through: the registration code picks the login
// path's form, the error text gets its prefix.
TEST_F(ClientdHooks, AdaptedEntriesReachTheLibrary) {
  const session_library_calls& l = session_library();
  ASSERT_NE(l.login_path_and_params, nullptr);
  char path[512];
  ASSERT_TRUE(l.login_path_and_params("ws1", "http%3A%2F%2F127.0.0.1", 11, path, sizeof(path)));
  EXPECT_NE(std::strstr(path, "token_n_device_posture=true"), nullptr) << path;
  ASSERT_TRUE(l.login_path_and_params("ws1", "http%3A%2F%2F127.0.0.1", 3, path, sizeof(path)));
  EXPECT_NE(std::strstr(path, "state_by_post=true"), nullptr) << path;
  EXPECT_NE(std::strstr(path, "ws=ws1"), nullptr) << path;

  ASSERT_NE(l.login_error_text, nullptr);
  char text[256] = "unchanged";
  l.login_error_text(1, text, sizeof(text), true);
  EXPECT_EQ(std::strncmp(text, "&error=", 7), 0) << text;

}

// The identity requests carry the unauthenticated tunnel's stop request: with it set, a request
// to a peer that accepts and never answers ends at once instead of waiting out its timeout.
TEST_F(ClientdHooks, IdentityRequestsEndOnTheStopRequest) {
  const session_library_calls& l = session_library();
  ASSERT_NE(l.send_request, nullptr);
  vesk::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  l.unauth_stop_http_requests();
  char answer[64];
  const auto start = std::chrono::steady_clock::now();
  const int result = l.send_request(true, url.c_str(), nullptr, 0, answer, sizeof(answer));
  const auto took = std::chrono::steady_clock::now() - start;
  l.unauth_allow_http_requests();
  EXPECT_NE(result, 0);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
