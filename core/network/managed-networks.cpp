/*
 * Runs the configured checks and keeps what they found. updateConfiguration swaps in a new
 * immutable configuration; detectNetworks takes the current one, starts a detached thread per
 * check, and waits on a detect_run_state that the threads count down; the outcome is then stored
 * and packed as a report for tdtSendResults and the getters. config_lock_ covers the configuration
 * and options, results_lock_ the revision, ids and report of the last run; the two are never held
 * together, and neither is held while the caller waits for checks. The plain functions at the end
 * forward to the manager.
 */
#include "managed-networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "VeskContext.h"
#include "VeskDns.h"
#include "dns-servers.h"
#include "platform-services.h"
#include "posture-messages.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-posture-state.h"
#include "vesk-unique.h"

namespace {

// The resolver of a check: 5 s per try, two tries. Each check thread has a channel of its own,
// since one c-ares channel cannot serve concurrent queries.
constexpr int kDnsTimeoutMs = 5000;
constexpr int kDnsTries = 2;
constexpr long kHttpsTotalSec = 7;
constexpr long kHttpsConnectSec = 5;
constexpr size_t kUrlCapacity = 2048;

// Previous-result word: bit 8 known, bit 0 the check matched last time.
constexpr uint16_t kPreviousKnown = 0x100;

// Check threads alive in the whole process, including those a finished legacy run left behind.
std::atomic<int> g_running_checks{0};

// One run, shared by the waiting caller and every check thread; holds all a check uses, so
// the checks outlive neither it nor each other's data, whatever happens to the manager.
struct detect_run_state {
  std::mutex mutex;  // guards trusted, counter and detected
  std::condition_variable done;
  bool trusted = false;
  // Checks not yet ended; set to their full number before the first thread starts, so it cannot
  // touch zero early.
  uint64_t counter = 0;
  std::shared_ptr<const DetectNetworksConfig> config;
  std::vector<uint64_t> detected;

  bool has_query = false;
  uint32_t source_address = 0;  // network order
  bool has_dns = false;
  std::string dns_servers;
  managed_networks_options_t options{};
  std::shared_ptr<IPlatformServicesAPI> platform;
};

using check_routine = int (*)(const detect_run_state& run, const DetectNetworksCheck& check,
                              uint16_t previous, bool* result);

std::string source_text(const detect_run_state& run) {
  if (!run.has_query || run.source_address == 0) return "";
  char text[INET_ADDRSTRLEN] = "";
  in_addr address{run.source_address};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// An empty result leaves the resolver on its own servers. The nodes must outlive the query that is
// given their head.
std::vector<ares_addr_node> query_servers(const detect_run_state& run) {
  if (!run.has_query || !run.has_dns) return {};
  return create_dns_servers_list(run.dns_servers, &ld_trstnw);
}

int test_https(const detect_run_state& run, const DetectNetworksCheck& check, uint16_t,
               bool* result) {
  *result = false;
  if (check.text.empty()) return ERR_INTERNAL;
  std::string url;
  // Text with a scheme must begin with https in lower case, so plain http is refused by its fifth
  // character, the colon. Text without one, such as host/path, gets the scheme put in front.
  if (check.text.find("://") != std::string::npos) {
    if (check.text.compare(0, 5, "https") != 0) {
      VLOG_E(&ld_trstnw, "Invalid protocol - only https is supported.");
      return ERR_INTERNAL;
    }
    url = check.text;
  } else {
    url = "https://" + check.text;
  }
  if (url.size() >= kUrlCapacity) url.resize(kUrlCapacity - 1);
  if (!run.platform) {
    VLOG_E(&ld_trstnw, "Invalid State - Apple with null context.");
    return ERR_INTERNAL;
  }
  const bool ok = run.platform->perform_https(url, kHttpsTotalSec,
                                              static_cast<int>(run.options.https_attempts),
                                              kHttpsConnectSec, source_text(run));
  VLOG_D(&ld_trstnw, "testHttps: result for URL: %s: %d", url.c_str(), ok ? 1 : 0);
  if (ok) {
    *result = true;
    VLOG_D(&ld_trstnw, "testHttpsByPlatform: SUCCESS for URL: %s", url.c_str());
    return ERR_OK;
  }
  VLOG_D(&ld_trstnw, "testHttpsByPlatform: FAILURE for URL: %s (result: %d)", url.c_str(), 0);
  return ERR_INTERNAL;
}

int test_dns(const detect_run_state& run, const DetectNetworksCheck& check, uint16_t previous,
             bool* result) {
  *result = false;
  if (check.text.empty() || check.address == 0) return ERR_INTERNAL;
  std::vector<ares_addr_node> servers = query_servers(run);
  VeskDns resolver(true, kDnsTimeoutMs, kDnsTries);
  sockaddr_storage* raw = nullptr;
  int count = 0;
  const uint32_t source = run.has_query ? run.source_address : 0;
  int rc = resolver.runQuery(dns_servers_head(servers), source, check.text.c_str(), AF_INET, &raw,
                             &count);
  // Takes the answer array over before rc is tested, so every return below frees it; raw stays
  // usable for reading until then.
  vesk::malloc_ptr<sockaddr_storage> answers(raw);
  if (rc != 0) {
    // Warns for a check with an id only when the failure is news: previous 0 (nothing known) or
    // 0x101 (matched last time) warns, 0x100 (known, no match) stays at debug level, so a lasting
    // failure does not fill the log.
    const bool notable =
        check.id != 0 && ((previous & kPreviousKnown) == 0 || (previous & 1) != 0);
    VLOG(&ld_trstnw, notable ? LOG_LEVEL_WARNING : LOG_LEVEL_DEBUG, "vesk_make_dns_query failed.");
    return rc;
  }
  bool match = false;
  for (int i = 0; i < count && !match; ++i) {
    if (raw[i].ss_family != AF_INET) continue;
    uint32_t stored = 0;
    // sin_addr is in network order while check.address is in host order; the octets 10, 0, 0, 1
    // compare as 167772161 only after ntohl.
    std::memcpy(&stored, &reinterpret_cast<const sockaddr_in*>(&raw[i])->sin_addr, 4);
    VLOG_D(&ld_trstnw,
           "DNS test results: host_name=%s, expected_ip=%u, resolved_ip=%u, "
           "resolved_ip_host_order=%u",
           check.text.c_str(), check.address, stored, ntohl(stored));
    match = ntohl(stored) == check.address;
  }
  if (match) {
    VLOG_D(&ld_trstnw, "DNS test finished successfully.");
    *result = true;
  } else {
    VLOG_D(&ld_trstnw, "DNS test failed.");
  }
  // ERR_OK says the query worked, not that it matched; the match is in result alone.
  return ERR_OK;
}

int test_ping(const detect_run_state& run, const DetectNetworksCheck& check, uint16_t,
              bool* result) {
  *result = false;
  if (check.text.empty() && check.address == 0) {
    VLOG_E(&ld_trstnw, "unexpected - no IP or host name.");
    return ERR_INTERNAL;
  }
  if (!run.platform) return ERR_INTERNAL;
  const uint32_t source = run.has_query ? run.source_address : 0;
  int rc;
  if (check.address != 0) {
    bool reachable = false;
    rc = run.platform->pingAddress(source, htonl(check.address), 1, &reachable);
  } else {
    std::vector<ares_addr_node> servers = query_servers(run);
    VeskDns resolver(true, kDnsTimeoutMs, kDnsTries);
    rc = run.platform->pingHost(source, dns_servers_head(servers), &resolver, check.text.c_str());
  }
  *result = rc == 0;
  return rc;
}

check_routine routine_of(uint32_t kind) {
  switch (kind) {
    case DETECT_NETWORKS_CHECK_HTTPS:
      return test_https;
    case DETECT_NETWORKS_CHECK_DNS:
      return test_dns;
    case DETECT_NETWORKS_CHECK_PING:
      return test_ping;
    default:
      return nullptr;
  }
}

// A check that has ended (matched or not) counts down the run and wakes the caller.
void finish_check(detect_run_state& run, const DetectNetworksCheck& check, bool matched) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (matched) {
    // One legacy match settles the answer, so the caller is woken at once. The new form reports
    // each matching id and has to wait for the last check.
    if (run.config->legacy) {
      if (run.config->use_for_always_on) run.trusted = true;
      run.done.notify_all();
    } else {
      run.detected.push_back(check.id);
      if (run.config->use_for_always_on) run.trusted = true;
    }
  }
  // Each check must come here exactly once: three checks count 3, 2, 1, 0, and a missed call could
  // leave the caller waiting for good.
  if (--run.counter == 0) run.done.notify_all();
}

// Body of a check thread. run is held by value to keep the state alive after the caller has left;
// check refers to the copy std::thread made. The routine's return code is dropped, since only
// matched counts.
void test_wrapper(std::shared_ptr<detect_run_state> run, const DetectNetworksCheck& check,
                  uint16_t previous) {
  bool matched = false;
  if (check_routine routine = routine_of(check.kind)) routine(*run, check, previous, &matched);
  // Legacy runs never have a previous result, so without this test each of their checks would log
  // a warning every time.
  if (!run->config->legacy) {
    if ((previous & kPreviousKnown) != 0) {
      if (((previous & 1) != 0) != matched) {
        VLOG_W(&ld_trstnw, "runParallelTests check ID %lu, result changed to %s",
               static_cast<unsigned long>(check.id), matched ? "true" : "false");
      }
    } else {
      VLOG_W(&ld_trstnw, "runParallelTests check ID %lu, result is %s (config changed)",
             static_cast<unsigned long>(check.id), matched ? "true" : "false");
    }
  }
  finish_check(*run, check, matched);
  // The state is let go before the count falls, so once the count is 0 no check thread still holds
  // a run.
  run.reset();
  --g_running_checks;
}

}  // namespace

DetectedNetworksManager::DetectedNetworksManager()
    : DetectedNetworksManager(vesk_platform_services()) {}

DetectedNetworksManager::DetectedNetworksManager(std::shared_ptr<IPlatformServicesAPI> platform)
    : platform_(std::move(platform)) {
  managed_networks_options_init(&options_);
}

DetectedNetworksManager::~DetectedNetworksManager() = default;

int DetectedNetworksManager::updateConfiguration(std::string_view text, bool* changed) {
  *changed = false;
  std::shared_ptr<DetectNetworksConfig> config;
  try {
    config = std::make_shared<DetectNetworksConfig>();
  } catch (const std::exception& e) {
    VLOG_E(&ld_trstnw, "Failed to allocate config: %s", e.what());
    return ERR_INTERNAL;
  }
  // Held across parse, comparison and swap, so that the revision compared against is still the
  // current one when the new configuration goes in.
  std::lock_guard<std::mutex> lock(config_lock_);
  const uint64_t current_revision = config_ ? config_->revision : 0;
  const bool current_new = config_ && !config_->legacy;
  int rc = detect_networks_parse(config.get(), text, current_revision, current_new);
  if (rc == DETECT_NETWORKS_UNCHANGED_REVISION) {
    VLOG_V(&ld_trstnw, "no change in configuration");
    return ERR_OK;
  }
  if (rc != ERR_OK) return rc;
  if (detect_networks_config_equal(config_.get(), config.get())) {
    VLOG_V(&ld_trstnw, "no change in configuration");
    return ERR_OK;
  }
  if (config->legacy) {
    VLOG_I(&ld_trstnw, "received new Trusted Networks (legacy) configuration (%zu checks)",
           config->checks.size());
  } else {
    VLOG_I(&ld_trstnw,
           "received new Managed Networks checks configuration, revision %lu (%zu checks)",
           static_cast<unsigned long>(config->revision), config->checks.size());
  }
  // Only the pointer is replaced; a run in progress keeps the object it started with. config is
  // null after this, hence the logging above.
  config_ = std::move(config);
  *changed = true;
  return ERR_OK;
}

int DetectedNetworksManager::detectNetworks(const managed_networks_query_args_t* args,
                                            std::shared_ptr<IPlatformServicesAPI> platform,
                                            bool* trusted, bool* hasReport) {
  // A snapshot: config_lock_ is released again before the checks, which can take seconds.
  std::shared_ptr<const DetectNetworksConfig> config = configuration();
  if (!config) {
    VLOG_W(&ld_trstnw, "Network detection was called, but no valid configuration was provided");
    return ERR_INTERNAL;
  }
  return runParallelTests(args, std::move(config), std::move(platform), trusted, hasReport);
}

// Blocks until the run is decided, then stores its result. The detached threads touch only the
// shared run state, never the manager, so it may be destroyed while checks left by a legacy run go
// on.
int DetectedNetworksManager::runParallelTests(const managed_networks_query_args_t* args,
                                              std::shared_ptr<const DetectNetworksConfig> config,
                                              std::shared_ptr<IPlatformServicesAPI> platform,
                                              bool* trusted, bool* hasReport) {
  if (trusted == nullptr || hasReport == nullptr || !config) return ERR_INTERNAL;
  *trusted = false;
  *hasReport = false;
  VLOG_D(&ld_trstnw, "runParallelTests with %zu checks", config->checks.size());
  if (config->checks.empty()) return ERR_OK;

  auto run = std::make_shared<detect_run_state>();
  run->counter = config->checks.size();
  run->config = config;
  if (!config->legacy) run->detected.reserve(config->checks.size());
  if (args != nullptr) {
    run->has_query = true;
    run->source_address = args->source_address;
    if (args->dns_servers != nullptr) {
      run->has_dns = true;
      run->dns_servers = args->dns_servers;
    }
  }
  {
    std::lock_guard<std::mutex> lock(config_lock_);
    run->options = options_;
  }
  // The caller's services go first, then the manager's own. With neither, HTTPS and ping checks
  // fail while DNS checks still work.
  run->platform = platform ? std::move(platform) : platform_;

  std::set<uint64_t> previous_ids;
  bool previous_known = false;
  {
    std::lock_guard<std::mutex> lock(results_lock_);
    // Old ids mean something only under the same revision; after a new one every check starts with
    // no previous result.
    if (!config->legacy && config->revision == results_revision_) {
      previous_known = true;
      previous_ids.insert(detected_ids_.begin(), detected_ids_.end());
    }
  }
  for (const DetectNetworksCheck& check : config->checks) {
    uint16_t previous = 0;
    if (previous_known) previous = kPreviousKnown | (previous_ids.count(check.id) != 0 ? 1 : 0);
    // Raised before the start, as the new thread could otherwise lower it first.
    ++g_running_checks;
    try {
      // std::thread copies run and check, so a check thread needs nothing from this frame.
      // Detached, because a legacy run can return without waiting for the rest.
      std::thread(test_wrapper, run, check, previous).detach();
    } catch (const std::exception& e) {
      // A check that cannot start counts as one that did not match.
      --g_running_checks;
      VLOG_E(&ld_trstnw, "failed to start the check thread: %s", e.what());
      finish_check(*run, check, false);
    }
  }

  std::vector<uint64_t> detected;
  {
    std::unique_lock<std::mutex> lock(run->mutex);
    // The predicate also covers a run that ended before the wait began. If one of five legacy
    // checks matches after 100 ms, the call returns then, with four perhaps still running; five
    // new-form checks are waited for in full.
    run->done.wait(lock, [&] { return run->counter == 0 || (run->trusted && config->legacy); });
    *trusted = run->trusted;
    // A new-form wait ends only at counter 0, after which no thread writes to detected, so it can
    // be moved out.
    if (!config->legacy) detected = std::move(run->detected);
  }

  std::lock_guard<std::mutex> lock(results_lock_);
  if (config->legacy) {
    results_revision_ = 0;
    detected_ids_.clear();
    packed_report_.clear();
  } else {
    results_revision_ = config->revision;
    detected_ids_ = std::move(detected);
    buildReport();
    *hasReport = !packed_report_.empty();
  }
  return ERR_OK;
}

// The caller holds results_lock_. Revision 0 gives no report; a run without a match is still
// packed, with an empty id list. A failed pack leaves the report empty, which tdtSendResults reads
// as nothing to send.
void DetectedNetworksManager::buildReport() {
  packed_report_.clear();
  if (results_revision_ == 0) return;
  if (detected_networks_report_pack(results_revision_, detected_ids_, &packed_report_) != 0) {
    packed_report_.clear();
  }
}

// Copies the report under the lock and sends after releasing it, so the send cannot hold up a run
// storing its results.
void DetectedNetworksManager::tdtSendResults(VeskContext* context) {
  if (context == nullptr) return;
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lock(results_lock_);
    if (packed_report_.empty()) {
      VLOG_D(&ld_trstnw, "DetectedNetworksManager::tdtSendResults: no data to send");
      return;
    }
    report = packed_report_;
  }
  tdt_create_detected_networks_report(context, std::move(report));
}

// size is set even when the buffer is too small: a 40-byte report with capacity 10 gives
// ERR_MEMBUF and size 40, so the caller can come back with enough room. With no report it is
// ERR_OK and size 0, and buffer is not touched.
int DetectedNetworksManager::getResultPb(uint8_t* buffer, size_t capacity, size_t* size) const {
  std::lock_guard<std::mutex> lock(results_lock_);
  *size = packed_report_.size();
  if (packed_report_.size() > capacity) return ERR_MEMBUF;
  if (!packed_report_.empty()) std::memcpy(buffer, packed_report_.data(), packed_report_.size());
  return ERR_OK;
}

std::vector<uint8_t> DetectedNetworksManager::getResultPb() const {
  std::lock_guard<std::mutex> lock(results_lock_);
  return packed_report_;
}

// ordered_json keeps the order of insertion, so the ids come first:
// {"detectedNetworkIds":[3,7],"revision":12}. Both are read under one lock and thus belong to the
// same run.
std::string DetectedNetworksManager::getResultsJson() const {
  nlohmann::ordered_json doc;
  {
    std::lock_guard<std::mutex> lock(results_lock_);
    doc["detectedNetworkIds"] = detected_ids_;
    doc["revision"] = results_revision_;
  }
  return doc.dump();
}

void DetectedNetworksManager::setOptions(const managed_networks_options_t& options) {
  std::lock_guard<std::mutex> lock(config_lock_);
  options_ = options;
}

std::shared_ptr<const DetectNetworksConfig> DetectedNetworksManager::configuration() const {
  std::lock_guard<std::mutex> lock(config_lock_);
  return config_;
}

int managed_networks_running_checks() { return g_running_checks.load(); }

int managed_networks_create(DetectedNetworksManager** out) {
  VLOG_D(&ld_trstnw, "%s", __func__);
  if (out == nullptr) {
    VLOG_W(&ld_trstnw, "bad argument");
    return ERR_ARG;
  }
  // An exception from the constructor becomes ERR_MEM here, and out is then left unwritten.
  try {
    *out = new DetectedNetworksManager();
  } catch (const std::exception& e) {
    VLOG_E(&ld_trstnw, "Failed to allocate DetectedNetworksManager: %s", e.what());
    return ERR_MEM;
  }
  return ERR_OK;
}

// Null does nothing. No call may still be running on the manager.
void managed_networks_free(DetectedNetworksManager* manager) {
  VLOG_D(&ld_trstnw, "trusted_networks_free");
  delete manager;
}

void managed_networks_options_init(managed_networks_options_t* options) {
  if (options == nullptr) return;
  *options = managed_networks_options_t{1, 2, 0};
}

void managed_networks_set_options(DetectedNetworksManager* manager,
                                  const managed_networks_options_t* options) {
  VLOG_D(&ld_trstnw, "%s", __func__);
  if (manager == nullptr || options == nullptr) return;
  manager->setOptions(*options);
}

int managed_networks_update_configuration(DetectedNetworksManager* manager, const char* text,
                                          bool* changed) {
  VLOG_D(&ld_trstnw, "%s", __func__);
  if (manager == nullptr || changed == nullptr) {
    VLOG_W(&ld_trstnw, "bad argument");
    return ERR_ARG;
  }
  // Null text is the same as empty text: it sets a configuration without checks.
  return manager->updateConfiguration(text != nullptr ? std::string_view(text) : std::string_view(),
                                      changed);
}

int managed_networks_detect(DetectedNetworksManager* manager,
                            const managed_networks_query_args_t* args, void* context,
                            bool* trusted, bool* hasReport) {
  VLOG_D(&ld_trstnw, "%s", __func__);
  if (manager == nullptr || trusted == nullptr || hasReport == nullptr) {
    VLOG_E(&ld_trstnw, "Bad parameter");
    return ERR_ARG;
  }
  std::shared_ptr<IPlatformServicesAPI> platform;
  // Without a context, platform stays null and the manager's own services are used.
  if (auto* ctx = static_cast<VeskContext*>(context)) platform = ctx->platform_services;
  return manager->detectNetworks(args, std::move(platform), trusted, hasReport);
}

int managed_networks_get_result_pb(DetectedNetworksManager* manager, uint8_t* buffer,
                                   size_t capacity, size_t* size) {
  if (manager == nullptr || size == nullptr) {
    VLOG_E(&ld_trstnw, "Bad parameter");
    return ERR_ARG;
  }
  return manager->getResultPb(buffer, capacity, size);
}
