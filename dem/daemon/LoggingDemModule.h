// The module the daemon runs until the experience-monitoring module takes its place: it does no
// monitoring and logs each operation it is asked for, with its arguments.
#pragma once

#include <memory>

#include "IDEMModule.h"
#include "ILogger.h"

namespace vesk::dem {

std::unique_ptr<IDEMModule> makeLoggingDemModule(std::shared_ptr<rt::ILogger> logger);

}  // namespace vesk::dem
