// The tunnel's recurring jobs on the context's timer list: RTT keepalive requests, the
// configuration pull once authenticated, the liveness keepalive, and their cancellation.
#pragma once

#include "tunnel-link.h"

int set_timer_by_id(tunnel_link* link, uint32_t* id, long sec, long usec, timer_callback cb);
void set_recurring_unauth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_auth_tunnel_loop_timers(tunnel_link* link);
void set_recurring_tunnel_timer_keepalive(tunnel_link* link);
int set_recurring_tunnel_timer_periodic_logs(tunnel_link* link);
void cancel_recurring_tunnel_loop_timers(tunnel_link* link);
bool should_fast_reconnect_post_tunnel_loop(const tunnel_link* link, int error);

// Local message types of the worker pipe.
enum worker_local_type : int32_t {
  LOCAL_MSG_STOP = 0,
  LOCAL_MSG_SERVER_NOT_RESPONDING = 1,
  LOCAL_MSG_DATA_FOR_REMOTE = 2,
  LOCAL_MSG_RECONNECT = 3,
  LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR = 4,
  LOCAL_MSG_WITH_CB = 5,
  LOCAL_MSG_SUSPEND = 6,
  LOCAL_MSG_RESUME = 7,
  LOCAL_MSG_POSTURE_REPORT_FAILED = 8,
  LOCAL_MSG_START_PCAP_REC = 9,
  LOCAL_MSG_STOP_PCAP_REC = 10,
  LOCAL_MSG_ENTERED_AUTH_STATE = 11,
  LOCAL_MSG_DETECTED_NETWORKS_SEND = 12,
  LOCAL_MSG_REQUEST_CONFIG_UPDATE = 13,
};

// Worker-pipe records: a 16-byte header (type, reserved, payload length) and the payload.
enum worker_msg_kind : int32_t { WORKER_MSG_LOCAL = 0, WORKER_MSG_TUN_CMD = 1 };
struct worker_msg_header {
  int32_t kind;
  int32_t reserved;
  uint64_t length;
};
struct worker_tun_cmd_header {
  uint32_t correlation_id;
  int32_t command_id;
  uint32_t command_length;
  uint16_t timeout_sec;
  uint16_t total_wait_sec;  // 0: no extra wait after the time-out
  tun_cmd_completion completion;
  void* arg;
};
static_assert(sizeof(worker_msg_header) == 16);
static_assert(sizeof(worker_tun_cmd_header) == 32);
inline constexpr size_t WORKER_MSG_MAX_LENGTH = 2048;

// Writes one record to a worker pipe in a single write (records fit in PIPE_BUF, so a write
// is all or nothing); 0 or -1.
int worker_pipe_post(int write_fd, int32_t kind, const void* payload, size_t length);
int worker_pipe_post_local(int write_fd, int32_t local_type, const void* data, size_t length);
