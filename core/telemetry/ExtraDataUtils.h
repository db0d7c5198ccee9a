// The report records a telemetry event carries (ClientEventExtraData and what it holds): the
// builders the telemetry manager uses and the one release routine every owner of such a record
// calls. Every part of a record is a heap allocation (HeapRecords.h), owned by the record that
// points at it, with two exceptions: `client_time_info` belongs to the event's shared client-time
// tree, and `dns_pop_discovery_result` of the legacy collector lives in that collector's ring.
// Steering's report holds its candidates in one block (see telemetryFreeExtraData). A producer
// hands a record over by moving the pointer; whoever holds it last releases it once.
#pragma once

#include <memory>
#include <span>

#include "client_notifications.pb-c.h"
#include "vesk-log.h"
#include "vesk-telemetry-records.h"
#include "vesk-unique.h"

namespace vesk::vesklib::pbs {

using ExtraData = Proto__ClientNotifications__ClientEventExtraData;
using ProtectState = Proto__ClientAntiTamper__ProtectState;

// Releases a record and everything it points at. Every part of a record built by the
// convention above is a heap allocation, so protobuf-c's own release (its default allocator
// frees with free) walks any record of the schema, whatever fields it gains. Null is ignored.
template <typename Record>
void telemetryFreeRecord(Record* record) noexcept {
  if (record != nullptr) protobuf_c_message_free_unpacked(&record->base, nullptr);
}
inline void telemetryFreeChain(Proto__ClientNotifications__Chain* chain) noexcept {
  telemetryFreeRecord(chain);
}
inline void telemetryFreeAntiTamperEvent(
    Proto__ClientAntiTamper__ClientAntiTamperEvent* event) noexcept {
  telemetryFreeRecord(event);
}

// A steering report as steering builds it (its candidates in one block); null is ignored.
void telemetryFreeSteeringReport(Proto__ClientNotifications__ClientSteeringReport* report) noexcept;

// Owning handles: the record and its release; empty when a builder failed.
template <typename Record>
using RecordPtr = fn_unique_ptr<Record, telemetryFreeRecord<Record>>;
using DnsPopDiscoveryResultPtr = RecordPtr<Proto__ClientNotifications__ClientDnsPopDiscoveryResult>;
using AntiTamperEventPtr = RecordPtr<Proto__ClientAntiTamper__ClientAntiTamperEvent>;
using ConnCacheReportPtr = RecordPtr<Proto__ClientNotifications__ClientConnectionCacheReport>;
using SteeringConnectResultPtr = RecordPtr<Proto__ClientNotifications__ClientSteeringConnectResult>;
using OfficeModeWsDataPtr = RecordPtr<Proto__ClientNotifications__OfficeModeNotificationWsData>;
using AuthBrowserDataPtr = RecordPtr<Proto__ClientNotifications__AuthBrowserData>;
using ChainPtr = RecordPtr<Proto__ClientNotifications__Chain>;
using ChainPhasePtr = RecordPtr<Proto__ClientNotifications__ChainPhase>;

// Releases an extra-data record and everything it owns (see the file comment for what it does
// not own). More than one filled field is unusual and logged as a warning on `log`.
void telemetryFreeExtraData(const log_desc* log, ExtraData* extra);

// The deleter of an owned extra-data record. With `release` false the holder gives the record
// back instead of freeing it (the caller keeps ownership when an event is not recorded).
struct ExtraDataDeleter {
  const log_desc* log = nullptr;
  bool release = true;
  void operator()(ExtraData* extra) const noexcept {
    if (release) telemetryFreeExtraData(log, extra);
  }
};
using ExtraDataPtr = std::unique_ptr<ExtraData, ExtraDataDeleter>;

// An empty extra-data record on the heap, released through `log`'s owner; empty on failure.
ExtraDataPtr telemetryNewExtraData(const log_desc* log);

// Builders. Each logs its failures on `log` under its own name and returns an empty handle
// after releasing whatever it had built.
DnsPopDiscoveryResultPtr telemetryCreateDnsPopDiscoveryResult(
    const log_desc* log, Proto__ClientNotifications__ClientDnsResolveMethod method,
    bool behind_edgebox, const sortedPops* pops);
// kind 1 protect-state change, 2 error, 3 bypass, 4 tamper: the detail member of that kind is
// marked as the one set, and the caller fills it.
AntiTamperEventPtr telemetryCreateAntiTamperEvent(const log_desc* log, uint32_t kind,
                                                  const ProtectState& current);
AntiTamperEventPtr telemetryCreateAntiTamperProtectStateChangeEvent(const log_desc* log,
                                                                    const ProtectState& current,
                                                                    const ProtectState& previous);
AntiTamperEventPtr telemetryCreateAntiTamperErrorEvent(
    const log_desc* log, const ProtectState& current, const vesk_telemetry_antitamper_error* error);
ConnCacheReportPtr telemetryCreateConnCacheReport(const log_desc* log,
                                                  const vesk_telemetry_conn_cache_report* report);
AuthBrowserDataPtr telemetryCreateAuthBrowserData(const log_desc* log,
                                                  const vesk_telemetry_auth_browser_event* event);
OfficeModeWsDataPtr telemetryCreateOfficeModeWsData(
    const log_desc* log, const vesk_telemetry_office_mode_ws_event* event);
// A record with `source` set, or null; released with telemetryFreeRecord.
Proto__ClientNotifications__DiagnosticsRunStartedData* telemetryCreateDiagnosticsRunStartedData(
    int source);

// Copies the three protection levels and reasons with their presence flags.
void copyProtobufOptFields(ProtectState& dest, const ProtectState& src);

// The longest office-mode error text that is sent.
constexpr size_t kOfficeModeWsErrorMax = 256;

// A record that this unit copies or walks field by field, and the number of fields the code
// was written for. A schema change that adds a field to one of them must update that code; a
// unit test compares the list with the compiled descriptors, so the change is caught at build
// time and never stops a running daemon.
struct RecordShape {
  const ProtobufCMessageDescriptor* descriptor;
  unsigned fields;
};
std::span<const RecordShape> extraDataRecordShapes();

}  // namespace vesk::vesklib::pbs
