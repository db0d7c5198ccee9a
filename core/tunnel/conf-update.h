// A new configuration from the PoP, after its values reached the context
// (vesk_update_context_settings): the worker id, always-on, the in-tunnel login switch, the
// daemon's configuration callback, the periodic-log timer, device posture, the stored settings,
// periodic PoP selection and the early browser re-authentication. On the tunnel loop's thread.
#pragma once

class VeskConfig;
struct VeskContext;

void tdt_cb_on_conf_update(VeskContext* ctx, const char* text, int length,
                           const VeskConfig* config);
