// The telemetry manager: the class-based collector that turns the library's connection
// milestones, the setters of the flat interface (vesk-telemetry-mgr.h) and the reports of other
// components into ClientEvent records, tracks the client state they imply, keeps the report
// header up to date and sends the report from its own thread ("TelemetryMgrUpload").
//
// Locking: the manager uses the lock it is given (the flat interface's global lock) for all its
// state. Every method below runs with that lock held, except where it says otherwise. The
// bound context has a read-write lock of its own, always taken after the manager's lock,
// because the context's own threads destroy it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ExtraDataUtils.h"
#include "TelemetryEventStorage.h"
#include "TelemetryUpload.h"
#include "TimeMeasure.h"
#include "register-messages.h"
#include "vesk-log.h"
#include "vesk-telemetry-records.h"

struct VeskContext;

namespace vesk::vesklib {

// The manager's clock: uptime seconds for its intervals and states, the wall clock for event
// stamps and the upload signature. Tests present their own.
class TelemetryClock {
 public:
  virtual ~TelemetryClock() = default;
  virtual uint32_t uptimeSeconds() const;
  virtual uint64_t wallMs() const;
  virtual uint32_t wallSeconds() const;
};

// What steering leaves in the context after a connect, as the manager reports it: the taker
// removes the connected candidate from the context and, when `build` is set, returns its
// connect-result record (owned by the caller, released with telemetryFreeRecord). Steering
// installs it; without one no steering connect result is reported.
using SteeringConnectResultTaker =
    Proto__ClientNotifications__ClientSteeringConnectResult* (*)(VeskContext* context, bool build);
void telemetrySetSteeringConnectResultTaker(SteeringConnectResultTaker taker);

class TelemetryMgr {
 public:
  // Attaches extra data to an event being recorded.
  using Appender = std::function<void(TelemetryEvent&)>;
  // Called once by the upload thread, with the manager's log descriptor, before its loop.
  using StartCallback = std::function<void(const log_desc*)>;

  static constexpr uint32_t kDefaultUploadInterval = 60;
  static constexpr uint32_t kDefaultForcedUploadInterval = 1800;
  static constexpr uint32_t kDefaultIdleForcedUploadInterval = 3600;
  // The most events kept for the next upload; beyond it the oldest go first.
  static constexpr size_t kQueueLimit = 1000;

  TelemetryMgr(const log_desc* log, std::mutex* lock,
               std::shared_ptr<const TelemetryClock> clock = nullptr);
  TelemetryMgr(const TelemetryMgr&) = delete;
  TelemetryMgr& operator=(const TelemetryMgr&) = delete;
  // Stops and joins the upload thread (without the lock held) and drops what is queued.
  virtual ~TelemetryMgr();
  // What became of one upload.
  enum class UploadAnswer {
    taken,    // a 2xx answer
    failed,   // no answer, or one that asks for the report again later
    refused,  // an answer that says this report will never be taken (TelemetryPostResult)
  };
  // One HTTPS POST of a packed report. Runs on the upload thread without the lock.
  virtual UploadAnswer uploadData(const std::string& url, const std::vector<uint8_t>& data,
                                  const std::optional<std::string>& ca_path);
  // Called by flushNow just before it waits for an upload in progress.
  virtual void onFlushWaitsForUpload() {}

  // Recording. Each returns whether the event was recorded (false while telemetry is
  // disabled); a recorded event took the extra data out of its handle.
  bool handleEventWithExtraInfoFunc(uint32_t state, uint32_t event_type, uint32_t event_arg,
                                    const Proto__ClientNotifications__ClientErrors* errors,
                                    const Appender& appender);
  bool handleEventWithExtraData(uint32_t state, uint32_t event_type, uint32_t event_arg,
                                const Proto__ClientNotifications__ClientErrors* errors,
                                pbs::ExtraDataPtr& extra);
  bool onClientEvent(uint32_t event);
  bool onClientEventWithExtraData(uint32_t event,
                                  const Proto__ClientNotifications__ClientErrors* errors,
                                  pbs::ExtraDataPtr& extra);

  // Lifecycle and setters.
  void onProcessInit();
  void onContextCreated(VeskContext* context);
  void beforeContextDestroyed();
  void setAccountUserId(uint32_t account_id, uint32_t user_id);
  void setSdpUserInfo(const sdp_user_id* id, const sdp_user_info* info);
  void setNumOfSdpUsers(uint32_t n);
  void setTotalNumOfSdpUsers(uint32_t n);
  // The connect arguments' is_initiated_by_user, the one value of them telemetry reads.
  void setConnectionInitiatedByUser(bool initiated_by_user);
  void setDeviceInfo(const device_info* info);
  void setServerInfo(const char* name, int id);
  void setClientMode(int mode);
  void setIsInVeskEnv(bool in_vesk_env);
  void setTelemetryState(int state);
  // Null or empty keeps the current URL.
  void setTelemetryUrl(const char* url);
  // 0 stands for the default of each.
  void setUploadIntervals(uint32_t upload_s, uint32_t forced_s, uint32_t idle_forced_s);
  void setAntiTamperProtectLevel(const vesk_telemetry_antitamper_protect_level* level);
  void setAntiTamperCrashCount(uint32_t count);
  void setAntiTamperError(const vesk_telemetry_antitamper_error* error);
  void setConnectionCacheReport(const vesk_telemetry_conn_cache_report* report);
  void onAuthBrowserEvent(const vesk_telemetry_auth_browser_event* event);
  void onOfficeModeWsEvent(const vesk_telemetry_office_mode_ws_event* event);
  void onDemTelemetry(const uint8_t* data, size_t length);
  bool sendClientTimeInfo(const rt::TimeMeasure* measure, bool include_names);
  void addClientStats(int id, uint64_t delta);
  void setClientStatsValue(int id, uint64_t value);

  // Milestones (the hook table's slots).
  void onConnecting(uint32_t kind, uint32_t value);
  int onConnected();
  // error: the library's error number, positive; 0 for a disconnect the user asked for.
  void onDisconnected(int error, int reconnect);
  int onUtConnectedReauthentication(uint32_t error);
  void inCaptivePortalEnv();
  void onUserDisconnected();
  void tunnelEnteredAuthState();
  void onLoginViaBrowser();
  void onLoginWithToken();
  void onConnectionAttemptFailed(uint32_t error);
  void onRegisterError(int code);
  void onDnsPopDiscovery(int method, bool behind_edgebox, const sortedPops* pops);
  void onRegisterVeskdError(int code);
  void onCnnectedWithUnauthTunnel();
  void onConnectFail(int result);

  // With a failure chain, for callers that hold one.
  void onDisconnectedWithDetails(int error, pbs::ChainPtr chain);
  void onConnectionAttemptFailedWithDetails(uint32_t error, pbs::ChainPtr chain);
  // False, with the chain left in the handle, when it is missing or has no phases or the
  // extra data cannot be made.
  bool tryEmitWithDetailedChain(uint32_t state, uint32_t event_type,
                                const Proto__ClientNotifications__ClientErrors* errors,
                                pbs::ChainPtr& chain);
  pbs::ExtraDataPtr getSteeringConnectExtraData();

  // The upload thread. initTelemetryMgr runs with the lock held and refuses a second thread.
  bool initTelemetryMgr(StartCallback callback);
  // Asks the thread to stop; needs no lock and does not join.
  void cleanupTelemetryMgr();
  // Stop and join, without the lock held; what a subclass that overrides uploadData calls in
  // its destructor.
  void stopUploadThread();
  // Asks for an upload now and waits for its result, at most timeout_ms; without the lock held.
  bool flushNow(uint32_t timeout_ms, const char* reason);
  // Ends the upload thread's current wait at once, as if its 10 seconds had passed; takes the
  // lock itself.
  void wakeUploadThread();
  // Passes the upload thread has completed.
  uint64_t completedPasses() const { return passes_; }

  TelemetryEventStorage& storage() { return storage_; }
  const log_desc* log() const { return log_; }
  int telemetryState() const { return telemetry_state_; }
  const std::string& telemetryUrl() const { return telemetry_url_; }
  // Whether a packed report waits for the service's acknowledgement.
  bool hasPendingUpload() const { return !pending_.empty(); }
  // Reports given up because the service refused each of their offers.
  uint64_t refusedReports() const { return refused_reports_; }

 private:
  void uploadDataThreadProcSafe(const std::stop_token& stop);
  void uploadDataThreadProc(const std::stop_token& stop);
  // One pass, with the lock held on entry and exit (released while uploading).
  void uploadPass(std::unique_lock<std::mutex>& guard, bool flush, const std::stop_token& stop);
  // The steps of a pass. Telemetry is on (also on idle, when `idle`); a retried batch is due,
  // or the queue waited long enough, or a flush asks with events queued; the service's upload
  // URL (the bound context's service first), empty when none is set.
  bool uploadEnabled(bool idle) const;
  bool uploadDue(bool flush, bool idle) const;
  std::string uploadUrl();
  // Offers one packed batch, with the lock released meanwhile; true when the service took it.
  // A refused or failed batch stays for its next offer, or is given up after its last.
  bool offerBatch(std::unique_lock<std::mutex>& guard, const std::string& url,
                  const std::vector<uint8_t>& bytes, const std::optional<std::string>& ca);
  void declineFlush();
  bool queueEmpty() const;
  bool isIdle() const;

  uint32_t currentState() const;
  void setClientState(Proto__ClientNotifications__ClientEvent& event, uint32_t state);
  bool setAccountUserIdInternal(uint32_t account_id, uint32_t user_id, bool reset_on_unknown);
  // Records an extra-data event whose record goes into `field`; build returns the record, or
  // none when it failed (logged as "failed to create <what>" unless what is null).
  template <typename Record, typename Build>
  void emitExtraDataEvent(const char* caller, uint32_t event_type,
                          const Proto__ClientNotifications__ClientErrors* errors,
                          Record* pbs::ExtraData::*field, const char* what, Build build);

  // Reads of the bound context, under its read lock; defaults when none is bound.
  int contextTelemetryState() const;
  std::string contextTelemetryUrl() const;
  std::string contextCaPath() const;
  bool contextUsesSteering() const;
  bool contextTcpTransport() const;
  bool contextConnectedOnce() const;
  bool contextInVeskEnv() const;
  uint32_t contextConnectedPop() const;

  const log_desc* log_;
  std::mutex* lock_;
  std::shared_ptr<const TelemetryClock> clock_;

  TelemetryEventStorage storage_;
  uint32_t pop_override_ = 0;  // the in_addr word of the PoP being connected
  uint32_t last_event_time_ = 0;
  uint32_t state_entered_time_ = 0;
  int telemetry_state_ = 3;
  bool initiated_by_user_ = false;
  device_info device_info_{};  // the report's device texts point into it
  bool device_info_taken_ = false;
  size_t dropped_events_ = 0;  // oldest events dropped since the last pass
  uint64_t refused_reports_ = 0;

  mutable std::shared_mutex context_lock_;
  VeskContext* context_ = nullptr;  // guarded by context_lock_

  // Upload settings and machinery.
  std::string telemetry_url_;
  uint32_t upload_interval_ = kDefaultUploadInterval;
  uint32_t forced_upload_interval_ = kDefaultForcedUploadInterval;
  uint32_t idle_forced_upload_interval_ = kDefaultIdleForcedUploadInterval;
  PendingBatch pending_;
  std::stop_source stop_source_;
  std::condition_variable_any wake_;
  std::condition_variable_any flush_done_;
  bool flush_requested_ = false;
  bool wake_requested_ = false;
  bool upload_in_progress_ = false;
  uint64_t uploads_started_ = 0;
  uint64_t upload_in_progress_id_ = 0;
  uint64_t last_completed_id_ = 0;
  bool last_result_ = false;
  bool running_ = false;
  uint64_t passes_ = 0;
  StartCallback start_callback_;
  std::thread thread_;
  std::mutex join_lock_;  // one joiner at a time
  // The thread's own: the uptime of the last successful upload.
  uint32_t last_success_time_ = 0;
};

// The type the flat interface instantiates.
class TelemetryMgrCallbacks final : public TelemetryMgr {
 public:
  using TelemetryMgr::TelemetryMgr;
  ~TelemetryMgrCallbacks() override;
};

}  // namespace vesk::vesklib
