// One steering run: for a tunnel creation (the library context) or one periodic PoP selection
// run, it loads the segment, the client's geolocation and the country limitations, builds the
// candidate list, probes and ranks it. Every setting is copied in at construction, so a
// settings object may change afterwards without touching a running steering. Collaborators
// given later are borrowed: the caller keeps them alive for the Steering's life. One thread at
// a time uses a Steering; the context's and the selection's run side by side, each with its
// own. Logs on the module "steering".
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "GeoInfo.h"
#include "ICancellation.h"
#include "IPopSelectionSteering.h"
#include "ISteeringCallbacks.h"
#include "ISteeringSettings.h"
#include "SteeringArgs.h"
#include "SteeringSegment.h"
#include "TimeMeasure.h"
#include "steering-candidate.h"
#include "steering-country-limitations.h"
#include "steering-probing.h"
#include "steering-report.h"
#include "tunnel-connect.h"
#include "vesk-tunnel-info.h"
#include "vesk-unique.h"

struct VeskContext;

// The connect-time id under which probing time is counted.
constexpr int32_t CONNECT_TIME_ID_DNS_PROBING = 22;

class Steering {
 public:
  // A stop request that is never set: the one in use while no other is given.
  class DummyStopRequest final : public ICancellation {
   public:
    bool isStopRequested() const override { return false; }
  };

  // The context's steering: settings only; account, user and ports are set right after.
  explicit Steering(const ISteeringSettings* settings);
  // The periodic selection's: with its account, user, ports and probe source address.
  Steering(const ISteeringSettings* settings, const ISteeringRuntimeArgs* runtime_args);
  ~Steering();
  Steering(const Steering&) = delete;
  Steering& operator=(const Steering&) = delete;

  // What the context sets after construction.
  void setAccountAndUser(uint32_t account_id, std::optional<uint32_t> user_id);
  // The tunnel's port (host order, 0 for the default) gives the primary and secondary ports.
  void setConnectPort(uint16_t port);
  // A one-shot re-evaluation: a fresh segment and geolocation for this run.
  void forceReevaluation();
  // Null falls back to a stop request that never asks to stop.
  void setStopRequest(const ICancellation* stop);
  void setSteeringCallbacks(ISteeringCallbacks* callbacks) { callbacks_ = callbacks; }
  void setPhaseReport(IPhaseReport* report) { phase_report_ = report; }
  void setCancellableSleep(ICancellableSleep* sleep) { args_.cancellable_sleep = sleep; }
  void setGeoInfoStorage(IGeoInfoStorage* storage) { args_.geo_storage = storage; }
  void setTimeMeasure(vesk::rt::TimeMeasure* measure) { time_measure_ = measure; }
  // Seconds for one handshake of a candidate (the context's setting; 0 means the default).
  void setHandshakeTimeout(int seconds) { handshake_timeout_ = seconds; }
  // The wait the black list blocks on before connecting; without one, a wait that ends early
  // on the context's stop request.
  void setConnectWait(ISteeringCallbacks::WaitFunction wait) { connect_wait_ = std::move(wait); }
  // The selection's: the PoP of the tunnel it runs beside.
  void setConnectedPop(std::string name, std::string address);
  // An interrupted sleep ends the run (the selection's choice).
  void setInterruptedSleepAborts(bool aborts) { args_.interrupted_sleep_aborts = aborts; }
  // One fixed PoP to connect to instead of steering (the office gateway, a PoP given by hand,
  // the previous tunnel); copied. Null goes back to steering.
  void setStaticTarget(const tunnel_info* target);
  const tunnel_info* staticTarget() const { return static_target_ ? &*static_target_ : nullptr; }

  // The arguments block at the given level.
  void log(int level) const;
  // Through the cancellable sleep when one is set (false when interrupted), else plainly.
  bool cancellableSleep(uint32_t seconds) { return args_.sleep(seconds); }

  // Loads the segment, the geolocation and the country limitations. On failure all three are
  // reset.
  int getRequiredInfo(std::unique_ptr<SteeringSegment>* segment, GeoInfo* geo,
                      LocationRestrictions* restrictions);
  // Sizes and allocates the array, loads the inputs, builds, probes and ranks. On success the
  // caller owns the array, the segment the candidates point into and the restrictions; on
  // failure the array is empty.
  int getRequiredInfoAndCandidates(std::unique_ptr<SteeringSegment>* segment, GeoInfo* geo,
                                   LocationRestrictions* restrictions, bool* probed_ok,
                                   uint32_t* count,
                                   vesk::malloc_ptr<steering_candidate>* candidates);
  // The probe passes: primary then secondary port, then once more through NAT64 when neither
  // worked. 0, ERR_USER_INTERRUPTED, ERR_UPDATE_GEOINFO (run the candidates again) or an error.
  int performProbing(const char* client_country, uint32_t count, steering_candidate* candidates,
                     const SteeringSegment* segment, bool* probed_ok);
  // Every PoP saw the client elsewhere: the geolocation takes the country (and the coordinates
  // of the segment's first location there) of the first answer that named one, and is saved.
  int geoinfoUpdateFromPopCcReply(const SteeringSegment* segment, uint32_t count,
                                  const steering_candidate* candidates);

  // Connects to the first candidate that takes a tunnel: batches of the ranked list in order,
  // each over UDP and then TCP when TCP is allowed (TCP only when forced), three tries per
  // candidate and dead candidates skipped when probing worked, one try each otherwise. On success
  // the candidate is stashed as the context's pending connected candidate. 0, -11 on a stop
  // before the attempts, ERR_SUSPEND_LOOP or ERR_NETWORK_UNREACHABLE at once, else the last error.
  int connectCandidates(VeskContext* context, bool probed_ok, uint32_t count,
                        const steering_candidate* candidates, tunnel_info* info);
  // The steering step of a tunnel creation: the static target when one is set, else a whole
  // run (inputs, candidates, probing, connectCandidates). Drops the context's pending connected
  // candidate first and keeps the run's location as the context's steering location; a
  // failure is told to the context's connect-failed callbacks and closes its TLS/DTLS client.
  // 0, an ERR_* code, or -ERR_USER_INTERRUPTED on a stop before the attempts.
  int connect(VeskContext* context, tunnel_info* info);
  // Connects to the static target (which must be set): three tries, the default handshake
  // time-out.
  int staticConnect(VeskContext* context, tunnel_info* info);
  // One fixed address: the port of the required worker (-1 for none) searched first, then
  // tunnel connect (with the NAT64 fallback for IPv4), once more over TCP when UDP failed and
  // TCP is allowed.
  int connectToCandidate(tunnel_connect_args* args, const steering_candidate& candidate,
                         const sockaddr_storage& target, int worker_id, bool allow_tcp,
                         tunnel_info* info);

  // What connecting reads.
  uint16_t primaryPort() const { return primary_port_; }  // network order
  uint16_t secondaryPort() const { return secondary_port_; }
  bool allowTcp() const { return allow_tcp_; }
  bool forceTcp() const { return force_tcp_; }
  uint8_t udpCandidatesBeforeTcpFallback() const { return udp_candidates_before_tcp_fallback_; }
  nat64_args* nat64Args() const { return nat64_; }
  ISteeringCallbacks* steeringCallbacks() const { return callbacks_; }
  const ICancellation* stopRequest() const { return args_.stop; }
  const SteeringArgs& args() const { return args_; }
  bool geoinfoUpdatedFromPops() const { return geoinfo_updated_from_pops_; }

 private:
  int getSegment(std::unique_ptr<SteeringSegment>* segment);
  int getCandidates(const SteeringSegment& segment, GeoInfo* geo,
                    const LocationRestrictions& restrictions, bool* probed_ok, uint32_t max_count,
                    uint32_t* count, vesk::malloc_ptr<steering_candidate>* candidates);
  int probeCandidates(const steering_probe_args& args, const char* client_country, uint32_t count,
                      steering_candidate* candidates, bool* use_ipv6,
                      const SteeringSegment* segment);
  // The two ports in the order the client's country (in capitals) probes them.
  std::array<uint16_t, 2> probingPorts(const std::string& country) const;
  // One probe pass on one address family: the ports in their order until one succeeds (its
  // port in *succeeded_port). 0 when one did or every one failed, a critical error that ended
  // the pass, or ERR_USER_INTERRUPTED or ERR_UPDATE_GEOINFO, which end probing.
  int probePorts(steering_probe_args* args, const std::string& country,
                 const std::array<uint16_t, 2>& ports, uint32_t count,
                 steering_candidate* candidates, bool* use_ipv6, const SteeringSegment* segment,
                 std::optional<uint16_t>* succeeded_port);
  uint32_t maxCandidates(const GeoInfo& geo) const;
  steering_probe_args probeArgs() const;
  // The tunnel connect arguments of an attempt: the steering's two ports, and what the attempt
  // itself chooses (tries, handshake time-out, transport).
  tunnel_connect_args tunnelConnectArgs(VeskContext* context, int tries, int handshake_timeout,
                                        int transport_layer) const;
  // The attempts of connectCandidates once it may start: the ranked list in batches, each over
  // UDP and then TCP when allowed. 0, ERR_SUSPEND_LOOP or ERR_NETWORK_UNREACHABLE at once, else
  // the last error.
  int connectInBatches(VeskContext* context, tunnel_connect_args* args, bool skip_dead,
                       uint32_t count, const steering_candidate* candidates, tunnel_info* info);
  // One batch, [start, start + size) of the list, over the transport of args (`layer` 0 the
  // first, 1 TCP after it), as a phase of the report; the connected candidate is stashed.
  int connectBatch(VeskContext* context, tunnel_connect_args* args, bool skip_dead, uint32_t start,
                   uint32_t size, int layer, uint32_t count, const steering_candidate* candidates,
                   tunnel_info* info);
  // connectCandidates on a run's ranked list, as the report's connect phase.
  int connectRanked(VeskContext* context, bool probed_ok, uint32_t count,
                    const steering_candidate* candidates, tunnel_info* info);
  // A failed steering step, told to the context's connect-failed callbacks; its TLS/DTLS
  // client is closed.
  void reportConnectFailure(VeskContext* context, int rc);

  SteeringArgs args_;
  DummyStopRequest dummy_stop_;
  bool allow_tcp_ = false;
  bool force_tcp_ = false;
  uint32_t fixed_rtt_ = 0;
  uint32_t num_candidates_ = 0;
  uint32_t num_candidates_usa_ = 0;
  uint8_t udp_candidates_before_tcp_fallback_ = 0;
  bool check_pop_geo_response_ = false;
  uint8_t probe_retries_ = 0;
  int32_t reconnect_distance_km_ = 0;
  uint64_t device_id_ = 0;
  int32_t network_type_ = 0;
  bool test_only_ = false;
  std::string report_path_;
  nat64_args* nat64_ = nullptr;
  std::unordered_set<std::string> port_swap_countries_;
  uint16_t primary_port_ = 0;  // network order
  uint16_t secondary_port_ = 0;
  ISteeringCallbacks* callbacks_ = nullptr;
  IPhaseReport* phase_report_ = nullptr;
  vesk::rt::TimeMeasure* time_measure_ = nullptr;
  bool geoinfo_updated_from_pops_ = false;
  bool skip_probing_ = false;
  int handshake_timeout_ = 0;
  ISteeringCallbacks::WaitFunction connect_wait_;
  std::optional<tunnel_info> static_target_;

  ISteeringCallbacks::WaitFunction connectWait(VeskContext* context) const;
  // The geolocation of the run in progress, corrected when every PoP disagrees with it.
  GeoInfo* remembered_geo_ = nullptr;
  steering_report report_;
  // Target lists of the candidates the black list made, alive as long as the run.
  SteeringTargetStore black_list_targets_;
};

// The periodic PoP selection's steering (the factory of its options).
std::unique_ptr<IPopSelectionSteering> make_pop_selection_steering(
    const PopSelectionSteeringArgs& args);
