// The telemetry sink: the messages each operation hands to the send callback (compared in the
// schema's text form), what it answers, the skip rule, the state mapping and the callbacks that
// cannot send.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientCommTelemetry.h"
#include "dem_logs.h"

namespace vesk::dem {
namespace {

using test::DemLogs;
namespace telemetry = ::proto::dem_endpoint_telemetry;
using Message = ClientCommTelemetry::Message;

// Gives the message as one line of text format, which prints just the fields that are set. An
// exact comparison therefore also shows that nothing else was filled in. Single-line mode can
// leave a space after the last field, and it is trimmed so that the expected texts need not carry
// it.
std::string text(const Message& message) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(message, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Keeps the text of a message rather than the message, so nothing refers to it once the callback
// has returned. The callback holds a pointer to this object: it must stay in place and outlive the
// sink that was given the callback. Its answer of true means the message was taken.
struct Sent {
  std::vector<std::string> messages;
  ClientCommTelemetry::SendCallback callback() {
    return [this](const Message& message) {
      messages.push_back(text(message));
      return true;
    };
  }
};

// What StateSnapshot{0, true, false} must print as. The two flags differ so that swapping them
// would show.
constexpr const char* kState =
    "state { tunnel_state: DEM_TUNNEL_STATE_CONNECTED traceroute: true service: false }";

TEST(ClientCommTelemetry, MessagesOfEachOperation) {
  DemLogs logs;
  Sent sent;
  ClientCommTelemetry sink(sent.callback(), [] { return StateSnapshot{0, true, false}; });
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string message;  // empty: nothing sent
  };
  // Left open on purpose: the rows below add the event's fields and the closing brace.
  const std::string event = std::string(kState) + " trigger: DEM_TELEMETRY_TRIGGER_EVENT event { ";
  const std::vector<Case> cases = {
      {"periodic", [&] { return sink.sendPeriodicTelemetry(); },
       std::string(kState) + " trigger: DEM_TELEMETRY_TRIGGER_PERIODIC"},
      {"sdp update", [&] { return sink.sendSdpUpdateEvent(); },
       event + "event_type: DEM_EVENT_TYPE_SDP_UPDATE result: DEM_EVENT_RESULT_SUCCESS }"},
      {"report failure with reason",
       [&] {
         // A reason alone is enough for a failure to be sent, and the empty text leaves error_msg
         // out of the message.
         return sink.sendReportEvent(false, telemetry::DEM_FAILURE_REASON_NO_HTTP_RESPONSE, "");
       },
       event + "event_type: DEM_EVENT_TYPE_REPORT result: DEM_EVENT_RESULT_FAILURE "
               "failure_reason: DEM_FAILURE_REASON_NO_HTTP_RESPONSE }"},
      {"report failure skipped", [&] { return sink.sendReportEvent(false, {}, ""); }, ""},
      {"traceroute report failure with text",
       [&] { return sink.sendTracerouteReportEvent(false, {}, "boom"); },
       event + "event_type: DEM_EVENT_TYPE_REPORT_TRACEROUTE result: DEM_EVENT_RESULT_FAILURE "
               "error_msg: \"boom\" }"},
      {"report success", [&] { return sink.sendReportEvent(true, {}, ""); },
       event + "event_type: DEM_EVENT_TYPE_REPORT result: DEM_EVENT_RESULT_SUCCESS }"},
      {"spm config success", [&] { return sink.sendSpmConfigEvent(true, {}, ""); },
       event + "event_type: DEM_EVENT_TYPE_SPM_CONFIG result: DEM_EVENT_RESULT_SUCCESS }"},
      {"dem config success sends nothing",
       [&] { return sink.sendDemConfigEvent(true, telemetry::DEM_FAILURE_REASON_PUBLIC_IP, "x"); },
       ""},
      {"dem config failure",
       [&] {
         // With both a reason and a text, both fields appear. The row before passes them with a
         // success, and still nothing is sent.
         return sink.sendDemConfigEvent(false, telemetry::DEM_FAILURE_REASON_CONFIG_PARSE_FAILED,
                                        "bad");
       },
       event + "event_type: DEM_EVENT_TYPE_DEM_CONFIG result: DEM_EVENT_RESULT_FAILURE "
               "failure_reason: DEM_FAILURE_REASON_CONFIG_PARSE_FAILED error_msg: \"bad\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.messages.clear();
    // True is expected for the rows that send nothing too: skipping a message is not a failed
    // send.
    EXPECT_TRUE(c.call());
    if (c.message.empty()) {
      EXPECT_TRUE(sent.messages.empty());
    } else {
      // Comparing the whole list also checks that exactly one message went out.
      EXPECT_EQ(sent.messages, std::vector<std::string>{c.message});
    }
  }
  // One line over the whole table, from the report failure with neither reason nor text. The DEM
  // configuration success is silent and must not add a second.
  EXPECT_EQ(logs.sink().count("Failure without reason or message (skip telemetry)"), 1u);
}

TEST(ClientCommTelemetry, TunnelStateMapping) {
  Sent sent;
  std::int32_t state = 0;
  // The provider reads the variable by reference, so one sink serves all rows. This works only if
  // the sink asks for the state at each send and does not keep the first answer.
  ClientCommTelemetry sink(sent.callback(), [&] { return StateSnapshot{state, false, true}; });
  const std::vector<std::pair<std::int32_t, const char*>> rows = {
      {0, "DEM_TUNNEL_STATE_CONNECTED"},
      {1, "DEM_TUNNEL_STATE_DISCONNECTED"},
      {2, "DEM_TUNNEL_STATE_IN_OFFICE"},
      {3, "DEM_TUNNEL_STATE_DISCONNECTED_NO_SDP_USERS"},
      {4, "DEM_TUNNEL_STATE_CONNECTED_WEB_ONLY"},
      {5, "DEM_TUNNEL_STATE_UNKNOWN"},
      {7, "DEM_TUNNEL_STATE_UNKNOWN"},
      {-1, "DEM_TUNNEL_STATE_UNKNOWN"},
  };
  for (const auto& [value, name] : rows) {
    // Must be set before the send. Values 0 to 4 have names of their own; 5, 7 and -1 lie outside
    // them and give UNKNOWN.
    state = value;
    sent.messages.clear();
    ASSERT_TRUE(sink.sendPeriodicTelemetry());
    EXPECT_EQ(sent.messages, std::vector<std::string>{std::string("state { tunnel_state: ") + name +
                                                      " traceroute: false service: true } trigger: "
                                                      "DEM_TELEMETRY_TRIGGER_PERIODIC"});
  }
  // Without a provider: disconnected, both flags false.
  ClientCommTelemetry bare(sent.callback(), nullptr);
  sent.messages.clear();
  ASSERT_TRUE(bare.sendSdpUpdateEvent());
  // Stops the test here if nothing was sent, as the next line reads the first element.
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_TRUE(sent.messages[0].starts_with(
      "state { tunnel_state: DEM_TUNNEL_STATE_DISCONNECTED traceroute: false service: false }"));
}

TEST(ClientCommTelemetry, CallbacksThatCannotSend) {
  DemLogs logs;
  ClientCommTelemetry none(nullptr, nullptr);
  // Without a callback the periodic send answers true and logs nothing, while the five event calls
  // below answer false and log one line each.
  EXPECT_TRUE(none.sendPeriodicTelemetry());
  EXPECT_EQ(logs.sink().count("Telemetry callback not defined"), 0u);
  EXPECT_FALSE(none.sendSdpUpdateEvent());
  EXPECT_FALSE(none.sendReportEvent(true, {}, ""));
  // The failures here carry a text, since one with neither reason nor text would be skipped. The
  // DEM configuration call has to be a failure, as its success sends nothing.
  EXPECT_FALSE(none.sendTracerouteReportEvent(false, {}, "x"));
  EXPECT_FALSE(none.sendDemConfigEvent(false, {}, "x"));
  EXPECT_FALSE(none.sendSpmConfigEvent(true, {}, ""));
  EXPECT_EQ(logs.sink().count("Telemetry callback not defined"), 5u);

  // An exception from the callback must not leave the sink. Its text ends up in the log line, the
  // send answers false, and the periodic operation adds a line of its own.
  ClientCommTelemetry throwing([](const Message&) -> bool { throw std::runtime_error("bus gone"); },
                               nullptr);
  EXPECT_FALSE(throwing.sendPeriodicTelemetry());
  EXPECT_EQ(logs.sink().count("Failed sending telemetry message: bus gone"), 1u);
  EXPECT_EQ(logs.sink().count("Failed sending periodic telemetry"), 1u);
  // An int is not a std::exception, so there is no text to take from it and the log line has a
  // fixed ending.
  ClientCommTelemetry odd([](const Message&) -> bool { throw 5; }, nullptr);
  EXPECT_FALSE(odd.sendReportEvent(true, {}, ""));
  EXPECT_EQ(logs.sink().count("Failed sending telemetry message: unknown exception"), 1u);
  // A callback that reports it could not take the message is a failed send too.
  ClientCommTelemetry refusing([](const Message&) { return false; }, nullptr);
  // This refused event must not add to the periodic count: it goes from 1 to 2 through the
  // periodic send alone.
  EXPECT_FALSE(refusing.sendSpmConfigEvent(true, {}, ""));
  EXPECT_FALSE(refusing.sendPeriodicTelemetry());
  EXPECT_EQ(logs.sink().count("Failed sending periodic telemetry"), 2u);
}

}  // namespace
}  // namespace vesk::dem
