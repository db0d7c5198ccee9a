#include "tunnel-loop.h"

#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/posix/vesk_os_socket.h"
#include "platform/posix/vesk_os_thread.h"
#include "tdt-packet.h"
#include "tdt.h"
#include "tun-writer.h"
#include "tunnel-cmd.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskloop;
static log_desc& ld_api = ld_veskapi;

namespace {

constexpr int kMaxWaitMs = 2000;
constexpr int kInactivitySec = 4;
constexpr long kSendPauseUsec = 600000;
// Messages read from the tunnel, and packets taken from the tun device, in one pass. A peer
// or an application that never pauses must not keep the worker pipe, the timers and the other
// direction waiting; what is left is still readable and served by the next pass. Reads stop
// after one batch of datagrams: each packet written to the tun can make the local stack send
// at once (an acknowledgement opens a TCP window), so a long drain of the tunnel would fill
// the device's queue (500 packets) until it drops; serving the device between batches keeps
// the sender's queue short and its flow free of losses.
constexpr int kTunnelReadsPerPass = 64;
constexpr int kTunPacketsPerPass = 1024;
// A download over TLS: once the stream brings 64 KB within a millisecond, its socket wakes the
// loop only when a batch of records waits, and the loop reads what came at least every
// millisecond. Meanwhile the tun device is read with each batch, not on its own wake-ups, so
// what the applications send back (the download's acknowledgements) leaves in one record a
// batch, at most a millisecond late. Woken for every few records, or for each acknowledgement,
// a client faster than its PoP spends a pass (a wait, a read that finds nothing more, a record
// sent back) on each, and its small records make the PoP's work per byte grow. An upload's
// stream of acknowledgements stays below the mark. A drain the bound woke that finds less than
// a run of messages ends the batching.
constexpr int kRunMessages = 8;
constexpr uint64_t kBusyBytes = uint64_t{64} * 1024;
constexpr int kStreamBatchBytes = 16384;
constexpr int kStreamBatchWaitMs = 1;
constexpr uint64_t kStreamBatchWaitUs = uint64_t{kStreamBatchWaitMs} * 1000;

// What one run of the loop keeps from pass to pass.
struct loop_state {
  vesk_poll_set poll_set{};
  uint64_t last_advance_us = 0;  // monotonic reading of the last timer advance; 0 before it
  // The last drain stopped at the pass's bound: what is left may already sit in the channel's
  // or the stream reader's buffer, where no socket wait sees it.
  bool tunnel_more = false;
  // The TLS stream's bytes read since window_start_us (monotonic), for telling a busy stream;
  // once its wake-ups are gathered, the last read of it, and whether this pass drains the
  // tunnel because the batch's bound passed rather than because it was woken.
  uint64_t window_bytes = 0;
  uint64_t window_start_us = 0;
  uint64_t last_stream_read_us = 0;
  bool batch_bound = false;
  read_msg_context msg;
  // The writer of the tun device's packets, and the descriptor it was last set up for.
  std::unique_ptr<TunWriter> writer;
  int writer_fd = 0;
  // The channel's count of gathered writes the host refused, as last seen.
  uint64_t writes_dropped = 0;
};

// The last read: monotonic for the keepalive, wall clock for the status getters.
void mark_read(tunnel_link* link) {
  link->last_read_sec = int64_t(monotonic_seconds());
  timeval now{};
  gettimeofday(&now, nullptr);
  link_stat_set(link->last_read.tv_sec, now.tv_sec);
  link_stat_set(link->last_read.tv_usec, now.tv_usec);
}

void report_with_error(tunnel_link* link, const char* category, const char* function,
                       const char* prefix, int error) {
  std::string text = std::string(prefix) + error_to_str(error);
  tunnel_report(link, category, function, text.c_str(), error);
}

void enobufs_error_timer_cb(timer_list*, void* arg) {
  auto* link = static_cast<tunnel_link*>(arg);
  if (link == nullptr) {
    VLOG_E(&ld, "enobufs_error_timer_cb: ctx is NULL");
    return;
  }
  VLOG_D(&ld, "enobufs_error_timer_cb");
  link->timer_send_pause = 0;
  link->sending_paused = false;
  if (link->cb.on_keepalive_notice) link->cb.on_keepalive_notice(link->cb.user_data);
}

void pause_sending(tunnel_link* link) {
  VLOG_I(&ld_api, "socket send buffer full, temporary stop sending packets");
  link->sending_paused = true;
  if (set_timer_by_id(link, &link->timer_send_pause, 0, kSendPauseUsec, enobufs_error_timer_cb) !=
      0) {
    link->sending_paused = false;
  }
}

// A packet for the client's own tunnel-side address: TCP goes to the in-tunnel TCP endpoint;
// UDP from or to the request port goes to the in-tunnel request transport (answers to its
// flows, or the PoP's requests); nothing else has anywhere to go.
void deliver_local_packet(tunnel_link* link, const uint8_t* packet, int length) {
  if (packet[9] == IPPROTO_TCP) {
    if (link->lwip != nullptr) link->lwip->inputPacket(packet, size_t(length));
    return;
  }
  if (link->tdt == nullptr || packet[9] != IPPROTO_UDP || length < 28) return;
  const uint16_t source_port = uint16_t(packet[20] << 8 | packet[21]);
  const uint16_t destination_port = uint16_t(packet[22] << 8 | packet[23]);
  if (source_port == TDT_PORT) {
    link->tdt->handleClient(link, packet, size_t(length));
  } else if (destination_port == TDT_PORT) {
    link->tdt->handleServer(link, packet, size_t(length));
  }
}

int handle_data_msg(tunnel_link* link, const uint8_t* payload, int length) {
  if (length < 20) return 0;
  uint32_t dst = uint32_t(payload[16]) << 24 | uint32_t(payload[17]) << 16 |
                 uint32_t(payload[18]) << 8 | payload[19];
  if (dst == TUNNEL_LOCAL_ADDRESS) {
    deliver_local_packet(link, payload, length);
    return 0;
  }
  if (link->cb.on_data_recv != nullptr) {
    int rc = link->cb.on_data_recv(payload, length, link->cb.user_data);
    if (rc == -1) {
      VLOG_E(&ld, "error delivering data packet to consumer");
      tunnel_report(link, "TunnelLoop", "handle_data_msg",
                    "failed_to_deliver_packet_to_tunnel_device", ERR_SOCKET);
      return ERR_SOCKET;
    }
    if (rc == -2) VLOG_W(&ld, "delivering data packet to consumer returned try again");
    return 0;
  }
  if (link->local_tunnel_fd == 0) {
    VLOG_E(&ld, "no data packets consumer!");
    return ERR_SOCKET;
  }
  if (link->tun_writer != nullptr) {
    // Written in order by the writer, which logs each write; a write that failed (other
    // than EAGAIN) ends the tunnel here.
    return link->tun_writer->write(payload, size_t(length)) ? 0 : ERR_WRITE_TO_REMOTE;
  }
  ssize_t n = write(link->local_tunnel_fd, payload, size_t(length));
  if (n < 0) {
    VLOG_E(&ld, "error writing %d bytes to local tunnel: %s", length, strerror(errno));
    return errno == EAGAIN ? 0 : ERR_WRITE_TO_REMOTE;
  }
  if (n < length) {
    VLOG_W(&ld, "written %d/%d bytes of data local tunnel", int(n), length);
  } else {
    VLOG_V(&ld, "Successfully written %d bytes of data local tunnel", int(n));
  }
  return 0;
}

int handle_pipe_local_msg(tunnel_link* link, const internal_msg& msg) {
  const uint8_t* payload = msg.payload;
  const size_t length = msg.length;
  const int32_t type = internal_msg_kind(msg);
  switch (type) {
    case LOCAL_MSG_STOP:
      VLOG_W(&ld, "worker thread got local STOP message");
      tunnel_report(link, "UserAction", "handle_pipe_local_msg", "local_disconnect_requested", 0);
      return 0;
    case LOCAL_MSG_SERVER_NOT_RESPONDING:
      VLOG_W(&ld, "worker thread got a SERVER_NOT_RESPONDING message");
      tunnel_report(link, "TunnelLoop", "handle_pipe_local_msg",
                    "server_not_responding_keepalive_exhausted", ERR_SERVER_NOT_RESPONDING);
      return ERR_SERVER_NOT_RESPONDING;
    case LOCAL_MSG_DATA_FOR_REMOTE:
      return -1;  // the caller sets the pass's flag
    case LOCAL_MSG_RECONNECT:
      VLOG_I(&ld, "worker thread got local reconnect message");
      tunnel_report(link, "UserAction", "handle_pipe_local_msg", "local_reconnect_requested", 0);
      return ERR_USER_REQUEST_RECONNECT;
    case LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR: {
      int32_t code = 0;
      if (length >= 8) std::memcpy(&code, payload + 4, 4);
      VLOG_E(&ld, "worker thread got a MSG_UT_CRITICAL_CONNECT_ERROR message: %d", code);
      return 0;
    }
    case LOCAL_MSG_WITH_CB: {
      VLOG_D(&ld, "worker thread got a MSG_WITH_CB message");
      void (*fn)(void*) = nullptr;
      void* arg = nullptr;
      if (length >= 4 + 2 * sizeof(void*)) {
        std::memcpy(&fn, payload + 4, sizeof(fn));
        std::memcpy(&arg, payload + 4 + sizeof(fn), sizeof(arg));
      }
      if (fn) fn(arg);
      return 0;
    }
    case LOCAL_MSG_SUSPEND:
      VLOG_I(&ld, "worker thread got local suspend message");
      return ERR_SUSPEND_LOOP;
    case LOCAL_MSG_RESUME:
      VLOG_D(&ld, "worker thread got local resume message");
      return 0;
    case LOCAL_MSG_POSTURE_REPORT_FAILED:
      VLOG_W(&ld, "worker thread got local ERR_POSTURE_REPORT_FAILED message");
      tunnel_report(link, "DevicePosture", "handle_pipe_local_msg", "periodic_posture_check_failed",
                    ERR_POSTURE_REPORT_FAILED);
      return ERR_POSTURE_REPORT_FAILED;
    case LOCAL_MSG_START_PCAP_REC:
      VLOG_I(&ld, "worker thread got a MSG_START_PCAP_REC");
      VLOG_E(&ld, "pcap recording: Not available");
      return 0;
    case LOCAL_MSG_STOP_PCAP_REC:
      VLOG_I(&ld, "worker thread got a MSG_STOP_PCAP_REC");
      return 0;
    case LOCAL_MSG_ENTERED_AUTH_STATE:
      VLOG_I(&ld, "worker thread got a MSG_ENTERED_AUTH_STATE");
      if (link->session.entered_auth_state) link->session.entered_auth_state(link->session.arg);
      return 0;
    case LOCAL_MSG_DETECTED_NETWORKS_SEND:
      VLOG_D(&ld, "worker thread got a MSG_DETECTED_NETWORKS_SEND");
      if (link->session.send_detected_networks) {
        link->session.send_detected_networks(link->session.arg);
      }
      return 0;
    case LOCAL_MSG_REQUEST_CONFIG_UPDATE:
      VLOG_D(&ld, "worker thread got a MSG_REQUEST_CONFIG_UPDATE");
      if (link->session.send_revision_request) {
        link->session.send_revision_request(link->session.arg);
      }
      return 0;
    default:
      VLOG_W(&ld, "unknown local msg type %d", type);
      return ERR_INTERNAL;
  }
}

int send_tun_cmd(tunnel_link* link, const uint8_t* payload, size_t length) {
  if (length < sizeof(tunnel_cmd_msg)) return ERR_INTERNAL;
  tunnel_cmd_msg h;
  std::memcpy(&h, payload, sizeof(h));
  if (h.packed_length > length - sizeof(h)) return ERR_INTERNAL;
  VLOG_V(&ld, "Sending tun cmd v2 corr_id=%u (%u bytes of encapsulated message), command_id:%d",
         h.correlation_id, h.packed_length, h.command_id);
  int rc = tunnel_send_raw(link, payload + sizeof(h), int(h.packed_length));
  if (rc != 0 && rc != ERR_NO_MORE_DATA) {
    // Not sent: the sender learns it as a time-out, as it would from a lost answer.
    if (h.completion) h.completion(h.correlation_id, true, h.completion_arg, nullptr);
    return rc;
  }
  VLOG_V(&ld, "Sending tun cmd v2 successfully sent %d bytes", int(h.packed_length));
  if (h.response_timeout_sec != 0) {
    tun_cmd_add_pending(link, h.command_id, h.correlation_id, h.response_timeout_sec,
                        h.total_wait_sec, h.completion, h.completion_arg);
  } else {
    VLOG_W(&ld, "tun cmd v2 is sent without a timeout (corr_id=%d)", int(h.correlation_id));
  }
  return 0;
}

// One record of the worker pipe; -1 asks the pass to send what waits for the PoP.
int handle_pipe_record(tunnel_link* link, const internal_msg& msg) {
  if (msg.type == INTERNAL_MSG_TUNNEL_CMD) return send_tun_cmd(link, msg.payload, msg.length);
  return handle_pipe_local_msg(link, msg);
}

// While writes wait in the channel the tun device is left alone (its queue holds what comes,
// as a full link would) and the wait watches the socket for room instead. While a busy
// stream's wake-ups are gathered the device wakes no pass of its own: it is served with each
// batch (wait_for_sources).
vesk_poll_sources poll_sources(const tunnel_link* link) {
  const bool pending = link->ssl->writesPending();
  const bool gathered = link->stream_low_water > 0;
  return {link->ssl->getSocket(), link->pipe != nullptr ? link->pipe->read_fd.get() : -1,
          pending || gathered ? 0 : link->local_tunnel_fd, pending};
}

// While the loop writes to a tun (not while the daemon takes the packets itself), they go
// through a tun writer: the loop writes a drain's packets, the writer's thread the rest. A new
// descriptor (the tun appears after sign-in) gets a new writer, after the old one wrote what
// it held.
void sync_tun_writer(tunnel_link* link, loop_state* st) {
  const int fd =
      link->cb.on_data_recv == nullptr && link->local_tunnel_fd > 0 ? link->local_tunnel_fd : 0;
  if (fd == st->writer_fd) return;
  st->writer_fd = fd;
  link->tun_writer = nullptr;
  st->writer.reset();
  if (fd == 0) return;
  std::unique_ptr<TunWriter> writer(new (std::nothrow) TunWriter(fd));
  if (!writer || !writer->start()) {
    VLOG_W(&ld, "no writer thread for the tun device: the loop writes its packets itself");
    return;
  }
  st->writer = std::move(writer);
  link->tun_writer = st->writer.get();
}

void stop_tun_writer(tunnel_link* link, loop_state* st) {
  link->tun_writer = nullptr;
  if (st->writer) {
    VLOG_I(&ld,
           "the tun writer wrote %llu packets (%llu of them on the loop's thread), refused "
           "%llu; waits for its room: %llu, for it to catch up: %llu",
           static_cast<unsigned long long>(st->writer->written()),
           static_cast<unsigned long long>(st->writer->written_here()),
           static_cast<unsigned long long>(st->writer->refused()),
           static_cast<unsigned long long>(st->writer->room_waits()),
           static_cast<unsigned long long>(st->writer->catch_up_waits()));
  }
  st->writer.reset();
  st->writer_fd = 0;
}

int pre_loop_tasks(tunnel_link* link, loop_state* st) {
  VLOG_D(&ld, "pre_loop_tasks");
  st->last_advance_us = 0;
  st->tunnel_more = true;  // connect may have left records read ahead in the channel
  flush_worker_pipe(link);
  if (link->seq_tracker && link->timers) {
    if (link->seq_tracker_task != TIMER_INVALID_ID)
      timer_remove(link->timers, link->seq_tracker_task);
    link->seq_tracker_task = vesk_seq_tracker_start(link->seq_tracker, link->timers, 0, 1000);
  }
  const vesk_poll_sources sources = poll_sources(link);
  if (vesk_os_poll_init(&sources, &st->poll_set) != 0) {
    VLOG_E(&ld, "vesk_os_poll_init failed");
    return ERR_OS;
  }
  set_recurring_unauth_tunnel_loop_timers(link);
  mark_read(link);
  link->counters.counter_packet_drop = 0;
  link->sending_paused = false;
  link->stream_low_water = 0;  // a new socket wakes at every byte
  link->stream_batches = 0;
  st->window_start_us = monotonic_us();
  link->ssl->holdWrites(true);
  st->writes_dropped = link->ssl->writesDropped();
  sync_tun_writer(link, st);
  VLOG_I(&ld, "Tunnel loop starting: tunnel_state=%d", link->state.load());
  return 0;
}

int post_loop_tasks(tunnel_link* link, loop_state* st, int error, bool* reconnect) {
  VLOG_D(&ld, "post_loop_tasks");
  stop_tun_writer(link, st);
  if (link->stream_low_water > 0) tunnel_stream_low_water(link, 0);
  if (link->stream_batches > 0) {
    VLOG_I(&ld, "the stream was read in batches %u times", unsigned(link->stream_batches));
  }
  link->state = STATE_DISCONNECTED;
  VLOG_I(&ld_api, "state=%s", "STATE_DISCONNECTED");
  const vesk_poll_sources sources = poll_sources(link);
  vesk_os_poll_term(&sources, &st->poll_set);
  link->ssl->holdWrites(false);
  *reconnect = should_fast_reconnect_post_tunnel_loop(link, error);
  cancel_recurring_tunnel_loop_timers(link);
  if (link->counters.counter_packet_drop != 0) {
    VLOG_W(&ld, "Tunnel loop total packet drops: %u", link->counters.counter_packet_drop);
    link->counters.counter_packet_drop = 0;
  }
  tunnel_disconnect(link);
  VLOG_I(&ld, "disconnected:[%s], reconnect? [%s]", error_to_str(error), *reconnect ? "yes" : "no");
  if (link->cb.on_disconnected) link->cb.on_disconnected(link->cb.user_data, -error, *reconnect);
  VLOG_I(&ld, "Tunnel loop ENDED with error_code=%s, reconnect? [%s]", error_to_str(error),
         *reconnect ? "yes" : "no");
  return error;
}

// The wait of one pass. 0 with *ready set to the readable sources (VESK_POLL_* bits), -1 to
// wait again (a signal that asked for no stop), else the error that ends the loop.
int wait_for_sources(tunnel_link* link, loop_state* st, int* ready) {
  int64_t sec = 0;
  int64_t usec = 0;
  const bool have_timer = link->timers && timer_has_tasks(link->timers);
  if (have_timer) timer_time_to_next(link->timers, &sec, &usec);
  const vesk_poll_sources sources = poll_sources(link);
  errno = 0;
  int timeout_ms = tunnel_loop_timeout_ms(have_timer, long(sec), long(usec));
  if (link->lwip != nullptr) timeout_ms = link->lwip->nextTimeoutMs(timeout_ms);
  const bool batching = link->stream_low_water > 0;
  if (batching && timeout_ms > kStreamBatchWaitMs) timeout_ms = kStreamBatchWaitMs;
  if (st->tunnel_more) timeout_ms = 0;
  *ready = vesk_os_poll_wait(&sources, &st->poll_set, timeout_ms);
  if (st->tunnel_more && *ready >= 0) *ready |= VESK_POLL_TUNNEL;
  // What came below the batch is read once the bound passed, however busy the rest keeps the
  // loop.
  st->batch_bound = false;
  if (batching && *ready >= 0 && (*ready & VESK_POLL_TUNNEL) == 0 &&
      monotonic_us() - st->last_stream_read_us >= kStreamBatchWaitUs) {
    *ready |= VESK_POLL_TUNNEL;
    st->batch_bound = true;
  }
  // A download's batch (or its bound) serves the tun too: the acknowledgements its packets
  // made leave together, in one record a batch, where each would wake a pass and a send.
  if (batching && link->local_tunnel_fd > 0 && *ready >= 0 && (*ready & VESK_POLL_TUNNEL) != 0) {
    *ready |= VESK_POLL_TUN_DEVICE;
  }
  const int wait_errno = errno;
  if (link->is_interrupted.isStopRequested()) {
    VLOG_D(&ld, "Tunnel loop: user interrupted");
    tunnel_report(link, "UserAction", "tunnel_loop", "user_interrupted", ERR_USER_INTERRUPTED);
    return ERR_USER_INTERRUPTED;
  }
  if (*ready >= 0) return 0;
  if (wait_errno == EINTR) {
    VLOG_D(&ld, "Poll/select interrupted by a signal, waiting again");
    return -1;
  }
  const char* text = socket_strerror(wait_errno);
  VLOG_E(&ld, "Poll/select error: errno=%s", text);
  tunnel_report(link, "TunnelLoop", "tunnel_loop", (std::string("poll_error_") + text).c_str(),
                ERR_OS);
  return ERR_OS;
}

// After a drain of the TLS stream that read `bytes` in `messages`: whether its socket's wake-ups
// are gathered from now on. The clock is read once for each window's worth of bytes.
void batch_stream_reads(tunnel_link* link, loop_state* st, uint64_t bytes, int messages) {
  if (link->stream_low_water > 0) {
    st->last_stream_read_us = monotonic_us();
    if (messages < kRunMessages && st->batch_bound) tunnel_stream_low_water(link, 0);
    return;
  }
  st->window_bytes += bytes;
  if (st->window_bytes < kBusyBytes) return;
  const uint64_t now = monotonic_us();
  const bool busy = now - st->window_start_us < kStreamBatchWaitUs;
  st->window_start_us = now;
  st->window_bytes = 0;
  if (!busy) return;
  st->last_stream_read_us = now;
  tunnel_stream_low_water(link, kStreamBatchBytes);
  link->stream_batches++;
}

// Reads what the tunnel holds, at most a pass's bound of messages.
int drain_tunnel(tunnel_link* link, loop_state* st) {
  VLOG_V(&ld, "Received packet from tunnel");
  if (link->tun_writer != nullptr) link->tun_writer->begin_drain();
  const uint64_t bytes_before = link_stat_get(link->counters.rx_bytes);
  int r;
  int messages = 0;
  while ((r = tunnel_read(link, &st->msg, nullptr, tunnel_read_handler)) == 0 &&
         ++messages < kTunnelReadsPerPass) {
  }
  st->tunnel_more = r == 0;
  if (r == 0) r = ERR_NO_MORE_DATA;  // the bound of this pass, not an empty socket
  if (link->ssl->isTcp() == 1 && r == ERR_NO_MORE_DATA) {
    batch_stream_reads(link, st, link_stat_get(link->counters.rx_bytes) - bytes_before, messages);
  }
  // What the drain held back for the tun is written now; a write that failed ends the tunnel.
  if (link->tun_writer != nullptr && !link->tun_writer->end_drain() && r == ERR_NO_MORE_DATA) {
    r = ERR_WRITE_TO_REMOTE;
  }
  if (r != ERR_NO_MORE_DATA) {
    VLOG_E(&ld, "tunnel_read failed with error(%d)=%s", r, error_to_str(r));
    report_with_error(link, "TunnelLoop", "tunnel_loop", "tunnel_read_failed_", r);
    return r;
  }
  VLOG_V(&ld, "Successfully read from tunnel, updating last_read");
  mark_read(link);
  return 0;
}

// After a resume the route to the PoP may have moved to another interface: the datagram
// socket is connected anew when the kernel would now send from another address.
void refresh_udp_route(tunnel_link* link) {
  const tunnel_socket_record* udp = link->udp_socket;
  if (udp == nullptr || udp->udp_fd < 0 || link->ssl->isTcp() != 0) return;
  if (socket_udp_refresh_route(udp->udp_fd, &udp->remote) == 1) {
    VLOG_I(&ld, "socket details after refresh");
    link->ssl->logSocketEndpoints();
  }
}

// Blocks while the device sleeps: 0 when the loop goes on, ERR_SUSPEND_LOOP when it ends.
int suspend(tunnel_link* link) {
  VLOG_D(&ld, "handle_pipe_messages got a suspend_loop msg, block loop and wait");
  tunnel_report(link, "Power", "tunnel_loop", "entering_suspended_mode", 0);
  const bool go_on = link->cb.suspend_wait ? link->cb.suspend_wait(link->cb.user_data) : false;
  VLOG_I(&ld, "should continue tunnel loop after sleep: %d", int(go_on));
  if (!go_on) {
    tunnel_report(link, "Power", "tunnel_loop", "resumed_not_continuing_loop", ERR_SUSPEND_LOOP);
    return ERR_SUSPEND_LOOP;
  }
  tunnel_report(link, "Power", "tunnel_loop", "resumed_continuing_loop", 0);
  VLOG_I(&ld, "socket details:");
  link->ssl->logSocketEndpoints();
  refresh_udp_route(link);
  VLOG_D(&ld, "clear queue");
  flush_worker_pipe(link);
  return 0;
}

// Serves the worker pipe. *resumed: a suspend ended and the pass starts over.
int serve_pipe(tunnel_link* link, bool* data_for_remote, bool* resumed) {
  VLOG_V(&ld, "Received data from local pipe");
  const int r = tunnel_loop_handle_pipe_messages(link, data_for_remote);
  if (r == ERR_SUSPEND_LOOP) {
    *resumed = true;
    return suspend(link);
  }
  if (r != 0) VLOG_E(&ld, "handle_pipe_messages failed with error(%d)=%s", r, error_to_str(r));
  return r;
}

// Takes what the tun device (or the daemon's supplier) holds, at most a pass's bound of
// packets; a full socket send buffer pauses sending.
int drain_tun(tunnel_link* link) {
  VLOG_V(&ld, "Received data from local tunnel");
  int r;
  int packets = 0;
  while ((r = read_from_client_tunnel_device(link)) == 0 && ++packets < kTunPacketsPerPass) {
  }
  if (r == ERR_SOCKET_SEND_BUFFER_FULL) {
    pause_sending(link);
    return 0;
  }
  if (r != 0 && r != ERR_NO_MORE_DATA) {
    VLOG_E(&ld, "send_message_from_local failed with error=%s", error_to_str(r));
    report_with_error(link, "WriteError", "tunnel_loop_send_message_from_local",
                      "send_local_msg_failed_", r);
    return r;
  }
  return 0;
}

// The end of every pass: the keepalive start on inactivity, then the timers.
void after_pass(tunnel_link* link, loop_state* st) {
  const int64_t idle = int64_t(monotonic_seconds()) - link->last_read_sec;
  if (idle > kInactivitySec) {
    VLOG_V(&ld, "Tunnel has been inactive for %lu seconds, sending keepalive", (unsigned long)idle);
    set_recurring_tunnel_timer_keepalive(link);
  } else {
    link->pop_responded = true;
  }
  if (link->timers) {
    // The first advance only takes its reading; later ones move the list on by the
    // monotonic time since.
    if (st->last_advance_us == 0) timer_advance_monotonic(link->timers, &st->last_advance_us);
    timer_advance_monotonic(link->timers, &st->last_advance_us);
  }
  if (link->lwip != nullptr) link->lwip->processTimeouts();
}

// What the pass gathered goes out; what the socket cannot take yet waits in the channel.
// Datagrams the host refused as they left are lost as refused writes are: counted, and the
// tunnel goes on.
int flush_channel(tunnel_link* link, loop_state* st) {
  const int rc = link->ssl->flush();
  const uint64_t dropped = link->ssl->writesDropped();
  for (; st->writes_dropped < dropped; st->writes_dropped++) tunnel_count_drop(link);
  if (rc >= 0) return 0;
  link_stat_add(link->counters.info.COUNTER_ERR_SSL_WRITE, uint64_t(1));
  report_with_error(link, "WriteError", "tunnel_loop", "send_local_msg_failed_",
                    ERR_WRITE_TO_REMOTE);
  return ERR_WRITE_TO_REMOTE;
}

// One pass: 0 to go on, else the error that ends the loop.
int loop_pass(tunnel_link* link, loop_state* st) {
  sync_tun_writer(link, st);
  if (link->tun_writer != nullptr) link->tun_writer->let_catch_up();
  int ready = 0;
  int r = wait_for_sources(link, st, &ready);
  if (r != 0) return r < 0 ? 0 : r;
  // Room again: what waited goes first, before anything of this pass.
  if ((ready & VESK_POLL_TUNNEL_WRITABLE) != 0 && (r = flush_channel(link, st)) != 0) return r;
  if ((ready & VESK_POLL_TUNNEL) != 0 && (r = drain_tunnel(link, st)) != 0) return r;
  bool data_for_remote = false;
  if (!link->sending_paused && (ready & VESK_POLL_WORKER_PIPE) != 0) {
    bool resumed = false;
    r = serve_pipe(link, &data_for_remote, &resumed);
    if (r != 0 || resumed) return r;
  }
  if (!link->sending_paused && link->cb.on_tunnel_loop_pass) {
    link->cb.on_tunnel_loop_pass(link->cb.user_data);
  }
  if (((ready & VESK_POLL_TUN_DEVICE) != 0 ||
       (link->cb.get_data_to_send != nullptr && !link->sending_paused)) &&
      !link->ssl->writesPending()) {
    if ((r = drain_tun(link)) != 0) return r;
  }
  if ((r = flush_channel(link, st)) != 0) return r;
  after_pass(link, st);
  VLOG_V(&ld, "Loop ID: poll_result=%d", ready);
  return 0;
}

}  // namespace

int tunnel_loop_timeout_ms(bool have_timer, long sec, long usec) {
  if (!have_timer) return kMaxWaitMs;
  long ms = sec * 1000 + usec / 1000;
  if (ms < 0) ms = 0;
  return ms < kMaxWaitMs - 1 ? int(ms + 1) : kMaxWaitMs;
}

void tunnel_disconnect(tunnel_link* link) {
  VLOG_D(&ld_api, "tunnel_disconnect");
  // Requests still in flight over the endpoint fail now (aborted), its sessions are reset.
  if (link->lwip != nullptr) link->lwip->destroy();
  if (link->ssl) link->ssl->closeClient();
  link->state = STATE_DISCONNECTED;
  VLOG_I(&ld_api, "state=%s", "STATE_DISCONNECTED");
  flush_worker_pipe(link);
}

int tunnel_read_handler(tunnel_link* link, void*, read_msg_context* msg) {
  const uint16_t type = tun_msg_type(msg->buffer);
  int result = 0;
  switch (type) {
    case TUN_MSG_TYPE_COMMAND_V2: {
      int out_code = 0;
      bool broken = false;
      int rc = vesk_handle_tun_cmd_v2(link, msg, &out_code, &broken);
      int magnitude = rc < 0 ? -rc : rc;
      if (magnitude != 0 && magnitude != ERR_NOT_SUPPORTED) {
        VLOG_W(&ld, "error handling tunnel command v2: %s", error_to_str(magnitude));
      }
      // A broken envelope leaves nothing to trust in the command stream; a command this client
      // cannot answer, or an answer it could not build or the channel dropped, does not end the
      // tunnel. A write that failed does.
      if (broken) {
        result = magnitude;
      } else if (rc > 0 && rc != ERR_NO_MORE_DATA) {
        result = rc;
      }
      int code = out_code < 0 ? -out_code : out_code;
      if (code != 0) {
        VLOG_W(&ld, "result from handling command v2 is %s", error_to_str(code));
        if (code == ERR_MFA_SESSION_WILL_EXPIRE || code == ERR_SSO_SESSION_WILL_EXPIRE) {
          if (link->session.session_will_expire) {
            link->session.session_will_expire(link->session.arg, code, 0);
          }
        } else if (link->session.session_expired) {
          link->session.session_expired(link->session.arg, code);
        }
      }
      break;
    }
    case TUN_MSG_TYPE_FEC:
      VLOG_W(&ld, "fec data payload type is currently not supported");
      break;
    case TUN_MSG_TYPE_LEGACY_COMMAND:
      VLOG_E(&ld, "tunnel commands are not supported");
      break;
    case TUN_MSG_TYPE_DATA:
      result = handle_data_msg(link, msg->buffer + TUN_MSG_HEADER_SIZE,
                               int(tun_msg_length(msg->buffer)));
      break;
    case TUN_MSG_TYPE_CTRL:
      VLOG_E(&ld, "ctrl commands are not supported");
      break;
    default:
      VLOG_E(&ld, "unknown message payload type %d", type);
      break;
  }
  if (link->seq_tracker) vesk_seq_tracker_update(link->seq_tracker, tun_msg_sequence(msg->buffer));
  return result;
}

int read_from_client_tunnel_device(tunnel_link* link) {
  uint8_t msg[TUN_MSG_MAX_SIZE];
  uint8_t* packet = msg + TUN_MSG_HEADER_SIZE;
  int length = 0;
  if (link->cb.get_data_to_send != nullptr) {
    int rc =
        link->cb.get_data_to_send(link->cb.user_data, packet, int(TUN_MSG_MAX_PAYLOAD), &length);
    if (rc == ERR_NO_MORE_DATA) return ERR_NO_MORE_DATA;
    if (rc != 0) {
      VLOG_E(&ld, "read_from_tunnel_device error=%s, ignoring", error_to_str(rc));
      length = 0;
    }
  } else if (link->local_tunnel_fd != 0) {
    ssize_t n = read(link->local_tunnel_fd, packet, TUN_MSG_MAX_PAYLOAD);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return ERR_NO_MORE_DATA;
    if (n < 0) {
      VLOG_E(&ld, "read_from_tunnel_device errno=%d, desc=%s, ignoring", errno, strerror(errno));
      length = 0;
    } else {
      length = int(n);
    }
  } else {
    VLOG_E(&ld, "No read from tunnel device supplier");
    VLOG_E(&ld, "read_from_client_tunnel_device failed with err=%s", error_to_str(ERR_INTERNAL));
    return ERR_INTERNAL;
  }
  if (length <= 0) {
    VLOG_W(&ld,
           "Got 0 bytes read from tunnel device without ERR_NO_MORE_DATA, network is probably "
           "down");
    return ERR_NO_MORE_DATA;
  }
  if ((packet[0] >> 4) != 4) return 0;
  if (length >= 20 && link->server_addr.ss_family == AF_INET) {
    const auto* server = reinterpret_cast<const sockaddr_in*>(&link->server_addr);
    if (std::memcmp(packet + 16, &server->sin_addr, 4) == 0) {
      VLOG_W(&ld, "server traffic to %d.%d.%d.%d is routed to the tun device, dropping packet",
             packet[16], packet[17], packet[18], packet[19]);
      return 0;
    }
  }
  tun_msg_write_header(msg, TUN_MSG_TYPE_DATA, uint32_t(length));
  return tunnel_send_encapsulated(link, msg);
}

int tunnel_loop_handle_pipe_messages(tunnel_link* link, bool* data_for_remote) {
  if (link->pipe == nullptr) return 0;
  int result = 0;
  const int records = worker_pipe_read_records(link->pipe, [&](const internal_msg& msg) {
    const int rc = handle_pipe_record(link, msg);
    if (rc == -1) {
      *data_for_remote = true;
      return true;
    }
    result = rc;
    return rc == 0;
  });
  // A corrupt stream: the reader dropped what it held.
  return records < 0 ? ERR_INTERNAL : result;
}

int tunnel_loop(tunnel_link* link, bool* reconnect) {
  const int state = link->state.load();
  if (state != STATE_CONNECTED_UNAUTH && state != STATE_AUTHENTICATED) {
    VLOG_E(&ld, "ASSERT FAILED: '%s' (%s:%d): %s", "is_tunnel_connected(c)", __func__, __LINE__,
           "in tunnel_loop but tunnel is not connected!");
    std::abort();
  }
  loop_state st;
  int error = pre_loop_tasks(link, &st);
  while (error == 0) error = loop_pass(link, &st);
  return post_loop_tasks(link, &st, error, reconnect);
}
