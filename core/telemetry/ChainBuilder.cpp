#include "ChainBuilder.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>

#include "HeapRecords.h"
#include "vesk-errors.h"

namespace vesk::vesklib::pbs {

namespace {

// Tab, line feed, carriage return, double quote and backslash are written as escapes; every
// other byte is copied.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A heap copy of a text that is not empty; false when the copy failed.
bool copyUnlessEmpty(const std::string& text, char** out) {
  if (text.empty()) return true;
  *out = heapCopyText(text.c_str());
  return *out != nullptr;
}

}  // namespace

ChainBuilder::ChainBuilder(std::string name, Clock clock)
    : name_(std::move(name)), clock_(clock), state_(std::make_shared<GuardedState>()) {
  resetLocked();
}

ChainBuilder::~ChainBuilder() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->alive = false;
}

uint64_t ChainBuilder::now() const {
  if (clock_ != nullptr) return clock_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

ChainBuilder::Counts ChainBuilder::count() const {
  Counts counts;
  std::vector<const Phase*> pending = {root_.get()};
  while (!pending.empty()) {
    const Phase* phase = pending.back();
    pending.pop_back();
    ++counts.phases;
    counts.steps += phase->steps.size();
    for (const auto& child : phase->children) pending.push_back(child.get());
  }
  return counts;
}

void ChainBuilder::resetLocked() {
  summary_.clear();
  start_timestamp_ = now();
  root_ = std::make_unique<Phase>();
  root_->name = name_;
  root_->timestamp = start_timestamp_;
  stack_.assign(1, root_.get());
}

void ChainBuilder::reportStep(const char* component, const char* function_name, const char* message,
                              int32_t code) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (count().steps >= kMaxSteps) return;
  Step step;
  step.component = component != nullptr ? component : "";
  step.function_name = function_name != nullptr ? function_name : "";
  step.message = message != nullptr ? message : "";
  step.error_code = code == std::numeric_limits<int32_t>::min() ? ERR_UNKNOWN : std::abs(code);
  step.timestamp = now();
  stack_.back()->steps.push_back(std::move(step));
}

bool ChainBuilder::beginPhase(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (count().phases > kMaxPhases) return false;
  Phase* current = stack_.back();
  current->children.clear();
  auto phase = std::make_unique<Phase>();
  phase->name = name;
  phase->timestamp = now();
  stack_.push_back(phase.get());
  current->children.push_back(std::move(phase));
  return true;
}

void ChainBuilder::popPhase() {
  Phase* closed = stack_.back();
  stack_.pop_back();
  Phase* parent = stack_.back();
  if (closed->steps.empty() && closed->children.empty() && !parent->children.empty() &&
      parent->children.back().get() == closed) {
    parent->children.pop_back();
  }
}

void ChainBuilder::endPhase() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (stack_.size() > 1) popPhase();
}

void ChainBuilder::closeOpenPhases() {
  while (stack_.size() > 1) popPhase();
}

void ChainBuilder::clearCurrentPhaseSteps() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  stack_.back()->steps.clear();
}

bool ChainBuilder::hasFailureSteps() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return count().steps > 0;
}

void ChainBuilder::buildSummary() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Phase* phase = stack_.back();
  while (phase->steps.empty()) {
    if (phase->children.empty()) return;
    phase = phase->children.back().get();
  }
  const Step& first = phase->steps.front();
  summary_ =
      phase->name + ": " + first.component + "::" + first.function_name + " WITH: " + first.message;
}

void ChainBuilder::reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  resetLocked();
}

std::string ChainBuilder::summary() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return summary_;
}

void ChainBuilder::log(const log_desc* ld) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (count().steps == 0) {
    VLOG_I(ld, "ChainBuilder::log: No failure steps recorded");
    return;
  }
  VLOG_I(ld, "=========== FAILURE CHAIN TELEMETRY ==============");
  logPhaseRecursive(ld, *root_, 0);
  if (!summary_.empty()) VLOG_I(ld, "  Summary: %s", summary_.c_str());
  VLOG_I(ld, "=============================================");
}

void ChainBuilder::logPhaseRecursive(const log_desc* ld, const Phase& phase, int depth) const {
  std::string indent(static_cast<size_t>(2 * depth), ' ');
  VLOG_I(ld, "  %s[Phase] %s", indent.c_str(),
         phase.name.empty() ? "<unnamed>" : phase.name.c_str());
  for (const Step& step : phase.steps) {
    VLOG_I(ld, "  %s  [Step] %s :: %s - %s (code %d)", indent.c_str(), step.component.c_str(),
           step.function_name.c_str(), step.message.c_str(), step.error_code.value_or(0));
  }
  for (const auto& child : phase.children) logPhaseRecursive(ld, *child, depth + 1);
}

std::string ChainBuilder::formattedDetails() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return formattedDetailsLocked();
}

std::string ChainBuilder::formattedDetailsLocked() const {
  if (count().steps == 0) return "";
  std::string out = "Chain timestamp_ms=" + std::to_string(start_timestamp_) + "\n";
  if (!summary_.empty()) out += "Summary: " + escaped(summary_) + "\n";
  struct Pending {
    const Phase* phase;
    int depth;
  };
  std::vector<Pending> pending = {{root_.get(), 0}};
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    std::string indent(static_cast<size_t>(2 * next.depth), ' ');
    out += indent + "Phase \"" + escaped(next.phase->name) + "\"";
    if (next.phase->timestamp) out += " timestamp_ms=" + std::to_string(*next.phase->timestamp);
    out += "\n";
    for (const Step& step : next.phase->steps) {
      out += indent + "  Step component=\"" + escaped(step.component) + "\" function=\"" +
             escaped(step.function_name) + "\"";
      if (step.error_code) out += " code=" + std::to_string(*step.error_code);
      if (step.timestamp) out += " timestamp_ms=" + std::to_string(*step.timestamp);
      out += " message=\"" + escaped(step.message) + "\"\n";
    }
    // Children in order: pushed last to first.
    for (auto it = next.phase->children.rbegin(); it != next.phase->children.rend(); ++it) {
      pending.push_back({it->get(), next.depth + 1});
    }
  }
  out.pop_back();
  return out;
}

bool ChainBuilder::convertStep(const Step& step, Proto__ClientNotifications__PhaseStep* record) {
  if (!copyUnlessEmpty(step.component, &record->component) ||
      !copyUnlessEmpty(step.function_name, &record->function_name) ||
      !copyUnlessEmpty(step.message, &record->message)) {
    return false;
  }
  if (step.error_code) {
    record->has_error_code = 1;
    record->error_code = static_cast<Proto__ClientNotifications__ClientErrorCode>(*step.error_code);
  }
  if (step.timestamp) {
    record->has_timestamp = 1;
    record->timestamp = *step.timestamp;
  }
  return true;
}

bool ChainBuilder::convertSteps(const Phase& phase, Proto__ClientNotifications__ChainPhase* out) {
  if (phase.steps.empty()) return true;
  out->steps = static_cast<Proto__ClientNotifications__PhaseStep**>(
      heapAllocArray(phase.steps.size(), sizeof(Proto__ClientNotifications__PhaseStep*)));
  if (out->steps == nullptr) return false;
  for (const Step& step : phase.steps) {
    auto* record = heapNewRecord(proto__client_notifications__phase_step__init);
    if (record == nullptr) return false;
    out->steps[out->n_steps++] = record;
    if (!convertStep(step, record)) return false;
  }
  return true;
}

bool ChainBuilder::convertChildren(const Phase& phase, int depth,
                                   Proto__ClientNotifications__ChainPhase* out) {
  if (depth >= kMaxProtoDepth || phase.children.empty()) return true;
  out->phases = static_cast<Proto__ClientNotifications__ChainPhase**>(
      heapAllocArray(phase.children.size(), sizeof(Proto__ClientNotifications__ChainPhase*)));
  if (out->phases == nullptr) return false;
  for (const auto& child : phase.children) {
    Proto__ClientNotifications__ChainPhase* converted = convertPhase(*child, depth + 1);
    if (converted == nullptr) return false;
    out->phases[out->n_phases++] = converted;
  }
  return true;
}

Proto__ClientNotifications__ChainPhase* ChainBuilder::convertPhase(const Phase& phase, int depth) {
  ChainPhasePtr out(heapNewRecord(proto__client_notifications__chain_phase__init));
  if (out == nullptr || !copyUnlessEmpty(phase.name, &out->name)) return nullptr;
  if (phase.timestamp) {
    out->has_timestamp = 1;
    out->timestamp = *phase.timestamp;
  }
  if (!convertSteps(phase, out.get()) || !convertChildren(phase, depth, out.get())) return nullptr;
  return out.release();
}

ChainPtr ChainBuilder::toChainProto() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  closeOpenPhases();
  if (count().steps == 0) return nullptr;
  std::string details;
  try {
    details = formattedDetailsLocked();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ChainPtr chain(heapNewRecord(proto__client_notifications__chain__init));
  if (chain == nullptr || !copyUnlessEmpty(summary_, &chain->summary)) return nullptr;
  chain->formatted_details = heapCopyText(details.c_str());
  if (chain->formatted_details == nullptr) return nullptr;
  chain->has_timestamp = 1;
  chain->timestamp = start_timestamp_;
  chain->phases = static_cast<Proto__ClientNotifications__ChainPhase**>(
      heapAllocArray(1, sizeof(Proto__ClientNotifications__ChainPhase*)));
  if (chain->phases == nullptr) return nullptr;
  chain->phases[0] = convertPhase(*root_, 0);
  if (chain->phases[0] == nullptr) return nullptr;
  chain->n_phases = 1;
  return chain;
}

}  // namespace vesk::vesklib::pbs
