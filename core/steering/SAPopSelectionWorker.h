// The periodic PoP selection: while the tunnel is up and authenticated, a thread of its own
// repeats the selection steering makes at connect time (segment, geolocation, country
// limitations, candidates, probing) without connecting anywhere, every few minutes, and records
// each run as a sample (SAPopSelectionResults). The library context holds at most one
// SAPopSelection through an SAPopSelectionSlot and drives it from its client thread: created
// on authentication when enabled, reconfigured by configuration updates, destroyed when the
// tunnel ends. Logs on the module "steering".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ICancellation.h"
#include "IPopSelectionSteering.h"
#include "ISteeringSettings.h"
#include "SAPopSelectionResults.h"
#include "SAPopSelectionSettings.h"
#include "SteeringArgs.h"

struct VeskContext;

class SAPopSelectionRuntimeArgs final : public ISteeringRuntimeArgs {
 public:
  // user_id: the id in the low 32 bits, its presence flag above them. Ports in host order.
  SAPopSelectionRuntimeArgs(uint32_t account_id, uint64_t user_id, uint16_t primary_port,
                            uint16_t secondary_port, const steering_local_address& local);

  uint32_t accountId() const override { return account_id_; }
  uint64_t userId() const override { return user_id_; }
  uint16_t primaryPort() const override { return primary_port_; }
  uint16_t secondaryPort() const override { return secondary_port_; }
  steering_local_address localAddress() const override { return local_; }

 private:
  uint32_t account_id_;
  uint64_t user_id_;
  uint16_t primary_port_;
  uint16_t secondary_port_;
  steering_local_address local_;
};

constexpr uint64_t SA_POP_SELECTION_USER_ID_PRESENT = 1ull << 32;

// The ports of the selection's probes from the port of the tunnel's connect (host order, 0 for
// the default): {port or 443, 443 when the port is set and not 443, else 1337}.
void sa_pop_selection_ports(uint32_t connect_port, uint16_t* primary, uint16_t* secondary);

// What the worker needs besides the context: how to build a run's steering, and the length of
// a minute of its interval (shorter in tests).
struct SAPopSelectionOptions {
  PopSelectionSteeringFactory make_steering;
  std::chrono::milliseconds minute{60000};
};

class SAPopSelectionWorker final : public ICancellableSleep, public ICancellation {
 public:
  // Settings and runtime arguments from the context (its connect snapshot, work folder, device
  // record, formation, TCP flags, local address, and the PoP it is connected to); null when any
  // is missing or cannot be built.
  static std::unique_ptr<SAPopSelectionWorker> create(VeskContext* context,
                                                      const SAPopSelectionOptions& options);

  SAPopSelectionWorker(std::shared_ptr<const SAPopSelectionSettings> settings,
                       std::shared_ptr<const SAPopSelectionRuntimeArgs> runtime_args,
                       std::string connected_pop_name, std::string connected_pop_address,
                       SAPopSelectionResults& results, SAPopSelectionOptions options);
  ~SAPopSelectionWorker();
  SAPopSelectionWorker(const SAPopSelectionWorker&) = delete;
  SAPopSelectionWorker& operator=(const SAPopSelectionWorker&) = delete;

  // Starts the thread; true also when it runs already.
  bool start();
  // Sets the stop flag, wakes the thread and joins it; nothing without a thread.
  void stop();
  // 0 gives 5 minutes, 1 to 3 give 3; a wait in progress keeps its deadline.
  void setIntervalFromConfig(uint32_t minutes);
  int64_t intervalMinutes() const { return interval_minutes_.load(); }
  // A closed gate parks the thread after the current run; opening it starts a run at once.
  void reconcileRunGate(bool enabled);

  // For steering's own retry delays: true when the whole time passed, false once stopped.
  bool sleep(uint32_t seconds) override;
  bool isStopRequested() const override { return stop_.isStopRequested(); }

  // One run, recorded as one sample; the outcome (sa_pop_selection_result).
  int executePopSelection();

 private:
  void workerThread();
  // The wait between runs: false as soon as the stop flag is set or the gate closes.
  bool waitForNextCycle(std::chrono::milliseconds interval);
  void recordSample(std::unique_ptr<SAPopSelectionSample> sample, int32_t result, int32_t code,
                    std::chrono::steady_clock::time_point started);

  std::mutex mutex_;  // guards gate_open_ and thread_
  std::condition_variable wake_;
  std::thread thread_;
  bool gate_open_ = false;
  const std::shared_ptr<const SAPopSelectionSettings> settings_;
  const std::shared_ptr<const SAPopSelectionRuntimeArgs> runtime_args_;
  const std::string connected_pop_name_;
  const std::string connected_pop_address_;
  SAPopSelectionResults& results_;
  const SAPopSelectionOptions options_;
  AtomicStopFlag stop_;
  std::atomic<int64_t> interval_minutes_{5};
};

// The owner the context holds: one worker, started when it is made, stopped when it goes.
class SAPopSelection {
 public:
  // The worker of the context with the interval, its gate open and its thread started; null
  // when the worker cannot be built or its thread does not start.
  static std::unique_ptr<SAPopSelection> create(VeskContext* context, uint32_t interval_minutes,
                                                const SAPopSelectionOptions& options);
  explicit SAPopSelection(std::unique_ptr<SAPopSelectionWorker> worker);
  ~SAPopSelection();
  SAPopSelection(const SAPopSelection&) = delete;
  SAPopSelection& operator=(const SAPopSelection&) = delete;

  SAPopSelectionWorker& worker() { return *worker_; }

 private:
  std::unique_ptr<SAPopSelectionWorker> worker_;
};

// The library context's periodic PoP selection: at most one, and the operations the context
// drives it with, all on the context's client thread.
class SAPopSelectionSlot {
 public:
  explicit SAPopSelectionSlot(SAPopSelectionOptions options) : options_(std::move(options)) {}

  // The tunnel became authenticated: applies the library settings ("sa_pop_selection_enabled",
  // "sa_pop_selection_interval_mins") when the context's state is authenticated.
  void onSaPopSelectionTunnelAuthenticated(VeskContext* context);
  // Not authenticated: the selection goes. Authenticated: the running one takes the interval
  // and the switch; without one, enabled makes one.
  void updateSaPopSelection(VeskContext* context, bool enabled, uint32_t interval_minutes);
  // The tunnel loop ended.
  void stopSaPopSelection();
  // Before a new tunnel and at teardown: the selection goes, and so does the context's connect
  // snapshot, so the next one needs a new snapshot.
  void releaseSaPopSelection(VeskContext* context);

  SAPopSelection* selection() { return selection_.get(); }

 private:
  SAPopSelectionOptions options_;
  std::unique_ptr<SAPopSelection> selection_;
};

// The context's slot, made with the engine's steering when first asked for.
SAPopSelectionSlot& context_sa_pop_selection(VeskContext* context);
// Installs on the context the operations its sign-in, configuration updates and tunnel loop
// call (the slot is made when first needed; the loop's end stops only one that exists).
void steering_install_pop_selection_hooks(VeskContext* context);
// What a context's teardown ends of steering first: its periodic PoP selection and its
// pending connected candidate. Installed as the context's drop_steering_state.
void steering_release_context_state(VeskContext* context);

