// What the library context knows of managed networks (network awareness): the detector an
// embedding application stores in the context, whose report the tunnel loop's thread sends on
// request, and the platform's network tests that every context owns and the detector may use.
// Network awareness implements both interfaces.
#pragma once

#include <cstdint>
#include <string_view>

struct VeskContext;
struct ares_addr_node;
class VeskDns;

namespace vesk::vesklib {

// The application's detected-networks manager, as far as the context drives it.
class IDetectedNetworksReporter {
 public:
  // Sends the stored packed report in-tunnel (nothing when there is none).
  virtual void tdtSendResults(VeskContext* context) = 0;

 protected:
  ~IDetectedNetworksReporter() = default;
};

}  // namespace vesk::vesklib

// The network tests the detected-network checks ask of the operating system. Stateless: any
// number of threads may share one instance.
class IPlatformServicesAPI {
 public:
  virtual ~IPlatformServicesAPI() = default;
  // True when the URL answered over HTTPS with a status from 200 to 399 within the attempts
  // (each bounded by the two time-outs, in seconds), sent from the source address when it is
  // not empty.
  virtual bool perform_https(std::string_view url, long total_timeout_sec, int attempts,
                             long connect_timeout_sec, std::string_view source_address) = 0;
  // Addresses are IPv4 in network byte order; the result is an error code (0 reached).
  virtual int pingAddress(uint32_t source, uint32_t target, int count, bool* reachable) = 0;
  virtual int pingHost(uint32_t source, ares_addr_node* dns_servers, VeskDns* resolver,
                       const char* host) = 0;
};

// Made by network awareness for every new context (null leaves the context without one).
using vesk_platform_services_factory = IPlatformServicesAPI* (*)();
void vesk_set_platform_services_factory(vesk_platform_services_factory factory);
IPlatformServicesAPI* vesk_make_platform_services();

// Stores the application's manager in the context without taking it; a null context is
// ignored.
void vesk_set_managed_networks_detector(void* context,
                                        vesk::vesklib::IDetectedNetworksReporter* manager);
// Asks the context's worker thread to send the stored manager's report.
void vesk_notify_send_detected_networks(void* context);
// The worker thread's side of that request.
void detected_networks_send_results(VeskContext* context);
