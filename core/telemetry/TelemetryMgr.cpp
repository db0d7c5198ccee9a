// The manager's recording: events, client state, the report header and the extra-data events.
// The upload thread is in TelemetryMgrUpload.cpp.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClientVersionText.h"
#include "ReceivedRecords.h"
#include "TelemetryClientTimeWriter.h"
#include "TelemetryMgr.h"
#include "rt_utils.h"
#include "vesk-assert.h"
#include "vesk-context.h"
#include "vesk-errors.h"
#include "vesk-status.h"

namespace vesk::vesklib {

namespace {

using ClientErrors = Proto__ClientNotifications__ClientErrors;

// These numbers are cast straight to the schema's ClientState, so each must equal its value there.
// 0 is not among them: setClientState reads it as "leave the report's state as it is".
constexpr uint32_t kStateDisconnectedIdle = 1;
constexpr uint32_t kStateDisconnectedFailed = 2;
constexpr uint32_t kStateConnecting = 3;
constexpr uint32_t kStateConnectedUnauth = 4;
constexpr uint32_t kStateConnectedUnauthInBrowser = 5;
constexpr uint32_t kStateConnectedEstablished = 6;
constexpr uint32_t kStateConnectedOfficeMode = 7;
constexpr uint32_t kStateConnectedReauthenticating = 8;
constexpr uint32_t kStateReconnectingSilent = 9;

// Cast straight to the schema's EventType in handleEventWithExtraInfoFunc, so these too must keep
// the schema's numbers.
constexpr uint32_t kEventConnectStartByUser = 1;
constexpr uint32_t kEventConnectStartByOs = 3;
constexpr uint32_t kEventConnectAttemptFailed = 4;
constexpr uint32_t kEventConnectAttemptWaiting = 6;
constexpr uint32_t kEventConnectAtUserLogin = 8;
constexpr uint32_t kEventConnectSucceed = 9;
constexpr uint32_t kEventUserDisconnected = 10;
constexpr uint32_t kEventTunnelDisconnected = 11;
constexpr uint32_t kEventProcessStarted = 13;
constexpr uint32_t kEventDeviceEnteredSleep = 14;
constexpr uint32_t kEventPopDiscovery = 21;
constexpr uint32_t kEventClientTimeInfo = 29;
constexpr uint32_t kEventClientAntiTamper = 30;
constexpr uint32_t kEventConnectionCacheReport = 31;
constexpr uint32_t kEventOfficeModeNotificationWs = 37;
constexpr uint32_t kEventAuthBrowser = 38;
constexpr uint32_t kEventDemTelemetry = 39;

constexpr uint32_t kErrUnknown = 12;
constexpr uint32_t kErrUserAbortedOnConnecting = 219;
constexpr uint32_t kErrUserAbortedInBrowser = 220;
constexpr uint32_t kErrUserAbortedOnReconnect = 221;
constexpr uint32_t kErrUserAbortedUnauth = 222;
constexpr uint32_t kErrAntiTamperFailure = 224;

// One taker for the whole process, set by a free function that takes no lock, hence the atomic.
// While it is null, getSteeringConnectExtraData returns nothing.
std::atomic<SteeringConnectResultTaker> g_steering_taker{nullptr};

const char* stateName(bool present, uint32_t state) {
  return present ? proto_enum_value_name(static_cast<int>(state),
                                         &proto__client_notifications__client_state__descriptor)
                 : "UNKNOWN";
}

// The copy of a platform text: never read past its width.
template <size_t N>
void terminate(char (&text)[N]) {
  // N is deduced from the array type, so a plain pointer does not compile. A text that fills its
  // whole array loses its last character.
  text[N - 1] = '\0';
}

}  // namespace

void telemetrySetSteeringConnectResultTaker(SteeringConnectResultTaker taker) {
  g_steering_taker.store(taker);
}

uint32_t TelemetryClock::uptimeSeconds() const {
  return static_cast<uint32_t>(rt::uptimeSeconds());
}
uint64_t TelemetryClock::wallMs() const { return static_cast<uint64_t>(rt::nowMs()); }
uint32_t TelemetryClock::wallSeconds() const { return rt::nowSeconds(); }

// A null clock is replaced by the default TelemetryClock, so the code below uses clock_ without a
// check. The storage must be called under the manager's lock, and the methods here do not take
// lock_ themselves, so the caller has to hold it.
TelemetryMgr::TelemetryMgr(const log_desc* log, std::mutex* lock,
                           std::shared_ptr<const TelemetryClock> clock)
    : log_(log),
      lock_(lock),
      clock_(clock != nullptr ? std::move(clock) : std::make_shared<TelemetryClock>()),
      storage_(log) {}

// A destructor's body runs before members and base classes are destroyed, so the thread ends while
// the things it may use still exist.
TelemetryMgrCallbacks::~TelemetryMgrCallbacks() { stopUploadThread(); }

// ---- Bound context ----

int TelemetryMgr::contextTelemetryState() const {
  // Each of these readers holds the shared lock until it is done with the context, so
  // beforeContextDestroyed cannot return in the middle of a read. They must not be called with
  // context_lock_ already held, since the mutex is not recursive. Without a context the state is
  // 3, which, unlike 1, leaves recording on.
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr ? context_->telemetry_mode : 3;
}

std::string TelemetryMgr::contextTelemetryUrl() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  // Returned by value: the copy is made while the lock is held, so the caller's text outlives the
  // context.
  return context_ != nullptr ? context_->telemetry_server_url : std::string();
}

std::string TelemetryMgr::contextCaPath() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr ? context_->ca_path : std::string();
}

bool TelemetryMgr::contextUsesSteering() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr && context_->use_steering;
}

bool TelemetryMgr::contextTcpTransport() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr && context_->tcp_transport.load();
}

bool TelemetryMgr::contextConnectedOnce() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr && context_->connected_once.load();
}

bool TelemetryMgr::contextInVeskEnv() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  return context_ != nullptr && vesk_get_is_in_vesk_env(context_) != 0;
}

uint32_t TelemetryMgr::contextConnectedPop() const {
  std::shared_lock<std::shared_mutex> read(context_lock_);
  // 0 stands for "no address" and makes handleEventWithExtraInfoFunc keep the PoP already in the
  // report.
  return context_ != nullptr ? context_->last_connected_pop_ipv4.load() : 0;
}

// ---- Recording ----

uint32_t TelemetryMgr::currentState() const {
  // 0 means that no state was recorded yet. Passed back into an event, it leaves the report
  // without a state.
  const auto& report = storage_.notification();
  return report.has_current_state ? static_cast<uint32_t>(report.current_state) : 0;
}

void TelemetryMgr::setClientState(Proto__ClientNotifications__ClientEvent& event, uint32_t state) {
  auto& report = storage_.notification();
  // Read before the report is changed below, so the event gets the state that held until now. The
  // first event has no previous state.
  if (report.has_current_state) {
    event.has_prev_state = 1;
    event.prev_state = report.current_state;
  }
  event.has_current_state = 1;
  event.current_state = static_cast<Proto__ClientNotifications__ClientState>(state);
  const uint32_t now = clock_->uptimeSeconds();
  // 0 marks that there was no earlier event, so the first one carries no interval. Events at
  // uptimes 100 and 130 give the second one 30 seconds.
  if (last_event_time_ != 0) {
    event.has_seconds_from_previous = 1;
    event.seconds_from_previous = now - last_event_time_;
  }
  last_event_time_ = now;
  // The event still carries 0 and its time still counts as the last event's, but the report's
  // state and the moment it was entered are kept.
  if (state == 0) return;
  if (report.has_current_state && static_cast<uint32_t>(report.current_state) == state) {
    // The entry time is not moved when the state repeats, so the figure grows from the first event
    // in that state: entered at 100 and seen again at 160 and 190, it reads 60 and then 90.
    report.has_seconds_in_state = 1;
    report.seconds_in_state = now - state_entered_time_;
    return;
  }
  VLOG_I(log_, "%s: telemetry state has changed: %s -> %s", __func__,
         stateName(report.has_current_state, report.current_state), stateName(true, state));
  report.has_current_state = 1;
  report.current_state = static_cast<Proto__ClientNotifications__ClientState>(state);
  state_entered_time_ = now;
}

// The recording methods in this file all end here. The order matters: the state step reads the
// report before changing it, the appender fills the event while it is still outside the queue, and
// the event is queued last. It returns false only when telemetry is disabled; a failed attachment
// does not stop the event.
bool TelemetryMgr::handleEventWithExtraInfoFunc(uint32_t state, uint32_t event_type,
                                                uint32_t event_arg, const ClientErrors* errors,
                                                const Appender& appender) {
  VLOG_D(log_, "%s: state=%d, event_type=%d", __func__, static_cast<int>(state),
         static_cast<int>(event_type));
  // Leaving here also skips the state step, so while telemetry is disabled currentState() keeps
  // answering with the last state recorded before.
  if (telemetry_state_ == 1) {
    VLOG_V(log_, "%s: telemetry is disabled, ignoring event", __func__);
    return false;
  }
  auto record = std::make_unique<TelemetryEvent>(log_);
  Proto__ClientNotifications__ClientEvent& event = record->event();
  event.has_event_type = 1;
  event.event_type = static_cast<Proto__ClientNotifications__EventType>(event_type);
  event.has_epoch_time_ms = 1;
  event.epoch_time_ms = clock_->wallMs();
  setClientState(event, state);

  // The copied detail goes to two places with different lives: the event's copy is dropped with
  // the event, while the report's copy stays until another error replaces it or the storage is
  // cleared.
  if (errors != nullptr && errors->has_general_error) {
    ClientErrors copy;
    if (pbs::copyEventErrors(*errors, copy, event)) {
      record->setClientError(copy);
      storage_.setClientError(&copy);
    }
  }

  // Called at once and not kept, so the lambdas passed in may capture their caller's locals by
  // reference.
  if (appender) appender(*record);

  const auto& report = storage_.notification();
  // A chosen PoP wins over the connected one and is also written into the event itself. Without
  // one, only the report header follows the context's address. The comparisons skip setPopIp, with
  // its text conversion and log line, when the header already has the address.
  if (pop_override_ != 0) {
    event.has_current_pop_ip = 1;
    event.current_pop_ip = pop_override_;
    if (!report.has_pop_ip || report.pop_ip != pop_override_) storage_.setPopIp(pop_override_);
  } else if (uint32_t address = contextConnectedPop();
             address != 0 && (!report.has_pop_ip || report.pop_ip != address)) {
    storage_.setPopIp(address);
  }
  event.has_event_arg = 1;
  event.event_arg = event_arg;

  // Room is made before adding, so the queue does not grow past kQueueLimit: when full, it loses
  // its oldest event, gains the new one and keeps the same count.
  if (storage_.eventCount() >= kQueueLimit) {
    storage_.dropOldestEvent();
    ++dropped_events_;
  }
  storage_.addEvent(std::move(record));
  return true;
}

bool TelemetryMgr::handleEventWithExtraData(uint32_t state, uint32_t event_type,
                                            uint32_t event_arg, const ClientErrors* errors,
                                            pbs::ExtraDataPtr& extra) {
  // The handle is emptied only if the event took the record. When telemetry is disabled or the
  // append fails, the caller's handle still holds it and releases it, and in the second case the
  // event is recorded without it.
  return handleEventWithExtraInfoFunc(
      state, event_type, event_arg, errors, [this, &extra](TelemetryEvent& event) {
        if (extra != nullptr && !event.addExtraData(extra)) {
          // The name is spelled out because __func__ inside a lambda names its call operator, not
          // this method.
          VLOG_IN("handleEventWithExtraData", log_, LOG_LEVEL_ERROR,
                  "Failed to allocate Extra Data array");
        }
      });
}

bool TelemetryMgr::onClientEvent(uint32_t event) {
  // Going to sleep counts as a disconnect, so the report moves to idle. Any other event keeps the
  // current state and so only updates the time spent in it.
  const uint32_t state = event == kEventDeviceEnteredSleep ? kStateDisconnectedIdle : currentState();
  return handleEventWithExtraInfoFunc(state, event, 0, nullptr, nullptr);
}

bool TelemetryMgr::onClientEventWithExtraData(uint32_t event, const ClientErrors* errors,
                                              pbs::ExtraDataPtr& extra) {
  const uint32_t state = event == kEventDeviceEnteredSleep ? kStateDisconnectedIdle : currentState();
  return handleEventWithExtraData(state, event, 0, errors, extra);
}

// Shared path for events that carry one record. `field` picks the ExtraData member to fill, and
// `build` returns an owning handle to the record for it. The record then passes from that handle
// to the wrapper, and from the wrapper to the event. If either allocation step gives nothing, no
// event is recorded at all.
template <typename Record, typename Build>
void TelemetryMgr::emitExtraDataEvent(const char* caller, uint32_t event_type,
                                      const ClientErrors* errors, Record* pbs::ExtraData::*field,
                                      const char* what, Build build) {
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(log_);
  if (extra == nullptr) {
    VLOG_E(log_, "%s: failed to allocate memory for telemetry extra data", caller);
    return;
  }
  // The wrapper exists by now, so a finished record has an owner waiting for it. If the builder
  // returns null, the empty wrapper is released on return.
  auto built = build();
  if (built == nullptr) {
    // A builder that had nothing to build (a cleared anti-tamper error) said so itself.
    if (what != nullptr) VLOG_E(log_, "%s: failed to create %s", caller, what);
    return;
  }
  (*extra).*field = built.release();
  onClientEventWithExtraData(event_type, errors, extra);
}

// ---- Lifecycle and setters ----

void TelemetryMgr::onProcessInit() {
  VLOG_D(log_, "%s", __func__);
  // On a new manager with telemetry enabled this gives the report its first state, so the next
  // event already has a previous one.
  handleEventWithExtraInfoFunc(kStateDisconnectedIdle, kEventProcessStarted, 0, nullptr, nullptr);
}

void TelemetryMgr::onContextCreated(VeskContext* context) {
  VLOG_D(log_, "%s: ctx: 0x%p", __func__, static_cast<void*>(context));
  {
    // The inner block releases the exclusive lock before contextTelemetryState() takes the same
    // mutex as a reader. Holding it across that call would make the thread block on itself.
    std::unique_lock<std::shared_mutex> write(context_lock_);
    context_ = context;
  }
  telemetry_state_ = contextTelemetryState();
}

void TelemetryMgr::beforeContextDestroyed() {
  VLOG_D(log_, "%s", __func__);
  // Waits for the readers in progress. Once this returns, the readers above see null and use their
  // defaults, so the context can be destroyed.
  std::unique_lock<std::shared_mutex> write(context_lock_);
  context_ = nullptr;
}

void TelemetryMgr::setAccountUserId(uint32_t account_id, uint32_t user_id) {
  // Account 0 means "not known yet" and leaves ids stored earlier untouched, whatever the user id
  // is.
  if (account_id == 0) {
    VLOG_D(log_, "%s: account/user ID is still unknown: %u/%u", __func__, account_id, user_id);
    return;
  }
  VLOG_D(log_, "%s: account_id: %u, user_id: %u", __func__, account_id, user_id);
  auto& report = storage_.notification();
  report.has_account_id = 1;
  report.account_id = account_id;
  report.has_user_id = 1;
  report.user_id = user_id;
}

// Returns whether the caller may go on to store facts about the user. An unknown account gives
// false and keeps the old ids, unless reset_on_unknown is set, which removes both ids and gives
// true.
bool TelemetryMgr::setAccountUserIdInternal(uint32_t account_id, uint32_t user_id,
                                            bool reset_on_unknown) {
  VLOG_D(log_, "%s: accountId: %u, userId: %u", __func__, account_id, user_id);
  auto& report = storage_.notification();
  if (account_id == 0) {
    VLOG_D(log_, "telemetry - user account/id is unknown");
    if (!reset_on_unknown) return false;
    if (report.has_account_id) {
      VLOG_I(log_, "%s: accountId: %u => 0", __func__, report.account_id);
      report.has_account_id = 0;
      report.account_id = 0;
    }
    if (report.has_user_id) {
      VLOG_I(log_, "%s: userId: %u => 0", __func__, report.user_id);
      report.has_user_id = 0;
      report.user_id = 0;
    }
    return true;
  }
  if (!report.has_account_id || report.account_id != account_id) {
    VLOG_I(log_, "%s: accountId: %u => %u", __func__, report.has_account_id ? report.account_id : 0,
           account_id);
    report.has_account_id = 1;
    report.account_id = account_id;
  }
  // Checked apart from the account, so a new user under the same account changes and logs only the
  // user id.
  if (!report.has_user_id || report.user_id != user_id) {
    VLOG_I(log_, "%s: userId: %u => %u", __func__, report.has_user_id ? report.user_id : 0,
           user_id);
    report.has_user_id = 1;
    report.user_id = user_id;
  }
  return true;
}

void TelemetryMgr::setSdpUserInfo(const sdp_user_id* id, const sdp_user_info* info) {
  if (id == nullptr) {
    VLOG_E(log_, "%s: sdpUserId is null", __func__);
    return;
  }
  // With reset requested the call returns true for account 0 as well, so the split-tunnel flag is
  // brought up to date even when the ids were just removed. A null info removes the flag.
  if (setAccountUserIdInternal(id->account_id, id->user_id, true)) {
    storage_.setSdpUserInfo(info != nullptr ? &info->local_split_tunnel : nullptr);
  }
}

void TelemetryMgr::setNumOfSdpUsers(uint32_t n) { storage_.setNumOfSdpUsers(n); }
void TelemetryMgr::setTotalNumOfSdpUsers(uint32_t n) { storage_.setTotalNumOfSdpUsers(n); }

void TelemetryMgr::setConnectionInitiatedByUser(bool initiated_by_user) {
  VLOG_D(log_, "%s: initiated by user: %d", __func__, initiated_by_user ? 1 : 0);
  // Only remembered here. onConnecting reads it to choose between the two start events, so it has
  // to be set before the connection starts.
  initiated_by_user_ = initiated_by_user;
}

void TelemetryMgr::setDeviceInfo(const device_info* info) {
  VLOG_D(log_, "%s", __func__);
  if (info == nullptr) return;
  // After the first call only a different conn_type brings in new data. A changed OS version with
  // the same connection type is ignored.
  if (device_info_taken_ && info->conn_type == device_info_.conn_type) return;
  // The report's text pointers lead into this member and not into the caller's struct, which may
  // go away after the call. A later copy overwrites the same arrays in place, so those pointers
  // stay valid.
  device_info_ = *info;
  device_info_taken_ = true;
  // Done before the first read of the texts, since the report and the version parser treat them as
  // terminated strings.
  terminate(device_info_.client_version_name);
  terminate(device_info_.device_type);
  terminate(device_info_.os_version);
  terminate(device_info_.cpu_architecture);
  auto& report = storage_.notification();
  report.has_device_id = 1;
  report.device_id = device_info_.device_id;
  const char* version = device_info_.client_version_name;
  if (version[0] != '\0') {
    report.client_build_num_str = device_info_.client_version_name;
    const ClientVersionNumbers numbers = parseClientVersionStrict(version);
    // The version text is reported either way. With another number of pieces than four, only the
    // numeric fields are left as they were.
    if (numbers.pieces != 4) {
      VLOG_E(log_, "%s: failed to parse: '%s'", __func__, version);
    } else {
      protobuf_c_boolean* present[4] = {
          &report.has_client_build_number_major, &report.has_client_build_number_minor,
          &report.has_client_build_number_patch, &report.has_client_build_number_build};
      uint32_t* values[4] = {&report.client_build_number_major, &report.client_build_number_minor,
                             &report.client_build_number_patch, &report.client_build_number_build};
      // Only the leading pieces that converted are stored: with 2 converted, major and minor are
      // set, patch and build are not, and the error is logged below. The count must not exceed the
      // four entries of the arrays.
      for (size_t i = 0; i < numbers.converted; ++i) {
        *present[i] = 1;
        *values[i] = numbers.values[i];
      }
      if (!numbers.error.empty()) {
        VLOG_E(log_, "%s: failed to parse: '%s', exception: %s", __func__, version,
               numbers.error.c_str());
      }
    }
  }
  report.os_type = device_info_.device_type;
  report.os_version = device_info_.os_version;
  if (device_info_.cpu_architecture[0] != '\0') {
    report.cpu_architecture = device_info_.cpu_architecture;
  }
}

void TelemetryMgr::setServerInfo(const char* name, int id) {
  VLOG_D(log_, "%s: server: %s (%d)", __func__, name != nullptr ? name : "(null)", id);
  storage_.setServerInfo(name, static_cast<uint32_t>(id));
}

void TelemetryMgr::setClientMode(int mode) {
  VLOG_I(log_, "%s Telemetry client mode is %d", __func__, mode);
  auto& report = storage_.notification();
  report.has_client_mode = 1;
  report.client_mode = static_cast<Proto__ClientNotifications__ClientMode>(mode);
}

void TelemetryMgr::setIsInVeskEnv(bool in_vesk_env) {
  VLOG_D(log_, "vesk env: %d", in_vesk_env ? 1 : 0);
  // Entering moves the report to office mode. Leaving passes 0, so the event is recorded but the
  // report keeps its state until another event names a new one.
  handleEventWithExtraInfoFunc(in_vesk_env ? kStateConnectedOfficeMode : 0,
                               kEventConnectAttemptWaiting, 0, nullptr, nullptr);
}

void TelemetryMgr::setTelemetryState(int state) {
  if (state == telemetry_state_) return;
  VLOG_I(log_, "%s: telemetry state: %d => %d", __func__, telemetry_state_, state);
  // Takes effect with the next event. Switching to 1 stops recording but does not remove events
  // already queued.
  telemetry_state_ = state;
}

void TelemetryMgr::setTelemetryUrl(const char* url) {
  // A null or empty URL falls back to the current one, which the comparison below then treats as
  // no change, so a known URL cannot be erased here.
  const std::string next = url != nullptr && url[0] != '\0' ? std::string(url) : telemetry_url_;
  if (next == telemetry_url_) return;
  VLOG_I(log_, "%s: telemetry URL: %s => %s", __func__, telemetry_url_.c_str(), next.c_str());
  telemetry_url_ = next;
}

void TelemetryMgr::setUploadIntervals(uint32_t upload_s, uint32_t forced_s,
                                      uint32_t idle_forced_s) {
  // Zero selects the default for that interval alone: 0, 600, 0 gives a forced interval of 600
  // seconds and the defaults for the other two.
  upload_interval_ = upload_s != 0 ? upload_s : kDefaultUploadInterval;
  forced_upload_interval_ = forced_s != 0 ? forced_s : kDefaultForcedUploadInterval;
  idle_forced_upload_interval_ = idle_forced_s != 0 ? idle_forced_s
                                                    : kDefaultIdleForcedUploadInterval;
  VLOG_I(log_, "%s: intervals: upload=%us, forced=%us, idleForced=%us", __func__, upload_interval_,
         forced_upload_interval_, idle_forced_upload_interval_);
}

void TelemetryMgr::setAntiTamperProtectLevel(const vesk_telemetry_antitamper_protect_level* level) {
  auto& report = storage_.notification();
  VESK_ASSERT(report.client_anti_tamper_info != nullptr);
  VESK_ASSERT(report.client_anti_tamper_info->curr_protect_state != nullptr);
  // The old levels are copied before the storage overwrites them, because the event reports the
  // change from one to the other. The target is initialized first, so that fields absent in the
  // source stay absent.
  pbs::ProtectState previous;
  proto__client_anti_tamper__protect_state__init(&previous);
  pbs::copyProtobufOptFields(previous, storage_.antiTamperInfo().protectState().get());
  // Setting the same levels again records no event.
  if (!storage_.setAntiTamperProtectLevel(level)) return;
  emitExtraDataEvent(__func__, kEventClientAntiTamper, nullptr,
                     &pbs::ExtraData::client_anti_tamper_event, "telemetry anti-tamper event", [&] {
                       return pbs::telemetryCreateAntiTamperProtectStateChangeEvent(
                           log_, storage_.antiTamperInfo().protectState().get(), previous);
                     });
}

void TelemetryMgr::setAntiTamperCrashCount(uint32_t count) {
  // Makes no event of its own: the count travels in the report header with the next upload.
  storage_.setAntiTamperCrashCount(count);
}

void TelemetryMgr::setAntiTamperError(const vesk_telemetry_antitamper_error* error) {
  auto& report = storage_.notification();
  VESK_ASSERT(report.client_anti_tamper_info != nullptr);
  VESK_ASSERT(report.client_anti_tamper_info->curr_protect_state != nullptr);
  if (!storage_.setAntiTamperError(error)) return;
  const ClientErrors failure = pbs::errorRecord(kErrAntiTamperFailure);
  // Clearing the error, or reporting code 0, still counts as a change but must not be recorded as
  // a failure, so the event then goes out without the error record.
  const bool failed = error != nullptr && error->error_code != 0;
  emitExtraDataEvent(__func__, kEventClientAntiTamper, failed ? &failure : nullptr,
                     &pbs::ExtraData::client_anti_tamper_event,
                     error != nullptr ? "telemetry anti-tamper event" : nullptr, [&] {
                       return pbs::telemetryCreateAntiTamperErrorEvent(
                           log_, storage_.antiTamperInfo().protectState().get(), error);
                     });
}

void TelemetryMgr::setConnectionCacheReport(const vesk_telemetry_conn_cache_report* report) {
  emitExtraDataEvent(__func__, kEventConnectionCacheReport, nullptr,
                     &pbs::ExtraData::client_connection_cache_report, "connection cache report",
                     [&] { return pbs::telemetryCreateConnCacheReport(log_, report); });
}

void TelemetryMgr::onAuthBrowserEvent(const vesk_telemetry_auth_browser_event* event) {
  emitExtraDataEvent(__func__, kEventAuthBrowser, nullptr, &pbs::ExtraData::auth_browser_data,
                     "auth-browser telemetry data",
                     [&] { return pbs::telemetryCreateAuthBrowserData(log_, event); });
}

void TelemetryMgr::onOfficeModeWsEvent(const vesk_telemetry_office_mode_ws_event* event) {
  emitExtraDataEvent(__func__, kEventOfficeModeNotificationWs, nullptr,
                     &pbs::ExtraData::office_mode_notification_ws_data,
                     "office-mode ws telemetry data",
                     [&] { return pbs::telemetryCreateOfficeModeWsData(log_, event); });
}

void TelemetryMgr::onDemTelemetry(const uint8_t* data, size_t length) {
  if (data == nullptr) {
    VLOG_E(log_, "%s: null DEM telemetry data", __func__);
    return;
  }
  // The bytes are decoded first because the record is nested in the event as a message, not as raw
  // data. Input that does not decode produces no event.
  pbs::DemTelemetryPtr report = pbs::telemetryUnpackDemTelemetry(data, length);
  if (report == nullptr) {
    VLOG_E(log_, "%s: failed to unpack DEM telemetry", __func__);
    return;
  }
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(log_);
  if (extra == nullptr) {
    VLOG_E(log_, "%s: failed to allocate telemetry extra data", __func__);
    return;
  }
  // From here the wrapper owns the report. If telemetry is disabled or the append fails, it is
  // released along with `extra` at the end of this method.
  extra->dem_endpoint_telemetry = report.release();
  onClientEventWithExtraData(kEventDemTelemetry, nullptr, extra);
}

bool TelemetryMgr::sendClientTimeInfo(const rt::TimeMeasure* measure, bool include_names) {
  if (measure == nullptr) return false;
  // Time asleep or spent waiting for the user would make the connection look slower than it was,
  // so such a measurement is dropped whole instead of being corrected.
  if (measure->getSleepTime() != rt::TimeMeasure::Duration::zero()) {
    VLOG_I(log_, "%s: ignoring TimeMeasure as it includes sleep time", __func__);
    return false;
  }
  if (measure->hasUserInteraction()) {
    VLOG_I(log_, "%s: ignoring TimeMeasure as it includes user interaction", __func__);
    return false;
  }
  TelemetryClientTimeWriter writer(include_names);
  // The writer collects the tree while the measure walks through its events. Its root stays null
  // if the measure never asks for a root context, and the event is then recorded without a record
  // attached.
  measure->write(writer);
  std::shared_ptr<pbs::ClientTimeInformation> root = writer.root();
  if (root != nullptr) root->message().type = PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME;
  return handleEventWithExtraInfoFunc(
      currentState(), kEventClientTimeInfo, 0, nullptr, [this, &root](TelemetryEvent& event) {
        event.clearExtraData();
        // The record below gets a bare pointer into this tree, and packData follows it long after
        // this function's own reference is gone. The event must therefore share ownership before
        // the record is attached.
        event.keepClientTimeInfo(root);
        if (root == nullptr) return;
        pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(log_);
        if (extra == nullptr) {
          VLOG_IN("sendClientTimeInfo", log_, LOG_LEVEL_ERROR,
                  "Failed to allocate extra data protobuf");
          return;
        }
        // The tree belongs to the event, not to the record.
        extra->client_time_info = &root->message();
        if (!event.addExtraData(extra)) {
          // After a failed append `extra` still holds the record and releases it on leaving. The
          // borrowed pointer is taken out first, so that release cannot reach the tree.
          extra->client_time_info = nullptr;
          VLOG_IN("sendClientTimeInfo", log_, LOG_LEVEL_ERROR,
                  "Failed to allocate Extra Data array");
        }
      });
}

// An id seen for the first time starts at 0, so adding 5 and then 3 gives 8. The storage's clear()
// starts the sums over.
void TelemetryMgr::addClientStats(int id, uint64_t delta) { storage_.clientStats()[id] += delta; }

void TelemetryMgr::setClientStatsValue(int id, uint64_t value) {
  // Replaces the value instead of adding to it, so later addClientStats calls count on from here.
  storage_.clientStats()[id] = value;
}

// ---- Milestones ----

void TelemetryMgr::onConnecting(uint32_t kind, uint32_t value) {
  VLOG_D(log_, "%s: event: %d", __func__, static_cast<int>(kind));
  auto& report = storage_.notification();
  report.has_using_steering = 1;
  report.using_steering = contextUsesSteering();
  report.has_in_tcp_mode = 1;
  report.in_tcp_mode = contextTcpTransport();
  // Settled before the event is recorded, since recording reads pop_override_. Kinds 1 and 2
  // return to the context's PoP, while kind 3 pins the address in `value`, where 0 again means no
  // override.
  if (kind == 1 || kind == 2) pop_override_ = 0;
  if (kind == 3) pop_override_ = value;
  // Other kinds only refresh the header above. Kind 2, for instance, drops the override and
  // records nothing, while kind 3 records a start event with argument 3 and the pinned address.
  if (kind != 1 && kind != 3) return;
  handleEventWithExtraInfoFunc(contextConnectedOnce() ? kStateReconnectingSilent : kStateConnecting,
                               initiated_by_user_ ? kEventConnectStartByUser
                                                  : kEventConnectStartByOs,
                               kind, nullptr, nullptr);
}

int TelemetryMgr::onConnected() {
  VLOG_D(log_, "%s", __func__);
  // The tunnel is up but not authenticated yet. tunnelEnteredAuthState records the same event type
  // later with the established state, so the two differ by state.
  handleEventWithExtraInfoFunc(kStateConnectedUnauth, kEventConnectSucceed, 0, nullptr, nullptr);
  return 0;
}

void TelemetryMgr::onDisconnected(int error, int) {
  VLOG_D(log_, "%s: errorCode: %d", __func__, error);
  // Nothing is left to report once the state is idle. When the user ends an established
  // connection, onUserDisconnected has already moved to idle, and the tunnel's own notice that
  // follows is ignored here.
  if (currentState() == kStateDisconnectedIdle) return;
  const ClientErrors errors = pbs::errorRecord(static_cast<uint32_t>(error));
  // Error 0 changes only the event type, to a user disconnect; the state becomes "failed" in both
  // cases.
  handleEventWithExtraInfoFunc(kStateDisconnectedFailed,
                               error != 0 ? kEventTunnelDisconnected : kEventUserDisconnected, 0,
                               &errors, nullptr);
}

int TelemetryMgr::onUtConnectedReauthentication(uint32_t error) {
  VLOG_D(log_, "%s", __func__);
  // The error travels as the event's argument here, without an error record, so the report's
  // latest error stays as it was.
  handleEventWithExtraInfoFunc(kStateConnectedReauthenticating, kEventConnectAtUserLogin, error,
                               nullptr, nullptr);
  return 0;
}

void TelemetryMgr::inCaptivePortalEnv() {
  VLOG_D(log_, "%s", __func__);
  handleEventWithExtraInfoFunc(kStateConnecting, kEventConnectAttemptWaiting, 0, nullptr, nullptr);
}

void TelemetryMgr::onUserDisconnected() {
  VLOG_D(log_, "%s", __func__);
  uint32_t state = kStateDisconnectedFailed;
  uint32_t code = kErrUnknown;
  // The state before this event decides what the user interrupted. From connecting (3) the event
  // carries error 219 and the state becomes 2. From established (6) or office mode (7) it is a
  // normal end, with code 0 and the idle state. States not listed, including none at all, give
  // error 12.
  switch (currentState()) {
    case kStateConnecting:
      code = kErrUserAbortedOnConnecting;
      break;
    case kStateConnectedUnauth:
      code = kErrUserAbortedUnauth;
      break;
    case kStateConnectedUnauthInBrowser:
      code = kErrUserAbortedInBrowser;
      break;
    case kStateConnectedEstablished:
    case kStateConnectedOfficeMode:
      state = kStateDisconnectedIdle;
      code = 0;
      break;
    case kStateConnectedReauthenticating:
    case kStateReconnectingSilent:
    case 10:  // DISCONNECTED_AND_WAITING
      code = kErrUserAbortedOnReconnect;
      break;
    default:
      break;
  }
  const ClientErrors errors = pbs::errorRecord(code);
  handleEventWithExtraInfoFunc(state, kEventUserDisconnected, 0, &errors, nullptr);
}

pbs::ExtraDataPtr TelemetryMgr::getSteeringConnectExtraData() {
  SteeringConnectResultTaker taker = g_steering_taker.load();
  if (taker == nullptr) return nullptr;
  // Asked before the exclusive lock is taken, because contextInVeskEnv() takes the same mutex as a
  // reader.
  const bool in_vesk_env = contextInVeskEnv();
  Proto__ClientNotifications__ClientSteeringConnectResult* built = nullptr;
  {
    // Exclusive because the taker gets the context in writable form. The context is checked again
    // under this lock, as it may have been removed since the call above.
    std::unique_lock<std::shared_mutex> write(context_lock_);
    if (context_ == nullptr) return nullptr;
    // The taker is called in the vesk environment too, with false as its second argument, and
    // whatever it returns is then dropped.
    built = taker(context_, !in_vesk_env);
  }
  // Owned from here on, so each early return below releases the result.
  pbs::SteeringConnectResultPtr result(built);
  if (in_vesk_env || result == nullptr) return nullptr;
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(log_);
  if (extra == nullptr) {
    VLOG_W(log_, "%s: failed to allocate extra data", __func__);
    return nullptr;
  }
  extra->steering_connect_result = result.release();
  return extra;
}

void TelemetryMgr::tunnelEnteredAuthState() {
  VLOG_D(log_, "%s", __func__);
  pbs::ExtraDataPtr extra = getSteeringConnectExtraData();
  // A null `extra` is fine: the event is then recorded without a steering result.
  handleEventWithExtraData(kStateConnectedEstablished, kEventConnectSucceed, 0, nullptr, extra);
}

void TelemetryMgr::onLoginViaBrowser() {
  VLOG_D(log_, "%s", __func__);
  handleEventWithExtraInfoFunc(kStateConnectedUnauthInBrowser, kEventConnectAttemptWaiting, 0,
                               nullptr, nullptr);
}

void TelemetryMgr::onLoginWithToken() {
  VLOG_D(log_, "%s", __func__);
  // The argument 2 separates a token login from the browser login and the captive portal, which
  // record the same event type with 0.
  handleEventWithExtraInfoFunc(kStateConnectedUnauth, kEventConnectAttemptWaiting, 2, nullptr,
                               nullptr);
}

void TelemetryMgr::onConnectionAttemptFailed(uint32_t error) {
  VLOG_D(log_, "%s: error: %d", __func__, static_cast<int>(error));
  const ClientErrors errors = pbs::errorRecord(error);
  // Once the context has been connected, a failed attempt belongs to a silent reconnect and not to
  // a first connection.
  handleEventWithExtraInfoFunc(contextConnectedOnce() ? kStateReconnectingSilent : kStateConnecting,
                               kEventConnectAttemptFailed, 0, &errors, nullptr);
}

void TelemetryMgr::onRegisterError(int code) {
  VLOG_D(log_, "%s: register error: %d", __func__, code);
  // The registration results up to 18 follow 200 in the schema, the later ones follow 250.
  const int legacy = code <= 18 ? 200 + code : 250 + code;
  // Code 18 gives 218 and code 19 gives 269. The two ranges leave a gap from 219 to 268, so
  // registration results do not fall on the abort codes 219 to 222 or on 224.
  const ClientErrors errors = pbs::errorRecord(static_cast<uint32_t>(legacy));
  handleEventWithExtraInfoFunc(currentState(), kEventConnectAtUserLogin, 0, &errors, nullptr);
}

void TelemetryMgr::onDnsPopDiscovery(int method, bool behind_edgebox, const sortedPops* pops) {
  VLOG_D(log_, "%s: resolve method: %d, behind edgebox: %s", __func__, method,
         behind_edgebox ? "true" : "false");
  // The builder runs before this call returns, so capturing `pops` and the other arguments by
  // reference is enough.
  emitExtraDataEvent(__func__, kEventPopDiscovery, nullptr,
                     &pbs::ExtraData::dns_pop_discovery_result,
                     "telemetry DNS POP discovery result", [&] {
                       return pbs::telemetryCreateDnsPopDiscoveryResult(
                           log_,
                           static_cast<Proto__ClientNotifications__ClientDnsResolveMethod>(method),
                           behind_edgebox, pops);
                     });
}

void TelemetryMgr::onRegisterVeskdError(int code) {
  VLOG_D(log_, "%s: veskd error: %d", __func__, code);
  // This code goes in as the second argument with 0 as the first, unlike the other errors recorded
  // here, which use the first.
  const ClientErrors errors = pbs::errorRecord(0, code);
  handleEventWithExtraInfoFunc(currentState(), kEventConnectAtUserLogin, 0, &errors, nullptr);
}

void TelemetryMgr::onCnnectedWithUnauthTunnel() {
  VLOG_D(log_, "%s", __func__);
  handleEventWithExtraInfoFunc(kStateConnectedUnauth, kEventConnectAtUserLogin, 1, nullptr,
                               nullptr);
}

void TelemetryMgr::onConnectFail(int result) {
  VLOG_D(log_, "%s: ret: %d", __func__, result);
  // The converted number is used twice, as the event's argument and in its error record, so both
  // name the same failure.
  const uint32_t code = pbs::errorNumber(result);
  const ClientErrors errors = pbs::errorRecord(code);
  handleEventWithExtraInfoFunc(kStateDisconnectedFailed, kEventConnectAttemptFailed, code, &errors,
                               nullptr);
}

// ---- Failure chains ----

bool TelemetryMgr::tryEmitWithDetailedChain(uint32_t state, uint32_t event_type,
                                            const ClientErrors* errors, pbs::ChainPtr& chain) {
  // A false return leaves `chain` with the caller, who must then record the plain event. An absent
  // chain and one without phases are treated alike.
  if (chain == nullptr || chain->n_phases == 0) return false;
  pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(log_);
  if (extra == nullptr) {
    VLOG_W(log_, "%s: failed to allocate extra data", __func__);
    return false;
  }
  extra->detailed_failure_reason = chain.release();
  handleEventWithExtraData(state, event_type, 0, errors, extra);
  // True means that the chain was consumed, not that an event was queued: the result of recording
  // is not looked at. The caller must not fall back then, or the same failure could be recorded
  // twice.
  return true;
}

void TelemetryMgr::onDisconnectedWithDetails(int error, pbs::ChainPtr chain) {
  VLOG_D(log_, "%s: errorCode: %d", __func__, error);
  // Needed here as well as in onDisconnected, because the detailed path records its event without
  // going through that method.
  if (currentState() == kStateDisconnectedIdle) return;
  const ClientErrors errors = pbs::errorRecord(static_cast<uint32_t>(error));
  if (tryEmitWithDetailedChain(kStateDisconnectedFailed,
                               error != 0 ? kEventTunnelDisconnected : kEventUserDisconnected,
                               &errors, chain)) {
    return;
  }
  // The unused chain is freed before the plain path takes over, which builds the error record
  // again from `error` and records one event without details.
  chain.reset();
  onDisconnected(error, 0);
}

void TelemetryMgr::onConnectionAttemptFailedWithDetails(uint32_t error, pbs::ChainPtr chain) {
  VLOG_D(log_, "%s: error: %d", __func__, static_cast<int>(error));
  const ClientErrors errors = pbs::errorRecord(error);
  // The state and event type must match those in onConnectionAttemptFailed, so that a failure
  // reads the same with or without its chain.
  if (tryEmitWithDetailedChain(
          contextConnectedOnce() ? kStateReconnectingSilent : kStateConnecting,
          kEventConnectAttemptFailed, &errors, chain)) {
    return;
  }
  chain.reset();
  onConnectionAttemptFailed(error);
}

}  // namespace vesk::vesklib
