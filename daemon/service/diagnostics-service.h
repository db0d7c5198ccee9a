// The diagnostics request service: a Diagnostics request of the UI is acknowledged at once, run
// on a worker thread of its own ("diagnostics") and answered with the serialized
// diagnostics::DiagnosticRunResult as the protobuf payload of a second Diagnostics command, on
// the connection the request came from (the worker answers in the request's reply context). One
// run at a time; the service's stop ends a run in progress within a bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "DiagnosticRunner.h"
#include "diagnostics.pb.h"

// Called by the dispatcher on the service thread for a Diagnostics command of the UI.
void service_diagnostics_handle(bool tunnel_connected);
// The service stops: a run in progress is stopped, its worker joined and its checks still
// running are awaited for at most DiagnosticRunner::kAbandonedJoinBound.
void diagnostics_join_worker();

// text unchanged when it is at most limit bytes, else its first bytes up to limit, cut back to
// a UTF-8 character boundary, followed by "…".
std::string diagnostics_truncate_summary(const std::string& text, size_t limit);

// Set only by tests: checks in place of the built-in catalogue, and a serializer of the result
// (false: the serialization failed). Empty members keep the daemon's own.
struct diagnostics_service_hooks {
  vesk::diag::DiagnosticRunner::CheckFactory checks;
  std::function<bool(const diagnostics::DiagnosticRunResult&, std::string*)> serialize;
};
void diagnostics_set_service_hooks(diagnostics_service_hooks hooks);
