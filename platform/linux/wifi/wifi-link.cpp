/*
 * Reads the state of the Wi-Fi link over generic netlink and grades a series of signal samples. A
 * query connects a socket, resolves nl80211 and sends three requests in a fixed order, because the
 * scan needs the interface index and the station request also needs the access point's BSSID. The
 * reply handlers write straight into the record being queried, while the finish, ack and error
 * handlers share one status integer that ends the receive loop. The signal window is independent
 * of the query: its caller feeds it dBm values with times, and it keeps the recent ones and
 * classifies their mean.
 */
#include "wifi-link.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vesk-log.h"
#include "vesk-unique.h"

// The query's own channel, for the lines no installed sink takes. Unregistered, so it stays
// at debug; it is not the platform layer's "linux" channel because this unit is linked
// without the rest of that layer.
log_desc ld_wifi = LOG_DESC_INIT("wifi", LOG_LEVEL_DEBUG);

namespace vesk {

namespace {

constexpr size_t kLogTextSize = 1000;
constexpr int kLogLevelIndex = 1;

void default_log(int, const char* text) { VLOG_D(&ld_wifi, "%s", text); }

// Atomic, so that the sink can be replaced while another thread is logging; a line goes to
// whichever function is loaded at that moment.
std::atomic<wifi_log_fn> g_wifi_log{default_log};

__attribute__((format(printf, 1, 2))) void wifi_log(const char* format, ...) {
  char text[kLogTextSize];
  va_list ap;
  va_start(ap, format);
  // A longer line is cut to 999 characters plus the terminator rather than overflowing the buffer.
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  g_wifi_log.load()(kLogLevelIndex, text);
}

using nl_sock_ptr = fn_unique_ptr<nl_sock, nl_socket_free>;
using nl_cb_ptr = fn_unique_ptr<nl_cb, nl_cb_put>;
using nl_msg_ptr = fn_unique_ptr<nl_msg, nlmsg_free>;

// Called by libnl for a netlink error message. Storing the code in the shared status ends the wait
// in run_link_request; the rest only extracts the kernel's explanatory text, so each early return
// below loses that text but not the code.
int error_handler(sockaddr_nl*, nlmsgerr* error, void* arg) {
  int* status = static_cast<int*>(arg);
  int code = error->error;
  // Netlink errors are zero or negative. A positive value has to be replaced, since the receive
  // loop reads a status above zero as "still waiting" and would block again.
  if (code > 0) {
    wifi_log("ERROR: received positive netlink error code %d", code);
    code = -EPROTO;
  }
  *status = code;
  // The error message holds its own header, the code, the echoed request (or only its header
  // when the kernel capped it) and then the extended-ack attributes.
  const auto* header = reinterpret_cast<const nlmsghdr*>(error) - 1;
  if ((header->nlmsg_flags & NLM_F_ACK_TLVS) == 0) return NL_STOP;
  size_t length = header->nlmsg_len;
  // With the usual 16-byte header this is 16 + 4 + 16 = 36 bytes. An uncapped echo of a 28-byte
  // request adds its 12 bytes of payload, so the attributes start at offset 48.
  size_t ack_length = sizeof(nlmsghdr) + sizeof(int) + sizeof(nlmsghdr);
  if ((header->nlmsg_flags & NLM_F_CAPPED) == 0) {
    // An echoed length below the header size would make the unsigned subtraction that follows wrap
    // around.
    if (error->msg.nlmsg_len < sizeof(nlmsghdr)) return NL_STOP;
    ack_length += error->msg.nlmsg_len - sizeof(nlmsghdr);
  }
  if (length <= ack_length) return NL_STOP;
  auto* attributes = reinterpret_cast<nlattr*>(
      const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(header) + ack_length));
  nlattr* found[NLMSGERR_ATTR_MAX + 1] = {};
  if (nla_parse(found, NLMSGERR_ATTR_MAX, attributes, static_cast<int>(length - ack_length),
                nullptr) != 0) {
    return NL_STOP;
  }
  if (found[NLMSGERR_ATTR_MSG] != nullptr) {
    char text[kLogTextSize] = "";
    // The length is bounded by the attribute, because the text need not be terminated inside it,
    // and then by the buffer, whose zero fill supplies the terminator.
    size_t text_length = strnlen(static_cast<const char*>(nla_data(found[NLMSGERR_ATTR_MSG])),
                                 static_cast<size_t>(nla_len(found[NLMSGERR_ATTR_MSG])));
    text_length = std::min(text_length, sizeof(text) - 1);
    std::memcpy(text, nla_data(found[NLMSGERR_ATTR_MSG]), text_length);
    wifi_log("kernel reports: %*s", static_cast<int>(text_length), text);
  }
  return NL_STOP;
}

// Ends a dump: libnl calls this for the closing message of a multi-part answer, and the zero
// status lets run_link_request return.
int finish_handler(nl_msg*, void* arg) {
  *static_cast<int*>(arg) = 0;
  return NL_SKIP;
}

// Ends a request that is not a dump. The station request relies on it, as nl_send_auto asks for an
// acknowledgement by default and that arrives after the answer.
int ack_handler(nl_msg*, void* arg) {
  *static_cast<int*>(arg) = 0;
  return NL_STOP;
}

// The generic-netlink attributes of a reply; false when it does not parse.
bool reply_attributes(nl_msg* message, nlattr** attributes) {
  // The caller's array needs NL80211_ATTR_MAX + 1 zeroed entries, as attributes are stored by type
  // number. No policy is passed, so the lengths of top-level attributes are unchecked and each
  // handler has to check what it reads.
  nlmsghdr* header = nlmsg_hdr(message);
  if (!genlmsg_valid_hdr(header, 0)) return false;
  auto* genl = static_cast<genlmsghdr*>(nlmsg_data(header));
  return nla_parse(attributes, NL80211_ATTR_MAX, genlmsg_attrdata(genl, 0),
                   genlmsg_attrlen(genl, 0), nullptr) == 0;
}

}  // namespace

// Null restores the default, so the stored pointer is never null and wifi_log can call it without
// a check.
void wifi_set_log(wifi_log_fn log) { g_wifi_log.store(log != nullptr ? log : default_log); }

// Walks a list of id, length and data. For the nine bytes 01 02 xx xx 00 03 61 62 63, the first
// element moves the position to 4, where id 0 with length 3 ends exactly at 9 and gives "abc". A
// zero-length SSID counts as found and gives an empty string; when the result is false, ssid is
// left untouched.
bool wifi_ssid_from_elements(const uint8_t* elements, size_t length, char (&ssid)[33],
                             bool* too_long) {
  *too_long = false;
  size_t at = 0;
  while (at + 2 <= length) {
    uint8_t id = elements[at];
    uint8_t element_length = elements[at + 1];
    // The element claims more data than is left, so the walk stops before reading past the end.
    if (at + 2 + element_length > length) return false;
    if (id == 0) {
      if (element_length > 32) {
        *too_long = true;
        return false;
      }
      std::memcpy(ssid, elements + at + 2, element_length);
      ssid[element_length] = '\0';
      return true;
    }
    // Moves on by at least the two header bytes, so even empty elements cannot stall the loop.
    at += 2 + element_length;
  }
  return false;
}

// Runs once per interface in the dump, and a later reply overwrites the name and index of an
// earlier one.
int Nl80211LinkQuery::onInterface(nl_msg* message, void* arg) {
  auto* query = static_cast<Nl80211LinkQuery*>(arg);
  nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
  if (!reply_attributes(message, attributes)) return NL_SKIP;
  if (attributes[NL80211_ATTR_IFNAME] != nullptr) {
    std::snprintf(query->interfaceName, sizeof(query->interfaceName), "%.*s",
                  nla_len(attributes[NL80211_ATTR_IFNAME]),
                  static_cast<const char*>(nla_data(attributes[NL80211_ATTR_IFNAME])));
  }
  // nla_get_u32 reads four bytes whatever the attribute's length, hence the check first.
  if (attributes[NL80211_ATTR_IFINDEX] != nullptr &&
      nla_len(attributes[NL80211_ATTR_IFINDEX]) >= 4) {
    query->interfaceIndex = static_cast<int>(nla_get_u32(attributes[NL80211_ATTR_IFINDEX]));
  }
  return NL_SKIP;
}

int Nl80211LinkQuery::onScan(nl_msg* message, void* arg) {
  auto* query = static_cast<Nl80211LinkQuery*>(arg);
  nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
  if (!reply_attributes(message, attributes)) return NL_SKIP;
  if (attributes[NL80211_ATTR_BSS] == nullptr) {
    wifi_log("bss info missing!");
    return NL_SKIP;
  }
  // Makes the nested parse fail when a listed attribute is shorter than its type, which is what
  // allows the fixed-size reads of the BSSID and status below.
  nla_policy policy[NL80211_BSS_MAX + 1] = {};
  policy[NL80211_BSS_TSF].type = NLA_U64;
  policy[NL80211_BSS_FREQUENCY].type = NLA_U32;
  policy[NL80211_BSS_BSSID].minlen = 6;
  policy[NL80211_BSS_BEACON_INTERVAL].type = NLA_U16;
  policy[NL80211_BSS_CAPABILITY].type = NLA_U16;
  policy[NL80211_BSS_SIGNAL_MBM].type = NLA_U32;
  policy[NL80211_BSS_SIGNAL_UNSPEC].type = NLA_U8;
  policy[NL80211_BSS_STATUS].type = NLA_U32;
  policy[NL80211_BSS_SEEN_MS_AGO].type = NLA_U32;
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(bss, NL80211_BSS_MAX, attributes[NL80211_ATTR_BSS], policy) != 0) {
    wifi_log("failed to parse nested attributes!");
    return NL_SKIP;
  }
  // Entries without a status are other access points the scan saw.
  if (bss[NL80211_BSS_BSSID] == nullptr || bss[NL80211_BSS_STATUS] == nullptr) return NL_SKIP;
  std::memcpy(query->bssid, nla_data(bss[NL80211_BSS_BSSID]), sizeof(query->bssid));
  const uint8_t* b = query->bssid;
  std::snprintf(query->bssidText, sizeof(query->bssidText), "%02x:%02x:%02x:%02x:%02x:%02x", b[0],
                b[1], b[2], b[3], b[4], b[5]);
  uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
  // An entry with another status still leaves its BSSID in the record, but the SSID is taken just
  // from a network that is joined.
  if ((status == NL80211_BSS_STATUS_ASSOCIATED || status == NL80211_BSS_STATUS_IBSS_JOINED) &&
      bss[NL80211_BSS_INFORMATION_ELEMENTS] != nullptr) {
    bool too_long = false;
    wifi_ssid_from_elements(
        static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS])),
        static_cast<size_t>(nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS])), query->ssid,
        &too_long);
    if (too_long) {
      wifi_log("Invalid SSID length encountered");
      // Makes query() stop before the station request and return -ENOENT.
      query->ssidError = 1;
    }
  }
  return NL_SKIP;
}

int Nl80211LinkQuery::onStation(nl_msg* message, void* arg) {
  auto* query = static_cast<Nl80211LinkQuery*>(arg);
  nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
  if (!reply_attributes(message, attributes)) return NL_SKIP;
  if (attributes[NL80211_ATTR_STA_INFO] == nullptr) {
    wifi_log("sta stats missing!");
    return NL_SKIP;
  }
  nla_policy policy[NL80211_STA_INFO_MAX + 1] = {};
  policy[NL80211_STA_INFO_INACTIVE_TIME].type = NLA_U32;
  policy[NL80211_STA_INFO_RX_BYTES].type = NLA_U32;
  policy[NL80211_STA_INFO_TX_BYTES].type = NLA_U32;
  policy[NL80211_STA_INFO_RX_PACKETS].type = NLA_U32;
  policy[NL80211_STA_INFO_TX_PACKETS].type = NLA_U32;
  policy[NL80211_STA_INFO_SIGNAL].type = NLA_U8;
  policy[NL80211_STA_INFO_T_OFFSET].type = NLA_U64;
  policy[NL80211_STA_INFO_TX_BITRATE].type = NLA_NESTED;
  policy[NL80211_STA_INFO_RX_BITRATE].type = NLA_NESTED;
  nlattr* station[NL80211_STA_INFO_MAX + 1] = {};
  if (nla_parse_nested(station, NL80211_STA_INFO_MAX, attributes[NL80211_ATTR_STA_INFO], policy) !=
      0) {
    wifi_log("failed to parse nested attributes!");
    return NL_SKIP;
  }
  // The byte is reinterpreted as signed: 196 becomes 196 - 256 = -60 dBm. Without the attribute
  // the record keeps its earlier signal value.
  if (station[NL80211_STA_INFO_SIGNAL] != nullptr) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the attribute carries a signed dBm value
    query->signal = static_cast<int8_t>(nla_get_u8(station[NL80211_STA_INFO_SIGNAL]));
  }
  return NL_SKIP;
}

namespace {

// The generic-netlink socket connected and nl80211's family resolved: the family, or a negative
// errno value (logged).
int connect_nl80211(nl_sock_ptr* sock) {
  // nl80211 belongs to cfg80211, which has a folder in /sys/module whether it is a module or
  // built in (it has parameters). Without it the family cannot be resolved: the answer is known
  // without the socket, connection and family request that a pass every two seconds would cost.
  if (access("/sys/module", F_OK) == 0 && access("/sys/module/cfg80211", F_OK) != 0 &&
      errno == ENOENT) {
    wifi_log("nl80211 not found.");
    return -ENOENT;
  }
  // Also reached when /sys/module is absent or the check failed for another reason; then the
  // family lookup decides. The caller's pointer owns the socket, so it is freed there on the
  // failures below too.
  sock->reset(nl_socket_alloc());
  if (!*sock) {
    wifi_log("Failed to allocate netlink socket.");
    return -ENOMEM;
  }
  if (genl_connect(sock->get()) != 0) {
    wifi_log("Failed to connect to generic netlink.");
    return -ENOLINK;
  }
  // Asks for the explanatory text that error_handler logs. The result is ignored because a kernel
  // without the option still reports plain error codes.
  int one = 1;
  (void)setsockopt(nl_socket_get_fd(sock->get()), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
  int family = genl_ctrl_resolve(sock->get(), "nl80211");
  if (family < 0) {
    wifi_log("nl80211 not found.");
    return -ENOENT;
  }
  return family;
}

struct link_request {
  uint8_t command;
  int flags;
  nl_recvmsg_msg_cb_t handler;
};

// Sends one request for the record's interface and reads its answers into the record, the
// outcome in *status (0, or a negative errno value). False when its message cannot be made.
bool run_link_request(nl_sock* sock, nl_cb* callbacks, int family, const link_request& r,
                      Nl80211LinkQuery* query, int* status) {
  nl_msg_ptr message(nlmsg_alloc());
  if (!message) {
    wifi_log("Failed to allocate netlink message.");
    return false;
  }
  // Just the valid-message handler changes between requests; the finish, ack and error handlers
  // set up in query() stay in place.
  nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, r.handler, query);
  genlmsg_put(message.get(), 0, 0, family, 0, r.flags, r.command, 0);
  if (r.command != NL80211_CMD_GET_INTERFACE) {
    nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(query->interfaceIndex));
  }
  if (r.command == NL80211_CMD_GET_STATION) {
    nla_put(message.get(), NL80211_ATTR_MAC, sizeof(query->bssid), query->bssid);
  }
  *status = nl_send_auto(sock, message.get()) < 0 ? -EIO : 0;
  // A failed send still returns true, with the error in the status; false is kept for a message
  // that could not be allocated.
  if (*status != 0) return true;
  *status = 1;
  // A receive error ends the loop too; waiting again would block on a socket in error.
  while (*status > 0) {
    // One call may deliver just part of a dump, so it repeats until a handler changes the status
    // from 1. A code already stored by error_handler is more precise than -EIO and is kept.
    int rc = nl_recvmsgs(sock, callbacks);
    if (rc < 0 && *status > 0) *status = -EIO;
  }
  return true;
}

}  // namespace

int Nl80211LinkQuery::query() {
  nl_sock_ptr sock;
  const int family = connect_nl80211(&sock);
  if (family < 0) return family;
  nl_cb_ptr socket_callbacks(nl_cb_alloc(NL_CB_DEFAULT));
  nl_cb_ptr callbacks(nl_cb_alloc(NL_CB_DEFAULT));
  if (!socket_callbacks || !callbacks) {
    wifi_log("failed to allocate netlink callbacks");
    return -ENOENT;
  }
  // The socket takes its own reference to this set. The answers are read with the second set,
  // which is passed to nl_recvmsgs explicitly.
  nl_socket_set_cb(sock.get(), socket_callbacks.get());
  int status = 0;
  nl_cb_err(callbacks.get(), NL_CB_CUSTOM, error_handler, &status);
  nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, finish_handler, &status);
  nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, ack_handler, &status);

  // The order matters: the first request supplies the interface index for the other two, and the
  // scan supplies the BSSID that names the station.
  const link_request requests[] = {
      {NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, onInterface},
      {NL80211_CMD_GET_SCAN, NLM_F_DUMP, onScan},
      {NL80211_CMD_GET_STATION, 0, onStation},
  };
  for (const link_request& r : requests) {
    if (!run_link_request(sock.get(), callbacks.get(), family, r, this, &status)) return -ENOENT;
    if (ssidError != 0 || interfaceIndex < 0) {
      status = -ENOENT;
      break;
    }
  }
  if (status < 0) wifi_log("command failed: %s (%d)", std::strerror(-status), status);
  return status;
}

WifiSignalWindow::WifiSignalWindow(const WifiSignalConfig& config)
    : poorThreshold_(config.poorThreshold),
      hysteresis_(config.hysteresis),
      windowSeconds_(config.windowSeconds) {}

// Samples and the current quality are kept, so new limits do not restart the classification.
void WifiSignalWindow::setConfig(const WifiSignalConfig& config) {
  poorThreshold_ = config.poorThreshold;
  hysteresis_ = config.hysteresis;
  windowSeconds_ = config.windowSeconds;
}

// Times must not decrease, because evaluate() drops old samples from the front and stops at the
// first one still inside the window.
void WifiSignalWindow::addSample(int64_t time, double signalDbm) {
  samples_.emplace_back(signalDbm, time);
  evaluate(time);
}

void WifiSignalWindow::evaluate(int64_t now) {
  // Nanoseconds: 8 seconds become 8,000,000,000. A sample exactly that old is still kept.
  const int64_t window = static_cast<int64_t>(windowSeconds_) * 1000000000LL;
  while (!samples_.empty() && now - samples_.front().second > window) samples_.pop_front();
  std::optional<double> mean = average();
  if (!mean) {
    // Forgetting the old grade means the next sample is judged by the plain limits, without
    // hysteresis.
    quality_ = kWifiUnknown;
    return;
  }
  const double a = *mean;
  const double p = poorThreshold_;
  const double h = hysteresis_;
  // With the defaults, -75 + 2 * 3 = -69, so the -67 floor applies; a threshold of -70 would give
  // -64 instead. Staying two hysteresis steps above the poor limit keeps room for a fair band
  // between them.
  const double good = std::max(p + 2 * h, -67.0);
  // Improving takes a margin that worsening does not. With the defaults, poor turns fair at -72
  // and good needs -64, while good falls to fair below -67 and fair to poor below -75. A mean of
  // -66 therefore stays good if it was good, and stays fair if it was fair.
  switch (quality_) {
    case kWifiFair:
      quality_ = a < p ? kWifiPoor : a >= good + h ? kWifiGood : kWifiFair;
      break;
    case kWifiPoor:
      quality_ = a >= good + h ? kWifiGood : a >= p + h ? kWifiFair : kWifiPoor;
      break;
    // Covers both good and unknown: neither has a better grade to hold back from, so the plain
    // limits apply.
    default:
      quality_ = a < p ? kWifiPoor : a < good ? kWifiFair : kWifiGood;
      break;
  }
}

std::optional<double> WifiSignalWindow::average() const {
  if (samples_.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& sample : samples_) sum += sample.first;
  return sum / static_cast<double>(samples_.size());
}

void WifiSignalWindow::reset() {
  samples_.clear();
  quality_ = kWifiUnknown;
}

const char* wifiQualityName(int quality) {
  switch (quality) {
    case kWifiPoor:
      return "poor";
    case kWifiFair:
      return "fair";
    case kWifiGood:
      return "good";
    default:
      return "unknown";
  }
}

}  // namespace vesk
