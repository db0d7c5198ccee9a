// The dispatcher in the sandbox, answering on the real command-line socket: each command that needs
// no client session with its id, code and text in Text and Json mode, the JSON mode's persistence,
// request ids, and the commands that get no reply.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "daemon-settings.h"
#include "ipc-com.h"
#include "ipc-dispatch.h"
#include "reply_channel.h"
#include "sandbox.h"
#include "service-replies.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;

using Channel = vesk::service_test::ReplyChannel;
using vesk::service_test::Reply;

// Builds a command on the protobuf-c defaults. A negative format leaves the field absent, which
// the dispatcher treats differently from a format that was sent: absence ends a connection's JSON
// mode. The returned struct only borrows the payload pointer, so the string has to outlive it.
IPCCommand request(IPCCommandId id, const char* payload = nullptr, int format = -1) {
  IPCCommand cmd = IPC__COMMAND__INIT;
  cmd.command_id = id;
  // The generated field is a plain char*, while callers pass string literals, so nothing may write
  // through this pointer or free it.
  cmd.command_payload = const_cast<char*>(payload);
  if (format >= 0) {
    // Presence of an optional field is a flag of its own in protobuf-c; a value without the flag
    // counts as not sent.
    cmd.has_response_format = true;
    cmd.response_format = static_cast<IPCResponseFormat>(format);
  }
  return cmd;
}

// Parsing has to return 0 even for a command that is refused or stays unanswered; an empty result
// means that no reply came. The check is an EXPECT because a gtest ASSERT can't be used in a
// function that returns a value.
std::optional<Reply> ask(Channel& channel, IPCCommand cmd) {
  EXPECT_EQ(channel.parse(&cmd), 0);
  return channel.next();
}

TEST(IpcDispatch, SettingsCommandsAnswerTheirTexts) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    struct Case {
      IPCCommandId id;
      const char* payload;
      // Kept apart from the request's id because the two can differ: the get and set commands
      // answer under their own id, but Version, Support and Connect answer as Status.
      IPCCommandId reply_id;
      int code;
      std::string text;
    };
    // The order matters, since the cases share one sandbox and each get reads what an earlier set
    // left. Office mode goes 1, 0, 1, then 0 again: setting it back to "1" first is what makes the
    // set without a payload visible as a change to "0".
    const Case cases[] = {
        {IPC__COMMAND__ID__get_initial_pop, nullptr, IPC__COMMAND__ID__get_initial_pop, 0, ""},
        {IPC__COMMAND__ID__set_initial_pop, "pop1.example.net", IPC__COMMAND__ID__set_initial_pop,
         0, "Initial PoP address updated"},
        {IPC__COMMAND__ID__get_initial_pop, nullptr, IPC__COMMAND__ID__get_initial_pop, 0,
         "pop1.example.net"},
        {IPC__COMMAND__ID__set_initial_pop, "bad address", IPC__COMMAND__ID__set_initial_pop, 1,
         "Can't update initial PoP address. Contact your IT team or admin."},
        {IPC__COMMAND__ID__get_office_mode, nullptr, IPC__COMMAND__ID__get_office_mode, 0, "1"},
        {IPC__COMMAND__ID__set_office_mode, "0", IPC__COMMAND__ID__set_office_mode, 0,
         "Office mode detection preference updated"},
        {IPC__COMMAND__ID__get_office_mode, nullptr, IPC__COMMAND__ID__get_office_mode, 0, "0"},
        {IPC__COMMAND__ID__set_office_mode, "1", IPC__COMMAND__ID__set_office_mode, 0,
         "Office mode detection preference updated"},
        {IPC__COMMAND__ID__get_office_mode, nullptr, IPC__COMMAND__ID__get_office_mode, 0, "1"},
        {IPC__COMMAND__ID__set_office_mode, nullptr, IPC__COMMAND__ID__set_office_mode, 0,
         "Office mode detection preference updated"},
        {IPC__COMMAND__ID__get_office_mode, nullptr, IPC__COMMAND__ID__get_office_mode, 0, "0"},
        {IPC__COMMAND__ID__Version, nullptr, IPC__COMMAND__ID__Status, 0,
         "Vesk Client: 6.0.1.9678\n"},
        // Nothing to upload: the command line is told the error with the text.
        {IPC__COMMAND__ID__Support, nullptr, IPC__COMMAND__ID__Status, 14,
         "No support file to upload"},
        {IPC__COMMAND__ID__Connect, nullptr, IPC__COMMAND__ID__Status, 18,
         "Something went wrong. Contact your IT team or admin."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.id << " " << (c.payload ? c.payload : "(none)"));
      auto reply = ask(channel, request(c.id, c.payload));
      // Ends the whole lambda on failure, so the lines below never dereference an empty reply.
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id, c.reply_id);
      EXPECT_EQ(reply->code, c.code);
      EXPECT_EQ(reply->payload, c.text);
      // One request gives exactly one reply. A second one left in the channel would be taken for
      // the next case's answer.
      EXPECT_FALSE(channel.next());
    }
  });
}

TEST(IpcDispatch, SetLogLevelTakesZeroToFive) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    struct Case {
      // Separates a missing level from a level of 0: the first case carries 0 with the flag off
      // and gets level 1, while the last sends a real 0 and gets level 0.
      bool has_code;
      int level;
      int code;
      const char* text;
    };
    // Both edges are tried from either side: 0 and 5 are accepted, -1 and 6 come back with code 1.
    for (const Case& c :
         {Case{false, 0, 0, "Log level set to 1"}, Case{true, 5, 0, "Log level set to 5"},
          Case{true, 6, 1, "Invalid log level"}, Case{true, -1, 1, "Invalid log level"},
          Case{true, 0, 0, "Log level set to 0"}}) {
      SCOPED_TRACE(c.level);
      IPCCommand cmd = request(IPC__COMMAND__ID__set_log_level);
      cmd.has_command_code = c.has_code;
      cmd.command_code = c.level;
      auto reply = ask(channel, cmd);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->code, c.code);
      EXPECT_EQ(reply->payload, c.text);
    }
  });
}

// A connection's JSON mode: set by a Json request, kept by a Protobuf one, cleared by Text or no
// format; it also shapes the session's status messages to the run on that connection.
TEST(IpcDispatch, JsonModePersistsUntilATextRequest) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    IPCCommand version = request(IPC__COMMAND__ID__Version, nullptr, IPC__RESPONSE__FORMAT__Json);
    version.has_request_id = true;
    version.request_id = 41;
    auto reply = ask(channel, version);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id, 41u);
    vesk::cjson_ptr doc(cJSON_Parse(reply->payload.c_str()));
    ASSERT_TRUE(doc) << reply->payload;
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "type")->valuestring, "version");
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "version")->valuestring, "6.0.1.9678");
    // The build number is a JSON number, equal to the last part of the version string.
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "build_number")->valueint, 9678);

    // Sends a status that answers no request, so its shape shows the mode the connection was left
    // in. Such a message carries request id 0; the fallback of 1 makes a missing message fail the
    // comparison too.
    const auto unsolicited_is_json = [&] {
      service_server_send_cmd(IPC__COMMAND__ID__Status, 0, "Vesk client is disconnected");
      auto r = channel.next();
      EXPECT_TRUE(r);
      EXPECT_EQ(r ? r->request_id : 1u, 0u);
      // Plain status text starts with a letter, so an opening brace is enough to tell JSON from
      // it.
      return r && !r->payload.empty() && r->payload[0] == '{';
    };
    EXPECT_TRUE(unsolicited_is_json());
    // Asking also takes the command's own reply off the channel; otherwise the next check would
    // read that reply instead of the status.
    ASSERT_TRUE(ask(channel, request(IPC__COMMAND__ID__get_office_mode, nullptr,
                                     IPC__RESPONSE__FORMAT__Protobuf)));
    EXPECT_TRUE(unsolicited_is_json());
    // No format is given here, which switches the connection back to text.
    ASSERT_TRUE(ask(channel, request(IPC__COMMAND__ID__get_office_mode)));
    EXPECT_FALSE(unsolicited_is_json());
  });
}

TEST(IpcDispatch, SomeCommandsGetNoReply) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    for (int id : {0, 1, 7, 8, 10, 12, 14, 19, 25, 28, 99}) {
      SCOPED_TRACE(id);
      // Silence is not failure: ask still expects the parse to return 0 for each of these ids.
      EXPECT_FALSE(ask(channel, request(static_cast<IPCCommandId>(id))));
    }
    // Diagnostics are the UI's: from the command line the request is ignored.
    EXPECT_FALSE(ask(channel, request(IPC__COMMAND__ID__Diagnostics)));
    // Checked after the unanswered commands, because a handler that sends nothing must still leave
    // the in-handler state off when it returns.
    EXPECT_FALSE(service_reply_in_handler());
  });
}

TEST(IpcDispatch, SupportArchiveStaysItsDocumentInJsonMode) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    IPCCommand cmd =
        request(IPC__COMMAND__ID__support_archive, nullptr, IPC__RESPONSE__FORMAT__Json);
    auto reply = ask(channel, cmd);
    ASSERT_TRUE(reply);
    // The reply's id is Status, yet its document keeps the type "support_archive", so a JSON
    // reader has to go by the type and not by the id.
    EXPECT_EQ(reply->id, IPC__COMMAND__ID__Status);
    EXPECT_EQ(reply->code, 14);
    vesk::cjson_ptr doc(cJSON_Parse(reply->payload.c_str()));
    ASSERT_TRUE(doc) << reply->payload;
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "type")->valuestring, "support_archive");

    // A credential path outside the rule is refused before anything reads it.
    IPCCfg cfg = IPC__CFG__INIT;
    // The path lies outside the working path given next to it.
    cfg.cred_file_path = const_cast<char*>("/etc/shadow");
    cfg.working_path = const_cast<char*>("/home/user");
    IPCCommand users = request(IPC__COMMAND__ID__Users);
    // The command holds only a pointer to the configuration, and passing the command by value
    // copies just that pointer, so cfg must stay alive until the reply is in.
    users.command_cfg = &cfg;
    reply = ask(channel, users);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 14);
  });
}

}  // namespace
