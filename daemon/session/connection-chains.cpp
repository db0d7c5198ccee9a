/*
 * Collects the phases and failed steps of a run in three process-wide ChainBuilders and turns
 * those that hold a failure step into telemetry events. Reports come in through the callback
 * entries or through a ChainPhaseScope, and land on the current chain or, for the _auth entries,
 * on the authentication chain. install_chain_callbacks sets the switch that the phase ends, the
 * scopes and the final send depend on. A pass then starts with reset_connection_chains, moves
 * along with set_current_chain and is reported by end_connection_chains. Work on the builders that
 * may throw runs inside guarded on the entry paths.
 */
#include "connection-chains.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "ChainBuilder.h"
#include "ExtraDataUtils.h"
#include "HeapRecords.h"
#include "client-cfg.h"
#include "client_notifications.pb-c.h"
#include "session-log-modules.h"
#include "vesk-callbacks.h"
#include "vesk-process-hooks.h"
#include "vesk-status.h"

using vesk::vesklib::pbs::ChainBuilder;

static log_desc* const ld = &ld_tchain;

namespace {

class ConnectionPhaseChains {
 public:
  // The index is not range-checked here: callers pass an enum constant or an index that
  // set_current_chain has already let through.
  ChainBuilder& chain(int index) { return chains_[index]; }
  ChainBuilder& current() { return chains_[current_.load()]; }
  int currentIndex() const { return current_.load(); }
  void setCurrent(int index) { current_.store(index); }
  std::atomic<int>& skipped(int index) { return skipped_[index]; }
  std::atomic<bool>& enabled() { return enabled_; }

 private:
  // The order must match connection_chain_index, whose values are used directly as the array
  // index.
  ChainBuilder chains_[3] = {ChainBuilder("Connection"), ChainBuilder("Authentication"),
                             ChainBuilder("Session")};
  std::atomic<int> current_{CHAIN_CONNECTION};
  std::atomic<bool> enabled_{false};
  // Per chain, the begins that beginPhase refused and whose ends are still to come.
  std::atomic<int> skipped_[3] = {0, 0, 0};
};

ConnectionPhaseChains& chains() {
  // Built on first use, and the language makes that initialisation thread-safe, so reports from
  // several threads meet one finished instance.
  static ConnectionPhaseChains instance;
  return instance;
}

bool valid_index(int index) { return index >= CHAIN_CONNECTION && index <= CHAIN_SESSION; }

// Runs an entry; whatever it throws ends here with a line naming the entry.
template <typename Fn>
void guarded(const char* name, Fn&& fn) noexcept {
  // The function is noexcept, so an exception that got past this block would terminate the
  // process.
  try {
    fn();
  } catch (...) {
    VLOG_E(ld, "exception in %s", name);
  }
}

void report_step(int index, const char* component, const char* function_name, const char* message,
                 int code) {
  if (component == nullptr) return;
  chains().chain(index).reportStep(component, function_name, message, code);
}

void begin_phase(int index, const char* phase) {
  // A null phase name becomes an empty one. A refused begin is counted, because its caller will
  // still report an end for it.
  if (!chains().chain(index).beginPhase(phase != nullptr ? phase : "")) {
    chains().skipped(index).fetch_add(1);
  }
}

void end_phase(int index) {
  // An end whose begin was refused is swallowed, so the enclosing phase stays open.
  std::atomic<int>& skipped = chains().skipped(index);
  int pending = skipped.load();
  // A failed exchange reloads pending, so concurrent ends cannot take the same count twice or push
  // it below zero. With two refused begins and three ends, the first two ends take the count from
  // 2 to 1 to 0 and the third closes the open phase.
  while (pending > 0) {
    if (skipped.compare_exchange_weak(pending, pending - 1)) return;
  }
  chains().chain(index).endPhase();
}

void send_chain_telemetry(ChainBuilder& chain, int index, int code, void* context,
                          std::mutex& context_lock) {
  // The chain is logged even when it holds no failure step and therefore sends nothing.
  chain.log(ld);
  if (!chain.hasFailureSteps()) return;
  chain.buildSummary();
  vesk::vesklib::pbs::ChainPtr proto = chain.toChainProto();
  if (!proto) return;
  std::lock_guard<std::mutex> lock(context_lock);
  if (context == nullptr) return;
  vesk::vesklib::pbs::ExtraDataPtr extra = vesk::vesklib::pbs::telemetryNewExtraData(ld);
  if (!extra) {
    VLOG_E(ld, "failed to allocate ClientEventExtraData");
    return;
  }
  // The chain record moves into extra, so an early return below needs no separate release for it.
  extra->detailed_failure_reason = proto.release();
  auto* errors =
      vesk::vesklib::pbs::heapNewRecord(proto__client_notifications__client_errors__init);
  if (errors == nullptr) {
    VLOG_E(ld, "failed to allocate ClientErrors");
    return;
  }
  // In protobuf-c an optional number is packed only when its has_ flag is set, so both flags are
  // needed, even for the general error of 0. A code of -43 is sent as 43.
  errors->has_general_error = 1;
  errors->general_error = static_cast<Proto__ClientNotifications__GeneralClientError>(0);
  errors->has_legacy_errors = 1;
  errors->legacy_errors = static_cast<Proto__ClientNotifications__ClientErrorCode>(std::abs(code));
  // Telemetry owns both records once it takes the event; without a collector to take it they
  // are released here.
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  const bool taker = vesk_telemetry_mgr_is_enabled()
                         ? hooks.mgr_on_client_event_with_extra_data != nullptr
                         : hooks.on_client_event_with_extra_data != nullptr;
  if (!taker) {
    // errors is a bare pointer and has to be freed by hand; extra is released by its own smart
    // pointer.
    vesk::vesklib::pbs::telemetryFreeRecord(errors);
    return;
  }
  // A failure in the session chain means an established tunnel ended; one in the other two chains
  // counts as a failed connect attempt.
  const int event = index == CHAIN_SESSION
                        ? PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__TUNNEL_DISCONNECTED
                        : PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_FAILED;
  telemetry_dispatch_on_client_event_with_extra_data(event, errors, extra.release());
}

// The library's slot shapes for the phase reports.
void phase_begin_slot(void* context, const char* phase, const char* /*data*/) {
  vesk_chain_on_phase_begin_cb(context, phase);
}
// Both values are dropped: an end closes whatever phase is open on the current chain.
void phase_end_slot(void* context, int /*value1*/, int /*value2*/) {
  vesk_chain_on_phase_end_cb(context);
}

}  // namespace

void vesk_chain_report_step_cb(void* /*context*/, const char* component, const char* function_name,
                               const char* message, int code) {
  guarded("vesk_chain_report_step_cb",
          [&] { report_step(chains().currentIndex(), component, function_name, message, code); });
}

void vesk_chain_on_phase_begin_cb(void* /*context*/, const char* phase) {
  guarded("vesk_chain_on_phase_begin_cb", [&] { begin_phase(chains().currentIndex(), phase); });
}

void vesk_chain_on_phase_end_cb(void* /*context*/) {
  guarded("vesk_chain_on_phase_end_cb", [&] {
    if (chains().enabled().load()) end_phase(chains().currentIndex());
  });
}

void vesk_chain_on_session_recovered_cb(void* /*context*/) {
  guarded("vesk_chain_on_session_recovered_cb", [&] {
    // Clears steps on the session chain, whichever chain is current.
    if (chains().enabled().load()) chains().chain(CHAIN_SESSION).clearCurrentPhaseSteps();
  });
}

void vesk_chain_report_step_auth_cb(void* /*context*/, const char* component,
                                    const char* function_name, const char* message, int code) {
  guarded("vesk_chain_report_step_auth_cb",
          [&] { report_step(CHAIN_AUTHENTICATION, component, function_name, message, code); });
}

void vesk_chain_on_phase_begin_auth_cb(void* /*context*/, const char* phase) {
  guarded("vesk_chain_on_phase_begin_auth_cb", [&] { begin_phase(CHAIN_AUTHENTICATION, phase); });
}

void vesk_chain_on_phase_end_auth_cb(void* /*context*/) {
  guarded("vesk_chain_on_phase_end_auth_cb", [&] {
    if (chains().enabled().load()) end_phase(CHAIN_AUTHENTICATION);
  });
}

void install_chain_callbacks(callbacks* table, const client_cfg* cfg) {
  if (cfg == nullptr) {
    chains().enabled().store(false);
    return;
  }
  const bool enabled =
      cfg->telemetry_failure_chains_enabled || cfg->cred.telemetry_failure_chains_enabled;
  // Stored before the table is looked at, so a null table still leaves the chains enabled for the
  // driver's scopes.
  chains().enabled().store(enabled);
  if (!enabled || table == nullptr) return;
  table->on_failure = vesk_chain_report_step_cb;
  table->on_steering_phase = phase_begin_slot;
  table->on_steering_progress = phase_end_slot;
}

bool connection_chains_enabled() { return chains().enabled().load(); }

void reset_connection_chains() {
  for (int index : {CHAIN_CONNECTION, CHAIN_SESSION}) {
    chains().chain(index).reset();
    // A count left over from the previous pass would swallow the first phase end of the new one.
    chains().skipped(index).store(0);
  }
  chains().setCurrent(CHAIN_CONNECTION);
}

ChainPhaseScope::ChainPhaseScope(ChainPhaseScope&& other) noexcept
    : active_(other.active_), chain_(other.chain_), accepted_(other.accepted_) {
  // The moved-from scope is made inactive, so the phase is ended once, by the scope that took it
  // over.
  other.active_ = false;
}

ChainPhaseScope::~ChainPhaseScope() {
  // A refused begin is remembered in accepted_ and not in the skipped counter, so the destructor
  // ends its phase directly instead of going through end_phase. It uses the chain it began on,
  // even if another has become current since.
  if (!active_ || !accepted_) return;
  guarded("ChainPhaseScope", [&] { chains().chain(chain_).endPhase(); });
}

ChainPhaseScope begin_chain_phase(const char* phase) {
  if (!chains().enabled().load()) return {};
  const int index = chains().currentIndex();
  // Stays false when beginPhase throws, which leaves an active scope that ends nothing.
  bool accepted = false;
  guarded("begin_chain_phase",
          [&] { accepted = chains().chain(index).beginPhase(phase != nullptr ? phase : ""); });
  return {index, accepted};
}

void set_current_chain(int index) {
  if (chains().enabled().load() && valid_index(index)) chains().setCurrent(index);
}

void end_connection_chains(int code, void* context, std::mutex& context_lock) {
  if (!chains().enabled().load()) return;
  for (int index : {CHAIN_CONNECTION, CHAIN_AUTHENTICATION, CHAIN_SESSION}) {
    // Guarded one chain at a time, so an exception while sending one does not keep the others from
    // being sent.
    guarded("end_connection_chains", [&] {
      send_chain_telemetry(chains().chain(index), index, code, context, context_lock);
    });
  }
  chains().chain(CHAIN_AUTHENTICATION).reset();
  chains().skipped(CHAIN_AUTHENTICATION).store(0);
}
