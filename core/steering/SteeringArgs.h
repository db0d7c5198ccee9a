// The argument block of one steering run: the values steering copies from its settings and
// runtime arguments when it is built, and the borrowed collaborators it is given afterwards.
// The geolocation, segment, static PoP input and report code read it; the steering engine owns
// one per run and fills it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "ICancellation.h"
#include "formation.h"

// A sleep that a stop request cuts short.
class ICancellableSleep {
 public:
  // True when the whole time passed; false as soon as the sleep was interrupted.
  virtual bool sleep(uint32_t seconds) = 0;

 protected:
  ~ICancellableSleep() = default;
};

class IGeoInfoStorage;

struct SteeringArgs {
  // Segment.
  uint32_t segment_id = 0;
  std::string segment_uuid;
  std::string segment_url_override;
  bool force_segment_update = false;
  uint32_t segment_update_interval_minutes = 0;
  // Geolocation.
  std::string geoinfo_url;           // the provider's service; empty: by formation
  std::string external_geoinfo_url;  // the outside service
  std::string client_geoinfo_user_agent;
  bool enable_external_geoinfo_server = false;
  uint32_t geoinfo_update_interval_minutes = 0;
  // Out-of-tunnel requests are bound to this source address when the flag is set.
  bool bind_to_source = false;
  sockaddr_storage source_address{};
  // Set while steering asks for the location again after a PoP country conflict.
  bool country_conflict_retry = false;
  // Country limitations.
  std::string country_limitations_url;
  uint32_t country_limitations_update_interval_minutes = 0;
  // Identity and environment.
  formation_t formation = FORMATION_PRODUCTION;
  std::string work_folder;
  std::string ca_path;  // CA bundle or folder for downloads; empty: the configured default
  uint32_t account_id = 0;
  uint32_t user_id = 0xFFFFFFFFu;  // the unsigned form of -1 when there is no user
  // Ranking, as the candidates report carries it.
  uint32_t candidates_per_location = 0;
  uint32_t country_prioritise_max_rtt = 0;
  uint32_t country_preferred_max_rtt_diff = 0;
  int32_t distance_weight_0_to_100 = 0;  // held in a signed byte by the settings
  uint32_t penalty_ms_to_distance_km = 0;
  // The periodic PoP selection, and the PoP of the tunnel it runs beside.
  bool is_sa_pop_selection_flow = false;
  std::string connected_pop_name;
  std::string connected_pop_ip;

  // Borrowed collaborators; each may be null.
  const ICancellation* stop = nullptr;
  ICancellableSleep* cancellable_sleep = nullptr;
  // An interrupted sleep ends the operation that slept.
  bool interrupted_sleep_aborts = false;
  IGeoInfoStorage* geo_storage = nullptr;

  // Sleeps through the cancellable sleep, or plainly without one (then never interrupted).
  bool sleep(uint32_t seconds) const;
  bool stopRequested() const { return stop != nullptr && stop->isStopRequested(); }
};
