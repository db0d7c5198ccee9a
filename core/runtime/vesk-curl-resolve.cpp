// Exact-name lookups for the HTTP wrappers. The system's libcurl resolves through getaddrinfo,
// which appends the resolver's search list to short names; the daemon must reach exactly the
// host it was given. So each transfer's host is looked up here with c-ares, search list off,
// bound to the transfer's interface and inside its time-out and stop token, and libcurl gets
// the answer pinned through CURLOPT_RESOLVE.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vesk-curl-internal.h"
#include "vesk-curl.h"

namespace {

using Clock = std::chrono::steady_clock;

using AresChannelPtr = vesk::fn_unique_ptr<std::remove_pointer_t<ares_channel>, ares_destroy>;

bool is_ip_literal(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

const char* env(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((value == nullptr || *value == '\0') && upper != nullptr) value = std::getenv(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool host_in_no_proxy(const std::string& host) {
  const char* list = env("no_proxy", "NO_PROXY");
  if (list == nullptr) return false;
  std::string entries(list);
  size_t pos = 0;
  while (pos <= entries.size()) {
    size_t end = entries.find(',', pos);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(pos, end - pos);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty()) {
      if (strcasecmp(entry.c_str(), host.c_str()) == 0) return true;
      if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
          strcasecmp(entry.c_str(), host.c_str() + host.size() - entry.size()) == 0) {
        return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

// libcurl's own proxy environment rules, reduced to "will this transfer go through a proxy".
// Through a proxy the proxy looks the host up, so nothing is resolved here.
bool proxy_applies(const std::string& scheme, const std::string& host) {
  std::string lower = scheme + "_proxy";
  std::string upper;
  for (char c : lower) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // libcurl ignores HTTP_PROXY in capitals (it can be set from a CGI request header).
  const char* proxy = env(lower.c_str(), scheme == "http" ? nullptr : upper.c_str());
  if (proxy == nullptr) proxy = env("all_proxy", "ALL_PROXY");
  return proxy != nullptr && !host_in_no_proxy(host);
}

bool caller_pinned(curl_slist* list, const std::string& key) {
  for (curl_slist* entry = list; entry != nullptr; entry = entry->next) {
    const char* text = entry->data;
    if (*text == '+' || *text == '-') ++text;
    if (strncasecmp(text, key.c_str(), key.size()) == 0) return true;
  }
  return false;
}

struct lookup_state {
  int pending = 0;
  std::vector<std::string> addresses;
};

void add_address(lookup_state* state, int family, const void* raw) {
  char text[INET6_ADDRSTRLEN] = "";
  if (inet_ntop(family, raw, text, sizeof(text)) == nullptr) return;
  std::string address = family == AF_INET6 ? std::string("[") + text + "]" : std::string(text);
  if (std::find(state->addresses.begin(), state->addresses.end(), address) ==
      state->addresses.end()) {
    state->addresses.push_back(address);
  }
}

// ares_query sends the name as it is: unlike ares_search and c-ares' getaddrinfo, it never
// walks the search list.
void on_a_answer(void* arg, int status, int, unsigned char* answer, int len) {
  auto* state = static_cast<lookup_state*>(arg);
  state->pending--;
  if (status != ARES_SUCCESS) return;
  ares_addrttl records[32];
  int count = 32;
  if (ares_parse_a_reply(answer, len, nullptr, records, &count) != ARES_SUCCESS) return;
  for (int i = 0; i < count; ++i) add_address(state, AF_INET, &records[i].ipaddr);
}

void on_aaaa_answer(void* arg, int status, int, unsigned char* answer, int len) {
  auto* state = static_cast<lookup_state*>(arg);
  state->pending--;
  if (status != ARES_SUCCESS) return;
  ares_addr6ttl records[32];
  int count = 32;
  if (ares_parse_aaaa_reply(answer, len, nullptr, records, &count) != ARES_SUCCESS) return;
  for (int i = 0; i < count; ++i) add_address(state, AF_INET6, &records[i].ip6addr);
}

// The hosts file comes first, as for every resolver of the system.
void hosts_file_lookup(ares_channel channel, const std::string& host, int family,
                       lookup_state* state) {
  hostent* entry = nullptr;
  if (ares_gethostbyname_file(channel, host.c_str(), family, &entry) != ARES_SUCCESS) return;
  for (char** addr = entry->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
    add_address(state, entry->h_addrtype, *addr);
  }
  ares_free_hostent(entry);
}

// Binds the lookup's sockets where the transfer's own socket will be bound.
// A local stub resolver (127.0.0.53 and the like) cannot be reached through an interface or
// address binding; it forwards on its own. Only channels with a server off this host are bound.
bool only_loopback_servers(ares_channel channel) {
  ares_addr_node* servers = nullptr;
  if (ares_get_servers(channel, &servers) != ARES_SUCCESS) return false;
  bool loopback = servers != nullptr;
  for (ares_addr_node* node = servers; node != nullptr; node = node->next) {
    bool is_loopback = (node->family == AF_INET && (ntohl(node->addr.addr4.s_addr) >> 24) == 127) ||
                       (node->family == AF_INET6 &&
                        IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(&node->addr.addr6)));
    if (!is_loopback) loopback = false;
  }
  ares_free_data(servers);
  return loopback;
}

void bind_channel(ares_channel channel, const char* interface) {
  if (interface == nullptr || *interface == '\0' || only_loopback_servers(channel)) return;
  std::string text(interface);
  std::string device;
  std::string address;
  if (text.rfind("if!", 0) == 0) {
    device = text.substr(3);
  } else if (text.rfind("host!", 0) == 0) {
    address = text.substr(5);
  } else if (is_ip_literal(text)) {
    address = text;
  } else if (if_nametoindex(text.c_str()) != 0) {
    device = text;
  }
  if (!device.empty()) {
    ares_set_local_dev(channel, device.c_str());
    return;
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    ares_set_local_ip4(channel, ntohl(v4.s_addr));
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    ares_set_local_ip6(channel, v6.s6_addr);
  }
}

// A channel for one lookup: the search list off, bound where the transfer will be.
CURLcode open_channel(const curl_perform_args& args, AresChannelPtr* channel) {
  static std::once_flag library_once;
  std::call_once(library_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_options options{};
  int mask = 0;
  vesk_curl_resolver_hook(nullptr, &options, &mask);
  ares_channel raw = nullptr;
  int rc = ares_init_options(&raw, &options, mask);
  if (rc != ARES_SUCCESS) {
    VLOG_E(&g_veskcurl_ld, "resolver set-up failed: %s", ares_strerror(rc));
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  channel->reset(raw);
  bind_channel(channel->get(), args.interface);
  return CURLE_OK;
}

// The hosts file's answer, or else the queries for it that the wait then answers.
void start_lookup(ares_channel channel, const std::string& host, bool ipv4_only,
                  lookup_state* state) {
  hosts_file_lookup(channel, host, AF_INET, state);
  if (!ipv4_only) hosts_file_lookup(channel, host, AF_INET6, state);
  if (!state->addresses.empty()) return;
  state->pending = ipv4_only ? 1 : 2;
  ares_query(channel, host.c_str(), C_IN, T_A, on_a_answer, state);
  if (!ipv4_only) ares_query(channel, host.c_str(), C_IN, T_AAAA, on_aaaa_answer, state);
}

// One wait of at most wait_ms on the channel's sockets, and c-ares' work on what they brought
// (or on its own time-outs when nothing came).
void serve_channel(ares_channel channel, long wait_ms) {
  timeval max_wait{0, wait_ms * 1000};
  timeval tv{};
  timeval* next = ares_timeout(channel, &max_wait, &tv);
  int timeout_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);

  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events == 0) continue;
    fds[count++] = pollfd{socks[i], events, 0};
  }
  int ready = poll(fds, count, timeout_ms);
  if (ready <= 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return;
  }
  for (nfds_t i = 0; i < count; ++i) {
    ares_socket_t readable =
        (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_process_fd(channel, readable, writable);
  }
}

// Serves the channel until every query is answered (the answers' callbacks count them down in
// state), the deadline passes or a stop is asked.
CURLcode wait_for_answers(ares_channel channel, const std::string& host,
                          const curl_perform_args& args, Clock::time_point deadline,
                          const lookup_state& state) {
  while (state.pending > 0) {
    if (args.cancel != nullptr && args.cancel->isStopRequested()) {
      ares_cancel(channel);
      return CURLE_ABORTED_BY_CALLBACK;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      ares_cancel(channel);
      VLOG_E(&g_veskcurl_ld, "resolving %s timed out", host.c_str());
      return CURLE_OPERATION_TIMEDOUT;
    }
    // Short waits so that a stop is seen promptly even while c-ares waits for an answer.
    const long wait_ms = std::min<long>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    serve_channel(channel, wait_ms);
  }
  return CURLE_OK;
}

// Looks host up without the search list. Returns CURLE_OK with the addresses, or the result
// libcurl itself gives for a failed, timed-out or stopped lookup.
CURLcode lookup_exact(const std::string& host, const curl_perform_args& args,
                      Clock::time_point deadline, std::vector<std::string>* addresses) {
  AresChannelPtr channel;
  CURLcode rc = open_channel(args, &channel);
  if (rc != CURLE_OK) return rc;
  lookup_state state;
  start_lookup(channel.get(), host, args.ipv4_only, &state);
  rc = wait_for_answers(channel.get(), host, args, deadline, state);
  if (rc != CURLE_OK) return rc;
  if (state.addresses.empty()) {
    VLOG_D(&g_veskcurl_ld, "no address for %s", host.c_str());
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  *addresses = std::move(state.addresses);
  return CURLE_OK;
}

// The scheme, host and port of a transfer's URL, and the key CURLOPT_RESOLVE files them under.
struct transfer_target {
  std::string scheme;
  std::string host;
  std::string key;
};

// False when the URL gives no scheme, host or port to look up.
bool parse_target(const char* url, transfer_target* target) {
  vesk::curl_url_ptr parsed(curl_url());
  if (!parsed || url == nullptr ||
      curl_url_set(parsed.get(), CURLUPART_URL, url,
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  char* port_raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, CURLU_PUNYCODE);
  curl_url_get(parsed.get(), CURLUPART_PORT, &port_raw, CURLU_DEFAULT_PORT);
  vesk::curl_text_ptr scheme(scheme_raw), host_text(host_raw), port(port_raw);
  target->host = host_text ? host_text.get() : "";
  target->key = target->host + ":" + (port ? port.get() : "") + ":";
  if (target->host.empty() || !port || !scheme) return false;
  target->scheme = scheme.get();
  return true;
}

// A name libcurl would hand to getaddrinfo itself: not an address, not a proxy's to look up,
// not one the caller pinned already.
bool needs_exact_lookup(const transfer_target& target, const curl_perform_args& args) {
  return !is_ip_literal(target.host) &&
         !(!args.no_proxy && proxy_applies(target.scheme, target.host)) &&
         !caller_pinned(args.resolve, target.key);
}

// The caller's resolve list with the target's exact addresses behind it, into merged.
CURLcode pin_exact_addresses(const transfer_target& target, const curl_perform_args& args,
                             Clock::time_point deadline, vesk::curl_slist_ptr* merged) {
  std::vector<std::string> addresses;
  CURLcode rc = lookup_exact(target.host, args, deadline, &addresses);
  if (rc != CURLE_OK) return rc;
  std::string entry = target.key;
  for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
  for (curl_slist* item = args.resolve; item != nullptr; item = item->next) {
    if (!curl_list_append(merged, item->data)) return CURLE_OUT_OF_MEMORY;
  }
  if (!curl_list_append(merged, entry.c_str())) return CURLE_OUT_OF_MEMORY;
  return CURLE_OK;
}

}  // namespace

int vesk_curl_resolver_hook(void*, ares_options* options, int* optmask) {
  options->flags |= ARES_FLAG_NOSEARCH;
  *optmask |= ARES_OPT_FLAGS;
  return 0;
}

CURLcode curl_perform_exact(CURL* curl, const curl_perform_args& args) {
  auto deadline = Clock::now() + std::chrono::milliseconds(args.timeout_ms);
  curl_slist* resolve = args.resolve;
  vesk::curl_slist_ptr merged;
  transfer_target target;
  if (parse_target(args.url, &target) && needs_exact_lookup(target, args)) {
    CURLcode rc = pin_exact_addresses(target, args, deadline, &merged);
    if (rc != CURLE_OK) return rc;
    resolve = merged.get();
  }

  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  CURLcode res = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  return res;
}
