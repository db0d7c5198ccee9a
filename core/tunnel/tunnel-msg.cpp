#include "tunnel-msg.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_tunnel;

namespace {

constexpr int kWireBytesPerPacket = 1472;
// How long a TLS record that is already committed to the stream may wait for the socket
// before the tunnel is given up: the stream cannot go on without it.
constexpr int kStreamWriteLimitMs = 10000;
constexpr int kStreamWriteSliceMs = 100;
// Retries of a datagram write that found the send buffer full (retry setting on).
constexpr int kDatagramWriteRetries = 4;
constexpr int kHeaderSize = int(TUN_MSG_HEADER_SIZE);
constexpr int kMaxSize = int(TUN_MSG_MAX_SIZE);

// The socket's bytes count whatever the read gave (a stream read may take many records at
// once, or none when the channel had them read ahead). Packets: over DTLS as the wire carried
// them; over TLS one per whole message, since reads no longer follow records.
void count_wire(tunnel_link* link, long wire) {
  if (wire > 0) link_stat_add(link->counters.bio_rx_bytes, uint64_t(wire));
}
void count_read(tunnel_link* link, int bytes, long wire, bool datagram) {
  link_stat_add(link->counters.rx_bytes, uint64_t(bytes));
  if (wire <= 0) return;
  count_wire(link, wire);
  if (datagram) link_stat_add(link->counters.rx_pkts, uint64_t(wire / kWireBytesPerPacket + 1));
}

int tunnel_read_failed(tunnel_link* link, read_msg_context* msg, int result) {
  if (msg->read_error != SSL_READ_ERR_WANT_READ) {
    link_stat_add(link->counters.info.COUNTER_ERR_SSL_READ, uint64_t(1));
  }
  switch (msg->read_error) {
    case SSL_READ_ERR_WANT_READ:
      VLOG_V(&ld, "No data");
      return ERR_NO_MORE_DATA;
    case SSL_READ_ERR_SYSCALL: {
      VLOG_E(&ld, "fatal ssl error, aborting (TCP), read_error=%d", msg->read_error);
      char text[64];
      std::snprintf(text, sizeof(text), "ssl_error_syscall_fatal_read_error_%d", msg->read_error);
      tunnel_report(link, "TunnelRead", "tunnel_read", text, 1);
      return ERR_SSL;
    }
    case SSL_READ_ERR_DTLS_RESET:
      tunnel_report(link, "TunnelRead", "tunnel_read", "dtls_reset_by_peer", ERR_DTLS_RESET);
      return ERR_DTLS_RESET;
    case SSL_READ_ERR_CORRUPT:
      tunnel_report(link, "TunnelRead", "tunnel_read", "tcp_corrupt_message_aborting", 1);
      return ERR_SSL;
    default:
      VLOG_W(&ld, "Tunnel read error is %d, return res: %d", msg->read_error, result);
      return result;
  }
}

int tunnel_read_tcp(tunnel_link* link, read_msg_context* msg, void* arg, tunnel_read_cb cb) {
  int rc = tunnel_read_x_bytes_from_stream(link, msg, kHeaderSize, true);
  if (rc != 0) return rc == ERR_NO_MORE_DATA ? rc : tunnel_read_failed(link, msg, rc);
  uint32_t length = tun_msg_length(msg->buffer);
  if (length < 1 || length > TUN_MSG_MAX_PAYLOAD) {
    VLOG_W(&ld, "Got corrupted packet");
    msg->read_error = SSL_READ_ERR_CORRUPT;
    return tunnel_read_failed(link, msg, ERR_SSL);
  }
  rc = tunnel_read_x_bytes_from_stream(link, msg, int(length), false);
  if (rc != 0) return tunnel_read_failed(link, msg, rc);
  link_stat_add(link->counters.rx_pkts, uint64_t(1));
  return cb(link, arg, msg);
}

int tunnel_read_udp(tunnel_link* link, read_msg_context* msg, void* arg, tunnel_read_cb cb) {
  long wire = 0;
  int n = link->ssl->read(msg->buffer, kMaxSize, &wire, &msg->read_error);
  msg->bio_bytes = int(wire);
  if (n < 0) {
    count_wire(link, wire);
    if (msg->read_error == SSL_READ_ERR_WANT_READ) {
      VLOG_V(&ld, "No data");
      return ERR_NO_MORE_DATA;
    }
    VLOG_E(&ld, "vesk_ssl_read returned with an unexpected error=%d", msg->read_error);
    return tunnel_read_failed(link, msg, ERR_UNKNOWN);
  }
  if (n >= kHeaderSize && uint64_t(n) == TUN_MSG_HEADER_SIZE + tun_msg_length(msg->buffer)) {
    msg->already_read = n;
    count_read(link, n, wire, true);
    return cb(link, arg, msg);
  }
  count_wire(link, wire);
  VLOG_E(&ld, "Got a corrupted message");
  return 0;
}

// Waits until the socket can take the rest of a committed record (or has the data a
// renegotiating peer wants read first).
bool wait_stream_ready(tunnel_link* link, int ssl_error, uint64_t deadline_us) {
  pollfd p{link->ssl->getSocket(), short(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  while (monotonic_us() < deadline_us) {
    if (link->is_interrupted.isStopRequested()) return false;
    int rc = poll(&p, 1, kStreamWriteSliceMs);
    if (rc > 0) return true;
  }
  return false;
}

// The TLS path: a message whose first record went out must follow completely, with the very
// bytes already committed, before any other message may be written.
int tunnel_send_stream(tunnel_link* link, const uint8_t* bytes, int length, long* wire_total) {
  int sent = 0;
  const uint64_t deadline = monotonic_us() + uint64_t(kStreamWriteLimitMs) * 1000;
  while (sent < length) {
    long wire = 0;
    int err = 0;
    int n = link->ssl->write(bytes + sent, length - sent, &wire, &err);
    *wire_total += wire;
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0) return -1;
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      // Refused without a pending record: nothing of this message is on the stream.
      return sent == 0 ? 0 : -1;
    }
    if (!wait_stream_ready(link, err, deadline)) {
      if (link->is_interrupted.isStopRequested()) {
        VLOG_W(&ld, "user interrupted, stop loop");
        return -2;
      }
      VLOG_E(&ld, "socket stayed unwritable for %d ms with a message half sent",
             kStreamWriteLimitMs);
      return -1;
    }
  }
  return sent;
}

// The DTLS path: one write. With the retry setting on, a full send buffer is waited out four
// times (50 to 200 ms) before the message is given up as ERR_SOCKET_SEND_BUFFER_FULL.
int tunnel_send_datagram(tunnel_link* link, const uint8_t* bytes, int length, long* wire,
                         int* written) {
  int err = 0;
  int n = link->ssl->write(bytes, length, wire, &err);
  if (n == 0 && err == SSL_ERROR_WANT_WRITE && link->settings->ssl_want_write_retry_enable_udp) {
    for (int attempt = 1;
         attempt <= kDatagramWriteRetries && n == 0 && err == SSL_ERROR_WANT_WRITE; attempt++) {
      if (link->is_interrupted.isStopRequested()) {
        VLOG_W(&ld, "user interrupted, stop loop");
        return ERR_USER_INTERRUPTED;
      }
      if (link->suspended.load()) {
        VLOG_W(&ld, "suspended, stop loop");
        return ERR_SUSPEND_LOOP;
      }
      VLOG_E(&ld,
             "SSL_ERROR_WANT_WRITE: socket send buffer full, sleeping %d ms and retrying "
             "(attempt %d/%d)",
             50 * attempt, attempt, kDatagramWriteRetries);
      usleep(useconds_t(50000 * attempt));
      n = link->ssl->write(bytes, length, wire, &err);
    }
    if (n == 0 && err == SSL_ERROR_WANT_WRITE) {
      VLOG_E(&ld,
             "SSL_ERROR_WANT_WRITE: Failed to send packet after %d retries, socket send "
             "buffer still full",
             kDatagramWriteRetries);
      return ERR_SOCKET_SEND_BUFFER_FULL;
    }
  }
  *written = n;
  return 0;
}

// The counters and the result of one write of `length` bytes that wrote n.
int tunnel_count_write(tunnel_link* link, int n, int length, long wire) {
  if (n == 0) {
    tunnel_count_drop(link);
    return ERR_NO_MORE_DATA;
  }
  if (n < 0) {
    link_stat_add(link->counters.info.COUNTER_ERR_SSL_WRITE, uint64_t(1));
    return ERR_WRITE_TO_REMOTE;
  }
  if (n < length) {
    // Only a datagram can end up here: the stream path always writes the whole message.
    VLOG_W(&ld, "write error - partial write: %d < %d", n, length);
    return 0;
  }
  link_stat_add(link->counters.tx_bytes, uint64_t(n));
  link_stat_add(link->counters.bio_tx_bytes, uint64_t(wire));
  link_stat_add(link->counters.tx_pkts, uint64_t(1));
  if (link->history != nullptr) traffic_history_add(link->history, 1, int(wire));
  VLOG_V(&ld, "sent packet! total bio tx bytes=%ld, packets: %d", long(link->counters.bio_tx_bytes),
         int(link->counters.tx_pkts));
  return 0;
}

}  // namespace

void tunnel_count_drop(tunnel_link* link) {
  link->counters.counter_packet_drop++;
  if (link->counters.counter_packet_drop % 100 == 1) {
    VLOG_W(&ld, "Write failed but tunnel remains intact (counter_packet_drop=%u, tx_pkts=%u)",
           link->counters.counter_packet_drop, unsigned(link->counters.tx_pkts));
  } else {
    VLOG_D(&ld, "Write failed but tunnel remains intact (counter_packet_drop=%u, tx_pkts=%u)",
           link->counters.counter_packet_drop, unsigned(link->counters.tx_pkts));
  }
}

void tunnel_report(const tunnel_link* link, const char* category, const char* function,
                   const char* text, int code) {
  if (link->cb.report_failure != nullptr) {
    link->cb.report_failure(link->cb.user_data, category, function, text, code);
  }
}

void tunnel_stream_low_water(tunnel_link* link, int bytes) {
  const int fd = link->ssl->getSocket();
  // The kernel's own default is one byte.
  const int low_water = bytes > 0 ? bytes : 1;
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof(low_water)) != 0) {
    VLOG_W(&ld, "cannot set the stream's receive low water mark: %s", strerror(errno));
    link->stream_low_water = 0;
    return;
  }
  link->stream_low_water = bytes;
}

int tunnel_read_x_bytes_from_stream(tunnel_link* link, read_msg_context* msg, int total,
                                    bool no_data_allowed) {
  int have = 0;
  const int start = msg->already_read;
  while (have < total) {
    if (link->is_interrupted.isStopRequested()) return ERR_USER_INTERRUPTED;
    long wire = 0;
    int n = link->ssl->read(msg->buffer + start + have, total - have, &wire, &msg->read_error);
    msg->bio_bytes = int(wire);
    if (n >= 0) {
      have += n;
      count_read(link, n, wire, false);
      continue;
    }
    count_wire(link, wire);
    if (msg->read_error != SSL_READ_ERR_WANT_READ) {
      VLOG_E(&ld, "vesk_ssl_read returned with an unexpected error=%d", msg->read_error);
      return ERR_UNKNOWN;
    }
    if (have == 0 && start == 0 && no_data_allowed) return ERR_NO_MORE_DATA;
    // The message must be completed before the loop can go on; wait briefly for the rest
    // rather than spin, woken by its first byte.
    if (link->stream_low_water > 0) tunnel_stream_low_water(link, 0);
    pollfd p{link->ssl->getSocket(), POLLIN, 0};
    poll(&p, 1, 10);
    if (link->is_interrupted.isStopRequested()) return ERR_USER_INTERRUPTED;
  }
  msg->already_read += total;
  return 0;
}

int tunnel_read(tunnel_link* link, read_msg_context* msg, void* arg, tunnel_read_cb cb) {
  VESK_ASSERT(cb != nullptr && "read_cb != NULL");
  msg->read_error = 0;
  msg->already_read = 0;
  msg->bio_bytes = 0;
  std::memset(msg->buffer, 0, TUN_MSG_HEADER_SIZE);
  int layer = link->ssl->isTcp();
  if (layer == 1) return tunnel_read_tcp(link, msg, arg, cb);
  if (layer == 0) return tunnel_read_udp(link, msg, arg, cb);
  VLOG_E(&ld, "Invalid transport_layer=%d", layer);
  return ERR_UNKNOWN;
}

int tunnel_read_blocking_until(tunnel_link* link, read_msg_context* msg, void* arg,
                               tunnel_read_cb cb, tunnel_interval_cb interval_cb,
                               long interval_us) {
  VESK_ASSERT(interval_us != 0);
  VESK_ASSERT(link->ssl->getSocket() >= 0);
  const uint64_t start = monotonic_us();
  int result = 0;
  // After a message the next may already be read (the channel reads ahead): read on before
  // waiting again.
  bool more = false;
  while (link->ssl->getSocket() >= 0) {
    if (link->is_interrupted.isStopRequested()) {
      VLOG_W(&ld, "Registration was interrupted by user");
      return ERR_USER_INTERRUPTED;
    }
    const uint64_t before = monotonic_us();
    int rc = more ? 1 : link->ssl->waitReadable(int(interval_us / 1000));
    const uint64_t waited = monotonic_us() - before;
    if (rc < 0) {
      if (link->is_interrupted.isStopRequested()) return ERR_USER_INTERRUPTED;
      VLOG_E(&ld, "Failed with poll error=%s", strerror(errno));
      return ERR_REGISTER_RESPONSE_WAIT_FAILED;
    }
    if (rc > 0) {
      const int got = tunnel_read(link, msg, arg, cb);
      if (got == ERR_NO_MORE_DATA && more) {
        more = false;  // nothing more read ahead: the last result stands
        continue;
      }
      result = got;
      more = result == 0;
      if (result == ERR_NO_MORE_DATA) continue;
      if (result != 0) {
        VLOG_E(&ld, "tunnel_read failed with error=%s", error_to_str(result));
        return result;
      }
    }
    const uint64_t total = monotonic_us() - start;
    if (interval_cb(link, arg, long(waited / 1000000), long(waited % 1000000),
                    long(total / 1000000), long(total % 1000000))) {
      return result;
    }
  }
  return result;
}

int tunnel_send_raw(tunnel_link* link, const uint8_t* bytes, int length) {
  long wire = 0;
  int n;
  if (link->ssl->isTcp() == 1) {
    n = tunnel_send_stream(link, bytes, length, &wire);
    if (n == -2) return ERR_USER_INTERRUPTED;
  } else {
    const int rc = tunnel_send_datagram(link, bytes, length, &wire, &n);
    if (rc != 0) return rc;
  }
  return tunnel_count_write(link, n, length, wire);
}

int tunnel_send_encapsulated(tunnel_link* link, const uint8_t* msg) {
  uint32_t length = tun_msg_length(msg);
  VLOG_V(&ld, "sending %d payload bytes in encapsulated message", int(length));
  return tunnel_send_raw(link, msg, int(length) + kHeaderSize);
}

bool tunnel_send_encapsulated_ok(tunnel_link* link, const uint8_t* msg) {
  return tunnel_send_encapsulated(link, msg) == 0;
}
