// The network tests the detected-network checks ask of the operating system, on Linux: an
// HTTPS reachability test over libcurl; this platform offers no ping service, so both pings
// answer ERR_NO_CONNECTIVITY. Stateless, so one instance serves any number of threads. Logs on
// "trstnw".
#pragma once

#include <memory>

#include "vesk-managed-networks.h"

class GeneralPlatformServicesAPI final : public IPlatformServicesAPI {
 public:
  // One HEAD request per attempt (at least one, no pause between them) to the URL on the
  // port it names, from the source address when that is not empty; true at the first answer
  // with a status from 200 to 399.
  bool perform_https(std::string_view url, long total_timeout_sec, int attempts,
                     long connect_timeout_sec, std::string_view source_address) override;
  int pingAddress(uint32_t source, uint32_t target, int count, bool* reachable) override;
  int pingHost(uint32_t source, ares_addr_node* dns_servers, VeskDns* resolver,
               const char* host) override;
};

// The process-wide instance; it lives as long as the process.
const std::shared_ptr<IPlatformServicesAPI>& vesk_platform_services();
