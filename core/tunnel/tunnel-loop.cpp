#include "tunnel-loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tunnel-cmd.h"
#include "tunnel-timers.h"
#include "vesk-errors.h"
#include "vesk-log.h"

static log_desc ld = LOG_DESC_INIT("veskloop", LOG_LEVEL_DEBUG);
static log_desc ld_api = LOG_DESC_INIT("veskapi", LOG_LEVEL_DEBUG);

namespace {

constexpr int kMaxWaitMs = 2000;
constexpr int kInactivitySec = 4;
constexpr long kSendPauseUsec = 600000;
constexpr int kPipeReadSize = 8192;
// Messages read from the tunnel, and packets taken from the tun device, in one pass. A peer
// or an application that never pauses must not keep the worker pipe, the timers and the other
// direction waiting; what is left is still readable and served by the next pass.
constexpr int kTunnelReadsPerPass = 1024;
constexpr int kTunPacketsPerPass = 1024;
const uint32_t kLocalAddress = 0xA9FE0103;  // 169.254.1.3, served by the in-tunnel endpoints

// Whole seconds are all the inactivity check needs: the coarse clock is read without a
// system call and without touching the clock source.
int64_t monotonic_sec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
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

int handle_data_msg(tunnel_link* link, const uint8_t* payload, int length) {
  if (length < 20) return 0;
  uint32_t dst = uint32_t(payload[16]) << 24 | uint32_t(payload[17]) << 16 |
                 uint32_t(payload[18]) << 8 | payload[19];
  if (dst == kLocalAddress) {
    // The in-tunnel request transport and the lwIP endpoint take these; without them the
    // packet has nowhere to go.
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

int handle_pipe_local_msg(tunnel_link* link, const uint8_t* payload, size_t length) {
  int32_t type = -1;
  if (length >= 4) std::memcpy(&type, payload, 4);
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
  if (rc != 0 && rc != ERR_NO_MORE_DATA) return rc;
  VLOG_V(&ld, "Sending tun cmd v2 successfully sent %d bytes", int(h.packed_length));
  if (h.response_timeout_sec != 0) {
    tun_cmd_add_pending(link, h.command_id, h.correlation_id, h.response_timeout_sec,
                        h.total_wait_sec, h.completion, h.completion_arg);
  } else {
    VLOG_W(&ld, "tun cmd v2 is sent without a timeout (corr_id=%d)", int(h.correlation_id));
  }
  return 0;
}

int pre_loop_tasks(tunnel_link* link) {
  VLOG_D(&ld, "pre_loop_tasks");
  flush_worker_pipe(link);
  if (link->seq_tracker && link->timers) {
    if (link->seq_tracker_task != TIMER_INVALID_ID)
      timer_remove(link->timers, link->seq_tracker_task);
    link->seq_tracker_task = vesk_seq_tracker_start(link->seq_tracker, link->timers, 0, 1000);
  }
  set_recurring_unauth_tunnel_loop_timers(link);
  link->last_read_sec = monotonic_sec();
  link->counters.counter_packet_drop = 0;
  link->sending_paused = false;
  VLOG_I(&ld, "Tunnel loop starting: tunnel_state=%d", link->state.load());
  return 0;
}

int post_loop_tasks(tunnel_link* link, int error, bool* reconnect) {
  VLOG_D(&ld, "post_loop_tasks");
  link->state = TUNNEL_STATE_DISCONNECTED;
  VLOG_I(&ld_api, "state=%s", "STATE_DISCONNECTED");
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

}  // namespace

int tunnel_loop_timeout_ms(bool have_timer, long sec, long usec) {
  if (!have_timer) return kMaxWaitMs;
  long ms = sec * 1000 + usec / 1000;
  if (ms < 0) ms = 0;
  return ms < kMaxWaitMs - 1 ? int(ms + 1) : kMaxWaitMs;
}

void flush_worker_pipe(tunnel_link* link) {
  VLOG_D(&ld, "on flush_worker_pipe (clear worker pipe and queue)");
  link->flushing = true;
  if (link->worker_pipe_fd >= 0) {
    uint8_t buf[kPipeReadSize];
    for (;;) {
      ssize_t n = read(link->worker_pipe_fd, buf, sizeof(buf));
      if (n > 0) VLOG_V(&ld, "read %d bytes from worker read pipe to temp buffer", int(n));
      if (n < ssize_t(sizeof(buf))) break;
    }
  }
  VLOG_D(&ld, "cleaned worker read pipe, reset msg queue");
  link->pipe_tail.clear();
  link->keepalive_tries = 0;
  link->flushing = false;
}

void tunnel_disconnect(tunnel_link* link) {
  VLOG_D(&ld_api, "tunnel_disconnect");
  if (link->ssl) link->ssl->closeClient();
  link->state = TUNNEL_STATE_DISCONNECTED;
  VLOG_I(&ld_api, "state=%s", "STATE_DISCONNECTED");
  flush_worker_pipe(link);
}

int tunnel_read_handler(tunnel_link* link, void*, read_msg_context* msg) {
  const uint16_t type = tunnel_msg_type(msg->buffer);
  int result = 0;
  switch (type) {
    case PAYLOAD_TYPE_TUN_CMD_V2: {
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
    case PAYLOAD_TYPE_FEC:
      VLOG_W(&ld, "fec data payload type is currently not supported");
      break;
    case PAYLOAD_TYPE_LEGACY_CMD:
      VLOG_E(&ld, "tunnel commands are not supported");
      break;
    case PAYLOAD_TYPE_DATA:
      result = handle_data_msg(link, msg->buffer + TUNNEL_MSG_HEADER_SIZE,
                               int(tunnel_msg_length(msg->buffer)));
      break;
    case PAYLOAD_TYPE_CTRL:
      VLOG_E(&ld, "ctrl commands are not supported");
      break;
    default:
      VLOG_E(&ld, "unknown message payload type %d", type);
      break;
  }
  if (link->seq_tracker)
    vesk_seq_tracker_update(link->seq_tracker, tunnel_msg_sequence(msg->buffer));
  return result;
}

int read_from_client_tunnel_device(tunnel_link* link) {
  uint8_t msg[TUNNEL_MSG_MAX_SIZE];
  uint8_t* packet = msg + TUNNEL_MSG_HEADER_SIZE;
  int length = 0;
  if (link->cb.get_data_to_send != nullptr) {
    int rc = link->cb.get_data_to_send(link->cb.user_data, packet, TUNNEL_MSG_MAX_PAYLOAD, &length);
    if (rc == ERR_NO_MORE_DATA) return ERR_NO_MORE_DATA;
    if (rc != 0) {
      VLOG_E(&ld, "read_from_tunnel_device error=%s, ignoring", error_to_str(rc));
      length = 0;
    }
  } else if (link->local_tunnel_fd != 0) {
    ssize_t n = read(link->local_tunnel_fd, packet, TUNNEL_MSG_MAX_PAYLOAD);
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
  tunnel_msg_set_header(msg, PAYLOAD_TYPE_DATA, uint32_t(length));
  return tunnel_send_encapsulated(link, msg);
}

int tunnel_loop_handle_pipe_messages(tunnel_link* link, bool* data_for_remote) {
  // One read per pass; a record the read cut off is kept until the rest arrives.
  std::string& pending = link->pipe_tail;
  uint8_t buf[kPipeReadSize];
  ssize_t n = read(link->worker_pipe_fd, buf, sizeof(buf));
  if (n <= 0) return 0;
  pending.append(reinterpret_cast<const char*>(buf), size_t(n));
  size_t offset = 0;
  int result = 0;
  while (pending.size() - offset >= sizeof(internal_msg_header)) {
    internal_msg_header h;
    std::memcpy(&h, pending.data() + offset, sizeof(h));
    if (h.length > MAX_INTERNAL_MSG_LENGTH - sizeof(h)) {
      VLOG_E(&ld, "buffer overrun");
      result = ERR_INTERNAL;
      break;
    }
    if (pending.size() - offset < sizeof(h) + h.length) break;
    const auto* payload = reinterpret_cast<const uint8_t*>(pending.data() + offset + sizeof(h));
    offset += sizeof(h) + h.length;
    if (h.type == INTERNAL_MSG_TUNNEL_CMD) {
      int rc = send_tun_cmd(link, payload, size_t(h.length));
      if (rc != 0) {
        result = rc;
        break;
      }
    } else if (h.type == INTERNAL_MSG_LOCAL) {
      int rc = handle_pipe_local_msg(link, payload, size_t(h.length));
      if (rc == -1) {
        *data_for_remote = true;
      } else if (rc != 0) {
        result = rc;
        break;
      }
    } else {
      VLOG_W(&ld, "unknown internal message type %d, offset:%d", h.type, int(offset));
      result = ERR_INTERNAL;
      break;
    }
  }
  pending.erase(0, result != 0 ? pending.size() : offset);
  return result;
}

int tunnel_loop(tunnel_link* link, bool* reconnect) {
  const int state = link->state.load();
  if (state != TUNNEL_STATE_CONNECTED_UNAUTH && state != TUNNEL_STATE_AUTHENTICATED) {
    VLOG_E(&ld, "ASSERT FAILED: '%s' (%s:%d): %s", "is_tunnel_connected(c)", __func__, __LINE__,
           "in tunnel_loop but tunnel is not connected!");
    std::abort();
  }
  pre_loop_tasks(link);
  read_msg_context msg;
  uint64_t last_advance_us = 0;
  int error = 0;
  for (;;) {
    int64_t sec = 0;
    int64_t usec = 0;
    const bool have_timer = link->timers && timer_has_tasks(link->timers);
    if (have_timer) timer_time_to_next(link->timers, &sec, &usec);
    const int timeout = tunnel_loop_timeout_ms(have_timer, long(sec), long(usec));

    pollfd fds[3];
    nfds_t nfds = 0;
    fds[nfds++] = {link->ssl->getSocket(), POLLIN, 0};
    int pipe_index = -1;
    int tun_index = -1;
    if (link->worker_pipe_fd >= 0) {
      pipe_index = int(nfds);
      fds[nfds++] = {link->worker_pipe_fd, POLLIN, 0};
    }
    if (link->local_tunnel_fd != 0) {
      tun_index = int(nfds);
      fds[nfds++] = {link->local_tunnel_fd, POLLIN, 0};
    }
    int rc = poll(fds, nfds, timeout);
    const int wait_errno = errno;
    if (link->is_interrupted.load()) {
      VLOG_D(&ld, "Tunnel loop: user interrupted");
      tunnel_report(link, "UserAction", "tunnel_loop", "user_interrupted", ERR_USER_INTERRUPTED);
      error = ERR_USER_INTERRUPTED;
      break;
    }
    if (rc < 0) {
      // A signal that asked for no stop: wait again.
      if (wait_errno == EINTR) continue;
      VLOG_E(&ld, "Poll/select error: errno=%s", strerror(wait_errno));
      std::string text = std::string("poll_error_") + strerror(wait_errno);
      tunnel_report(link, "TunnelLoop", "tunnel_loop", text.c_str(), ERR_OS);
      error = ERR_OS;
      break;
    }
    const auto readable = [&](int index) {
      return index >= 0 && (fds[index].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    };
    if (readable(0)) {
      VLOG_V(&ld, "Received packet from tunnel");
      int r;
      int messages = 0;
      while ((r = tunnel_read(link, &msg, nullptr, tunnel_read_handler)) == 0 &&
             ++messages < kTunnelReadsPerPass) {
      }
      if (r == 0) r = ERR_NO_MORE_DATA;  // the bound of this pass, not an empty socket
      if (r != ERR_NO_MORE_DATA) {
        VLOG_E(&ld, "tunnel_read failed with error(%d)=%s", r, error_to_str(r));
        report_with_error(link, "TunnelLoop", "tunnel_loop", "tunnel_read_failed_", r);
        error = r;
        break;
      }
      VLOG_V(&ld, "Successfully read from tunnel, updating last_read");
      link->last_read_sec = monotonic_sec();
    }
    bool data_for_remote = false;
    if (!link->sending_paused && readable(pipe_index)) {
      VLOG_V(&ld, "Received data from local pipe");
      int r = tunnel_loop_handle_pipe_messages(link, &data_for_remote);
      if (r == ERR_SUSPEND_LOOP) {
        VLOG_D(&ld, "handle_pipe_messages got a suspend_loop msg, block loop and wait");
        tunnel_report(link, "Power", "tunnel_loop", "entering_suspended_mode", 0);
        bool go_on = link->cb.suspend_wait ? link->cb.suspend_wait(link->cb.user_data) : false;
        VLOG_I(&ld, "should continue tunnel loop after sleep: %d", int(go_on));
        if (!go_on) {
          tunnel_report(link, "Power", "tunnel_loop", "resumed_not_continuing_loop",
                        ERR_SUSPEND_LOOP);
          error = ERR_SUSPEND_LOOP;
          break;
        }
        tunnel_report(link, "Power", "tunnel_loop", "resumed_continuing_loop", 0);
        VLOG_I(&ld, "socket details:");
        link->ssl->logSocketEndpoints();
        VLOG_D(&ld, "clear queue");
        flush_worker_pipe(link);
        continue;
      }
      if (r != 0) {
        VLOG_E(&ld, "handle_pipe_messages failed with error(%d)=%s", r, error_to_str(r));
        error = r;
        break;
      }
    }
    if (!link->sending_paused && link->cb.on_tunnel_loop_pass) {
      link->cb.on_tunnel_loop_pass(link->cb.user_data);
    }
    if (readable(tun_index) || (link->cb.get_data_to_send != nullptr && !link->sending_paused)) {
      VLOG_V(&ld, "Received data from local tunnel");
      int r;
      int packets = 0;
      while ((r = read_from_client_tunnel_device(link)) == 0 && ++packets < kTunPacketsPerPass) {
      }
      if (r == ERR_SOCKET_SEND_BUFFER_FULL) {
        pause_sending(link);
      } else if (r != 0 && r != ERR_NO_MORE_DATA) {
        VLOG_E(&ld, "send_message_from_local failed with error=%s", error_to_str(r));
        report_with_error(link, "WriteError", "tunnel_loop_send_message_from_local",
                          "send_local_msg_failed_", r);
        error = r;
        break;
      }
    }
    const int64_t idle = monotonic_sec() - link->last_read_sec;
    if (idle > kInactivitySec) {
      VLOG_V(&ld, "Tunnel has been inactive for %lu seconds, sending keepalive",
             (unsigned long)idle);
      set_recurring_tunnel_timer_keepalive(link);
    } else {
      link->pop_responded = true;
    }
    if (link->timers) {
      // The first advance only takes its reading; later ones move the list on by the
      // monotonic time since.
      if (last_advance_us == 0) timer_advance_monotonic(link->timers, &last_advance_us);
      timer_advance_monotonic(link->timers, &last_advance_us);
    }
    VLOG_V(&ld, "Loop ID: poll_result=%d", rc);
  }
  return post_loop_tasks(link, error, reconnect);
}
