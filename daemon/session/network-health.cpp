/*
 * Two threads sample the default route's link and the internet's reachability, and write one
 * mutex-guarded snapshot that callers copy out. Each sampler pass copies its settings and the
 * generation under the mutex, does its slow work with the mutex released, and publishes only if
 * sampling still runs, its probe is on and the generation is unchanged. A network change steps the
 * generation, clears the readings and wakes both threads through the condition variable. Starting
 * sets the running flag before it creates the threads; stopping clears it, joins them and then
 * resets the readings.
 */
#include "network-health.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "captive-portal.h"
#include "netlink-route.h"
#include "platform/posix/vesk_os_thread.h"
#include "session-build-config.h"
#include "session-log-modules.h"
#include "utils/base/vesk_json.h"
#include "vesk-routes.h"
#include "wifi-link.h"

static log_desc* const ld = &ld_net_health;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr Millis kWifiPeriod{2000};
// These periods are on the samplers' clock, not real time: with a scale of 100, the 60000 ms
// interval passes in 600 ms.
constexpr Millis kHealthyInterval{60000};
constexpr Millis kProblemInterval{10000};
constexpr Millis kLongestInterval{300000};
constexpr Millis kRecheckAfterChange{10000};
constexpr int kArphrdEther = 1;

// The last two flags mirror the initial wifi_on and internet_on. reset_snapshot leaves them alone,
// because a reset drops readings and not settings.
const network_health_snapshot kResetSnapshot = {"pending", "unknown", "unknown", 0,
                                                false,     true,      true};

struct Health {
  std::mutex mutex;
  std::condition_variable cond;
  bool running = false;
  // Stepped by each network change while running. A sample keeps the value it began with and is
  // dropped at publishing if the two differ.
  uint64_t generation = 0;
  bool wifi_on = true;
  bool internet_on = true;
  vesk::WifiSignalConfig wifi_config;
  network_health_snapshot snapshot = kResetSnapshot;
  network_health_probe_fn probe = run_captive_portal_probe;
  unsigned scale = 1;
  Clock::time_point epoch = Clock::now();

  // Handed to the internet check as its cancel object: a check in progress does not wait on cond,
  // so notifying alone would not reach it.
  AtomicStopFlag stop;
  thread_handle wifi_thread{};
  thread_handle internet_thread{};

  std::mutex log_mutex;
  std::string last_wifi_log;  // guarded by log_mutex

  // The samplers' clock: milliseconds since the start, scale times faster than real time.
  Millis now() const { return std::chrono::duration_cast<Millis>((Clock::now() - epoch) * scale); }
  // The inverse of now(), for real waits: at scale 100, 2000 ms on the samplers' clock lies 20 ms
  // after the epoch.
  Clock::time_point real(Millis at) const { return epoch + at / scale; }
};

// Built on first use and shared by both threads and the public functions.
Health& health() {
  static Health instance;
  return instance;
}

// An exception that left a thread function would end the process, so it is logged here instead. A
// sampler whose body throws ends for good, and its handle stays for network_health_stop.
template <typename Fn>
void run_guarded(const char* name, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    VLOG_E(ld, "%s failed: %s", name, e.what());
  } catch (...) {
    VLOG_E(ld, "%s failed: unknown exception", name);
  }
}

// Callers hold the mutex.
void reset_snapshot(Health& h) {
  h.snapshot.interface_type = kResetSnapshot.interface_type;
  h.snapshot.wifi_quality = kResetSnapshot.wifi_quality;
  h.snapshot.internet = kResetSnapshot.internet;
  h.snapshot.wifi_signal_dbm = 0;
  h.snapshot.has_signal = false;
}

// True when the sampler must end.
bool wait_for_switch(Health& h, bool Health::*on) {
  std::unique_lock<std::mutex> lock(h.mutex);
  // Testing running as well lets a stop end a sampler that is parked with its switch off.
  h.cond.wait(lock, [&] { return !h.running || h.*on; });
  return !h.running;
}

// Until the deadline, a stop or a generation change; true when the sampler must end.
bool wait_until(Health& h, Millis deadline, uint64_t generation) {
  std::unique_lock<std::mutex> lock(h.mutex);
  const Clock::time_point until = h.real(deadline);
  // The loop goes back to the same deadline after a spurious wake-up or a notification that left
  // the generation alone, such as a probe switch.
  while (h.running && h.generation == generation) {
    if (h.cond.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  return !h.running;
}

// The interface the kernel would use towards a public address (0 when the lookup fails).
int route_lookup_interface() {
  in_addr address{};
  if (inet_pton(AF_INET, vesk::session_config::kHealthRouteProbeAddress, &address) != 1) return 0;
  NetlinkScope netlink;
  uint32_t gateway = 0;
  uint32_t interface = 0;
  if (!netlink.opened() ||
      !netlink_get_route(netlink.get(), address.s_addr, 32, &gateway, &interface)) {
    return 0;
  }
  return static_cast<int>(interface);
}

// The hardware type from /sys/class/net (1 for Ethernet); -1 when it cannot be read.
int interface_hardware_type(int index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return -1;
  const std::string path = std::string("/sys/class/net/") + name + "/type";
  // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  int type = -1;
  if (std::fscanf(file, "%d", &type) != 1) type = -1;
  std::fclose(file);
  return type;
}

enum class LinkKind { kNone, kWifi, kWired, kOther };

// What the wifi sampler keeps across its samples.
struct WifiSampling {
  vesk::WifiSignalWindow window{vesk::WifiSignalConfig{}};
  int failures = 0;
  int wifi_index = 0;
};

// The link of the default route, with a signal sample when it is the wifi interface.
LinkKind sample_link(Health& h, WifiSampling* w) {
  // The index remembered in w bridges one failed query. With index 3 known, the first failure
  // still counts as Wi-Fi and raises failures to 1; a second in a row makes known false. The next
  // success clears the count.
  vesk::Nl80211LinkQuery query{};
  const bool queried = query.query() == 0;
  bool known = false;
  if (queried) {
    w->failures = 0;
    w->wifi_index = query.interfaceIndex;
    known = true;
  } else {
    // One failed query is tolerated while the interface is still remembered.
    known = w->wifi_index > 0 && w->failures == 0;
    w->failures = w->failures < 2 ? w->failures + 1 : 2;
  }
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(h.now()).count();

  int route_interface = vesk_get_default_route_ifindex();
  // The kernel is asked only when the tracked default route names no interface.
  if (route_interface <= 0) route_interface = route_lookup_interface();
  // Without any route interface, a known Wi-Fi link is still reported as Wi-Fi. With Wi-Fi at
  // index 3 and the route on 5, the traffic goes elsewhere, so the window is emptied below and 5
  // is classified instead.
  if (known && (route_interface == w->wifi_index || route_interface <= 0)) {
    // A real dBm reading is negative, so zero or more counts as no reading: the window is then
    // evaluated for the current time without a new sample.
    if (queried && query.signal < 0) {
      w->window.addSample(now_ns, query.signal);
    } else {
      w->window.evaluate(now_ns);
    }
    return LinkKind::kWifi;
  }
  w->window.reset();
  if (route_interface <= 0) return LinkKind::kNone;
  return interface_hardware_type(route_interface) == kArphrdEther ? LinkKind::kWired
                                                                  : LinkKind::kOther;
}

const char* link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::kWifi:
      return "wifi";
    case LinkKind::kWired:
      return "wired";
    case LinkKind::kOther:
      return "other";
    // Covers kNone, where no route interface was found.
    default:
      return "unknown";
  }
}

// The sample into the snapshot, unless the settings changed or sampling stopped meanwhile.
void publish_link(Health& h, uint64_t generation, LinkKind kind,
                  const vesk::WifiSignalWindow& window) {
  // The window belongs to the sampler thread alone, so it is read before the mutex is taken.
  const int quality = window.quality();
  const std::optional<double> average = window.average();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.running || !h.wifi_on || h.generation != generation) return;
  h.snapshot.interface_type = link_kind_name(kind);
  h.snapshot.wifi_quality = vesk::wifiQualityName(quality);
  // lround rounds halves away from zero, so an average of -67.5 is shown as -68. has_signal tells
  // a 0 that stands for no average from a measured one.
  h.snapshot.wifi_signal_dbm = average ? static_cast<int>(std::lround(*average)) : 0;
  h.snapshot.has_signal = average.has_value();
}

// Each pass works on copies of the settings, so the link query never holds the mutex that snapshot
// readers need.
void* wifi_sampler(void* /*handle*/) {
  Health& h = health();
  run_guarded("wifi sampler", [&] {
    WifiSampling sampling;
    bool first = true;
    uint64_t previous = 0;
    for (;;) {
      uint64_t generation = 0;
      vesk::WifiSignalConfig config;
      bool on = false;
      {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (!h.running) return;
        generation = h.generation;
        config = h.wifi_config;
        on = h.wifi_on;
      }
      if (!on) {
        sampling.window.reset();
        // The window was emptied above, so samples from before the pause cannot mix with those
        // after it.
        if (wait_for_switch(h, &Health::wifi_on)) return;
        continue;
      }
      // The old network's samples must not weigh on the new average. The first pass has no earlier
      // generation to compare with.
      if (!first && generation != previous) sampling.window.reset();
      sampling.window.setConfig(config);
      // The window goes by reference, so publish_link reads it after sample_link has updated it,
      // whatever the order of the arguments.
      publish_link(h, generation, sample_link(h, &sampling), sampling.window);
      if (wait_until(h, h.now() + kWifiPeriod, generation)) return;
      previous = generation;
      first = false;
    }
  });
  // The handle stays marked running until network_health_stop joins the thread.
  return nullptr;
}

// Status 1 and unlisted values become "failure". Negative ones do not get here, as
// publish_internet filters them out.
const char* internet_text(int status) {
  switch (status) {
    case 0:
      return "ok";
    case 2:
      return "no_network";
    case 3:
      return "no_dns";
    case 4:
      return "captive_portal";
    default:
      return "failure";
  }
}

// What the internet sampler keeps across its checks.
struct InternetSampling {
  explicit InternetSampling(Millis now) : next_check(now), last_check(now) {}

  // The settings changed: the interval starts over, and the next check comes soon after the
  // last one.
  void restart_after_change() {
    interval = kHealthyInterval;
    has_previous = false;
    // If the last check was 4 s ago, the next one comes in 6 s; if it was 30 s ago, the time has
    // passed and the check runs at once.
    next_check = last_check + kRecheckAfterChange;
  }

  // The next check after one that gave status: a problem that stays backs off, up to the
  // longest interval; without a check installed, nothing is known and the pace stays healthy.
  void note_check(int status, Millis checked, uint64_t generation) {
    // For a status that stays at 3, the intervals run 10 s, 60 s, 120 s, 240 s and then 300 s. A
    // different problem starts again at 10 s, and a 0 returns to 60 s.
    last_check = checked;
    if (status < 0) {
      interval = kHealthyInterval;
    } else if (status != 0 && has_previous && previous_status == status) {
      interval =
          interval < kHealthyInterval ? kHealthyInterval : std::min(interval * 2, kLongestInterval);
    } else {
      interval = status != 0 ? kProblemInterval : kHealthyInterval;
    }
    previous_status = status;
    // A negative status is no result, so the next problem counts as new and gets the short
    // interval.
    has_previous = status >= 0;
    previous = generation;
    next_check = checked + interval;
  }

  Millis next_check;
  Millis interval = kHealthyInterval;
  Millis last_check;
  int previous_status = 0;
  bool has_previous = false;
  bool first = true;
  uint64_t previous = 0;  // the settings' generation of the last pass
};

// The installed check on the default route's interface (unnamed without one): its status, or
// -1 without a check.
int check_internet(Health& h, network_health_probe_fn probe) {
  // interface_name points into this buffer, which lives only until the probe returns.
  char name[IF_NAMESIZE] = {};
  const int route_interface = vesk_get_default_route_ifindex();
  const char* interface_name =
      route_interface > 0 && if_indextoname(static_cast<unsigned>(route_interface), name) ? name
                                                                                          : nullptr;
  return probe != nullptr ? probe(interface_name, &h.stop) : -1;
}

// The status into the snapshot, unless the settings changed or sampling stopped meanwhile.
void publish_internet(Health& h, int status, uint64_t generation) {
  std::lock_guard<std::mutex> lock(h.mutex);
  // A negative status leaves the earlier text in place.
  if (status >= 0 && h.running && h.internet_on && h.generation == generation) {
    h.snapshot.internet = internet_text(status);
  }
}

void sample_internet(Health& h) {
  // The first check is due at once, because next_check starts at the current time.
  InternetSampling sampling(h.now());
  for (;;) {
    uint64_t generation = 0;
    bool on = false;
    network_health_probe_fn probe = nullptr;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (!h.running) return;
      generation = h.generation;
      on = h.internet_on;
      probe = h.probe;
    }
    if (!on) {
      if (wait_for_switch(h, &Health::internet_on)) return;
      sampling.interval = kHealthyInterval;
      sampling.has_previous = false;
      continue;
    }
    if (!sampling.first && generation != sampling.previous) sampling.restart_after_change();
    sampling.first = false;
    if (h.now() < sampling.next_check) {
      if (wait_until(h, sampling.next_check, generation)) return;
      // Holds the generation waited under. If a change cut the wait short, the next pass sees a
      // different one and calls restart_after_change; after a plain timeout it goes on to the
      // check.
      sampling.previous = generation;
      continue;
    }
    const int status = check_internet(h, probe);
    // Read after the check, so the interval counts from its end and a slow check does not shorten
    // the pause.
    const Millis checked = h.now();
    publish_internet(h, status, generation);
    sampling.note_check(status, checked, generation);
  }
}

void* internet_sampler(void* /*handle*/) {
  Health& h = health();
  run_guarded("internet sampler", [&] { sample_internet(h); });
  // The handle stays marked running until network_health_stop joins the thread.
  return nullptr;
}

}  // namespace

void network_health_start() {
  run_guarded("network_health_start", [] {
    Health& h = health();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (h.running) return;
      // Set before the threads exist, because a sampler that finds it false ends at once. A second
      // start returns above and changes nothing.
      h.running = true;
      h.epoch = Clock::now();
    }
    // An earlier stop leaves the flag set, which would cancel the new run's checks.
    h.stop.clear();
    vesk::wifi_set_log(wifi_log);
    int rc = vesk_start_thread(&h.wifi_thread, wifi_sampler, nullptr, "net_health_wifi");
    if (rc == 0)
      rc = vesk_start_thread(&h.internet_thread, internet_sampler, nullptr, "net_health_inet");
    if (rc != 0) {
      VLOG_IN("network_health_start", ld, LOG_LEVEL_ERROR,
              "failed to start network health threads: %s", std::strerror(rc > 0 ? rc : EBUSY));
      // running is already true, so this does the full stop and also ends the Wi-Fi thread when
      // only the second one failed to start. The mutex is free here, as it must be for the stop to
      // take it.
      network_health_stop();
      return;
    }
    VLOG_IN("network_health_start", ld, LOG_LEVEL_INFO, "network health sampler started");
  });
}

void network_health_stop() {
  run_guarded("network_health_stop", [] {
    Health& h = health();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (!h.running) return;
      // Changed under the mutex, so a sampler about to wait cannot miss it. The mutex is released
      // again before the joins, since the samplers need it to see the change.
      h.running = false;
    }
    h.stop.set();
    h.cond.notify_all();
    vesk_close_thread(&h.wifi_thread, 0);
    vesk_close_thread(&h.internet_thread, 0);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      reset_snapshot(h);
    }
    VLOG_IN("network_health_stop", ld, LOG_LEVEL_INFO, "network health sampler stopped");
  });
}

void network_health_on_network_change() {
  run_guarded("network_health_on_network_change", [] {
    Health& h = health();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (!h.running) return;
      // Samples already under way carry the old number and are dropped. The reset in the same
      // locked section keeps readers from seeing the old network's values with the new generation.
      ++h.generation;
      reset_snapshot(h);
    }
    h.cond.notify_all();
  });
}

void network_health_set_probes_enabled(bool wifi, bool internet) {
  run_guarded("network_health_set_probes_enabled", [&] {
    Health& h = health();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (h.wifi_on == wifi && h.internet_on == internet) return;
      h.wifi_on = wifi;
      h.internet_on = internet;
      h.snapshot.wifi_probe_enabled = wifi;
      h.snapshot.internet_probe_enabled = internet;
      // A probe that is off refreshes nothing, so its last readings are cleared instead of going
      // stale. The other probe's readings stay.
      if (!wifi) {
        h.snapshot.interface_type = "pending";
        h.snapshot.wifi_quality = "unknown";
        h.snapshot.wifi_signal_dbm = 0;
        h.snapshot.has_signal = false;
      }
      if (!internet) h.snapshot.internet = "unknown";
    }
    VLOG_IN("network_health_set_probes_enabled", ld, LOG_LEVEL_INFO, "probes: wifi=%d internet=%d",
            wifi ? 1 : 0, internet ? 1 : 0);
    h.cond.notify_all();
  });
}

void network_health_set_wifi_config(const char* poor_threshold, const char* hysteresis,
                                    int window_seconds) {
  run_guarded("network_health_set_wifi_config", [&] {
    // Starts from the defaults on each call, so a missing or refused value returns to its default
    // and not to the earlier setting. A threshold of "-70" is taken and "0" refused; a hysteresis
    // of "0" is taken and "-1" refused.
    vesk::WifiSignalConfig config;
    double value = 0;
    if (poor_threshold != nullptr && parse_double(poor_threshold, &value) && value < 0) {
      config.poorThreshold = value;
    }
    if (hysteresis != nullptr && parse_double(hysteresis, &value) && value >= 0) {
      config.hysteresis = value;
    }
    if (window_seconds >= 1) config.windowSeconds = window_seconds;
    Health& h = health();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      // The generation stays and nobody is woken: the Wi-Fi sampler picks this up on its next
      // pass.
      h.wifi_config = config;
    }
    VLOG_IN("network_health_set_wifi_config", ld, LOG_LEVEL_DEBUG,
            "wifi config: poor=%.1fdBm hysteresis=%.1f window=%ds", config.poorThreshold,
            config.hysteresis, config.windowSeconds);
  });
}

void network_health_get_snapshot(network_health_snapshot* out) {
  if (out == nullptr) return;
  run_guarded("network_health_get_snapshot", [&] {
    Health& h = health();
    // Copying under the mutex keeps the fields of one sample together.
    std::lock_guard<std::mutex> lock(h.mutex);
    *out = h.snapshot;
  });
}

void wifi_log(int level_index, const char* text) {
  if (level_index < 0 || level_index > 2 || text == nullptr) return;
  run_guarded("wifi_log", [&] {
    Health& h = health();
    std::lock_guard<std::mutex> lock(h.log_mutex);
    // Only a direct repeat is dropped: A, A, B, A gives three lines. The level is not compared, so
    // the same text at another level is dropped too.
    if (h.last_wifi_log == text) return;
    h.last_wifi_log = text;
    if (level_index == 0) {
      VLOG_IN("wifi_log", ld, LOG_LEVEL_INFO, "iw: %s", text);
    } else {
      VLOG_IN("wifi_log", ld, LOG_LEVEL_DEBUG, "iw: %s", text);
    }
  });
}

void network_health_set_probe(network_health_probe_fn probe) {
  Health& h = health();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A check already running keeps the function it began with; the sampler reads this one on its
  // next pass.
  h.probe = probe != nullptr ? probe : run_captive_portal_probe;
}

void network_health_set_time_scale(unsigned scale) {
  Health& h = health();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Ignored while running, as a new factor would shift now() against deadlines already set. Zero
  // becomes 1 because real() divides by the scale.
  if (!h.running) h.scale = scale > 0 ? scale : 1;
}
