// The legacy collector's state, recording, hooks and setters. Its upload thread is in
// vesk-telemetry-legacy-upload.cpp; both share the module below.
#include "vesk-telemetry-legacy.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ClientRecords.h"
#include "ClientVersionText.h"
#include "ExtraDataUtils.h"
#include "HeapRecords.h"
#include "ReceivedRecords.h"
#include "legacy-telemetry-module.h"
#include "register-messages.h"
#include "vesk-context.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace vesk::vesklib::legacy {

// Both the recording side and the upload thread work on this one instance. It is built on the
// first call, in a thread-safe way, and its mutable report, queue and strings are guarded by
// m.lock.
Module& module() {
  static Module m;
  return m;
}

// Returns seconds since the first reading, so the first call gives 0: a clock at 1000 fixes the
// epoch, and at 1030 the result is 30. An epoch of 0 means "not fixed yet". The call may write the
// epoch, so the callers hold m.lock; clock_source replaces the system time when it is set.
uint32_t Module::nowSinceEpoch() {
  uint32_t (*clock)() = clock_source.load();
  const uint32_t now = clock != nullptr ? clock() : static_cast<uint32_t>(::time(nullptr));
  if (epoch == 0) epoch = now;
  return now - epoch;
}

// Frees what the slot's event owns and leaves the slot ready for reuse. The error record is a
// member of the slot, so only the extra data has to be freed.
void Module::releaseSlot(QueueSlot& slot) {
  for (size_t i = 0; i < slot.event.n_extra_data; ++i) {
    pbs::ExtraData* extra = slot.event.extra_data[i];
    if (extra == nullptr) continue;
    // Discovery results live in the ring.
    extra->dns_pop_discovery_result = nullptr;
    // The discovery pointer had to be cleared first, because this call must not release memory
    // that belongs to the ring.
    pbs::telemetryFreeExtraData(&ld_telemetry, extra);
  }
  slot.extra[0] = nullptr;
  slot.event.n_extra_data = 0;
  slot.event.extra_data = nullptr;
}

// Empties the queue but leaves report.events as it was; callers that go on using the report follow
// with linkEvents() to bring the pointer and the count back in line. Needs m.lock.
void Module::releaseQueue() {
  for (size_t i = 0; i < count; ++i) releaseSlot(*order[i]);
  count = 0;
  report.n_events = 0;
}

// Clears both pointers to the record, the owning one and the report's borrowed one, so that a
// later pack() cannot follow a freed report.
void Module::releaseSteeringReport() {
  pbs::telemetryFreeSteeringReport(steering_report);
  steering_report = nullptr;
  report.steering_report = nullptr;
}

// Rebuilds the report's view of the queue in age order. The report only borrows event_ptrs and the
// slots, so this has to run after each change to order or count; an empty queue gives a null list
// with a count of 0.
void Module::linkEvents() {
  for (size_t i = 0; i < count; ++i) event_ptrs[i] = &order[i]->event;
  report.n_events = count;
  report.events = count > 0 ? event_ptrs : nullptr;
}

// Serialises the report without emptying the queue; the upload thread releases the events
// afterwards. The caller holds m.lock throughout, since the buffer is sized first and written
// second: a report that grew in between would overrun it.
std::vector<uint8_t> Module::pack() {
  linkEvents();
  std::vector<uint8_t> packed(
      proto__client_notifications__client_notifications__get_packed_size(&report));
  proto__client_notifications__client_notifications__pack(&report, packed.data());
  return packed;
}

}  // namespace vesk::vesklib::legacy

namespace {

using vesk::vesklib::legacy::Module;
using vesk::vesklib::legacy::module;
using vesk::vesklib::legacy::QueueSlot;
using ClientErrors = Proto__ClientNotifications__ClientErrors;
using ExtraData = Proto__ClientNotifications__ClientEventExtraData;
namespace pbs = vesk::vesklib::pbs;

log_desc& ld = ld_telemetry;

// The guard at the head of most entry points. It takes the caller's name so that the warning is
// logged under the function that was called too early.
bool is_telemetry_init(const char* caller) {
  if (module().initialized.load()) return true;
  vesk_log(&ld, LOG_LEVEL_WARNING, caller, __LINE__, "%s: telemetry is not initialized", caller);
  return false;
}

// Before the first event the report has no state, and the transition line then reads "UNKNOWN" on
// its left side.
const char* state_name(bool present, uint32_t state) {
  return present ? proto_enum_value_name(static_cast<int>(state),
                                         &proto__client_notifications__client_state__descriptor)
                 : "UNKNOWN";
}

// Wall clock in milliseconds, for example 2 s and 345678 us give 2345. The seconds are widened
// before the multiplication so that it is done in 64 bits.
uint64_t wall_ms() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// The recording routine, with the module lock held. The error record is read, never kept;
// the extra data belongs to the module from here on.
void record_locked(Module& m, uint32_t state, uint32_t event_type, uint32_t event_arg,
                   const ClientErrors* errors, ExtraData* extra) {
  VLOG_D(&ld, "%s: state=%d, event_type=%d", "telemetry_handle_event_with_extra_data",
         static_cast<int>(state), static_cast<int>(event_type));
  auto& report = m.report;
  // A full queue loses its front entry. The rotation moves that slot pointer from the front to the
  // back and shifts the others down, so with slots A, B, C the order becomes B, C, A; with count
  // one lower, order[count] is A again, ready for the new event. The slots themselves do not move,
  // which keeps pointers into them valid.
  if (m.count == TELEMETRY_QUEUE_SIZE) {
    // The oldest event gives way; its slot is reused for this one.
    QueueSlot* oldest = m.order[0];
    m.releaseSlot(*oldest);
    std::rotate(std::begin(m.order), std::begin(m.order) + 1, std::end(m.order));
    --m.count;
    // Counted here and reported by the upload thread, which logs the number and resets it when it
    // packs the next batch.
    ++m.dropped;
  }
  QueueSlot& slot = *m.order[m.count];
  ++m.count;
  Proto__ClientNotifications__ClientEvent& event = slot.event;
  // A reused slot still carries the previous event's fields; the init clears them, so every field
  // that should be sent has to be set below.
  proto__client_notifications__client_event__init(&event);
  event.has_epoch_time_ms = 1;
  event.epoch_time_ms = wall_ms();
  // This must come before the report's state is updated further down, because until then the
  // report still holds the state the previous events left behind.
  if (report.has_current_state) {
    event.has_prev_state = 1;
    event.prev_state = report.current_state;
  }
  event.has_current_state = 1;
  event.current_state = static_cast<Proto__ClientNotifications__ClientState>(state);
  event.has_event_type = 1;
  event.event_type = static_cast<Proto__ClientNotifications__EventType>(event_type);

  // Without a general error, or when copyEventErrors returns false, the event goes out with no
  // error attached and the report keeps its earlier error detail.
  if (errors != nullptr && errors->has_general_error &&
      pbs::copyEventErrors(*errors, slot.error, event)) {
    if (slot.error.has_legacy_errors) {
      report.has_latest_error = 1;
      report.latest_error = slot.error.legacy_errors;
    }
    event.client_error = &slot.error;
    // The report keeps a copy: the slot may be reused before the next upload.
    m.latest_client_error = slot.error;
    report.client_error = &m.latest_client_error;
  }
  if (extra != nullptr) {
    // The one-element array lives in the slot, so event.extra_data stays valid as long as the
    // event is queued. releaseSlot() frees the record, either after packing or when the event is
    // pushed out.
    slot.extra[0] = extra;
    event.n_extra_data = 1;
    event.extra_data = slot.extra;
  }
  if (m.pop_override != 0) {
    event.has_current_pop_ip = 1;
    event.current_pop_ip = m.pop_override;
  }
  event.has_event_arg = 1;
  event.event_arg = event_arg;

  // Uses the module's relative seconds, not wall_ms(), so the intervals below share the time base
  // of the upload thread.
  const uint32_t t = m.nowSinceEpoch();
  // Zero stands for "no earlier event", in which case the gap is left unset. Otherwise, events at
  // 40 and 55 give 15.
  if (m.previous_event_time != 0) {
    event.has_seconds_from_previous = 1;
    event.seconds_from_previous = t - m.previous_event_time;
  }
  m.previous_event_time = t;
  // Three cases: the same state again refreshes the time spent in it, a different state is a
  // transition and restarts that time, and state 0 leaves the report's state alone although the
  // event itself carries 0. A state entered at 100 and repeated at 130 reports 30 seconds.
  if (state != 0 && report.has_current_state &&
      static_cast<uint32_t>(report.current_state) == state) {
    report.has_seconds_in_state = 1;
    report.seconds_in_state = t - m.state_entered_time;
  } else if (state != 0) {
    VLOG_I(&ld, ">>>>>>> telemetry state changed: %s -> %s",
           state_name(report.has_current_state, report.current_state), state_name(true, state));
    report.has_current_state = 1;
    report.current_state = static_cast<Proto__ClientNotifications__ClientState>(state);
    m.state_entered_time = t;
  }

  // An override wins over the context's last connected address, and 0 means no address is known.
  // In that case the report keeps the address it had, and the text is rebuilt only when the
  // address changes.
  uint32_t address = m.pop_override;
  if (address == 0 && m.context != nullptr) address = m.context->last_connected_pop_ipv4.load();
  if (address != 0 && (!report.has_pop_ip || report.pop_ip != address)) {
    report.has_pop_ip = 1;
    report.pop_ip = address;
    in_addr addr{};
    // The value goes into s_addr as it is, so both address sources have to supply it in network
    // byte order.
    addr.s_addr = address;
    ::inet_ntop(AF_INET, &addr, m.pop_text, sizeof(m.pop_text));
    report.pop_ip_string = m.pop_text;
    VLOG_D(&ld, "telemetry_handle_event_with_extra_data, set pop ip: %s", m.pop_text);
  }
  // Last step, once the slot is complete: the report now counts the new event. After an eviction
  // it also drops the old order of pointers.
  m.linkEvents();
}

// For callers that do not hold m.lock. The mutex is not recursive, so code already inside the lock
// has to call record_locked() directly.
void record(uint32_t state, uint32_t event_type, uint32_t event_arg, const ClientErrors* errors,
            ExtraData* extra) {
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  record_locked(m, state, event_type, event_arg, errors, extra);
}

// 0 means no state yet. Passing that 0 on to record_locked() records the event without changing
// the report's state.
uint32_t current_state_locked(const Module& m) {
  return m.report.has_current_state ? static_cast<uint32_t>(m.report.current_state) : 0;
}

// Looks at the bound context's own mode, not at m.telemetry_state, which steers the upload thread.
// With no context bound, events are accepted.
bool context_disabled_locked(const Module& m) {
  return m.context != nullptr && m.context->telemetry_mode == 1;
}

// Only the presence flag is cleared; the old value stays in the field but is not sent, and the
// setter reads an unset flag as "none".
void reset_sdp_user_info_locked(Module& m) {
  if (!m.user_info.has_local_split_tunnel) return;
  VLOG_I(&ld, "%s: local_split_tunnel: %s => none", "telemetry_reset_sdp_user_info",
         m.user_info.local_split_tunnel ? "true" : "false");
  m.user_info.has_local_split_tunnel = 0;
}

// Returns true when the ids were stored or cleared, and false when the account is unknown and the
// old ids were kept. Account 0 means unknown, and the user id passed with it is ignored; a user id
// of 0 next to a real account is stored like any other.
bool set_account_user_id_internal_locked(Module& m, uint32_t account_id, uint32_t user_id,
                                         bool reset_on_unknown) {
  static const char* const kName = "telemetry_set_account_user_id_internal";
  VLOG_D(&ld, "%s: account_id: %u, user_id: %u", kName, account_id, user_id);
  auto& report = m.report;
  if (account_id == 0) {
    VLOG_D(&ld, "telemetry - user account/id is unknown");
    if (!reset_on_unknown) return false;
    if (report.has_account_id) {
      VLOG_I(&ld, "%s: account_id: %u => 0", kName, report.account_id);
      report.has_account_id = 0;
    }
    if (report.has_user_id) {
      VLOG_I(&ld, "%s: user_id: %u => 0", kName, report.user_id);
      report.has_user_id = 0;
    }
    return true;
  }
  if (!report.has_account_id || report.account_id != account_id) {
    VLOG_I(&ld, "%s: account_id: %u => %u", kName, report.has_account_id ? report.account_id : 0,
           account_id);
    report.has_account_id = 1;
    report.account_id = account_id;
  }
  if (!report.has_user_id || report.user_id != user_id) {
    VLOG_I(&ld, "%s: user_id: %u => %u", kName, report.has_user_id ? report.user_id : 0, user_id);
    report.has_user_id = 1;
    report.user_id = user_id;
  }
  return true;
}

// A user count of the report, with the line "<caller>: <label>: <old> => <new>" when it changes
// (an unset old value reads 0).
void store_user_count(const char* caller, const char* label, protobuf_c_boolean& has,
                      uint32_t& field, uint32_t n) {
  // An unset count is stored even when n is 0, so that a known zero is told apart from "not
  // given".
  if (has && field == n) return;
  vesk_log(&ld, LOG_LEVEL_INFO, caller, __LINE__, "%s: %s: %u => %u", caller, label,
           has ? field : 0, n);
  has = 1;
  field = n;
}

// Fills the next ring slot from the discovery's candidates (at most ten; none for a null list).
Proto__ClientNotifications__ClientDnsPopDiscoveryResult* create_discovery_result_from_ctx(
    Module& m, int method, bool behind_edgebox, const sortedPops* pops) {
  // Steps forward and wraps at the end, so the slot written longest ago is reused. The caller
  // holds m.lock until the result has been attached to an event.
  m.ring_index = (m.ring_index + 1) % TELEMETRY_DISCOVERY_RING_SIZE;
  auto& slot = m.ring[m.ring_index];
  proto__client_notifications__client_dns_pop_discovery_result__init(&slot.result);
  // The cap keeps the loop inside the slot's fixed arrays: a list that claims 12 entries is cut to
  // VESK_SORTED_POPS_MAX, and a null list gives 0.
  const size_t count = pops != nullptr ? std::min(pops->count, VESK_SORTED_POPS_MAX) : 0;
  for (size_t i = 0; i < count; ++i) {
    auto& candidate = slot.pops[i];
    proto__client_notifications__candidate_pop__init(&candidate);
    const sorted_pop_entry& entry = pops->pops[i];
    candidate.has_address = candidate.has_rtt_ms = candidate.has_cc1 = candidate.has_cc2 = 1;
    if (entry.address.ss_family == AF_INET) {
      candidate.address =
          ntohl(reinterpret_cast<const sockaddr_in&>(entry.address).sin_addr.s_addr);
    }
    candidate.rtt_ms = entry.rtt_ms;
    candidate.cc1 = entry.country_code[0];
    candidate.cc2 = entry.country_code[1];
    slot.pointers[i] = &candidate;
  }
  slot.result.has_resolve_method = 1;
  slot.result.resolve_method = static_cast<Proto__ClientNotifications__ClientDnsResolveMethod>(method);
  slot.result.has_behind_edgebox = 1;
  slot.result.behind_edgebox = behind_edgebox;
  slot.result.n_final_pops = count;
  slot.result.final_pops = count > 0 ? slot.pointers : nullptr;
  VLOG_D(&ld, "Finished preparing DNS pop discovery result: %d pops. dns_pop_discovery_iterator: %zu",
         static_cast<int>(count), m.ring_index);
  // The result stays the ring's property: it may be linked into extra data, but that link has to
  // be cut before the extra data is freed, as releaseSlot() does.
  return &slot.result;
}

}  // namespace

// ---- Set-up and lifecycle ----

void telemetry_init() {
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // A second initialisation (a library cleaned up and started again) begins afresh.
  m.releaseQueue();
  // The releases have to come before the init calls below, which overwrite the pointers to the
  // owned records and would leave them unreachable.
  m.releaseSteeringReport();
  m.pending.clear();
  // telemetry_close_thread() leaves this set; an upload thread started afterwards would leave its
  // loop at once if it were not cleared.
  m.stop = false;
  proto__client_notifications__client_notifications__init(&m.report);
  proto__client_notifications__client_user_info__init(&m.user_info);
  proto__client_notifications__client_errors__init(&m.latest_client_error);
  m.report.has_device_id = 1;
  // Stands until telemetry_set_device_info() supplies the real id.
  m.report.device_id = 100;
  for (size_t i = 0; i < TELEMETRY_QUEUE_SIZE; ++i) {
    proto__client_notifications__client_event__init(&m.slots[i].event);
    proto__client_notifications__client_errors__init(&m.slots[i].error);
    // From here on order is a permutation of the slots. Recording only rotates it, so no slot is
    // lost or listed twice.
    m.order[i] = &m.slots[i];
  }
  for (auto& slot : m.ring) {
    proto__client_notifications__client_dns_pop_discovery_result__init(&slot.result);
    for (auto& pop : slot.pops) proto__client_notifications__candidate_pop__init(&pop);
  }
  m.ring_index = 0;
  m.pop_text[0] = '\0';
  m.server_name[0] = '\0';
  m.pop_override = 0;
  // Makes the next nowSinceEpoch() call fix a new epoch. The event and state times below are
  // relative to it, so they are reset together with it.
  m.epoch = 0;
  m.previous_event_time = 0;
  m.state_entered_time = 0;
  m.device_info_taken = false;
  // The upload thread tests for 1, which ends it, and for 2, which holds uploads while the client
  // is idle; 3 is neither, so uploads run normally.
  m.telemetry_state = 3;
  // The report's init cleared this link. The user info setters write to m.user_info and reach the
  // report through it.
  m.report.user_info = &m.user_info;
  m.linkEvents();
  // Set after the state is in place, because the entry points test this flag without taking the
  // lock.
  m.initialized = true;
  VLOG_I(&ld, "%s: telemetry initialized", __func__);
  VLOG_I(&ld, "Notifications size %zu",
         proto__client_notifications__client_notifications__get_packed_size(&m.report));
}

void telemetry_on_process_init() {
  if (!is_telemetry_init(__func__)) return;
  record(1, 13, 0, nullptr, nullptr);  // DISCONNECTED_IDLE, PROCESS_STARTED
}

void telemetry_before_context_destroyed() {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // Done under the lock, so a routine that is still reading the context finishes first, and later
  // ones see null and skip it.
  m.context = nullptr;
}

// ---- Setters ----

void telemetry_set_connection_initiated_by_user(bool initiated_by_user) {
  // Only remembered here. telemetry_on_connecting() reads it to choose the event type, so it has
  // to be set before the connection starts.
  module().initiated_by_user = initiated_by_user;
}

void telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // Account 0 changes nothing here. Any other account also drops the split tunnel setting, even if
  // the ids are the same as before, until telemetry_set_sdp_user_info() sets it again.
  if (set_account_user_id_internal_locked(m, account_id, user_id, false)) {
    reset_sdp_user_info_locked(m);
  }
}

void telemetry_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info) {
  if (!is_telemetry_init(__func__)) return;
  if (id == nullptr) {
    VLOG_E(&ld, "%s: sdp_user_id is NULL", __func__);
    return;
  }
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // Unlike telemetry_set_account_user_id(), this asks for a reset: account 0 removes both ids from
  // the report.
  if (!set_account_user_id_internal_locked(m, id->account_id, id->user_id, true)) return;
  if (info == nullptr) {
    VLOG_D(&ld, "%s: sdp_user_info is NULL", __func__);
    reset_sdp_user_info_locked(m);
    return;
  }
  // Reduced to a bool before comparing, so two different non-zero values do not count as a change.
  const bool value = info->local_split_tunnel != 0;
  if (!m.user_info.has_local_split_tunnel || (m.user_info.local_split_tunnel != 0) != value) {
    VLOG_I(&ld, "%s: local_split_tunnel: %s => %s", __func__,
           m.user_info.has_local_split_tunnel ? (m.user_info.local_split_tunnel ? "true" : "false")
                                              : "none",
           value ? "true" : "false");
    m.user_info.has_local_split_tunnel = 1;
    m.user_info.local_split_tunnel = value;
  }
}

void telemetry_set_num_of_sdp_users(uint32_t n) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  store_user_count(__func__, "num_of_sdp_users", m.user_info.has_num_of_sdp_users,
                   m.user_info.num_of_sdp_users, n);
}

void telemetry_set_total_num_of_sdp_users(uint32_t n) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  store_user_count(__func__, "total_num_of_sdp_users", m.user_info.has_total_num_of_sdp_users,
                   m.user_info.total_num_of_sdp_users, n);
}

int telemetry_set_device_info(void*, device_info* info) {
  if (!is_telemetry_init(__func__) || info == nullptr) return 0;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // The first device info wins. Later calls are ignored, with the same return value, until
  // telemetry_init() clears the flag.
  if (m.device_info_taken) return 0;
  m.device_info_taken = true;
  // The report's strings point into this copy, so the caller's struct need not outlive the call.
  // The terminators are forced because a source array may be filled to its last byte.
  m.device = *info;
  device_info& copy = m.device;
  copy.client_version_name[sizeof(copy.client_version_name) - 1] = '\0';
  copy.device_type[sizeof(copy.device_type) - 1] = '\0';
  copy.os_version[sizeof(copy.os_version) - 1] = '\0';
  copy.cpu_architecture[sizeof(copy.cpu_architecture) - 1] = '\0';
  auto& report = m.report;
  report.has_device_id = 1;
  report.device_id = copy.device_id;
  // An empty version leaves the text and all four numbers unset, rather than sending a version of
  // zeros.
  if (copy.client_version_name[0] != '\0') {
    report.client_build_num_str = copy.client_version_name;
    uint32_t numbers[4];
    vesk::vesklib::parseClientVersionLegacy(copy.client_version_name, numbers);
    report.has_client_build_number_major = report.has_client_build_number_minor = 1;
    report.has_client_build_number_patch = report.has_client_build_number_build = 1;
    report.client_build_number_major = numbers[0];
    report.client_build_number_minor = numbers[1];
    report.client_build_number_patch = numbers[2];
    report.client_build_number_build = numbers[3];
  }
  report.os_type = copy.device_type;
  report.os_version = copy.os_version;
  if (copy.cpu_architecture[0] != '\0') report.cpu_architecture = copy.cpu_architecture;
  return 0;
}

void telemetry_set_set_client_mode(uint32_t mode) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  m.report.has_client_mode = 1;
  m.report.client_mode = static_cast<Proto__ClientNotifications__ClientMode>(mode);
  VLOG_I(&ld, "%s client mode is %d", __func__, static_cast<int>(mode));
}

void telemetry_set_server_info(const char* name, uint32_t id) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // The id is stored even without a name; a null name removes the earlier one, so an old name is
  // not sent with a new id.
  m.report.has_pop_id = 1;
  m.report.pop_id = id;
  if (name != nullptr) {
    // Copied into the module because the report keeps only a pointer. A longer name is cut, and
    // the last byte is set by hand since strncpy does not terminate a cut string.
    std::strncpy(m.server_name, name, sizeof(m.server_name) - 1);
    m.server_name[sizeof(m.server_name) - 1] = '\0';
    m.report.pop_name = m.server_name;
  } else {
    m.report.pop_name = nullptr;
  }
}

void telemetry_set_is_in_vesk_env(bool in_vesk_env) {
  if (!is_telemetry_init(__func__)) return;
  VLOG_D(&ld, "is_in_vesk_env_fn: %d", in_vesk_env ? 1 : 0);
  record(in_vesk_env ? 7 : 0, 6, 0, nullptr, nullptr);  // CONNECTED_OFFICE_MODE, WAITING
}

// Works before telemetry_init() too, as it touches only the stored URL. Null or empty input keeps
// the current one, and a bound context with its own URL replaces it at the next upload attempt.
void telemetry_set_url(const char* url) {
  if (url == nullptr || url[0] == '\0') return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  m.url.assign(url, strnlen(url, TELEMETRY_URL_MAX - 1));
}

// The caller's buffer needs room for TELEMETRY_URL_MAX bytes, terminator included. With no URL
// stored, it receives an empty string.
void telemetry_get_url(char* out) {
  if (out == nullptr) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  const size_t n = std::min(m.url.size(), TELEMETRY_URL_MAX - 1);
  std::memcpy(out, m.url.data(), n);
  out[n] = '\0';
}

// On true the module owns the record and frees it after the next packing, on replacement or at
// shutdown; false means null was passed. The record must not be the one already held, because that
// one is freed before the new pointer is stored.
bool telemetry_set_steering_report(void* report) {
  if (report == nullptr) return false;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  m.releaseSteeringReport();
  m.steering_report = static_cast<Proto__ClientNotifications__ClientSteeringReport*>(report);
  m.report.steering_report = m.steering_report;
  return true;
}

void telemetry_set_upload_interval(int upload_s, int forced_s) {
  VLOG_I(&ld,
         "telemetry_set_upload_interval, upload_interval_seconds:%d, "
         "force_upload_interval_seconds:%d",
         upload_s, forced_s);
  // The upload thread reads both values again on each poll and is not woken here. With 60 and 600,
  // queued events go out once more than 60 seconds have passed, and a report without events after
  // more than 600; while the client is idle, the thread uses its own longer limit instead of the
  // second value.
  module().upload_interval = upload_s;
  module().forced_upload_interval = forced_s;
}

// ---- Events ----

void telemetry_handle_event_with_extra_data(uint32_t state, uint32_t event_type,
                                            uint32_t event_arg, ClientErrors* errors,
                                            ExtraData* extra) {
  if (!is_telemetry_init(__func__)) {
    // The records were handed over: released rather than lost.
    pbs::heapFree(errors);
    if (extra != nullptr) {
      // The same rule as in releaseSlot(): a discovery result is not freed along with the extra
      // data.
      extra->dns_pop_discovery_result = nullptr;
      pbs::telemetryFreeExtraData(&ld, extra);
    }
    return;
  }
  record(state, event_type, event_arg, errors, extra);
  // Freed only after recording, which copies what it needs from the record. The extra data is not
  // freed here, because the queue slot now owns it.
  pbs::heapFree(errors);
}

void telemetry_handle_event(uint32_t state, uint32_t event_type, uint32_t event_arg,
                            ClientErrors* errors) {
  telemetry_handle_event_with_extra_data(state, event_type, event_arg, errors, nullptr);
}

bool telemetry_on_client_event_with_extra_data(uint32_t event, ClientErrors* errors,
                                               ExtraData* extra) {
  // The return value carries the ownership: on false neither record has been touched and both stay
  // with the caller, on true both have been taken over.
  if (!is_telemetry_init(__func__)) return false;
  Module& m = module();
  {
    std::lock_guard<std::mutex> guard(m.lock);
    if (context_disabled_locked(m)) {
      VLOG_I(&ld, "Telemetry is disabled, ignoring event %d", static_cast<int>(event));
      return false;
    }
    // Going to sleep forces state 1 whatever came before. Other events repeat the current state,
    // which refreshes the time spent in it instead of starting a new one.
    const uint32_t state = event == 14 ? 1 : current_state_locked(m);  // DEVICE_ENTERED_SLEEP
    record_locked(m, state, event, 0, errors, extra);
  }
  pbs::heapFree(errors);
  return true;
}

void telemetry_on_client_event(uint32_t event) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  record_locked(m, event == 14 ? 1 : current_state_locked(m), event, 0, nullptr, nullptr);
}

void telemetry_on_dem_telemetry(const uint8_t* data, size_t length) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  {
    std::lock_guard<std::mutex> guard(m.lock);
    if (context_disabled_locked(m)) {
      VLOG_I(&ld, "telemetry_on_dem_telemetry: telemetry is disabled, ignoring DEM telemetry");
      return;
    }
  }
  if (data == nullptr) {
    VLOG_E(&ld, "telemetry_on_dem_telemetry: null DEM telemetry data");
    return;
  }
  // Unpacking and allocating run without the lock, so a large message does not hold up recording
  // or the upload thread. The early returns free what was built through the smart pointers.
  pbs::DemTelemetryPtr report = pbs::telemetryUnpackDemTelemetry(data, length);
  if (report == nullptr) {
    VLOG_E(&ld, "telemetry_on_dem_telemetry: failed to unpack DEM telemetry");
    return;
  }
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&ld);
  if (extra == nullptr) {
    VLOG_E(&ld, "telemetry_on_dem_telemetry: failed to allocate memory for telemetry extraDataPtr.");
    return;
  }
  // Ownership moves in two steps: the unpacked message into the extra data here, then the extra
  // data into the queue slot below.
  extra->dem_endpoint_telemetry = report.release();
  // The state is read under the same lock as the recording, so no other event can change it in
  // between.
  std::lock_guard<std::mutex> guard(m.lock);
  record_locked(m, current_state_locked(m), 39, 0, nullptr, extra.release());  // DEM_TELEMETRY
}

// ---- Hooks ----

void telemetry_on_connecting(int kind, int value, void*) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  bool connected_once = false;
  {
    // The context is read in this block only, and the lock is dropped before record(), which takes
    // it itself.
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.context == nullptr) {
      VLOG_D(&ld, "%s: s_ctx is null", __func__);
      return;
    }
    m.report.has_using_steering = 1;
    m.report.using_steering = m.context->use_steering;
    m.report.has_in_tcp_mode = 1;
    m.report.in_tcp_mode = m.context->tcp_transport.load();
    // Kinds 1 and 2 return to the context's address, while kind 3 pins the one given in value. The
    // override then stays on the following events until another call changes it.
    if (kind == 1 || kind == 2) m.pop_override = 0;
    if (kind == 3) m.pop_override = static_cast<uint32_t>(value);
    connected_once = m.context->connected_once.load();
  }
  // Other kinds have refreshed the report's fields above but add no event.
  if (kind != 1 && kind != 3) return;
  record(connected_once ? 9 : 3, m.initiated_by_user ? 1 : 3, static_cast<uint32_t>(kind),
         nullptr, nullptr);
}

void telemetry_on_connected(void*) {
  if (!is_telemetry_init(__func__)) return;
  record(4, 9, 0, nullptr, nullptr);  // CONNECTED_UNAUTH, CONNECT_SUCCEED
}

void telemetry_on_disconnected(void*, int error, int) {
  if (!is_telemetry_init(__func__)) return;
  // The library hands the error with either sign; the report carries its number.
  const uint32_t code = pbs::errorNumber(error);
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // Already idle, so there is nothing to report. For example, a user disconnect in state 6 moves
  // to state 1, and the library's disconnect that follows is dropped here.
  if (current_state_locked(m) == 1) return;
  const ClientErrors errors = pbs::errorRecord(code, 0);
  // A code of 0 is recorded as event 10, the type a user disconnect also uses; any other code
  // becomes event 11.
  record_locked(m, 2, code != 0 ? 11 : 10, 0, &errors, nullptr);
}

int telemetry_on_ut_connected_reauthentication(void*, int error, const char*, int) {
  if (!is_telemetry_init(__func__)) return 0;
  // The error travels as the event argument alone; no error record is attached, so the report's
  // latest error stays as it was.
  record(8, 8, static_cast<uint32_t>(error), nullptr, nullptr);
  return 0;
}

void telemetry_in_captive_portal_env(void*, const char*, int, int) {
  if (!is_telemetry_init(__func__)) return;
  record(3, 6, 0, nullptr, nullptr);
}

void telemetry_on_user_disconnected() {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  uint32_t state = 2;
  uint32_t code = 12;  // ERR_UNKNOWN
  // How far the connection had come decides the outcome. In states 6 and 7 the disconnect is a
  // normal end: state 1 with code 0. Elsewhere the state becomes 2 with a code for the phase that
  // was cut short, and ERR_UNKNOWN when no case matches.
  switch (current_state_locked(m)) {
    case 3:
      code = 219;  // ERR_USER_ABORTED_ON_CONNECTING
      break;
    case 4:
      code = 222;  // ERR_USER_ABORTED_UNAUTH
      break;
    case 5:
      code = 220;  // ERR_USER_ABORTED_IN_BROWSER
      break;
    case 6:
    case 7:
      state = 1;
      code = 0;
      break;
    case 8:
    case 9:
    case 10:
      code = 221;  // ERR_USER_ABORTED_ON_RECONNECT
      break;
    default:
      break;
  }
  const ClientErrors errors = pbs::errorRecord(code, 0);
  record_locked(m, state, 10, 0, &errors, nullptr);
}

void telemetry_tunnel_entered_auth_state(void*) {
  if (!is_telemetry_init(__func__)) return;
  record(6, 9, 0, nullptr, nullptr);
}

void telemetry_on_login_via_browser() {
  if (!is_telemetry_init(__func__)) return;
  record(5, 6, 0, nullptr, nullptr);
}

void telemetry_on_login_with_token(void*) {
  if (!is_telemetry_init(__func__)) return;
  record(4, 6, 2, nullptr, nullptr);
}

void telemetry_on_connection_attempt_failed(uint32_t error) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  bool connected_once = false;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    // Without a context the client counts as not yet connected, which gives state 3 below instead
    // of 9.
    connected_once = m.context != nullptr && m.context->connected_once.load();
  }
  const ClientErrors errors = pbs::errorRecord(error, 0);
  record(connected_once ? 9 : 3, 4, 0, &errors, nullptr);
}

void telemetry_on_register_error(int code) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // Codes up to 18 map to 200 plus the code and higher ones to 250 plus the code: 18 gives 218 and
  // 19 gives 269. The jump keeps them clear of 219 to 222, which telemetry_on_user_disconnected()
  // uses.
  const ClientErrors errors =
      pbs::errorRecord(static_cast<uint32_t>(code <= 18 ? 200 + code : 250 + code), 0);
  record_locked(m, current_state_locked(m), 8, 0, &errors, nullptr);
}

void telemetry_on_dns_pop_discovery(int method, bool behind_edgebox, const sortedPops* pops) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // One lock covers filling the ring slot and queuing the event, so a second discovery cannot take
  // the ring forward in between.
  Proto__ClientNotifications__ClientDnsPopDiscoveryResult* result =
      create_discovery_result_from_ctx(m, method, behind_edgebox, pops);
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&ld);
  if (extra == nullptr) {
    VLOG_E(&ld,
           "telemetry_on_dns_pop_discovery: falied to allocate memory for telemetry extraDataPtr.");
  } else {
    extra->dns_pop_discovery_result = result;
  }
  // If the allocation failed, extra is empty and release() gives null: the event is still
  // recorded, only without the discovery result.
  record_locked(m, current_state_locked(m), 21, 0, nullptr, extra.release());
}

void telemetry_on_register_veskd_error(int reg_result, int) {
  if (!is_telemetry_init(__func__)) return;
  Module& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // The result goes in as the second argument with a general code of 0, unlike the other hooks,
  // which pass their code first.
  const ClientErrors errors = pbs::errorRecord(0, reg_result);
  record_locked(m, current_state_locked(m), 8, 0, &errors, nullptr);
}

void telemetry_on_telemetry_state_update(int state) {
  VLOG_D(&ld, "telemetry_on_telemetry_state_update, state:%d", state);
  // Takes effect when the upload thread next polls: 1 makes it finish, 2 holds its uploads while
  // the client is idle.
  module().telemetry_state = state;
}

void telemetry_on_server_info(const char* name, uint32_t id, const char*, void*) {
  telemetry_set_server_info(name, id);
}

void telemetry_on_connected_with_unauth_tunnel(void*, const char*, int, int, const uint8_t*,
                                               int) {
  if (!is_telemetry_init(__func__)) return;
  record(4, 8, 1, nullptr, nullptr);
}

void telemetry_on_connect_fail(void*, int result) {
  if (!is_telemetry_init(__func__)) return;
  const uint32_t code = pbs::errorNumber(result);
  const ClientErrors errors = pbs::errorRecord(code, 0);
  // The number is sent twice, as the event argument and inside the error record.
  record(2, 4, code, &errors, nullptr);
}

// Built once on first use and then shared. Hooks not assigned here keep the zero value from the
// initialiser. telemetry_on_context_created() hands the table to each context it binds.
const telemetry_callbacks_t& telemetry_hook_table() {
  static const telemetry_callbacks_t table = [] {
    telemetry_callbacks_t t{};
    t.get_device_info = telemetry_set_device_info;
    t.on_connecting = telemetry_on_connecting;
    t.on_connected = telemetry_on_connected;
    t.on_disconnected = telemetry_on_disconnected;
    t.ut_connected_reauthentication = telemetry_on_ut_connected_reauthentication;
    t.captive_portal_detected = telemetry_in_captive_portal_env;
    t.on_user_disconnected = telemetry_on_user_disconnected;
    t.on_tunnel_entered_auth_state = telemetry_tunnel_entered_auth_state;
    t.on_login_via_browser = telemetry_on_login_via_browser;
    t.on_login_with_token = telemetry_on_login_with_token;
    t.on_connection_attempt_failed = telemetry_on_connection_attempt_failed;
    t.on_register_error = telemetry_on_register_error;
    t.on_dns_pop_discovery = telemetry_on_dns_pop_discovery;
    t.on_register_veskd_error = telemetry_on_register_veskd_error;
    t.on_telemetry_state_update = telemetry_on_telemetry_state_update;
    t.on_server_info = telemetry_on_server_info;
    t.connected_with_unauth_tunnel = telemetry_on_connected_with_unauth_tunnel;
    t.on_connect_fail = telemetry_on_connect_fail;
    return t;
  }();
  return table;
}
