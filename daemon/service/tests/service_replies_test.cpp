// Replies and pushes over the real sockets: the command line's and the UI's servers with peers
// on Unix sockets. Where each message goes (the requester's own connection, the session's
// holder, the current UI), the status document and its sign-in link, the kept texts, the
// configuration frame and user notifications.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "UiIpcServer.h"
#include "reply_channels.h"
#include "service-replies.h"
#include "test_support.h"
#include "ui_peer.h"
#include "vesk-status.h"
#include "vesk-unique.h"

namespace {

using vesk::test::Received;
using vesk::test::UiPeer;
using Peer = vesk::test::ReplyChannels::Peer;

constexpr uid_t kAlice = 4321;
constexpr uid_t kMallory = 4322;

class ServiceReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    channels_.open();
    if (HasFatalFailure()) return;
    service_set_session_view({});
    service_kept_texts_clear();
    service_server_send_update_message(UPDATE__STATUS__Idle, "", "");  // clears the kept update
  }
  void TearDown() override {
    channels_.close();
    service_reply_context_end();
  }
  Peer connect(int source, uid_t uid) {
    Peer p = channels_.connect(source, uid);
    if (source == REPLY_SOURCE_UI) {
      EXPECT_TRUE(vesk::test::eventually([] { return service_ui_connected(); }));
    }
    return p;
  }
  // Sends as the service does while it handles a request of that peer.
  static ssize_t answer(const Peer& from, IPCCommandId type, const char* text) {
    service_reply_context_begin(from.target(), 7);
    const ssize_t n = service_server_send_cmd(type, 0, text);
    service_reply_context_end();
    return n;
  }
  // A request of that peer that starts the session.
  static void start_session(const Peer& from) {
    service_reply_context_begin(from.target(), 8);
    service_replies_claim_session();
    service_reply_context_end();
  }
  static std::string field(const std::string& json, const char* name) {
    vesk::cjson_ptr doc(cJSON_Parse(json.c_str()));
    const cJSON* item = doc ? cJSON_GetObjectItem(doc.get(), name) : nullptr;
    if (item == nullptr) return "<missing>";
    return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "null" : "<other>";
  }

  vesk::test::ReplyChannels channels_;
};

// An answer goes back on the connection of its request, and nowhere else: neither to another
// run of the command line nor to the current UI (a peer of another user connected later).
TEST_F(ServiceReplies, EachAnswerGoesBackOnItsOwnConnection) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer alice_ui = connect(REPLY_SOURCE_UI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  Peer mallory_ui = connect(REPLY_SOURCE_UI, kMallory);  // the current UI now
  struct Case {
    const char* name;
    const Peer* from;
    IPCCommandId type;
    const Peer* to;
  };
  const Case cases[] = {
      {"a command line's answer", &alice, IPC__COMMAND__ID__Users, &alice},
      {"a UI's answer, not the current one's", &alice_ui, IPC__COMMAND__ID__Users, &alice_ui},
      {"a prompt during a UI request", &alice_ui, IPC__COMMAND__ID__MFA_needed, &alice_ui},
      {"the sign-in link of a command line's request goes to its user's UI", &alice,
       IPC__COMMAND__ID__ExternalBrowser, &alice_ui},
      {"an update offer likewise", &alice, IPC__COMMAND__ID__update_start, &alice_ui},
      {"the other user's answer", &mallory, IPC__COMMAND__ID__Users, &mallory},
  };
  const Peer* all[] = {&alice, &alice_ui, &mallory, &mallory_ui};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(answer(*c.from, c.type, c.name), 0);
    std::optional<Received> got = c.to->peer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.type);
    EXPECT_EQ(got->payload, c.name);
    for (const Peer* other : all) {
      if (other != c.to) {
        EXPECT_FALSE(other->peer->next(100).has_value());
      }
    }
  }
}

// The session's own messages go to the run that started it (and its user's UI), never to
// another user's run or UI; the state pushes go to the current UI too; once that run is gone
// they are dropped. An update's progress follows the run that asked for the update.
TEST_F(ServiceReplies, TheSessionsMessagesGoToItsHolder) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  Peer mallory_ui = connect(REPLY_SOURCE_UI, kMallory);
  // Nobody holds a session: its messages go nowhere.
  EXPECT_LT(service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, "nobody's"), 0);
  start_session(alice);
  struct Case {
    IPCCommandId type;
    bool to_current_ui;
  };
  const Case cases[] = {
      {IPC__COMMAND__ID__Verbose, false},         {IPC__COMMAND__ID__ExternalBrowser, false},
      {IPC__COMMAND__ID__MFA_needed, false},      {IPC__COMMAND__ID__SMS_needed, false},
      {IPC__COMMAND__ID__SMS_code_needed, false}, {IPC__COMMAND__ID__Status, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_GT(service_server_send_cmd(c.type, 0, "https://signin.test/alice"), 0);
    auto got = alice.peer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.type);
    EXPECT_FALSE(mallory.peer->next(100).has_value());
    auto pushed = mallory_ui.peer->next(c.to_current_ui ? 3000 : 100);
    EXPECT_EQ(pushed.has_value(), c.to_current_ui);
    // The state push to another user's UI carries no sign-in link.
    if (pushed) {
      EXPECT_EQ(field(pushed->payload, "sso_url"), "null") << pushed->payload;
    }
  }
  // A resend of the same run (a new request id) keeps the session with it.
  start_session(alice);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, "resent"), 0);
  ASSERT_TRUE(alice.peer->next());

  // The update's progress follows whoever asked for it, here mallory.
  service_reply_context_begin(mallory.target(), 9);
  service_replies_claim_update();
  service_reply_context_end();
  ASSERT_GT(service_server_send_update_message(UPDATE__STATUS__Installing, "6.1.0.1", "p.deb"), 0);
  ASSERT_TRUE(mallory.peer->next());
  EXPECT_FALSE(alice.peer->next(100).has_value());
  ASSERT_TRUE(mallory_ui.peer->next());  // the current UI shows the update's state

  alice.peer.reset();  // the run is gone
  EXPECT_TRUE(vesk::test::eventually(
      [&] { return service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, "gone") < 0; }));
}

// The session's prompts are answered on the command line: they go to the run that waits for
// them and never to its user's UI as well, where its progress and sign-in link show too.
TEST_F(ServiceReplies, PromptsGoToTheRunNotToItsUsersUi) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer alice_ui = connect(REPLY_SOURCE_UI, kAlice);
  start_session(alice);
  struct Case {
    IPCCommandId type;
    bool to_ui;
  };
  const Case cases[] = {
      {IPC__COMMAND__ID__Verbose, true},          {IPC__COMMAND__ID__ExternalBrowser, true},
      {IPC__COMMAND__ID__MFA_needed, false},      {IPC__COMMAND__ID__SMS_needed, false},
      {IPC__COMMAND__ID__SMS_code_needed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_GT(service_server_send_cmd(c.type, 0, "https://signin.test/alice"), 0);
    const auto got = alice.peer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.type);
    const auto shown = alice_ui.peer->next(c.to_ui ? 3000 : 100);
    ASSERT_EQ(shown.has_value(), c.to_ui);
    if (shown) {
      EXPECT_EQ(shown->id, c.type);
    }
  }
}

// Who may act for the session (ask for its SMS code): its own user and root; neither another
// member nor a caller nobody knows, nor anything outside a request; anyone while nobody holds it.
TEST_F(ServiceReplies, TheSessionsUserAndRootActForIt) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  Peer root = connect(REPLY_SOURCE_CLI, 0);
  auto acts = [](const reply_target& from) {
    service_reply_context_begin(from, 30);
    const bool holds = service_replies_caller_holds_session();
    service_reply_context_end();
    return holds;
  };
  EXPECT_TRUE(acts(mallory.target()));  // nobody holds a session yet
  start_session(alice);
  reply_target unknown = mallory.target();
  unknown.uid_known = false;
  unknown.uid = kAlice;
  struct Case {
    const char* name;
    reply_target from;
    bool holds;
  };
  const Case cases[] = {
      {"its user", alice.target(), true},
      {"root", root.target(), true},
      {"another member", mallory.target(), false},
      {"a caller nobody knows", unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acts(c.from), c.holds);
  }
  EXPECT_FALSE(service_replies_caller_holds_session());  // outside a request
}

// A session a UI started: its private pushes go to that user's UI only, and the state to the
// current UI (another user's, connected later) and to the holder's UI as well.
TEST_F(ServiceReplies, AUisSessionKeepsItsPushesWhenAnotherUiIsCurrent) {
  Peer alice_ui = connect(REPLY_SOURCE_UI, kAlice);
  start_session(alice_ui);
  Peer mallory_ui = connect(REPLY_SOURCE_UI, kMallory);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, "https://signin.test/a"),
            0);
  ASSERT_TRUE(alice_ui.peer->next());
  EXPECT_FALSE(mallory_ui.peer->next(100).has_value());
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__Status, 0, "Connected"), 0);
  const auto theirs = mallory_ui.peer->next();
  const auto hers = alice_ui.peer->next();
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(hers);
  EXPECT_EQ(field(hers->payload, "message"), "Connected");
  EXPECT_EQ(field(theirs->payload, "message"), "Connected");
}

// A stop from another run ends the session: the run that waits for its connect hears of it
// (not as an answer to anything), and a run that stops its own session is told once.
TEST_F(ServiceReplies, TheWaitingRunHearsThatItsSessionEnded) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  start_session(alice);
  service_reply_context_begin(mallory.target(), 12);
  service_replies_tell_session_run(0, "Disconnected");
  service_reply_context_end();
  auto told = alice.peer->next();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->id, IPC__COMMAND__ID__Status);
  EXPECT_EQ(told->payload, "Disconnected");
  EXPECT_FALSE(mallory.peer->next(100).has_value());
  service_reply_context_begin(alice.target(), 13);
  service_replies_tell_session_run(0, "Disconnected");
  service_reply_context_end();
  EXPECT_FALSE(alice.peer->next(100).has_value());
}

// The reply form is the request's and its connection's, never the daemon's: one caller's JSON
// request changes nothing in another's replies, in the later answer a worker sends for a text
// request, or in the pushes to a run whose connection asked for text; a request without a text
// form of its own (Protobuf) keeps its connection's latest; a UI outside a request always gets
// the document.
TEST_F(ServiceReplies, EachCallerGetsTheFormItAskedFor) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  Peer ui = connect(REPLY_SOURCE_UI, kMallory);
  // A request of that peer, its form set as the dispatcher sets it (none: a Protobuf request).
  auto request = [](const Peer& from, std::optional<bool> json) {
    service_reply_context_begin(from.target(), 20);
    if (json) service_reply_set_json(*json);
  };
  auto expect_form = [](const Peer& p, const char* message, bool document) {
    const std::optional<Received> got = p.peer->next();
    ASSERT_TRUE(got) << message;
    if (document) {
      EXPECT_EQ(field(got->payload, "message"), message) << got->payload;
    } else {
      EXPECT_EQ(got->payload, message);
    }
  };

  // Alice starts the session with a text request whose answer comes later (a stop's, from the
  // disconnect lane).
  request(alice, false);
  service_replies_claim_session();
  const service_reply_context later = service_reply_context_save();
  service_reply_context_end();
  request(mallory, true);
  ASSERT_GT(service_server_send_status_message(0, "hers", false), 0);
  service_reply_context_end();
  expect_form(mallory, "hers", true);
  std::thread lane([&] {
    service_reply_context_resume(later);
    service_server_send_status_message(0, "Disconnected", false);
    service_reply_context_end();
  });
  lane.join();
  expect_form(alice, "Disconnected", false);
  // The session's result, and the end of the session told from another's request.
  ASSERT_GT(service_server_send_status_message(0, "Connected", false), 0);
  expect_form(alice, "Connected", false);
  expect_form(ui, "Connected", true);
  request(mallory, std::nullopt);
  ASSERT_GT(service_server_send_status_message(0, "still hers", false), 0);
  service_replies_tell_session_run(0, "Ended");
  service_reply_context_end();
  expect_form(mallory, "still hers", true);
  expect_form(alice, "Ended", false);
  request(alice, std::nullopt);
  ASSERT_GT(service_server_send_status_message(0, "still text", false), 0);
  service_reply_context_end();
  expect_form(alice, "still text", false);

  // Alice's run asks for JSON from now on (a resend of its request), mallory for text.
  request(alice, true);
  service_reply_context_end();
  request(mallory, false);
  ASSERT_GT(service_server_send_status_message(0, "text now", false), 0);
  service_replies_tell_session_run(0, "Ended");
  service_reply_context_end();
  expect_form(mallory, "text now", false);
  expect_form(alice, "Ended", true);
  ASSERT_GT(service_server_send_status_message(0, "Connected", false), 0);
  expect_form(alice, "Connected", true);
  expect_form(ui, "Connected", true);
  EXPECT_FALSE(mallory.peer->next(100).has_value());
}

// The pending sign-in link reaches the session's own user alone: a status document asked for by
// another member has none, nor do the kept texts that member's request sees.
TEST_F(ServiceReplies, TheSignInLinkIsTheSessionUsersAlone) {
  Peer alice = connect(REPLY_SOURCE_CLI, kAlice);
  Peer mallory = connect(REPLY_SOURCE_CLI, kMallory);
  service_session_view view;
  view.is_authentication_pending = [] { return true; };
  service_set_session_view(view);
  start_session(alice);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, "https://signin.test/x"),
            0);
  ASSERT_TRUE(alice.peer->next());
  struct Case {
    const Peer* who;
    const char* link;
  };
  const Case cases[] = {{&alice, "https://signin.test/x"}, {&mallory, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    service_reply_context_begin(c.who->target(), 10);
    service_reply_set_json(true);
    ASSERT_GT(service_server_send_status_message(0, "pending", false), 0);
    std::string full;
    ASSERT_TRUE(build_full_status_json(false, &full));
    const std::string kept = service_kept_texts_get().browser_url;
    service_reply_context_end();
    auto got = c.who->peer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(field(got->payload, "sso_url"), c.link) << got->payload;
    EXPECT_EQ(field(full, "sso_url"), c.link) << full;
    EXPECT_EQ(kept, std::string(c.link) == "null" ? "" : c.link);
  }
}

TEST_F(ServiceReplies, StatusBecomesTheDocumentInJsonMode) {
  Peer cli = connect(REPLY_SOURCE_CLI, 0);
  service_reply_context_begin(cli.target(), 1);
  service_reply_set_json(true);
  ASSERT_GT(service_server_send_status_message(-84, "", false), 0);
  auto r = cli.peer->next();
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

  // Connected with a location and a pending sign-in URL (root sees it).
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
  ASSERT_TRUE(cli.peer->next());
  ASSERT_GT(service_server_send_status_message(0, "ok", false), 0);
  r = cli.peer->next();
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
  ASSERT_TRUE(cli.peer->next());
  service_reply_context_end();
  EXPECT_EQ(service_kept_texts_get().browser_url, "");
}

TEST_F(ServiceReplies, TextStatusCarriesTheKeptUpdateMessage) {
  Peer cli = connect(REPLY_SOURCE_CLI, 0);
  service_reply_context_begin(cli.target(), 1);
  ASSERT_GT(
      service_server_send_update_message(UPDATE__STATUS__Ready_to_install, "6.1.0.1", "vesk.deb"),
      0);
  auto r = cli.peer->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, IPC__COMMAND__ID__update_msg);
  ASSERT_GT(service_server_send_cmd(IPC__COMMAND__ID__Status, 0, "Vesk client is disconnected"), 0);
  service_reply_context_end();
  r = cli.peer->next();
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
  Peer ui = connect(REPLY_SOURCE_UI, 0);
  auto r = ui.peer->next();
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
  Peer ui = connect(REPLY_SOURCE_UI, 0);
  EXPECT_EQ(service_server_send_user_notification("", nullptr), 0);
  const std::string long_title(300, 't');
  ASSERT_GT(service_server_send_user_notification(long_title.c_str(), "Body"), 0);
  auto r = ui.peer->next();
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
