// Why a connection attempt failed, as a small tree: phases are the stages the connect went
// through, steps the failures components reported inside a phase. The tree stays nearly linear
// (a phase keeps only its latest child branch) and bounded (100 steps, 20 phases besides the
// root). It can be logged, summed up in one line and turned into the telemetry Chain message.
// Every operation takes the builder's mutex, so the session's threads may share one builder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ExtraDataUtils.h"
#include "vesk-log.h"

namespace vesk::vesklib::pbs {

class ChainBuilder {
 public:
  // The builder's mutex and whether the builder still exists; whoever shares it can tell.
  struct GuardedState {
    std::mutex mutex;
    bool alive = true;
  };
  // Milliseconds since the Unix epoch; the system clock unless a test gives its own.
  using Clock = uint64_t (*)();

  static constexpr size_t kMaxSteps = 100;
  static constexpr size_t kMaxPhases = 20;   // besides the root
  static constexpr int kMaxProtoDepth = 10;  // a phase this deep goes without its children

  explicit ChainBuilder(std::string name, Clock clock = nullptr);
  ChainBuilder(const ChainBuilder&) = delete;
  ChainBuilder& operator=(const ChainBuilder&) = delete;
  ~ChainBuilder();

  // Appends a step to the current phase (dropped once the tree holds 100). The stored code is
  // the absolute value, with the most negative code stored as ERR_UNKNOWN. Null texts read as
  // empty.
  void reportStep(const char* component, const char* function_name, const char* message,
                  int32_t code);
  // Opens a phase as the current phase's only child (discarding its earlier children); false,
  // and nothing changes, once 20 phases besides the root exist.
  bool beginPhase(const std::string& name);
  // Closes the current phase; one that is left without steps and children is removed.
  void endPhase();
  void clearCurrentPhaseSteps();
  bool hasFailureSteps() const;
  // From the current phase down its last children, the first phase with steps gives the
  // summary "<phase>: <component>::<function> WITH: <message>" of its first step.
  void buildSummary();
  void reset();
  // Writes the tree at info level through the caller's descriptor.
  void log(const log_desc* ld) const;
  // Closes every open phase and, when the tree holds a step, returns it as a Chain message
  // (at most 11 phase levels deep); none when it holds no step or memory ran out.
  ChainPtr toChainProto();

  std::string summary() const;
  // The text form of the tree that the Chain message carries; empty without steps.
  std::string formattedDetails() const;
  std::shared_ptr<GuardedState> guardedState() const { return state_; }

 private:
  struct Step {
    std::string component;
    std::string function_name;
    std::string message;
    std::optional<int32_t> error_code;
    std::optional<uint64_t> timestamp;
  };
  struct Phase {
    std::string name;
    std::optional<uint64_t> timestamp;
    std::vector<Step> steps;
    std::vector<std::unique_ptr<Phase>> children;
  };
  struct Counts {
    size_t phases = 0;
    size_t steps = 0;
  };

  uint64_t now() const;
  Counts count() const;
  void resetLocked();
  void closeOpenPhases();
  void popPhase();
  void logPhaseRecursive(const log_desc* ld, const Phase& phase, int depth) const;
  std::string formattedDetailsLocked() const;
  // The records of a phase and of what it holds; null, or false, when one could not be made
  // (what was made hangs from the phase's record, which releases it).
  static Proto__ClientNotifications__ChainPhase* convertPhase(const Phase& phase, int depth);
  static bool convertSteps(const Phase& phase, Proto__ClientNotifications__ChainPhase* out);
  static bool convertStep(const Step& step, Proto__ClientNotifications__PhaseStep* record);
  // The children of a phase at `depth`: none once depth reaches kMaxProtoDepth.
  static bool convertChildren(const Phase& phase, int depth,
                              Proto__ClientNotifications__ChainPhase* out);

  std::string summary_;
  std::string name_;
  uint64_t start_timestamp_ = 0;
  std::unique_ptr<Phase> root_;
  std::vector<Phase*> stack_;  // open phases, root first; never empty
  Clock clock_;
  std::shared_ptr<GuardedState> state_;
};

}  // namespace vesk::vesklib::pbs
