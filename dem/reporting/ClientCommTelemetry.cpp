/*
 * Builds telemetry messages, each holding a snapshot of the current state plus either a periodic
 * trigger or one event, and hands them to the send callback given at construction. The event
 * senders share one builder, and both kinds of message leave through sendMessage, which drops
 * failures that explain nothing and turns an exception from the send callback into a false result.
 */
#include "ClientCommTelemetry.h"

#include <exception>
#include <utility>

#include "DemLog.h"

namespace vesk::dem {

namespace telemetry = ::proto::dem_endpoint_telemetry;

ClientCommTelemetry::ClientCommTelemetry(SendCallback send, StateProvider state)
    : send_(std::move(send)), state_(std::move(state)) {}

ClientCommTelemetry::Message ClientCommTelemetry::withState() const {
  const StateSnapshot snapshot = state_ ? state_() : StateSnapshot{};
  Message message;
  // The range check comes before the cast: state 0 becomes 1 and 4 becomes 5, while -1 or 5 is
  // reported as UNKNOWN.
  telemetry::DemState& state = *message.mutable_state();
  // The bus numbers the tunnel states from 0, the telemetry schema from 1 after UNKNOWN.
  state.set_tunnel_state(snapshot.tunnel_state >= 0 && snapshot.tunnel_state <= 4
                             ? static_cast<telemetry::DemTunnelState>(snapshot.tunnel_state + 1)
                             : telemetry::DEM_TUNNEL_STATE_UNKNOWN);
  state.set_traceroute(snapshot.traceroute);
  state.set_service(snapshot.from_service);
  return message;
}

bool ClientCommTelemetry::sendPeriodicTelemetry() {
  // With no send callback a periodic run counts as done, without a snapshot or a warning; an event
  // in the same situation normally gets false from sendMessage.
  if (!send_) return true;
  Message message = withState();
  message.set_trigger(telemetry::DEM_TELEMETRY_TRIGGER_PERIODIC);
  if (!sendMessage(std::move(message))) {
    DEM_LOG(kMainLogger, warn, "Failed sending periodic telemetry");
    return false;
  }
  return true;
}

bool ClientCommTelemetry::sendEvent(telemetry::DemEventType type, bool ok,
                                    const std::optional<DemFailureReason>& reason,
                                    const std::string& error) {
  Message message = withState();
  message.set_trigger(telemetry::DEM_TELEMETRY_TRIGGER_EVENT);
  telemetry::DemEventTelemetry& event = *message.mutable_event();
  event.set_event_type(type);
  event.set_result(ok ? telemetry::DEM_EVENT_RESULT_SUCCESS : telemetry::DEM_EVENT_RESULT_FAILURE);
  // Reason and text are set only when given, because sendMessage tests their presence; an empty
  // text set here would count as an explanation.
  if (reason) event.set_failure_reason(*reason);
  if (!error.empty()) event.set_error_msg(error);
  return sendMessage(std::move(message));
}

bool ClientCommTelemetry::sendSdpUpdateEvent() {
  return sendEvent(telemetry::DEM_EVENT_TYPE_SDP_UPDATE, true, std::nullopt, "");
}

bool ClientCommTelemetry::sendReportEvent(bool ok, std::optional<DemFailureReason> reason,
                                          const std::string& error) {
  return sendEvent(telemetry::DEM_EVENT_TYPE_REPORT, ok, reason, error);
}

bool ClientCommTelemetry::sendTracerouteReportEvent(bool ok, std::optional<DemFailureReason> reason,
                                                    const std::string& error) {
  return sendEvent(telemetry::DEM_EVENT_TYPE_REPORT_TRACEROUTE, ok, reason, error);
}

bool ClientCommTelemetry::sendDemConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                                             const std::string& error) {
  // A successful configuration is not sent, unlike in sendSpmConfigEvent, which passes on both
  // outcomes.
  if (ok) return true;
  return sendEvent(telemetry::DEM_EVENT_TYPE_DEM_CONFIG, ok, reason, error);
}

bool ClientCommTelemetry::sendSpmConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                                             const std::string& error) {
  return sendEvent(telemetry::DEM_EVENT_TYPE_SPM_CONFIG, ok, reason, error);
}

bool ClientCommTelemetry::sendMessage(Message message) {
  // This test precedes the callback check, so sendReportEvent(false, std::nullopt, "") returns
  // true even with no callback. Periodic messages carry no event and pass through.
  if (message.has_event() && message.event().has_result() &&
      message.event().result() == telemetry::DEM_EVENT_RESULT_FAILURE &&
      !message.event().has_failure_reason() && !message.event().has_error_msg()) {
    DEM_LOG(kMainLogger, debug, "Failure without reason or message (skip telemetry)");
    return true;
  }
  if (!send_) {
    DEM_LOG(kMainLogger, debug, "Telemetry callback not defined");
    return false;
  }
  try {
    // The callback's own result goes back to the caller; after either catch, control falls through
    // to the final false.
    return send_(std::move(message));
  } catch (const std::exception& e) {
    DEM_LOG(kMainLogger, warn, "Failed sending telemetry message: {}", e.what());
  } catch (...) {
    DEM_LOG(kMainLogger, warn, "Failed sending telemetry message: unknown exception");
  }
  return false;
}

}  // namespace vesk::dem
