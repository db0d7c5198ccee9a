/*
 * Turns one traceroute walk into one protobuf record. workImpl picks the source address by
 * transport, fills in the head of the record, makes a fresh stop token and awaits the walk, while
 * a callback adds each reported hop. The callback writes through a pointer into the coroutine's
 * own frame, so the walk has to be awaited before the record is used or dropped. stopImpl reaches
 * a walk only through walkStop; the probe's state covers a stop that misses the current token.
 */
#include "TracerouteProbe.h"

#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "DemLog.h"
#include "Traceroute.h"
#include "proto/dataflow/measures/measures.pb.h"
#include "proto/dataflow/measures/producers/traceroute_measure.pb.h"

namespace vesk::dem {

namespace {

using Measure = ::proto::dataflow::measures::producers::TracerouteMeasure;

std::uint64_t wallClockMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The dotted address as a number whose most significant byte is its first; 0 for "*".
std::uint32_t hostOrder(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
  return ntohl(parsed.s_addr);
}

// Tries of none, 42 and 37 ms give the hop rtt 37. A hop with address "*" and no answered try
// still takes its place in the list, with ip 0 and rtt left unset.
void addHop(Measure::Sequence& sequence, const traceroute::Hop& from) {
  Measure::Hop* hop = sequence.add_hops();
  hop->set_ttl(from.ttl);
  hop->set_ip(hostOrder(from.address));
  // The limit doubles as the mark for "no answer", so a round trip of 5000 ms or more counts as
  // none. kTryTimeoutMs (3000) has to stay below it for slow answers to be kept.
  std::int64_t fastest = max_operation_time.count();
  for (const auto& rtt : from.rtt_ms) {
    if (rtt && *rtt < fastest) fastest = *rtt;
  }
  if (fastest < max_operation_time.count()) hop->set_rtt(static_cast<std::uint32_t>(fastest));
  if (from.is_destination) sequence.set_dest_reached(true);
}

}  // namespace

TracerouteProbe::TracerouteProbe(DualContext& context, const InterfaceAddresses& interfaces,
                                 ::proto::SyntheticProbingDestinations destination,
                                 ResultCallback callback)
    : ProbeBase(context, interfaces, std::move(destination), std::move(callback), 1,
                "TracerouteProbe") {}

void TracerouteProbe::stopImpl() {
  DEM_LOG(kProbeLogger, info, "[{}] Stopping {}", destination.id(), destination.ShortDebugString());
  std::lock_guard lock(walkMutex);
  walkStop.request_stop();
}

boost::asio::awaitable<ProbeResult> TracerouteProbe::workImpl() {
  DEM_LOG(kProbeLogger, trace, "{}", "workImpl");
  const std::uint32_t id = destination.id();
  const bool internet = destination.transport() == ::proto::internet;
  const std::string_view which = internet ? "oot_interface_ip" : "tunnel_interface_ip";
  const boost::asio::ip::address& source = probeAddress(destination.transport(), interfaces);
  std::optional<std::uint32_t> bindIp;
  std::string bindDevice;
  if (source.is_v4() && !source.is_unspecified()) {
    DEM_LOG(kProbeLogger, info, "[{}] bind to {} IPv4: {}", id, which, source.to_string());
    // to_uint gives host order, while the walk's bind address is in network order.
    bindIp = htonl(source.to_v4().to_uint());
    // An internet walk leaves by the interface of its address, as every internet probe does.
    if (internet) bindDevice = detail::interfaceHolding(source).value_or("");
  } else {
    DEM_LOG(kProbeLogger, warn, "[{}] {} not IPv4: {}", id, which, source.to_string());
    // An internet run goes on from here with bindIp and bindDevice empty, so it is tied to neither
    // an address nor an interface.
    if (!internet) co_return std::nullopt;
  }

  Measure measure;
  measure.set_destination(destination.host());
  measure.set_transport_type(destination.transport());
  measure.set_monitor_type(destination.monitor_type());
  measure.set_destination_type(destination.destination_type());
  measure.set_sample_interval(destination.interval_user());
  measure.set_prob_id(id);
  measure.set_time_stamp(wallClockMs());
  Measure::Cycle* cycle = measure.add_cycles();
  // Both stamps are taken before the walk, so they mark its start, not its end.
  cycle->set_time_stamp(wallClockMs());
  Measure::Sequence* sequence = cycle->add_sequences();
  DEM_LOG(kProbeLogger, info, "[{}] Traceroute: {}", id, destination.host());

  std::stop_token stop;
  {
    // A stop source that was once asked stays asked, so each run needs a new one. The lock covers
    // only the swap and is released before the co_await; held across it, it would block stopImpl
    // for the whole walk.
    std::lock_guard lock(walkMutex);
    walkStop = std::stop_source();
    stop = walkStop.get_token();
  }
  // A stop that came before the new token was made finds the state already changed.
  if (state() != State::Running) co_return std::nullopt;
  traceroute::HopCallback onHop = [this, id, sequence](const traceroute::Hop& hop) {
    if (state() != State::Running) {
      DEM_LOG(kProbeLogger, info, "[{}] traceroute stopped", id);
      return;
    }
    addHop(*sequence, hop);
    DEM_LOG(kProbeLogger, info, "[{}] {}", id, traceroute::toString(hop));
  };
  auto walk = traceroute::run(destination.host(), std::move(onHop), kMaxHops, kTryTimeoutMs, bindIp,
                              std::move(bindDevice), stop);
  const traceroute::WalkEnd end = co_await std::move(walk);
  if (end == traceroute::WalkEnd::ownHost) {
    refuseOwnHost();
    co_return std::nullopt;
  }
  // This end is only logged: the record is still returned, with whatever hops were added.
  if (end == traceroute::WalkEnd::unresolved) {
    DEM_LOG(kProbeLogger, warn, "[{}] Traceroute: {} - Failed", id, destination.host());
  }
  // A walk its own stop cut short is no measure of the path.
  if (state() != State::Running || stop.stop_requested()) co_return std::nullopt;
  ::proto::dataflow::measures::Measures measures;
  *measures.mutable_traceroute() = measure;
  co_return ProbeResult(std::move(measures));
}

}  // namespace vesk::dem
