#include "vesk-dns-query.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/vesk_os_socket.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-pop-services.h"
#include "vesk-unique.h"

namespace {

using Clock = std::chrono::steady_clock;

log_desc& ld = ld_dns_clnt;

constexpr size_t kBufferSize = 8192;
// Each wait with a stop token lasts at most this long, so a stop is seen promptly.
constexpr int kCancellationSliceMs = 100;
// Datagrams read from one socket per wake-up; the rest wait for the next one, so a flood of
// stray datagrams cannot hold the pass past its deadline.
constexpr int kReadsPerWake = 16;

struct server_state {
  vesk::UniqueFd fd;
  bool done = false;     // no answer will be read (set-up, send or skip failure)
  bool pending = false;  // query sent, no answer yet
  bool answered = false;
  bool socket_error = false;  // the socket reported an error instead of an answer
  int dropped = 0;            // datagrams that did not answer the query
  Clock::time_point sent_at;
  Clock::time_point received_at;
  uint8_t query[kBufferSize];
  size_t query_length = 0;
  std::vector<uint8_t> answer;
};

uint16_t random_query_id() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof(id), 0) != sizeof(id)) {
    id = static_cast<uint16_t>(rand());  // NOLINT(concurrency-mt-unsafe): locked in glibc
  }
  return id;
}

const char* address_text(const sockaddr_storage* server, char* buffer, size_t size) {
  return sockaddr_to_str(server, buffer, size);
}

void report_failure(vesk_dns_response_cb callback, int index, void* user_data) {
  callback(index, nullptr, -1, nullptr, 0, user_data, -1);
}

bool is_network_unreachable(int err) { return err == ENETUNREACH; }

// Reads what the server's socket holds now. The first datagram that answers the server's
// query is kept and ends the wait for it; anything else is dropped.
void read_answers(server_state& server, int index, const sockaddr_storage* address,
                  Clock::time_point now) {
  uint8_t buffer[kBufferSize];
  for (int i = 0; i < kReadsPerWake && server.pending; ++i) {
    ssize_t n = recv(server.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // A refusal (ICMP port unreachable) or another error: this server will not answer.
      char text[INET6_ADDRSTRLEN];
      VLOG_W(&ld, "reading the answer of %s:%d failed: %s",
             address_text(address, text, sizeof(text)), sockaddr_get_port(address),
             socket_strerror(errno));
      server.pending = false;
      server.socket_error = true;
      server.received_at = now;
      return;
    }
    VLOG_V(&ld, "fds[%d] %d is ready, read %d bytes", index, server.fd.get(), static_cast<int>(n));
    if (!dns_response_matches_query(buffer, static_cast<size_t>(n), server.query,
                                    server.query_length)) {
      // Said once per server and pass: a flood of forged datagrams must not flood the log.
      if (server.dropped++ == 0) {
        char text[INET6_ADDRSTRLEN];
        VLOG_W(&ld, "dropping a datagram from %s:%d that does not answer its query (%d bytes)",
               address_text(address, text, sizeof(text)), sockaddr_get_port(address),
               static_cast<int>(n));
      }
      continue;
    }
    server.answer.assign(buffer, buffer + n);
    server.answered = true;
    server.pending = false;
    server.received_at = now;
  }
}

int pending_count(const std::vector<server_state>& servers) {
  return static_cast<int>(std::count_if(servers.begin(), servers.end(),
                                        [](const server_state& s) { return s.pending; }));
}

// Polls the pending sockets for at most timeout_ms and reads what arrived. 0, or the errno of
// a failed poll.
int poll_pending(std::vector<server_state>& servers, const sockaddr_storage* addresses,
                 int timeout_ms) {
  pollfd fds[MAX_QUERIES];
  int owners[MAX_QUERIES];
  nfds_t n = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!servers[i].pending) continue;
    fds[n] = pollfd{servers[i].fd.get(), POLLIN, 0};
    owners[n++] = static_cast<int>(i);
  }
  if (n == 0) return 0;
  int ready = poll(fds, n, timeout_ms);
  if (ready < 0) return errno;
  Clock::time_point now = Clock::now();
  for (nfds_t i = 0; i < n && ready > 0; ++i) {
    if (fds[i].revents == 0) continue;
    int index = owners[i];
    read_answers(servers[index], index, &addresses[index], now);
  }
  return 0;
}

bool stop_requested(const ICancellation* cancellation) {
  return cancellation != nullptr && cancellation->isStopRequested();
}

// One pass's servers, what it was asked and what it has learnt so far.
struct query_pass {
  const sockaddr_storage* addresses;
  int count;
  const char* name;
  uint16_t type;
  vesk_dns_response_cb callback;
  void* user_data;
  const ICancellation* cancellation;
  std::vector<server_state> servers;
  bool network_unreachable = false;  // a socket or a send failed for want of a route
  bool stopped = false;              // the stop came while it waited
  int sent = 0;
};

// A connected UDP socket for each server; a server whose socket cannot be set up is told so.
void open_sockets(query_pass& pass, bool random_source_port, const sockaddr_storage* bind_address) {
  char text[INET6_ADDRSTRLEN];
  int sockets = 0;
  for (int i = 0; i < pass.count; ++i) {
    // glibc's rand() takes a lock: callers on several threads share its sequence safely.
    int local_port =
        random_source_port ? rand() % 60000 + 1025 : 0;  // NOLINT(concurrency-mt-unsafe)
    int fd = -1;
    int rc = socket_setup_udp_ex(&pass.addresses[i], local_port, bind_address, &fd);
    if (rc != 0) {
      VLOG_E(&ld, "error setting up udp socket to %s:%d, port:%d",
             address_text(&pass.addresses[i], text, sizeof(text)),
             sockaddr_get_port(&pass.addresses[i]), local_port);
      report_failure(pass.callback, i, pass.user_data);
      if (rc == -ERR_NETWORK_UNREACHABLE) pass.network_unreachable = true;
      continue;
    }
    pass.servers[i].fd.reset(fd);
    sockets++;
  }
  VLOG_D(&ld, "%s initialized %d sockets", pass.name, sockets);
}

// Writes and sends the query of server i; false when it did not go out (the server was told).
bool send_query(query_pass& pass, int i, const char* skip_text) {
  server_state& server = pass.servers[i];
  char text[INET6_ADDRSTRLEN];
  address_text(&pass.addresses[i], text, sizeof(text));
  int port = sockaddr_get_port(&pass.addresses[i]);
  // In-tunnel service addresses answer status queries only through the tunnel.
  if (strncmp(text, skip_text, 10) == 0) {
    VLOG_W(&ld, "*** PATCH ! skipping address %s for status query!", text);
    report_failure(pass.callback, i, pass.user_data);
    return false;
  }
  uint8_t* end = dns_write_query(server.query, sizeof(server.query), pass.name, random_query_id(),
                                 pass.type, true);
  if (end == nullptr) {
    VLOG_E(&ld, "error sending query [%s] to %s:%d, size=%d, written=%d", pass.name, text, port, 0,
           -1);
    report_failure(pass.callback, i, pass.user_data);
    return false;
  }
  server.query_length = static_cast<size_t>(end - server.query);
  server.sent_at = Clock::now();
  ssize_t written = send(server.fd.get(), server.query, server.query_length, MSG_NOSIGNAL);
  if (written == static_cast<ssize_t>(server.query_length)) return true;
  int err = errno;
  VLOG_E(&ld, "error sending query [%s] to %s:%d, size=%d, written=%d", pass.name, text, port,
         static_cast<int>(server.query_length), static_cast<int>(written));
  report_failure(pass.callback, i, pass.user_data);
  if (written < 0 && is_network_unreachable(err)) pass.network_unreachable = true;
  return false;
}

// Sends each server with a socket its query, in list order. 0, or -ERR_USER_INTERRUPTED.
int send_queries(query_pass& pass) {
  char skip_text[INET_ADDRSTRLEN];
  ipv4_to_str(pop_services_get_address(0), skip_text, sizeof(skip_text));
  for (int i = 0; i < pass.count; ++i) {
    if (stop_requested(pass.cancellation)) return -ERR_USER_INTERRUPTED;
    server_state& server = pass.servers[i];
    if (!server.fd || !send_query(pass, i, skip_text)) {
      server.done = true;
      continue;
    }
    server.pending = true;
    pass.sent++;
    // Answers that come while the rest is still being sent get their true arrival time.
    poll_pending(pass.servers, pass.addresses, 0);
  }
  return 0;
}

// Once most servers have answered, the few silent ones are likely dead.
bool most_have_answered(int sent, int pending) {
  return (sent >= 11 && pending < 5) || (sent >= 7 && sent <= 10 && pending < 4);
}

// Waits for the answers until the deadline, which is cut to one more second once most servers
// have answered. 0 when the wait is over, -ERR_USER_INTERRUPTED or -ERR_DNS_RESPONSE_WAIT_FAILED
// when the wait failed (pass.stopped when a stop ended it).
int wait_for_answers(query_pass& pass, uint32_t timeout_sec) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_sec);
  bool wait_cut = false;
  while (pending_count(pass.servers) > 0) {
    if (stop_requested(pass.cancellation)) {
      pass.stopped = true;
      return -ERR_USER_INTERRUPTED;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    int pending = pending_count(pass.servers);
    if (!wait_cut && most_have_answered(pass.sent, pending)) {
      wait_cut = true;
      if (deadline - now >= std::chrono::seconds(1)) {
        VLOG_V(&ld, "only %d pending responses out of %d, reduce timeout", pending, pass.sent);
        deadline = now + std::chrono::seconds(1);
      }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int timeout_ms = static_cast<int>(left);
    if (pass.cancellation != nullptr) timeout_ms = std::min(timeout_ms, kCancellationSliceMs);
    int err = poll_pending(pass.servers, pass.addresses, timeout_ms);
    if (err != 0) {
      char reason[128];
      VLOG_E(&ld, "select error! (vesk_dns_query) %s", strerror_r(err, reason, sizeof(reason)));
      return err == EINTR ? -ERR_USER_INTERRUPTED : -ERR_DNS_RESPONSE_WAIT_FAILED;
    }
  }
  return 0;
}

// Hands server i's answer (or its socket's error) to the callback, with its round trip.
void report_answer(const query_pass& pass, int i) {
  const server_state& server = pass.servers[i];
  const sockaddr_storage* address = &pass.addresses[i];
  if (server.socket_error) {
    pass.callback(i, address, -1, nullptr, 0, pass.user_data, server.fd.get());
    return;
  }
  int rtt = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(server.received_at - server.sent_at)
          .count());
  dns_parsed_rr answers[DNS_MAX_ANSWERS];
  int found = 0;
  if (parse_dns_response(server.answer.data(), server.answer.size(), answers, &found) == 0) {
    pass.callback(i, address, rtt, answers, found, pass.user_data, server.fd.get());
  } else {
    pass.callback(i, address, rtt, nullptr, 0, pass.user_data, server.fd.get());
  }
}

// Hands every server that answered to the callback, in list order, and with report_silent
// those still waiting as failures too. The number of servers that answered.
int report_answers(const query_pass& pass, bool report_silent) {
  int responses = 0;
  for (int i = 0; i < pass.count; ++i) {
    const server_state& server = pass.servers[i];
    if (server.pending) {
      if (report_silent) {
        pass.callback(i, &pass.addresses[i], -1, nullptr, 0, pass.user_data, server.fd.get());
      }
      continue;
    }
    if (server.done) continue;
    responses++;
    report_answer(pass, i);
  }
  return responses;
}

// One pass. With report_silent, servers still waiting at the deadline are handed to the
// callback as failures too (the repeated form reports every server in its last pass).
int dns_query_pass(const sockaddr_storage* addresses, int count, const char* name, uint16_t type,
                   uint32_t timeout_sec, vesk_dns_response_cb callback, bool random_source_port,
                   const sockaddr_storage* bind_address, void* user_data,
                   const ICancellation* cancellation, bool report_silent) {
  if (stop_requested(cancellation)) return -ERR_USER_INTERRUPTED;
  if (count > MAX_QUERIES) {
    VLOG_E(&ld, "num_addrs > MAX_QUERIES !!! sending only MAX_QUERIES requests");
    count = MAX_QUERIES;
  }
  if (count < 0) count = 0;
  query_pass pass{
      addresses, count,     name,         type,
      callback,  user_data, cancellation, std::vector<server_state>(static_cast<size_t>(count))};
  open_sockets(pass, random_source_port, bind_address);
  if (send_queries(pass) != 0) return -ERR_USER_INTERRUPTED;
  if (pass.sent == 0) {
    VLOG_W(&ld, "Sent 0 queries");
    return pass.network_unreachable ? -ERR_DNS_NETWORK_UNREACHABLE : -ERR_DNS_QUERY_SEND_FAILED;
  }

  int pending_when_sent = pending_count(pass.servers);
  int result = wait_for_answers(pass, timeout_sec);
  if (pass.stopped) return result;
  int still_pending = pending_count(pass.servers);
  VLOG_D(&ld, "Sent %d queries, %d were pending when sent, %d pending still", pass.sent,
         pending_when_sent, still_pending);

  int responses = report_answers(pass, report_silent);
  if (result == 0) {
    if (still_pending > 0) {
      VLOG_W(&ld, "querying [%s] timed out! got %d/%d responses", name, responses, count);
    } else {
      VLOG_I(&ld, "finished querying [%s]", name);
    }
  }
  return result;
}

struct retry_tracking_context {
  dns_probe_tracking* records;
  int count;
  vesk_dns_response_cb first_response;
  vesk_dns_better_rtt_cb better_rtt;
  void* user_data;
  uint8_t pass;
  bool last_pass;
};

int retry_tracking_cb(int index, const sockaddr_storage* server, int rtt_ms,
                      const dns_parsed_rr* answers, int count, void* user_data, int fd) {
  auto* context = static_cast<retry_tracking_context*>(user_data);
  if (context == nullptr) {
    VLOG_E(&ld, "Null ctx");
    return 14;
  }
  if (index < 0 || index >= context->count) return 0;
  dns_probe_tracking& record = context->records[index];
  record.passes = std::max<uint8_t>(record.passes, static_cast<uint8_t>(context->pass + 1));
  bool valid = answers != nullptr && count > 0 && rtt_ms != -1;
  if (context->pass < MAX_DNS_PROBE_RETRIES) {
    record.rtt[context->pass] = rtt_ms;
    record.pass_valid[context->pass] = valid;
  }
  if (valid && !record.valid) {
    record.best_rtt = static_cast<uint32_t>(rtt_ms);
    record.valid = true;
    context->first_response(index, server, rtt_ms, answers, count, context->user_data, fd);
  } else if (valid) {
    if (static_cast<uint32_t>(rtt_ms) < record.best_rtt) {
      record.best_rtt = static_cast<uint32_t>(rtt_ms);
      VLOG_D(&ld, "Retry %u: Got better RTT for address[%u] = %u ms", context->pass + 1u,
             static_cast<unsigned>(index), record.best_rtt);
      if (context->better_rtt != nullptr) {
        context->better_rtt(index, server, record.best_rtt, context->user_data);
      }
    }
  } else if (!record.valid && context->last_pass) {
    context->first_response(index, server, rtt_ms, answers, count, context->user_data, fd);
  }
  return 0;
}

// The wait of the following passes: the slowest answer so far plus a second, once at least
// half of the servers have answered. Returns 0 while the time-out stays as it is.
uint32_t calculate_retry_timeout(const retry_tracking_context& context, uint32_t timeout_sec) {
  int valid = 0;
  uint32_t max_rtt = 0;
  for (int i = 0; i < context.count; ++i) {
    if (!context.records[i].valid) continue;
    valid++;
    max_rtt = std::max(max_rtt, context.records[i].best_rtt);
  }
  if (valid < (context.count + 1) / 2) {
    VLOG_D(&ld, "Keeping original timeout - only %d/%d valid responses (<50%%)", valid,
           context.count);
    return 0;
  }
  uint32_t reduced = max_rtt / 1000 + 1;
  if (reduced >= timeout_sec) return 0;
  VLOG_I(&ld, "Reduced timeout to %us (max RTT: %ums) - %d/%d valid responses (>=50%%)", reduced,
         max_rtt, valid, context.count);
  return reduced;
}

}  // namespace

int vesk_dns_query_impl(const sockaddr_storage* servers, int count, const char* name, uint16_t type,
                        uint32_t timeout_sec, vesk_dns_response_cb callback,
                        bool random_source_port, const sockaddr_storage* bind_address,
                        void* user_data, const ICancellation* cancellation) {
  if ((servers == nullptr && count > 0) || name == nullptr || callback == nullptr) {
    return -ERR_UNKNOWN;
  }
  return dns_query_pass(servers, count, name, type, timeout_sec, callback, random_source_port,
                        bind_address, user_data, cancellation, false);
}

int vesk_dns_query(const sockaddr_storage* servers, int count, const char* name, uint16_t type,
                   uint32_t timeout_sec, vesk_dns_response_cb callback, bool random_source_port,
                   const sockaddr_storage* bind_address, void* user_data) {
  return vesk_dns_query_impl(servers, count, name, type, timeout_sec, callback, random_source_port,
                             bind_address, user_data, nullptr);
}

int vesk_dns_query_with_retries_cancellable(const sockaddr_storage* servers, int count,
                                            const char* name, uint16_t type, uint32_t timeout_sec,
                                            uint8_t retries, vesk_dns_response_cb first_response,
                                            vesk_dns_better_rtt_cb better_rtt,
                                            bool random_source_port,
                                            const sockaddr_storage* bind_address, void* user_data,
                                            dns_probe_tracking* tracking,
                                            const ICancellation* cancellation) {
  if (count <= 0 || servers == nullptr || name == nullptr || first_response == nullptr) {
    VLOG_E(&ld, "Invalid parameters to vesk_dns_query_with_retries");
    return -ERR_UNKNOWN;
  }
  if (count > MAX_QUERIES) {
    VLOG_E(&ld, "num_addrs > MAX_QUERIES !!! sending only MAX_QUERIES requests");
    count = MAX_QUERIES;
  }
  if (retries == 0) {
    VLOG_E(&ld, "max_retries must be >= 1");
    return -ERR_UNKNOWN;
  }
  if (retries > MAX_DNS_PROBE_RETRIES) {
    VLOG_W(&ld, "max_retries %u exceeds MAX_DNS_PROBE_RETRIES %d, clamping", retries,
           MAX_DNS_PROBE_RETRIES);
    retries = MAX_DNS_PROBE_RETRIES;
  }

  std::vector<dns_probe_tracking> records(static_cast<size_t>(count));
  for (dns_probe_tracking& record : records) {
    record.best_rtt = 0xFFFFFFFF;
    record.passes = 0;
    record.valid = false;
    for (int pass = 0; pass < MAX_DNS_PROBE_RETRIES; ++pass) {
      record.rtt[pass] = -1;
      record.pass_valid[pass] = false;
    }
  }
  retry_tracking_context context{records.data(), count, first_response, better_rtt,
                                 user_data,      0,     false};
  int result = 0;
  bool reduced = false;
  for (uint8_t pass = 0; pass < retries; ++pass) {
    context.pass = pass;
    context.last_pass = pass + 1 == retries;
    VLOG_D(&ld, "DNS query retry %u/%u for query: %s, timeout: %us%s", pass + 1u,
           static_cast<unsigned>(retries), name, timeout_sec,
           reduced ? " (reduced to max RTT)" : "");
    result = dns_query_pass(servers, count, name, type, timeout_sec, retry_tracking_cb,
                            random_source_port, bind_address, &context, cancellation, true);
    if (cancellation != nullptr &&
        (result == -ERR_USER_INTERRUPTED || cancellation->isStopRequested())) {
      result = -ERR_USER_INTERRUPTED;
      break;
    }
    if (!reduced) {
      uint32_t shorter = calculate_retry_timeout(context, timeout_sec);
      if (shorter != 0) {
        timeout_sec = shorter;
        reduced = true;
      }
    }
  }

  int answered = 0;
  for (int i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN];
    sockaddr_to_str(&servers[i], text, sizeof(text));
    if (records[i].valid) {
      answered++;
      VLOG_I(&ld, "Address[%d] %s: best RTT after %u retries = %u ms", i, text,
             static_cast<unsigned>(records[i].passes), records[i].best_rtt);
    } else {
      VLOG_W(&ld, "Address[%d] %s: no valid response after %u retries", i, text,
             static_cast<unsigned>(records[i].passes));
    }
  }
  VLOG_I(&ld,
         "DNS query with retries completed: %d/%d addresses have valid responses (each with best "
         "RTT from all retries)",
         answered, count);
  if (tracking != nullptr) std::copy(records.begin(), records.end(), tracking);
  return result;
}
