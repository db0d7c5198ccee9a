#include "session-neighbours.h"

#include "session-log-modules.h"

namespace {

// Set before the first run (start-up, or a test between its runs) and only read afterwards.
session_service_calls g_service{};
session_library_calls g_library{};

}  // namespace

void session_set_service_calls(const session_service_calls* calls) {
  g_service = calls != nullptr ? *calls : session_service_calls{};
}

void session_set_library_calls(const session_library_calls* calls) {
  g_library = calls != nullptr ? *calls : session_library_calls{};
}

const session_service_calls& session_service() { return g_service; }
const session_library_calls& session_library() { return g_library; }

void session_send_cmd(int command_id, int code, const char* text) {
  if (g_service.send_cmd == nullptr) {
    VLOG_W(&ld_client, "no service to send command %d (%d) to", command_id, code);
    return;
  }
  g_service.send_cmd(command_id, code, text);
}
