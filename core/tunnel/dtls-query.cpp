#include "dtls-query.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/vesk_os_socket.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-unique.h"

log_desc ld_dtls_query_clnt = LOG_DESC_INIT("dtls_query_clnt", LOG_LEVEL_DEBUG);
log_desc ld_dtls_protocol = LOG_DESC_INIT("dtls_protocol", LOG_LEVEL_INFO);

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 8192;
constexpr size_t kCookieOffset = 28;
constexpr int kSearchProbes = 30;
constexpr int kSearchTimeoutSec = 4;

// The probe up to its random bytes (offsets 0 to 26), and from the session id on (59 to 75).
const uint8_t kProbeHead[] = {
    22,   0xFE, 0xFF, 0, 0,  0, 0, 0, 0, 0, 0, 0, 65,  // record: handshake, DTLS 1.0, length 65
    1,    0,    0,    53,                            // ClientHello, length 53
    0,    0,                                         // message sequence
    0,    0,    0,    0, 0, 53,                      // fragment offset and length
    0xFE, 0xFD,                                      // client version DTLS 1.2
};
const uint8_t kProbeTail[] = {
    0,                       // session id length
    0,                       // cookie length
    0,    4,    0x00, 0xA8,  // TLS_PSK_WITH_AES_128_GCM_SHA256
    0x00, 0xFF,              // empty renegotiation info
    1,    0,                 // null compression
    0,    6,                 // extensions length
    0xFE, 0xFD, 0,    2,     // the private extension, two bytes
    0,                       // then the flag and worker bytes
};
static_assert(sizeof(kProbeHead) == 27 && sizeof(kProbeTail) == 17, "probe layout");

struct probe {
  vesk::UniqueFd fd;
  bool pending = false;
};

bool is_skipped_service_address(const char* text) {
  char skip[INET_ADDRSTRLEN];
  ipv4_to_str(pop_services_get_address(POP_SERVICE_WEB_SERVER), skip, sizeof(skip));
  return std::strncmp(text, skip, 10) == 0;
}

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Opens and sends the probes; returns how many sockets were opened.
int send_probes(const sockaddr_storage* destinations, int count, bool random_port, uint8_t flag,
                uint8_t worker, vesk_dtls_query_cb callback, void* user_data,
                std::vector<probe>& probes) {
  log_desc& ld = ld_dtls_query_clnt;
  int opened = 0;
  char text[INET6_ADDRSTRLEN];
  for (int i = 0; i < count; i++) {
    // A short pause every seven probes keeps a burst of them from overrunning a queue.
    if (i % 7 == 0) usleep(100);
    // glibc's rand() takes a lock, so queries on several threads share it safely.
    const int local_port = random_port ? rand() % 60000 + 1025 : 0;  // NOLINT
    const sockaddr_storage* to = &destinations[i];
    sockaddr_to_str(to, text, sizeof(text));
    int fd = -1;
    if (socket_setup_udp(to, local_port, &fd) != 0) {
      VLOG_E(&ld, "error setting up udp socket to %s:%d, port:%d", text, sockaddr_get_port(to),
             local_port);
      callback(i, nullptr, -1, nullptr, false, user_data, -1);
      continue;
    }
    probes[i].fd.reset(fd);
    opened++;
    if (is_skipped_service_address(text)) {
      VLOG_W(&ld, "*** PATCH ! skipping address %s for status query!", text);
      callback(i, nullptr, -1, nullptr, false, user_data, -1);
      continue;
    }
    uint8_t message[DTLS_PROBE_SIZE];
    dtls_build_probe(message, flag, worker, static_cast<uint32_t>(time(nullptr)));
    const ssize_t written = send(fd, message, sizeof(message), MSG_NOSIGNAL);
    if (written != static_cast<ssize_t>(sizeof(message))) {
      VLOG_E(&ld, "error sending dtls query to %s:%d, size=%d, written=%d", text,
             sockaddr_get_port(to), static_cast<int>(sizeof(message)), static_cast<int>(written));
      callback(i, nullptr, -1, nullptr, false, user_data, -1);
      continue;
    }
    VLOG_D(&ld, "sent dtls query (local port %d) to %s:%d", local_port, text,
           sockaddr_get_port(to));
    probes[i].pending = true;
  }
  return opened;
}

int outstanding(const std::vector<probe>& probes) {
  int n = 0;
  for (const probe& p : probes) n += p.pending ? 1 : 0;
  return n;
}

// Reads one datagram from every readable probe socket and hands it on.
void read_answers(const pollfd* fds, const int* owners, nfds_t n,
                  const sockaddr_storage* destinations, Clock::time_point start,
                  vesk_dtls_query_cb callback, void* user_data, std::vector<probe>& probes) {
  uint8_t buffer[kReadSize];
  for (nfds_t k = 0; k < n; k++) {
    if (fds[k].revents == 0) continue;
    const int i = owners[k];
    const ssize_t got = recv(fds[k].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    VLOG_V(&ld_dtls_query_clnt, "fds[%d] %d is ready, read %d bytes", i, fds[k].fd,
           static_cast<int>(got));
    probes[i].pending = false;
    dtls_hello_verify answer{};
    bool valid = false;
    const bool parsed =
        got > 0 && parse_hello_verify(buffer, static_cast<size_t>(got), &answer, &valid) == 0;
    callback(i, &destinations[i], static_cast<int>(ms_since(start)), parsed ? &answer : nullptr,
             parsed && valid, user_data, fds[k].fd);
  }
}

// Waits for the answers; 0, -ERR_OS or -ERR_USER_INTERRUPTED.
int wait_answers(const sockaddr_storage* destinations, int opened, int timeout_sec,
                 Clock::time_point start, vesk_dtls_query_cb callback, void* user_data,
                 std::vector<probe>& probes) {
  log_desc& ld = ld_dtls_query_clnt;
  long left_us = static_cast<long>(timeout_sec) * 1000000L;
  while (true) {
    const int pending = outstanding(probes);
    if (pending == 0) {
      VLOG_I(&ld, "finished dtls queries");
      return 0;
    }
    VLOG_V(&ld, "waiting for response, time left=%lu.%06lu", left_us / 1000000, left_us % 1000000);
    if (left_us >= 1000000 && ((opened > 10 && pending <= 4) || (opened <= 10 && pending <= 3))) {
      VLOG_I(&ld, "only %d pending responses out of %d, reduce timeout", pending, opened);
      left_us = 1000000;
    }
    pollfd fds[PUNCHING_MAX_QUERIES];
    int owners[PUNCHING_MAX_QUERIES];
    nfds_t n = 0;
    for (size_t i = 0; i < probes.size(); i++) {
      if (!probes[i].pending) continue;
      fds[n] = pollfd{probes[i].fd.get(), POLLIN, 0};
      owners[n++] = static_cast<int>(i);
    }
    const Clock::time_point before = Clock::now();
    const int ready = poll(fds, n, static_cast<int>((left_us + 999) / 1000));
    if (ready < 0) {
      const int err = errno;
      VLOG_E(&ld, "select error! (vesk_dns_query) %s", socket_strerror(err));
      return err == EINTR ? -ERR_USER_INTERRUPTED : -ERR_OS;
    }
    const long spent_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
    if (ready == 0 || spent_us >= left_us) {
      if (ready > 0) read_answers(fds, owners, n, destinations, start, callback, user_data, probes);
      VLOG_E(&ld, "response timeout!");
      VLOG_W(&ld, "dtls queries timed out! got %d/%d responses", opened - outstanding(probes),
             opened);
      return 0;
    }
    left_us -= spent_us;
    read_answers(fds, owners, n, destinations, start, callback, user_data, probes);
    const long total_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    VLOG_V(&ld, "%d/%d fd's unread, time passed=%lu.%06lu total time passed=%lu.%06lu",
           outstanding(probes), opened, spent_us / 1000000, spent_us % 1000000,
           total_us / 1000000, total_us % 1000000);
  }
}

struct search_state {
  int worker_id;
  int best_load = INT_MAX;
  uint16_t local_port = 0;  // network order; 0 until a probe reached the worker
};

void tunnel_search_worker_cb(int, const sockaddr_storage* pop, int, const dtls_hello_verify* answer,
                             bool valid, void* user_data, int fd) {
  log_desc& ld = ld_tunnel;
  auto* state = static_cast<search_state*>(user_data);
  VLOG_D(&ld, "at steering_search_worker_cb");
  if (answer == nullptr || !valid || pop == nullptr) {
    VLOG_D(&ld, "dtls resp cb - no answers");
    return;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    VLOG_E(&ld, "error in getsockname - can't get info on socket");
    return;
  }
  const int load = answer->has_load ? answer->load : 0;
  char local_text[INET6_ADDRSTRLEN];
  char pop_text[INET6_ADDRSTRLEN];
  const uint8_t* seen = answer->seen_address;
  VLOG_I(&ld, "%s (%d.%d.%d.%d):%d->%s:%d worker:%d load:%d",
         sockaddr_to_str(&local, local_text, sizeof(local_text)), seen[0], seen[1], seen[2],
         seen[3], sockaddr_get_port(&local), sockaddr_to_str(pop, pop_text, sizeof(pop_text)),
         sockaddr_get_port(pop), answer->worker_id, load);
  if (answer->worker_id != state->worker_id) {
    VLOG_D(&ld, "irrelevant worker: %d != %d", answer->worker_id, state->worker_id);
    return;
  }
  if (load < state->best_load) {
    state->best_load = load;
    state->local_port = reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
    VLOG_I(&ld, "pop worker is: %d, matched to local port %d", answer->worker_id,
           ntohs(state->local_port));
  } else {
    VLOG_D(&ld, "worker %d with load %d, but we have better one (%d) ", answer->worker_id, load,
           state->best_load);
  }
}

}  // namespace

void dtls_build_probe(uint8_t out[DTLS_PROBE_SIZE], uint8_t flag, uint8_t worker,
                      uint32_t now_sec) {
  std::memcpy(out, kProbeHead, sizeof(kProbeHead));
  out[27] = static_cast<uint8_t>(now_sec >> 24);
  out[28] = static_cast<uint8_t>(now_sec >> 16);
  out[29] = static_cast<uint8_t>(now_sec >> 8);
  out[30] = static_cast<uint8_t>(now_sec);
  for (size_t i = 31; i < 59; i++) {
    out[i] = static_cast<uint8_t>((rand() >> 8) & 0xFF);  // NOLINT(concurrency-mt-unsafe)
  }
  std::memcpy(out + 59, kProbeTail, sizeof(kProbeTail));
  out[76] = flag;
  out[77] = worker;
}

int parse_hello_verify(const uint8_t* datagram, size_t length, dtls_hello_verify* out,
                       bool* valid) {
  log_desc& ld = ld_dtls_protocol;
  *valid = false;
  // The cookie length is the last byte before the cookie: nothing is read before the datagram
  // is known to reach it.
  if (length < kCookieOffset) {
    VLOG_W(&ld, "dtls hello verify request message is too small: length %d is less than %lu bytes",
           static_cast<int>(length), static_cast<unsigned long>(kCookieOffset));
    return -2;
  }
  if (datagram[13] != 3) {
    VLOG_W(&ld, "invalid response");
    return -1;
  }
  const size_t cookie_length = datagram[27];
  if (length != kCookieOffset + cookie_length) {
    VLOG_W(&ld, "dtls hello verify request cookie actual length %d doesn't match declared length %d",
           static_cast<int>(length - kCookieOffset), static_cast<int>(cookie_length));
    return -3;
  }
  if (cookie_length != 24 && cookie_length != 22) {
    VLOG_W(&ld, "dtls hello verify request cookie length %u doesn't match valid length(old=%u new=%lu)",
           static_cast<unsigned>(cookie_length), 16u,
           static_cast<unsigned long>(DTLS_ANSWER_RECORD_SIZE));
    return -4;
  }
  const uint8_t* cookie = datagram + kCookieOffset;
  *out = dtls_hello_verify{};
  std::memcpy(out->record, cookie, cookie_length);
  out->cookie_length = static_cast<uint8_t>(cookie_length);
  out->worker_id = static_cast<uint16_t>(cookie[16] | cookie[17] << 8);
  std::memcpy(out->seen_address, cookie + 18, 4);
  out->has_load = cookie_length == 24;
  if (out->has_load) out->load = static_cast<uint16_t>(cookie[22] << 8 | cookie[23]);
  VLOG_I(&ld, "dtls hello verify request. thread id=%u local ip=%d.%d.%d.%d", out->worker_id,
         cookie[18], cookie[19], cookie[20], cookie[21]);
  *valid = true;
  return 0;
}

int vesk_dtls_query(const sockaddr_storage* destinations, int count, int timeout_sec,
                    vesk_dtls_query_cb callback, bool random_port, void* user_data, uint8_t flag,
                    uint8_t worker) {
  log_desc& ld = ld_dtls_query_clnt;
  if (count > PUNCHING_MAX_QUERIES) {
    VLOG_E(&ld, "num_addrs > PUNCHING_MAX_QUERIES !!! sending only %d requests",
           PUNCHING_MAX_QUERIES);
    count = PUNCHING_MAX_QUERIES;
  }
  if (count <= 0 || destinations == nullptr || callback == nullptr) return -ERR_OS;
  const Clock::time_point start = Clock::now();
  std::vector<probe> probes(static_cast<size_t>(count));
  const int opened =
      send_probes(destinations, count, random_port, flag, worker, callback, user_data, probes);
  if (opened == 0) return -ERR_OS;
  VLOG_I(&ld, "sent %d client hello out of %d", outstanding(probes), count);
  return wait_answers(destinations, opened, timeout_sec, start, callback, user_data, probes);
}

int tunnel_search_worker(const sockaddr_storage* pop, uint16_t pop_port, int worker_id,
                         uint16_t* local_port) {
  log_desc& ld = ld_tunnel;
  sockaddr_storage destinations[kSearchProbes];
  for (sockaddr_storage& d : destinations) {
    d = *pop;
    sockaddr_set_port(pop_port, &d);
  }
  search_state state{worker_id};
  const int rc = vesk_dtls_query(destinations, kSearchProbes, kSearchTimeoutSec,
                                 tunnel_search_worker_cb, true, &state, 1,
                                 static_cast<uint8_t>(worker_id));
  if (rc != 0) {
    VLOG_W(&ld, "vesk_dtls_query returned an error=%s", error_to_str(rc < 0 ? -rc : rc));
    return rc;
  }
  if (state.local_port == 0) {
    VLOG_W(&ld, "Failed to find port for worker %d (but vesk_dtls_query returned ERR_OK, how strange)",
           worker_id);
    return ERR_FRMT_FAILED_PUNCHING_WORKER_ID;
  }
  *local_port = state.local_port;
  VLOG_I(&ld, "Successfully found port for worker %d - selected port %d", worker_id,
         ntohs(state.local_port));
  return 0;
}
