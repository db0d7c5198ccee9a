// Reading and writing tunnel messages (framing of tun-msg-frame.h) over the TLS/DTLS client:
// whole stream messages, one message per datagram, and writes that never cut a stream message.
#pragma once

#include <cstdint>

#include "tun-msg-frame.h"
#include "tunnel-link.h"

struct read_msg_context {
  int read_error = 0;    // class of the last channel read (vesk_ssl_read_error)
  int already_read = 0;  // bytes of the current message in the buffer
  int bio_bytes = 0;     // bytes the channel consumed on the socket for the last read
  uint8_t buffer[TUN_MSG_MAX_SIZE];
};

// Calls the failure report callback when it is set.
void tunnel_report(const tunnel_link* link, const char* category, const char* function,
                   const char* text, int code);

using tunnel_read_cb = int (*)(tunnel_link* link, void* arg, read_msg_context* msg);
using tunnel_interval_cb = bool (*)(tunnel_link* link, void* arg, long wait_sec, long wait_usec,
                                    long total_sec, long total_usec);

// Reads at most one message and hands a complete one to `cb`, returning its result; 0 also
// for a corrupt datagram that was dropped, ERR_NO_MORE_DATA when nothing is waiting.
int tunnel_read(tunnel_link* link, read_msg_context* msg, void* arg, tunnel_read_cb cb);
// Over TLS: the stream's socket wakes its reader only once `bytes` wait (0: at every byte), so
// that a busy stream is read in batches of records rather than a few at a time.
void tunnel_stream_low_water(tunnel_link* link, int bytes);
int tunnel_read_x_bytes_from_stream(tunnel_link* link, read_msg_context* msg, int total,
                                    bool no_data_allowed);
int tunnel_read_blocking_until(tunnel_link* link, read_msg_context* msg, void* arg,
                               tunnel_read_cb cb, tunnel_interval_cb interval_cb, long interval_us);
// A write the channel refused without failing: counted, the 1st, 101st ... logged as warnings.
void tunnel_count_drop(tunnel_link* link);
// Writes one complete framed message.
int tunnel_send_raw(tunnel_link* link, const uint8_t* bytes, int length);
int tunnel_send_encapsulated(tunnel_link* link, const uint8_t* msg);
bool tunnel_send_encapsulated_ok(tunnel_link* link, const uint8_t* msg);
