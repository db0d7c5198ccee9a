/*
 * Holds the helpers that choose and check a probe's source address, tie sockets to its interface,
 * draw identifiers and build the statistics record. bindProbeSocket runs checkProbeAddress first
 * and then, for an internet run with a known address, bindToInterfaceOf, which looks the interface
 * up through interfaceHolding. These report failure by throwing, and bindProbeSocket turns the
 * exception into its error text. The functions keep no state between calls.
 */
#include "Utils.h"

#include <fmt/chrono.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "DemLog.h"
#include "notifications.pb.h"

namespace vesk::dem {

// The division truncates: 1 of 3 gives 33, and 1 of 255 gives 0 although an attempt was lost. A
// miscount such as 5 of 3 comes to 166, which is logged and cut to 100. The zero test on total
// also guards the division.
std::uint32_t lossPercentage(std::uint8_t lost, std::uint8_t total) {
  if (total == 0 || lost == 0) return 0;
  const std::uint32_t percent = std::uint32_t{lost} * 100U / std::uint32_t{total};
  if (percent <= 100) return percent;
  DEM_LOG(kProbeLogger, warn, "Packet loss > 100% ? total={}, lost={}", total, lost);
  return 100;
}

ProbeResult toStat(const ::proto::SyntheticProbingDestinations& destination,
                   std::uint8_t packet_loss_count, std::uint8_t total, std::uint32_t rtt) {
  // This test comes before the losses are looked at, so an rtt above 5000 drops the record even
  // when every attempt failed. Exactly 5000 is kept.
  if (rtt > static_cast<std::uint32_t>(max_operation_time.count())) {
    DEM_LOG(kProbeLogger, info,
            "Dropping invalid measurment - rtt {} exeeded max_operation_time {} "
            "(packet_loss_count: {})",
            rtt, max_operation_time, packet_loss_count);
    return std::nullopt;
  }
  ::proto::wan_monitor_dst_stats record;
  record.set_destination(destination.host());
  record.set_packet_loss(lossPercentage(packet_loss_count, total));
  // Only a run in which an attempt succeeded has a round trip (more failures than attempts is
  // a miscount, not a success).
  if (packet_loss_count < total) record.set_rtt(rtt);
  record.set_sample_count(total);
  record.set_spm_destination_type(destination.destination_type());
  record.set_spm_monitor_type(destination.monitor_type());
  // The time goes only into the log line; the record carries no stamp from here.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  DEM_LOG(kProbeLogger, info, "Adding stat: ts[{}] {} of probe: {}", now.count(),
          record.DebugString(), destination.DebugString());
  return ProbeResult(std::in_place, std::in_place_index<1>, std::move(record));
}

std::uint16_t randomId() {
  for (;;) {
    std::uint16_t value = 0;
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) {
      if (value != 0) return value;  // drawing again keeps 1..65535 uniform
      continue;
    }
    // An interrupted call or a short read falls through and draws again; any other error throws,
    // so no caller gets a predictable id.
    if (n < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "getrandom");
  }
}

// The result refers into interfaces and is valid only as long as that object lives and keeps its
// addresses.
const boost::asio::ip::address& probeAddress(std::uint32_t transport,
                                             const InterfaceAddresses& interfaces) {
  return transport == ::proto::internet ? interfaces.oot_interface_ip
                                        : interfaces.tunnel_interface_ip;
}

std::string_view transportName(std::uint32_t transport) {
  return transport == ::proto::internet ? "internet" : "tunnel";
}

namespace detail {

void checkProbeAddress(std::uint32_t transport, const boost::asio::ip::address& address) {
  // An internet run with an unspecified address passes; bindProbeSocket then binds it to any
  // address and skips the interface.
  if (transport != ::proto::internet && address.is_unspecified()) {
    throw std::runtime_error("the tunnel address is not known");
  }
}

namespace {

bool holds(const sockaddr* held, const boost::asio::ip::address& address) {
  // getifaddrs lists interfaces without an address too, with a null ifa_addr.
  if (held == nullptr) return false;
  if (held->sa_family == AF_INET && address.is_v4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(held);
    return ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint();
  }
  if (held->sa_family == AF_INET6 && address.is_v6()) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(held);
    const auto bytes = address.to_v6().to_bytes();
    // Only the 16 address bytes are compared; the scope id plays no part.
    return std::memcmp(in6->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> interfaceHolding(const boost::asio::ip::address& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "getifaddrs");
  }
  // Frees the list on every way out, including a throw while the name is copied. The name must be
  // returned as a string of its own, since ifa_name dies with the list.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (holds(entry->ifa_addr, address)) return std::string(entry->ifa_name);
  }
  return std::nullopt;
}

void bindToInterfaceOf(int fd, const boost::asio::ip::address& address) {
  const std::optional<std::string> name = interfaceHolding(address);
  if (!name) return;
  // The length counts the terminating null: "eth0" passes 5. The descriptor stays the caller's,
  // also when this throws.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                 static_cast<socklen_t>(name->size() + 1)) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "SO_BINDTODEVICE");
  }
}

}  // namespace detail

}  // namespace vesk::dem
