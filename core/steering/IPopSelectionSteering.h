// What the periodic PoP selection needs of the steering engine: for each run a fresh steering
// object, built from the selection's settings and runtime arguments, that loads segment,
// geolocation and country limitations and builds, probes and ranks the candidates without
// connecting anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GeoInfo.h"
#include "ICancellation.h"
#include "ISteeringSettings.h"
#include "SteeringArgs.h"
#include "SteeringSegment.h"
#include "steering-candidate.h"
#include "vesk-unique.h"

// What one run hands back; everything in it belongs to the caller.
struct PopSelectionOutput {
  std::unique_ptr<SteeringSegment> segment;
  GeoInfo geo;
  bool probe_succeeded = false;
  uint32_t candidate_count = 0;
  vesk::malloc_ptr<steering_candidate> candidates;  // candidate_count records
};

class IPopSelectionSteering {
 public:
  virtual ~IPopSelectionSteering() = default;
  // The argument block, at the given level.
  virtual void log(int level) const = 0;
  // 0, or the ERR_* code of the step that failed.
  virtual int getRequiredInfoAndCandidates(PopSelectionOutput* out) = 0;
};

// How a run's steering is built. Settings and runtime arguments outlive the steering object;
// sleep (an interrupted sleep ends the run) and stop are the worker's.
struct PopSelectionSteeringArgs {
  const ISteeringSettings* settings;
  const ISteeringRuntimeArgs* runtime_args;
  std::string connected_pop_name;
  std::string connected_pop_address;
  ICancellableSleep* sleep;
  const ICancellation* stop;
};

using PopSelectionSteeringFactory =
    std::function<std::unique_ptr<IPopSelectionSteering>(const PopSelectionSteeringArgs& args)>;
