// The library's telemetry entry points (vesk-process-hooks.h) as this folder provides them:
// each pair of the telemetry manager and the legacy telemetry. The daemon fills the table and
// installs it before library initialisation.
#pragma once

struct vesk_telemetry_hooks;

void vesk_telemetry_fill_hooks(vesk_telemetry_hooks* hooks);
