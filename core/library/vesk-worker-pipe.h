// The context's worker pipe: other threads ask the worker thread (the client thread while it
// runs the tunnel loop) to stop, reconnect, run a function or send a tunnel command by writing
// one internal_msg record into the pipe. One reader serves the library and the tunnel engine.
// Also the library's interruptible sleep, which waits on the same pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vesk-unique.h"

struct VeskContext;

constexpr size_t MAX_INTERNAL_MSG_LENGTH = 2048;
constexpr size_t INTERNAL_MSG_HEADER_LENGTH = 16;
constexpr size_t WORKER_PIPE_READ_SIZE = 8192;

enum internal_msg_t : int32_t {
  INTERNAL_MSG_LOCAL = 0,
  INTERNAL_MSG_TUNNEL_CMD = 1,
};

enum local_msg_t : int32_t {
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
  LOCAL_MSG_TYPE_LIMIT = 14,  // the writer accepts up to this; the reader refuses it and above
};

// The 16-byte head of every record.
struct internal_msg_header {
  int32_t type;  // internal_msg_t
  int32_t reserved;
  uint64_t length;  // payload bytes
};
static_assert(sizeof(internal_msg_header) == INTERNAL_MSG_HEADER_LENGTH, "record header layout");

// One record as it travels through the pipe (host byte order).
struct internal_msg {
  int32_t type;  // internal_msg_t
  int32_t reserved;
  uint64_t length;  // payload bytes
  uint8_t payload[MAX_INTERNAL_MSG_LENGTH - INTERNAL_MSG_HEADER_LENGTH];
};
static_assert(sizeof(internal_msg) == MAX_INTERNAL_MSG_LENGTH, "record layout");

// Completion of a tunnel command the client sent: called once with the response (the unpacked
// envelope), or with `timed_out` set (and later again with the response when an extra wait was
// granted).
using tun_cmd_completion = void (*)(uint32_t correlation_id, bool timed_out, void* arg,
                                    const void* response);

// Header of a tunnel-command payload; the packed command follows.
struct tunnel_cmd_msg {
  uint32_t correlation_id;
  int32_t command_id;
  uint32_t packed_length;
  uint16_t response_timeout_sec;  // 0 = no response is awaited
  // Total wait for the response in seconds; beyond the time-out it grants an extra wait.
  // Senders that grant none leave it 0.
  uint16_t total_wait_sec;
  tun_cmd_completion completion;
  void* completion_arg;
};
static_assert(sizeof(tunnel_cmd_msg) == 32, "tunnel command header layout");

using worker_callback_fn = void (*)(void* arg);

// The local message type of a local record, the command id of a tunnel command; -1 when the
// record is too short to hold it.
int32_t internal_msg_kind(const internal_msg& msg);

// Both ends close with the record.
struct worker_pipe {
  vesk::UniqueFd read_fd;
  vesk::UniqueFd write_fd;
  // What the last read left: the start of a record the read cut off, or the whole records a
  // reader that stopped did not take. Served before the pipe is read again.
  std::vector<uint8_t> tail;
};

// Opens both ends (non-blocking, close-on-exec); 0 or -ERR_OS.
int worker_pipe_open(worker_pipe* pipe);
// The context's pipe, with the context's highest descriptor.
int createPipe(VeskContext* ctx);

int dispatch_internal_msg_to_worker_thread(VeskContext* ctx, int32_t type, size_t length,
                                           const void* payload);
int dispatch_local_msg_to_worker_thread(VeskContext* ctx, int32_t local_type, size_t length,
                                        const void* data);
int dispatch_tunnel_cmd_to_worker_thread(VeskContext* ctx, const uint8_t* packed, size_t length,
                                         int32_t command_id, uint32_t correlation_id,
                                         uint16_t timeout_sec, tun_cmd_completion completion,
                                         void* completion_arg);

// The same records on a bare descriptor, for code that holds only the pipe's write end (the
// tunnel engine). One write each, never padded; 0, or -1 when the record does not fit or the
// pipe took less than all of it.
int worker_pipe_write_record(int write_fd, int32_t type, size_t length, const void* payload);
int worker_pipe_write_local(int write_fd, int32_t local_type, size_t length, const void* data);
// A tunnel command: head (its packed_length set) followed by the packed tunnel message.
int worker_pipe_write_tunnel_cmd(int write_fd, const tunnel_cmd_msg& head, const uint8_t* packed);
int send_local_msg_with_callback(VeskContext* ctx, worker_callback_fn fn, void* arg,
                                 void (*fallback)());
bool dispatch_callback_to_worker_thread(VeskContext* ctx, worker_callback_fn fn, void* arg);

// Hands every whole record the pipe holds to fn, in order, until fn answers false. Reads the
// pipe (one read of at most WORKER_PIPE_READ_SIZE bytes, behind the kept tail) unless the tail
// already holds a whole record; a record cut by the read, and the records after the one fn
// stopped at, are kept for the next call. Answers the number of records handed over, 0 when
// nothing was readable, -1 on a read error or a corrupt stream (then everything buffered is
// dropped). Every header is checked before its record is trusted: a known type, a zero reserved
// field and a length that fits one record.
int worker_pipe_read_records(worker_pipe* pipe,
                             const std::function<bool(const internal_msg& msg)>& fn);

// Drops everything the pipe holds, the kept tail included (bounded: writers may keep writing).
// A tunnel command among it was never sent: its completion is called as timed out, so its
// sender learns of it and its argument is released.
void worker_pipe_flush(worker_pipe* pipe);
// The same for the context's pipe, through its tunnel record (flush_worker_pipe of
// tunnel-link.h): it also clears the keepalive tries.
void flush_worker_pipe(VeskContext* ctx);

bool is_stop_req_from_user(VeskContext* ctx);
// 0 when the time ran out, 1 when interrupted. Time is read on the runtime's monotonic clock.
int vesk_sleep_with_reason(VeskContext* ctx, int seconds, int reason);
