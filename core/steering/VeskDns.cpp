/*
 * Resolves host names with c-ares and returns the answers as malloc'd address arrays or as an
 * addrinfo list. runQuery starts one lookup, wait drives the channel's sockets with poll, and the
 * callbacks write the outcome into an ares_query_result on runQuery's stack. vesk_dns_init has to
 * succeed first, or runQuery returns ERR_INTERNAL. vesk_dns_getaddrinfo runs an IPv4 and an IPv6
 * lookup and joins their answers.
 */
#include "VeskDns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

log_desc& ld = ld_network_dns;

std::atomic<bool> g_ares_initialized{false};

// The starting status of a result, so a query that fails or is cancelled reads as failed without
// its callback storing anything. Only 0 means success.
constexpr int kStatusWaiting = 7;
constexpr int kStatusBadFamily = 9;
// Half a second: the longest single poll in wait, not a limit on the whole query.
constexpr long kWaitCapUs = 500000;

struct ares_query_result {
  int family = AF_INET;
  sockaddr_storage* addresses = nullptr;  // malloc'd
  int count = 0;
  int status = kStatusWaiting;
};

// The channel's sockets, each with what c-ares waits for on it; their number.
nfds_t channel_sockets(ares_channel channel, pollfd (&fds)[ARES_GETSOCK_MAXNUM]) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    // A slot with neither bit set is unused and skipped. This packs fds from index 0 and lets wait
    // take a count of 0 as nothing left to wait for.
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds[n++] = pollfd{sockets[i], events, 0};
  }
  return n;
}

// Hands c-ares what poll found on its sockets.
void process_ready_sockets(ares_channel channel, const pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i) {
    // Errors and hang-ups are passed on as readable so that c-ares reads the socket and notices
    // the failure; otherwise poll would keep reporting them at once and wait would spin.
    ares_socket_t readable =
        (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
    ares_process_fd(channel, readable, writable);
  }
}

// Copies the addresses out, because the hostent belongs to whoever made the call and may be gone
// once this returns.
void vesk_ares_host_cb(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* result = static_cast<ares_query_result*>(arg);
  if (status != ARES_SUCCESS || host == nullptr) {
    if (status == ARES_ETIMEOUT) {
      VLOG_W(&ld, "DNS query timed out after all retries");
    } else {
      VLOG_W(&ld, "DNS query failed with status: %d, %s", status, ares_strerror(status));
    }
    return;
  }
  result->status = 0;
  if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6) {
    VLOG_D(&ld, "Bad address type (%d)", host->h_addrtype);
    result->status = kStatusBadFamily;
    return;
  }
  int n = 0;
  while (host->h_addr_list[n] != nullptr) n++;
  // At least one element is requested, since calloc of zero elements may return null and would
  // look like a failed allocation. The zeroed memory also leaves the ports at 0.
  vesk::malloc_ptr<sockaddr_storage> addresses(
      static_cast<sockaddr_storage*>(calloc(n > 0 ? n : 1, sizeof(sockaddr_storage))));
  if (!addresses) {
    // Reported as a failed lookup: a count without its addresses would send the caller
    // through a null array.
    VLOG_E(&ld, "Memory allocation failed");
    result->status = kStatusWaiting;
    return;
  }
  for (int i = 0; i < n; ++i) {
    sockaddr_storage& out = addresses.get()[i];
    if (host->h_addrtype == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&out);
      in->sin_family = AF_INET;
      memcpy(&in->sin_addr, host->h_addr_list[i], sizeof(in->sin_addr));
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
      in6->sin6_family = AF_INET6;
      memcpy(&in6->sin6_addr, host->h_addr_list[i], sizeof(in6->sin6_addr));
    }
  }
  free(result->addresses);
  result->addresses = addresses.release();
  result->count = n;
}

// Parses the raw reply for the family that was asked, then passes it through vesk_ares_host_cb, so
// both ways of looking up share one copying step.
void on_plain_answer(void* arg, int status, int timeouts, unsigned char* answer, int length) {
  auto* result = static_cast<ares_query_result*>(arg);
  hostent* entry = nullptr;
  if (status == ARES_SUCCESS) {
    if (result->family == AF_INET6) {
      // The TTLs are not used, so one slot is enough; the addresses are taken from entry.
      ares_addr6ttl ttls[1];
      int n = 1;
      status = ares_parse_aaaa_reply(answer, length, &entry, ttls, &n);
    } else {
      ares_addrttl ttls[1];
      int n = 1;
      status = ares_parse_a_reply(answer, length, &entry, ttls, &n);
    }
  }
  vesk_ares_host_cb(arg, status, timeouts, status == ARES_SUCCESS ? entry : nullptr);
  // Freed only after the callback above has copied the addresses.
  if (entry != nullptr) ares_free_hostent(entry);
}

// c-ares 1.18 builds its host lookup on its getaddrinfo, which walks the search list whatever
// the channel's flags say. Without the search list the name is looked up as written: an
// address literal is its own answer, then the hosts file, then one plain query.
void lookup_as_written(ares_channel channel, const char* host, int family,
                       ares_query_result* result) {
  // Large enough for either family. A literal of the other family does not match here and goes on
  // to the hosts file.
  unsigned char literal[sizeof(in6_addr)];
  if (inet_pton(family, host, literal) == 1) {
    // The null element ends the list; the callback counts addresses until it meets one.
    char* list[2] = {reinterpret_cast<char*>(literal), nullptr};
    hostent entry{};
    entry.h_addrtype = family;
    entry.h_length = family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
    entry.h_addr_list = list;
    vesk_ares_host_cb(result, ARES_SUCCESS, 0, &entry);
    return;
  }
  hostent* entry = nullptr;
  if (ares_gethostbyname_file(channel, host, family, &entry) == ARES_SUCCESS) {
    vesk_ares_host_cb(result, ARES_SUCCESS, 0, entry);
    ares_free_hostent(entry);
    return;
  }
  // The answer may come after this returns, so result has to live until runQuery has waited and
  // cancelled.
  ares_query(channel, host, C_IN, family == AF_INET6 ? T_AAAA : T_A, on_plain_answer, result);
}

}  // namespace

void vesk_dns_init() {
  if (g_ares_initialized.load()) {
    VLOG_I(&ld, "ares library was already initialize");
    return;
  }
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    VLOG_E(&ld, "ares_library_init failed with status: %d, %s", status, ares_strerror(status));
    return;
  }
  g_ares_initialized.store(true);
  VLOG_I(&ld, "ares_library_init succeeded");
}

void vesk_dns_cleanup() {
  // exchange lets just one of several cleanup calls reach the library, and none when
  // initialization did not succeed.
  if (g_ares_initialized.exchange(false)) ares_library_cleanup();
}

VeskDns::VeskDns(bool use_search, int timeout_ms, int tries) : use_search_(use_search) {
  VLOG_D(&ld, "VeskDns ares_init");
  ares_options options{};
  options.flags = use_search ? 0 : ARES_FLAG_NOSEARCH;
  options.timeout = timeout_ms;
  options.tries = tries;
  // The mask names the option fields c-ares takes from the struct; the other settings keep the
  // library's defaults.
  int status =
      ares_init_options(&channel_, &options, ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS);
  if (status != ARES_SUCCESS) {
    VLOG_E(&ld, "ares_init failed with status: %d, %s", status, ares_strerror(status));
    channel_ = nullptr;
    return;
  }
  initialized_ = true;
  VLOG_D(&ld, "ares_init succeeded");
}

VeskDns::~VeskDns() {
  if (initialized_) ares_destroy(channel_);
}

// The outputs are written only on success; the caller then owns the array and releases it with
// free. Null servers keep the channel's current ones, and a local_ipv4 of 0 sets no source
// address.
int VeskDns::runQuery(ares_addr_node* servers, uint32_t local_ipv4, const char* host, int family,
                      sockaddr_storage** addresses, int* count) {
  if (!g_ares_initialized.load() || !initialized_) {
    VLOG_E(&ld, "ares init or channel init was not complete.");
    return ERR_INTERNAL;
  }
  ares_query_result result;
  result.family = family;
  if (servers != nullptr) {
    int status = ares_set_servers(channel_, servers);
    if (status != ARES_SUCCESS) {
      VLOG_E(&ld, "DNS query failed with status: %d, %s", status, ares_strerror(status));
      return ERR_ADDR_RESOLVE;
    }
  }
  // The address comes in network order, while c-ares takes it in host order.
  if (local_ipv4 != 0) ares_set_local_ip4(channel_, ntohl(local_ipv4));
  if (use_search_) {
    ares_gethostbyname(channel_, host, family, vesk_ares_host_cb, &result);
  } else {
    lookup_as_written(channel_, host, family, &result);
  }
  wait();
  // A wait that ended early leaves the query in the channel, holding the address of result:
  // end it now, while result still exists.
  ares_cancel(channel_);
  // Owned from here on, so the error return below also frees whatever a callback stored.
  vesk::malloc_ptr<sockaddr_storage> found(result.addresses);
  if (result.status != 0) return ERR_ADDR_RESOLVE;
  *addresses = found.release();
  *count = result.count;
  return 0;
}

void VeskDns::wait() {
  if (!initialized_) return;
  // poll rather than select: a channel's descriptor may lie above what an fd_set holds.
  for (;;) {
    pollfd fds[ARES_GETSOCK_MAXNUM];
    const nfds_t n = channel_sockets(channel_, fds);
    if (n == 0) return;
    timeval cap{0, kWaitCapUs};
    timeval next{};
    timeval* wait_for = ares_timeout(channel_, &cap, &next);
    // Rounds up to whole milliseconds: 1500 microseconds give 2. Rounding down would turn a
    // remainder below one millisecond into a zero timeout, and the loop would spin until it had
    // passed.
    int timeout_ms = static_cast<int>(wait_for->tv_sec * 1000 + (wait_for->tv_usec + 999) / 1000);
    int ready = poll(fds, n, timeout_ms);
    if (ready < 0) {
      VLOG_E(&ld, "select failed with error: %d", errno);
      return;
    }
    if (ready == 0) {
      // No socket is ready, but c-ares still needs the call to notice expired queries, which it
      // then retries or ends. Without it a silent server would keep this loop running.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    process_ready_sockets(channel_, fds, n);
  }
}

int vesk_dns_getaddrinfo(const char* host, addrinfo** list) {
  *list = nullptr;
  sockaddr_storage* raw[2] = {nullptr, nullptr};
  int counts[2] = {0, 0};
  int results[2];
  const int families[2] = {AF_INET, AF_INET6};
  for (int i = 0; i < 2; ++i) {
    VeskDns channel(false, 2000, 1);
    results[i] = channel.runQuery(nullptr, 0, host, families[i], &raw[i], &counts[i]);
  }
  // Both arrays are owned before the first return, so no path below leaks one of them.
  vesk::malloc_ptr<sockaddr_storage> ipv4(raw[0]);
  vesk::malloc_ptr<sockaddr_storage> ipv6(raw[1]);
  // One family with an answer is enough; a name with only IPv4 addresses still succeeds.
  if (results[0] != 0 && results[1] != 0) return ERR_ADDR_RESOLVE;

  addrinfo* head = nullptr;
  // Points at the link to fill next, so nodes are appended in order and the IPv4 addresses come
  // before the IPv6 ones.
  addrinfo** tail = &head;
  for (int i = 0; i < 2; ++i) {
    if (results[i] != 0) continue;
    const sockaddr_storage* addresses = i == 0 ? ipv4.get() : ipv6.get();
    for (int j = 0; j < counts[i]; ++j) {
      auto* node = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
      auto* address = static_cast<sockaddr_storage*>(malloc(sizeof(sockaddr_storage)));
      if (node == nullptr || address == nullptr) {
        // Either allocation may have succeeded, and neither is linked into the list yet, so both
        // are freed here and head releases the earlier nodes.
        free(node);
        free(address);
        vesk_dns_freeaddrinfo(head);
        return ERR_ADDR_RESOLVE;
      }
      *address = addresses[j];
      node->ai_family = families[i];
      node->ai_socktype = SOCK_DGRAM;
      node->ai_addr = reinterpret_cast<sockaddr*>(address);
      node->ai_addrlen = sockaddr_len(address);
      *tail = node;
      tail = &node->ai_next;
    }
  }
  *list = head;
  return 0;
}

// Matches the two separate allocations per node made by vesk_dns_getaddrinfo, so it is meant for
// those lists. A null list is accepted.
void vesk_dns_freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    free(list->ai_addr);
    free(list);
    list = next;
  }
}
