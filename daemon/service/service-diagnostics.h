// The diagnostics request service as the dispatcher and the service's stop reach it: the daemon
// installs it, since it runs the diagnostics engine, which sits above this library. Without it
// a Diagnostics request is answered with code 5 "Failed to start diagnostics.".
#pragma once

struct service_diagnostics_calls {
  // A Diagnostics request of the UI, on the service thread while the request is handled.
  void (*handle)() = nullptr;
  // The service stops: ends a run in progress and joins its worker.
  void (*join_worker)() = nullptr;
};
void service_set_diagnostics_calls(const service_diagnostics_calls& calls);
service_diagnostics_calls service_diagnostics();
