// What one connection session holds (connection-session.h): the context and connect
// arguments, the profile, the workers and the sign-in, the network in force and the flags the
// client core reads without a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "IPlatformNetwork.h"
#include "VeskContext.h"
#include "session-driver.h"
#include "vesk-connect-records.h"

namespace vesk {

constexpr size_t kConnectionAnswerSize = 8192;

struct ConnectionState {
  void (*deleteContext)(void*) = vesk_delete_context;
  void* context = nullptr;
  connect_arg connectArguments{};
  std::string account, workspace, user, popAddress, steeringUrl;
  uint32_t accountId = 0, userId = 0, formation = 0;
  int disableTcp = -1, forceTcp = -1;
  std::thread connectionWorker, authenticationWorker;
  uint32_t authenticationTimerId = 0;
  bool authenticationTimerPending = false;
  std::vector<char> answerBuffer;
  std::vector<uint32_t> dnsServers;
  std::vector<std::string> searchDomains;
  TrafficPolicy configuredPolicy = TrafficPolicy::AllTraffic;
  std::vector<Ipv4Route> configuredRoutes;
  TrafficPolicy policy = TrafficPolicy::AllTraffic;
  std::vector<Ipv4Route> routes;
  uint32_t tunnelAddress = 0;
  bool authenticatedNetworkApplied = false;
  std::atomic<bool> running{false}, stopRequested{false}, libraryStopIssued{false},
      officeMode{false};
  std::atomic<int> lastError{0};
  std::mutex mutex;
  std::condition_variable condition;
  bool networkChanged = false;
  // Taken from the stored settings by prepare, for the context.
  std::string telemetryUrl;
  int telemetryState = 0;
  std::string popCountry;  // the country of the PoP this pass reached
  session_driver_steps steps{};
};

// Copies at most max bytes of text (and never more than the field holds) with a terminator.
void connection_session_copy_field(char* field, size_t size, const std::string& text, size_t max);

// The session's code for a storage or network error: 0, -19, -14, -18 or -7.
int connection_session_result_code(const std::error_code& error);

}  // namespace vesk
