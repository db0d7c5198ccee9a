// The one telemetry sink: builds each DemEndpointTelemetry with the module's state as the state
// provider gives it at that moment, and hands it to the send callback, which carries it to the
// client daemon. Keeps nothing but the two callables and takes no lock: the provider and the
// callback are safe to call from whichever thread emits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ICommTelemetry.h"
#include "dem_endpoint_telemetry.pb.h"

namespace vesk::dem {

// The module's state as telemetry shows it.
struct StateSnapshot {
  // The bus's TunnelState number: 0 connected, 1 disconnected, 2 in_office,
  // 3 disconnected_no_sdp_users, 4 connected_web_only.
  std::int32_t tunnel_state = 1;
  bool traceroute = false;
  bool from_service = false;
};

class ClientCommTelemetry final : public ICommTelemetry {
 public:
  using Message = ::proto::dem_endpoint_telemetry::DemEndpointTelemetry;
  // True when it took the message for the client daemon, false when it could not (no
  // connection); what it throws is a failed send too.
  using SendCallback = std::function<bool(Message)>;
  using StateProvider = std::function<StateSnapshot()>;

  // Either may be empty: without a callback nothing is sent (periodic telemetry then answers
  // true, events false); without a provider the state reads disconnected, false, false.
  ClientCommTelemetry(SendCallback send, StateProvider state);

  bool sendPeriodicTelemetry() override;
  bool sendSdpUpdateEvent() override;
  bool sendReportEvent(bool ok, std::optional<DemFailureReason> reason,
                       const std::string& error) override;
  bool sendTracerouteReportEvent(bool ok, std::optional<DemFailureReason> reason,
                                 const std::string& error) override;
  bool sendDemConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                          const std::string& error) override;
  bool sendSpmConfigEvent(bool ok, std::optional<DemFailureReason> reason,
                          const std::string& error) override;

  // The one road to the callback, answering what the callback answered. A failure event with
  // neither reason nor message is skipped (and counts as sent).
  bool sendMessage(Message message);

 private:
  Message withState() const;
  bool sendEvent(::proto::dem_endpoint_telemetry::DemEventType type, bool ok,
                 const std::optional<DemFailureReason>& reason, const std::string& error);

  SendCallback send_;
  StateProvider state_;
};

}  // namespace vesk::dem
