/*
 * Turns the exception a run ended with into one log line, and an unsigned count of seconds into a
 * signed chrono interval that never falls below the caller's floor.
 */
#include "TaskHelpers.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <limits>

#include "DemLog.h"

namespace vesk::dem {

void logTaskError(std::string_view taskName, const std::exception_ptr& error) noexcept {
  if (!error) return;
  try {
    // Rethrowing is how the stored exception regains its type for the handlers below. system_error
    // derives from std::exception, so its handler has to come first, or a cancellation would be
    // logged as a warning.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      DEM_LOG(kMainLogger, info, "Task {} cancelled", taskName);
    } else {
      DEM_LOG(kMainLogger, warn, "Task {} failed: {}", taskName, e.what());
    }
  } catch (const std::exception& e) {
    DEM_LOG(kMainLogger, warn, "Task {} failed: {}", taskName, e.what());
  } catch (...) {
    DEM_LOG(kMainLogger, warn, "Task {} failed with an unknown exception", taskName);
  }
}

std::chrono::seconds intervalWithFloor(std::uint64_t seconds, std::chrono::seconds floor,
                                       std::string_view logger, std::string_view what) noexcept {
  if (seconds >= static_cast<std::uint64_t>(floor.count())) {
    // Capped before the cast: 2^64-1 becomes 2^63-1 s, where a bare cast would give -1.
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLargest)));
  }
  DEM_LOG(logger, warn, "{}: interval of {} s is below {} s, using {} s", what, seconds,
          floor.count(), floor.count());
  return floor;
}

}  // namespace vesk::dem
