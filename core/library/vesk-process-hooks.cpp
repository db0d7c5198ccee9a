#include "vesk-process-hooks.h"

namespace {
vesk_process_hooks g_process_hooks{};
vesk_telemetry_hooks g_telemetry_hooks{};
}  // namespace

void vesk_set_process_hooks(const vesk_process_hooks* hooks) {
  g_process_hooks = hooks != nullptr ? *hooks : vesk_process_hooks{};
}

void vesk_set_telemetry_hooks(const vesk_telemetry_hooks* hooks) {
  g_telemetry_hooks = hooks != nullptr ? *hooks : vesk_telemetry_hooks{};
}

const vesk_process_hooks& vesk_get_process_hooks() { return g_process_hooks; }
const vesk_telemetry_hooks& vesk_get_telemetry_hooks() { return g_telemetry_hooks; }

bool vesk_telemetry_mgr_is_enabled() {
  return g_telemetry_hooks.mgr_is_enabled != nullptr && g_telemetry_hooks.mgr_is_enabled();
}
