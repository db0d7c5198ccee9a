// The daemon program's wiring of the layers that cannot link each other: the library's process
// and telemetry hooks (before vesk_init), and after it the tables between the service and the
// client session (both ways), the platform callback table, the user-identity handler's host
// calls and the log uploader.
#pragma once

void daemon_fill_library_hooks();
void daemon_fill_service_hooks();
// A stopping signal: ends a running client and waits (bounded, about 10 s) for its run to take
// the tunnel, routes and DNS down; false when the run is still active after that.
bool daemon_disconnect_client();
