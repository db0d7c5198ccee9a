// Detected networks: whether the device sits on one of the networks an administrator defines by
// probes (HTTPS reachability, a DNS answer, a ping). Every check of the current configuration
// runs at once on a thread of its own; the ids of the matching checks become the packed
// report the context sends in-tunnel on request, and a "trusted" verdict for always-on. Driven
// by an embedding application through the managed_networks_ functions; logs on "trstnw".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "managed-networks-config.h"
#include "vesk-managed-networks.h"

struct managed_networks_options_t {
  uint32_t https_attempts;  // tries of each HTTPS check; default 1
  uint32_t reserved1;       // default 2; carried into every run, read by no check
  uint32_t reserved2;       // default 0
};

struct managed_networks_query_args_t {
  uint32_t source_address;  // IPv4, network byte order; 0 lets the system choose
  const char* dns_servers;  // comma-separated IPv4/IPv6 servers; null: the system's
};

class DetectedNetworksManager final : public vesk::vesklib::IDetectedNetworksReporter {
 public:
  // With the process-wide platform services, or with the given ones.
  DetectedNetworksManager();
  explicit DetectedNetworksManager(std::shared_ptr<IPlatformServicesAPI> platform);
  ~DetectedNetworksManager();
  DetectedNetworksManager(const DetectedNetworksManager&) = delete;
  DetectedNetworksManager& operator=(const DetectedNetworksManager&) = delete;

  // Takes new configuration text: 0 (changed tells whether it replaced the current one),
  // ERR_ARG for text that does not parse (the current configuration stays), ERR_INTERNAL.
  int updateConfiguration(std::string_view text, bool* changed);
  // Runs every check of the current configuration and stores the results: 0, or
  // ERR_INTERNAL without a configuration. Checks use `platform`, or the manager's own when it
  // is null; what they use stays alive until the last of them ends, also when a legacy run
  // returned at its first match and the manager or the context is gone meanwhile.
  int detectNetworks(const managed_networks_query_args_t* args,
                     std::shared_ptr<IPlatformServicesAPI> platform, bool* trusted,
                     bool* hasReport);
  int runParallelTests(const managed_networks_query_args_t* args,
                       std::shared_ptr<const DetectNetworksConfig> config,
                       std::shared_ptr<IPlatformServicesAPI> platform, bool* trusted,
                       bool* hasReport);

  // Sends the stored packed report in-tunnel; it stays stored for later requests.
  void tdtSendResults(VeskContext* context) override;
  // 0 with the report copied, or ERR_MEMBUF when capacity is smaller (size is set in both).
  int getResultPb(uint8_t* buffer, size_t capacity, size_t* size) const;
  std::vector<uint8_t> getResultPb() const;
  // {"detectedNetworkIds":[...],"revision":N}
  std::string getResultsJson() const;

  void setOptions(const managed_networks_options_t& options);
  std::shared_ptr<const DetectNetworksConfig> configuration() const;

 private:
  // Rebuilds the packed report from the stored revision and ids; results_lock_ held.
  void buildReport();

  std::shared_ptr<IPlatformServicesAPI> platform_;

  mutable std::mutex config_lock_;  // guards config_ and options_
  std::shared_ptr<const DetectNetworksConfig> config_;
  managed_networks_options_t options_;

  mutable std::mutex results_lock_;  // guards the three below
  uint64_t results_revision_ = 0;
  std::vector<uint64_t> detected_ids_;  // in the order the checks matched
  std::vector<uint8_t> packed_report_;
};

// Check threads of every manager that have not ended yet.
int managed_networks_running_checks();

// The flat API. Codes: 0, ERR_ARG (14), ERR_MEM (18), ERR_INTERNAL (77), ERR_MEMBUF (86).
int managed_networks_create(DetectedNetworksManager** out);
void managed_networks_free(DetectedNetworksManager* manager);
void managed_networks_options_init(managed_networks_options_t* options);
void managed_networks_set_options(DetectedNetworksManager* manager,
                                  const managed_networks_options_t* options);
int managed_networks_update_configuration(DetectedNetworksManager* manager, const char* text,
                                          bool* changed);
// Runs with the context's platform services (the manager's own without a context).
int managed_networks_detect(DetectedNetworksManager* manager,
                            const managed_networks_query_args_t* args, void* context,
                            bool* trusted, bool* hasReport);
int managed_networks_get_result_pb(DetectedNetworksManager* manager, uint8_t* buffer,
                                   size_t capacity, size_t* size);
