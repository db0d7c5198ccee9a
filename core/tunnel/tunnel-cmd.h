// Tunnel commands on the packet path: type-250 messages whose payload is one packed command
// envelope, received through the envelope rules of tun-cmd-envelope.h; the commands the
// client sent that await a response; the PoP's requests and their answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tun-cmd-envelope.h"  // prepare_tun_cmd_v2, the receiving rules and correlation ids
#include "tunnel-link.h"
#include "tunnel-msg.h"

enum tun_cmd_type : int { TUN_CMD_REQUEST = 0, TUN_CMD_RESPONSE = 1 };

// Handles one received type-250 message: 0 or a negative ERR_* code (the envelope rules' code
// for a command that is dropped; a positive code from writing an answer). A response completes
// the pending command with its correlation id and command id, and nothing else. *out_code
// lets a handler hand the loop a sign-in outcome (disconnect, reconnect). *broken_envelope
// tells the one failure after which the stream of commands cannot be trusted.
int vesk_handle_tun_cmd_v2(tunnel_link* link, const read_msg_context* msg, int* out_code,
                           bool* broken_envelope = nullptr);

uint32_t arm_tun_cmd_v2_timeout(tunnel_link* link, int seconds, int command_id,
                                uint32_t correlation_id);
// Completes the pending command keyed by (correlation id, command id): with its response, or
// as timed out.
void dispatch_pending_tun_cmd_response(tunnel_link* link, int command_id, uint32_t correlation_id,
                                       bool timed_out, const void* response);
// Adds the record of a command just sent with a response time-out.
void tun_cmd_add_pending(tunnel_link* link, int command_id, uint32_t correlation_id,
                         uint16_t timeout_sec, uint16_t total_wait_sec,
                         tun_cmd_completion completion, void* arg);

bool is_always_on_enabled(const tunnel_link* link);
