// Replies and pushes over the real channels: the reply pipe (a FIFO in a temporary directory,
// written through the daemon's non-blocking queue) and the UI socket server with a UI peer on
// a Unix socket. Where each message goes, the status document, the kept texts, the
// configuration frame and user notifications.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PipeFraming.h"
#include "UiIpcServer.h"
#include "ipc-com.h"
#include "reply_channels.h"
#include "service-replies.h"
#include "test_support.h"
#include "ui_peer.h"
#include "vesk-status.h"
#include "vesk-unique.h"

namespace {

using vesk::test::decode;
using vesk::test::Received;
using vesk::test::UiPeer;

class ServiceReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    channels_.open();
    if (HasFatalFailure()) return;
    service_set_json_mode(false);
    service_set_session_view({});
    service_kept_texts_clear();
    service_server_send_update_message(UPDATE__STATUS__Idle, "", "");  // clears the kept update
    drain_pipe();
  }
  void TearDown() override {
    channels_.close();
    service_reply_context_end();
  }
  std::unique_ptr<UiPeer> connect_ui() {
    auto peer = std::make_unique<UiPeer>(channels_.uiSocket());
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(vesk::test::eventually([] { return service_ui_connected(); }));
    return peer;
  }
  std::optional<Received> from_pipe() {
    reader_.pull(channels_.pipe.get());
    std::string_view body;
    if (!reader_.next(&body)) return std::nullopt;
    return decode(body);
  }
  void drain_pipe() {
    while (from_pipe()) {
    }
  }

  vesk::test::ReplyChannels channels_;
  vesk::platform::PipeFrameReader reader_;
};

TEST_F(ServiceReplies, EachMessageTakesItsRoute) {
  // Without a UI everything goes to the pipe.
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, "progress"), 0);
  auto r = from_pipe();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, IPC__COMMAND__ID__Verbose);
  EXPECT_EQ(r->payload, "progress");

  auto ui = connect_ui();
  struct Case {
    const char* name;
    int context;  // -1 outside a request, else the request's source
    IPCCommandId type;
    bool to_ui;
  };
  const Case cases[] = {
      {"progress outside a request", -1, IPC__COMMAND__ID__Verbose, true},
      {"MFA prompt", -1, IPC__COMMAND__ID__MFA_needed, false},
      {"SMS prompt", -1, IPC__COMMAND__ID__SMS_needed, false},
      {"SMS code prompt", -1, IPC__COMMAND__ID__SMS_code_needed, false},
      {"reply to the command line", REPLY_SOURCE_PIPE, IPC__COMMAND__ID__Users, false},
      {"browser URL during a command-line request", REPLY_SOURCE_PIPE,
       IPC__COMMAND__ID__ExternalBrowser, true},
      {"update start during a command-line request", REPLY_SOURCE_PIPE,
       IPC__COMMAND__ID__update_start, true},
      {"reply to the UI", REPLY_SOURCE_UI, IPC__COMMAND__ID__Users, true},
      {"MFA prompt during a UI request", REPLY_SOURCE_UI, IPC__COMMAND__ID__MFA_needed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.context >= 0) service_reply_context_begin(c.context, 7);
    ASSERT_GT(service_server_send_cmd(c.type, 0, c.name), 0);
    service_reply_context_end();
    std::optional<Received> got = c.to_ui ? ui->next() : from_pipe();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.type);
    EXPECT_EQ(got->payload, c.name);
    EXPECT_FALSE(c.to_ui ? from_pipe().has_value() : ui->next(100).has_value());
  }
}

TEST_F(ServiceReplies, StatusBecomesTheDocumentInJsonMode) {
  service_set_json_mode(true);
  service_reply_context_begin(REPLY_SOURCE_PIPE, 1);
  ASSERT_GT(service_server_send_status_message(-84, "", false), 0);
  service_reply_context_end();
  auto r = from_pipe();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 84);
  vesk::cjson_ptr doc(cJSON_Parse(r->payload.c_str()));
  ASSERT_TRUE(doc) << r->payload;
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "type")->valuestring, "status");
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "code")->valueint, 84);
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "message")->valuestring, vesk_get_err_str(84));
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "state")->valuestring, "STATE_ERROR");
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(doc.get(), "authentication_pending")));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(doc.get(), "sso_url")));

  // Connected with a location and a pending sign-in URL.
  service_session_view view;
  view.client_state = [] { return 3; };
  view.is_authentication_pending = [] { return true; };
  view.client_location = [](double* la, double* lo) {
    *la = 52.5;
    *lo = 13.4;
    return true;
  };
  service_set_session_view(view);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, "https://signin.test/x"),
            0);
  ASSERT_TRUE(from_pipe());
  ASSERT_GT(service_server_send_status_message(0, "ok", false), 0);
  r = from_pipe();
  ASSERT_TRUE(r);
  doc.reset(cJSON_Parse(r->payload.c_str()));
  ASSERT_TRUE(doc) << r->payload;
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "state")->valuestring, "STATE_AUTHENTICATED");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "connection"), "access_level")
                   ->valuestring,
               "internetAndWAN");
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "client_latitude")->valuedouble, 52.5);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc.get(), "authentication_pending")));
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "sso_url")->valuestring, "https://signin.test/x");

  // A status without the auth flag forgets the URL.
  service_server_send_cmd_with_auth_state(IPC__COMMAND__ID__Status, 0, "done", false, false);
  ASSERT_TRUE(from_pipe());
  EXPECT_EQ(service_kept_texts_get().browser_url, "");
}

TEST_F(ServiceReplies, TextStatusCarriesTheKeptUpdateMessage) {
  ASSERT_GT(
      service_server_send_update_message(UPDATE__STATUS__Ready_to_install, "6.1.0.1", "vesk.deb"),
      0);
  auto r = from_pipe();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, IPC__COMMAND__ID__update_msg);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__Status, 0, "Vesk client is disconnected"), 0);
  r = from_pipe();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload,
            "\nNew client version is available [6.1.0.1], please run 'vesk-sdp update'\n"
            "Vesk client is disconnected");
}

TEST_F(ServiceReplies, ConfigurationFrameReachesTheFirstUi) {
  service_configuration configuration;
  configuration.has_support_type = true;
  configuration.support_type = 2;
  configuration.support_message = "Call the desk";
  configuration.always_on = true;
  service_server_configuration_changed(&configuration);
  auto ui = connect_ui();
  auto r = ui->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, IPC__COMMAND__ID__configuration);
  EXPECT_EQ(r->format, IPC__RESPONSE__FORMAT__Json);
  EXPECT_EQ(
      r->payload,
      R"({"type":"configuration","code":0,"support_type":2,"support_message":"Call the desk","always_on":true})");
}

TEST_F(ServiceReplies, UserNotificationsGoToTheUiOnly) {
  EXPECT_EQ(service_server_send_user_notification("Title", "Body"), -107);
  EXPECT_EQ(service_server_send_ui_cmd(IPC__COMMAND__ID__Status, 0, "x"), -107);
  EXPECT_FALSE(from_pipe());
  auto ui = connect_ui();
  EXPECT_EQ(service_server_send_user_notification("", nullptr), 0);
  const std::string long_title(300, 't');
  ASSERT_GT(service_server_send_user_notification(long_title.c_str(), "Body"), 0);
  auto r = ui->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, IPC__COMMAND__ID__user_notification);
  EXPECT_EQ(r->format, IPC__RESPONSE__FORMAT__Protobuf);
  IPCUserNotification* note = ipc__user_notification__unpack(
      nullptr, r->payload.size(), reinterpret_cast<const uint8_t*>(r->payload.data()));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(std::string(note->title), std::string(256, 't'));
  EXPECT_STREQ(note->body, "Body");
  ipc__user_notification__free_unpacked(note, nullptr);
}

}  // namespace
