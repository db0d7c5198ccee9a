/*
 * Decides whether a captive portal holds the device and, if one does, waits for the user to sign
 * in. captive_portal_detect_and_handle drives a run: a detection step by page probes, a second one
 * through the network's API when the probes get through and a provider exists, then repeated steps
 * with callbacks until the portal lets go or time runs out. Steps share one URL buffer, and the
 * process-wide g_stop and the context's suspended flag end a run early. g_stop stays set until it
 * is cleared, so a run started before that ends as interrupted. run_captive_portal_probe uses the
 * same pages but needs no context and takes its own cancellation.
 */
#include "captive-portal.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "VeskContext.h"
#include "client_time.pb-c.h"
#include "network-build-config.h"
#include "network-preflight.h"
#include "network-ret-val.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-worker-pipe.h"

namespace {

AtomicStopFlag g_stop;

// The getters copy the text out under this lock, so no probe holds it during a request and a URL
// can be replaced while an older copy is in use.
std::mutex g_urls_mutex;
std::string g_first_url = VESK_CAPTIVE_PORTAL_PROBE_URL_1;   // guarded by g_urls_mutex
std::string g_second_url = VESK_CAPTIVE_PORTAL_PROBE_URL_2;  // guarded by g_urls_mutex

std::atomic<captive_portal_sleep_fn> g_sleep{nullptr};

constexpr int kDefaultWaitMinutes = 2;
// What the wait is recorded as in the connect-time measurement.
constexpr int kSleepReason =
    PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_SLEEP_CAPTIVE_PORTAL_NETWORK_CHECK;

const char* status_name(int status) {
  switch (status) {
    case CONNECTIVITY__SUCCESS:
      return "CONNECTIVITY__SUCCESS";
    case CONNECTIVITY__FAILURE:
      return "CONNECTIVITY__FAILURE";
    case CONNECTIVITY__NO_NETWORK:
      return "CONNECTIVITY__NO_NETWORK";
    case CONNECTIVITY__PARTIAL_NO_DNS:
      return "CONNECTIVITY__PARTIAL_NO_DNS";
    case CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL:
      return "CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL";
    default:
      return "CONNECTIVITY_STATUS_ERROR";
  }
}

// One probe and its log line.
int probe(const char* caller, const char* url, const char* body, char* buffer,
          const ICancellation* cancel, const char* interface, int64_t* http_status) {
  int status = vesk_curl_is_in_captive_portal(
      url, body, buffer, static_cast<int>(CAPTIVE_PORTAL_URL_SIZE), http_status, cancel, interface);
  vesk_log(&ld_network, LOG_LEVEL_DEBUG, "run_captive_portal_probe", __LINE__,
           "Captive portal probe: caller=<%s> | url=<%s> | interface=<%s> | "
           "connectivity_status=%s | http_resp_code=%ld",
           caller, url, interface != nullptr ? interface : "default", status_name(status),
           static_cast<long>(*http_status));
  return status;
}

bool stop_requested() { return g_stop.isStopRequested(); }

bool suspended(const VeskContext* ctx) { return ctx->tunnel.suspended; }

// A setting outside 1 to 15 is replaced, not clamped: 15 stays 15, while 0 and 16 both give 2
// minutes.
int wait_minutes(const VeskContext* ctx) {
  int minutes = ctx->args.captive_portal_max_wait_minutes;
  return minutes >= 1 && minutes <= 15 ? minutes : kDefaultWaitMinutes;
}

// The portal's address as the log shows it: without query or fragment, which may carry the
// portal's session tokens.
std::string url_for_log(const char* url) { return std::string(url, strcspn(url, "?#")); }

// The default URL is put in first because a portal can be found without a redirect address, for
// instance through a DNS error; the application then gets the first probe URL. first_notice is 1
// when the portal is found and 0 for the repeats during the wait.
void notify_portal(VeskContext* ctx, char* buffer, int first_notice) {
  size_t length = captive_portal_default_url(buffer, CAPTIVE_PORTAL_URL_SIZE);
  vesk_call_callback(ctx, &callbacks::captive_portal_detected, static_cast<void*>(ctx),
                     static_cast<const char*>(buffer), static_cast<int>(length), first_notice);
}

// The detection step of one run: the API when it is in use, else the probes.
struct detection {
  VeskContext* ctx;
  char* buffer;
  // Once switched on in a run this stays on, so the re-tests ask the same source that reported the
  // portal.
  bool use_capport = false;
  CapportUrlState state;

  int step(bool retry) {
    return use_capport ? captive_portal_detect_capport(ctx, buffer, retry, &state)
                       : captive_portal_detect_legacy(ctx, buffer, retry);
  }
};

}  // namespace

void captive_portal_set_probe_urls(const char* first, const char* second) {
  std::lock_guard<std::mutex> lock(g_urls_mutex);
  if (first != nullptr) g_first_url = first;
  if (second != nullptr) g_second_url = second;
}

std::string captive_portal_first_probe_url() {
  std::lock_guard<std::mutex> lock(g_urls_mutex);
  return g_first_url;
}

std::string captive_portal_second_probe_url() {
  std::lock_guard<std::mutex> lock(g_urls_mutex);
  return g_second_url;
}

void stop_captive_portal_request() {
  VLOG_I(&ld_network, "%s", __func__);
  g_stop.set();
}

void reset_stop_captive_portal_request() {
  VLOG_I(&ld_network, "%s", __func__);
  if (!g_stop.isStopRequested()) {
    VLOG_I(&ld_network, "stop_captive_portal is already false, return");
    return;
  }
  g_stop.clear();
}

const ICancellation& captive_portal_stop_request() { return g_stop; }

void captive_portal_set_sleep(captive_portal_sleep_fn sleep) { g_sleep.store(sleep); }

size_t captive_portal_default_url(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  // An unterminated buffer loses its last byte to the terminator, which the strlen below relies
  // on.
  if (std::memchr(buffer, '\0', capacity) == nullptr) buffer[capacity - 1] = '\0';
  if (buffer[0] == '\0') {
    std::string first = captive_portal_first_probe_url();
    // A probe URL that is too long is cut to fit: with a capacity of 8, 7 characters and the
    // terminator are stored.
    size_t n = first.size() < capacity - 1 ? first.size() : capacity - 1;
    std::memcpy(buffer, first.data(), n);
    buffer[n] = '\0';
  }
  return std::strlen(buffer);
}

// Runs one probe and translates its CONNECTIVITY__ status into a network return value. The same
// status can mean different things by was_in_captive_portal: the expected page gives
// HAS_CONNECTIVITY on a first test but SUCCESS, meaning signed in, on a re-test.
int captive_portal_run_single_test(VeskContext* ctx, const char* url, const char* body,
                                   char* buffer, bool was_in_captive_portal) {
  if (stop_requested()) return NETWORK__RET_VAL__USER_INTERRUPTED;
  // Clears the address left by an earlier test, so that a probe without a redirect can't report a
  // stale portal. The whole CAPTIVE_PORTAL_URL_SIZE is written, so buffer must be at least that
  // large.
  std::memset(buffer, 0, CAPTIVE_PORTAL_URL_SIZE);
  int64_t http_status = 0;
  int status =
      probe("captive_portal_run_single_test", url, body, buffer, &g_stop, nullptr, &http_status);
  // Checked again because a probe cut short by the stop could otherwise be read as a missing
  // network or a portal.
  if (stop_requested()) return NETWORK__RET_VAL__USER_INTERRUPTED;

  switch (status) {
    case CONNECTIVITY__SUCCESS:
      if (was_in_captive_portal) {
        VLOG_I(&ld_network, "Was in captive portal and managed to log in");
        return NETWORK__RET_VAL__SUCCESS;
      }
      VLOG_I(&ld_network, "Was not in captive portal and connectivity is available");
      return NETWORK__RET_VAL__HAS_CONNECTIVITY;
    case CONNECTIVITY__NO_NETWORK:
      // A portal that is being signed in to, or one that answers with a server error, is still
      // the portal; anything else unreachable means there is no network to detect on.
      if ((http_status >= 500 && http_status <= 599) || was_in_captive_portal) {
        vesk_log(&ld_veskapi, LOG_LEVEL_INFO, "captive_portal_handle_no_connectivity", __LINE__,
                 "No connectivity, got server error:%ld", static_cast<long>(http_status));
        // Such a portal may have given no redirect address, so the first probe URL stands in for
        // it.
        captive_portal_default_url(buffer, CAPTIVE_PORTAL_URL_SIZE);
        return NETWORK__RET_VAL__CAPTIVE_PORTAL;
      }
      vesk_log(&ld_veskapi, LOG_LEVEL_ERROR, "captive_portal_handle_no_connectivity", __LINE__,
               "No connectivity, stopping captive portal detection");
      return NETWORK__RET_VAL__NO_CONNECTIVITY;
    case CONNECTIVITY__PARTIAL_NO_DNS:
      // With the setting at 0 a DNS failure ends the detection, even on a re-test. Otherwise it
      // counts as a portal, and the buffer may still be empty at that point.
      if (ctx->settings.dns_error_as_cp_enable == 0) {
        VLOG_I(&ld_network, "CONNECTIVITY__PARTIAL_NO_DNS, will not continue as captive portal");
        return NETWORK__RET_VAL__ERR_DNS;
      }
      VLOG_I(&ld_network, "CONNECTIVITY__PARTIAL_NO_DNS, continue as captive portal");
      [[fallthrough]];
    case CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL:
      if (!was_in_captive_portal) {
        VLOG_I(&ld_network, "====== Probably in captive portal ======");
        VLOG_I(&ld_network, "Unreachable URL = <%s>", url);
        VLOG_I(&ld_network, "Redirect URL = <%s>", url_for_log(buffer).c_str());
        VLOG_I(&ld_network, "========================================");
      }
      return NETWORK__RET_VAL__CAPTIVE_PORTAL;
    default:
      VLOG_E(&ld_network, "vesk_curl_is_in_captive_portal returned a bad value=%d", status);
      return NETWORK__RET_VAL__FAILURE;
  }
}

// A portal outcome or a sign-in marks the cache, plain connectivity leaves its members as they
// were, and other outcomes reset both to no value. Flag and text are changed together so that they
// keep describing the same finding.
void captive_portal_update_cache(VeskContext* ctx, const char* url, int outcome) {
  vesk::vesklib::IConnectionCache* cache = ctx->network.connection_cache.get();
  if (cache == nullptr || !cache->isEnabled()) return;
  switch (outcome) {
    case NETWORK__RET_VAL__SUCCESS:
    case NETWORK__RET_VAL__CAPTIVE_PORTAL:
      cache->setFlag("maybe_in_captive_portal", true);
      cache->setText("captive_portal_url", std::string(url));
      break;
    case NETWORK__RET_VAL__HAS_CONNECTIVITY:
      break;
    default:
      cache->setFlag("maybe_in_captive_portal", std::nullopt);
      cache->setText("captive_portal_url", std::nullopt);
      break;
  }
}

int captive_portal_detect_legacy(VeskContext* ctx, char* buffer, bool retry) {
  // Both URLs are copied once, so the test and the cache entry of this step use the same text even
  // if the settings change meanwhile.
  const std::string first = captive_portal_first_probe_url();
  const std::string second = captive_portal_second_probe_url();
  if (retry) {
    return captive_portal_run_single_test(ctx, second.c_str(), CAPTIVE_PORTAL_SECOND_PROBE_BODY,
                                          buffer, true);
  }
  int outcome = captive_portal_run_single_test(ctx, first.c_str(), CAPTIVE_PORTAL_FIRST_PROBE_BODY,
                                               buffer, false);
  // Returns ahead of the cache update, whose default case would wipe the stored members although
  // an interrupted test has learned nothing.
  if (outcome == NETWORK__RET_VAL__USER_INTERRUPTED) return outcome;
  // Only a suspected portal needs the second page. If the first page gives HAS_CONNECTIVITY or
  // ERR_DNS, that is the step's result; if it is redirected and the second answers as expected,
  // the step ends with HAS_CONNECTIVITY.
  if (outcome != NETWORK__RET_VAL__CAPTIVE_PORTAL) {
    captive_portal_update_cache(ctx, first.c_str(), outcome);
    return outcome;
  }
  if (suspended(ctx)) {
    VLOG_D(&ld_network, "suspended before the second captive portal test, aborting");
    return NETWORK__RET_VAL__USER_INTERRUPTED;
  }
  // The second page decides: one page redirected alone may be that page's own trouble.
  outcome = captive_portal_run_single_test(ctx, second.c_str(), CAPTIVE_PORTAL_SECOND_PROBE_BODY,
                                           buffer, false);
  if (outcome == NETWORK__RET_VAL__USER_INTERRUPTED) return outcome;
  captive_portal_update_cache(ctx, second.c_str(), outcome);
  return outcome;
}

namespace {

// The network's API asked for its state (its URL found first, when not yet known); anything
// that fails on the way leaves the API unavailable.
int capport_query(VeskContext* ctx, CapportUrlState* state, char* answer, size_t size) {
  // The provider and the query both run inside the try, so an exception from either becomes an
  // unavailable API and does not end the detection.
  try {
    // A provider that returns no value leaves the state unset and is asked again at the next step.
    // An empty text is a value, so it is kept and the query reports it as unavailable.
    if (!state->has_value() && ctx->network.capport_provider) {
      *state = ctx->network.capport_provider(g_stop);
    }
    if (state->has_value()) return capport_query_api(*state, answer, size, &g_stop);
  } catch (const std::exception& e) {
    VLOG_E(&ld_capport, "CAPPORT check failed: %s", e.what());
  } catch (...) {
    VLOG_E(&ld_capport, "CAPPORT check failed: unknown error");
  }
  return CAPPORT_API_UNAVAILABLE;
}

// What the API's state means for a detection, or for its retry while held by a portal.
int capport_outcome(int result, bool retry, const char* answer, char* buffer) {
  switch (result) {
    case CAPPORT_API_NOT_CAPTIVE:
    case CAPPORT_API_UNRESTRICTED:
      // The caller needs to tell a sign-in from a network that was never held: SUCCESS ends a
      // wait, HAS_CONNECTIVITY answers a first detection.
      return retry ? NETWORK__RET_VAL__SUCCESS : NETWORK__RET_VAL__HAS_CONNECTIVITY;
    case CAPPORT_API_CAPTIVE:
      // Copies the full array, not just the text, so both answer and buffer must have
      // CAPTIVE_PORTAL_URL_SIZE bytes.
      std::memcpy(buffer, answer, CAPTIVE_PORTAL_URL_SIZE);
      return NETWORK__RET_VAL__CAPTIVE_PORTAL;
    default:
      // Without an answer a portal that held the device still does.
      return retry ? NETWORK__RET_VAL__CAPTIVE_PORTAL : NETWORK__RET_VAL__HAS_CONNECTIVITY;
  }
}

}  // namespace

// Suspension and the stop request are tested on both sides of the query, since either may come
// while it runs. A late answer is then discarded and buffer keeps its earlier content.
int captive_portal_detect_capport(VeskContext* ctx, char* buffer, bool retry,
                                  CapportUrlState* state) {
  if (!suspended(ctx) && !stop_requested()) {
    char answer[CAPTIVE_PORTAL_URL_SIZE] = {};
    const int result = capport_query(ctx, state, answer, sizeof(answer));
    if (!suspended(ctx) && !stop_requested()) return capport_outcome(result, retry, answer, buffer);
  }
  // An interrupted step also forgets the API URL, so a later step with this state has to ask the
  // provider again.
  if (state->has_value()) state->reset();
  return NETWORK__RET_VAL__USER_INTERRUPTED;
}

int captive_portal_detect_and_handle(VeskContext* ctx, bool no_wait) {
  char buffer[CAPTIVE_PORTAL_URL_SIZE] = {};
  const int wait_seconds = wait_minutes(ctx) * 60;
  if (suspended(ctx)) VLOG_D(&ld_network, "suspended, aborting");

  detection run{ctx, buffer};
  int outcome = run.step(false);
  // Probes that get through are final only when there is no API to ask. A portal found by the
  // probes skips the API, and its re-tests stay with the second page.
  if (outcome == NETWORK__RET_VAL__HAS_CONNECTIVITY) {
    if (!ctx->network.capport_provider) return outcome;
    // The probes got through; the network's own API may still say it holds the device.
    run.use_capport = true;
    outcome = run.step(false);
  }
  if (outcome != NETWORK__RET_VAL__CAPTIVE_PORTAL) return outcome;

  VLOG_W(&ld_network, ">>>>>>>>>>>>>>>>>>>> IN CAPTIVE PORTAL");
  // A caller that can't wait gets no callback at all; the finding shows only in the preflight
  // report and the return value.
  if (no_wait) {
    Proto__ClientNotifications__ClientPreflightChecksReport& report = network_preflight_report();
    report.has_captive_portal_test = true;
    report.captive_portal_test =
        PROTO__CLIENT_NOTIFICATIONS__CLIENT_PREFLIGHT_CHECKS_ERROR__TEST_AVOIDED;
    return NETWORK__RET_VAL__NO_CONNECTIVITY;
  }
  notify_portal(ctx, buffer, 1);

  captive_portal_sleep_fn sleep = g_sleep.load();
  if (sleep == nullptr) sleep = vesk_sleep_with_reason;
  // Counts tests, not elapsed time. With 2 minutes, 120 / 5 - 1 = 23, so retries_left runs from 23
  // to 0: 24 tests, each followed by a 5-second sleep while the portal holds. At -1 the run gives
  // up, still in the portal. The time the tests take comes on top of the 120 seconds.
  for (int retries_left = wait_seconds / CAPTIVE_PORTAL_RETEST_SECONDS - 1;; --retries_left) {
    if (retries_left == -1) {
      outcome = NETWORK__RET_VAL__CAPTIVE_PORTAL;
      break;
    }
    outcome = run.step(true);
    // Not only a sign-in ends the wait: a lost network, a DNS error or an interruption leaves the
    // loop here too, with its own outcome.
    if (outcome != NETWORK__RET_VAL__CAPTIVE_PORTAL) break;
    notify_portal(ctx, buffer, 0);
    VLOG_D(&ld_network, "Sleep %dsec before testing again, %d retries left",
           CAPTIVE_PORTAL_RETEST_SECONDS, retries_left);
    // Tested after the step and before the sleep, so a suspended tunnel does not start another
    // wait.
    if (suspended(ctx)) {
      VLOG_D(&ld_network, "suspended, aborting");
      outcome = NETWORK__RET_VAL__USER_INTERRUPTED;
      break;
    }
    if (sleep(ctx, CAPTIVE_PORTAL_RETEST_SECONDS, kSleepReason) != 0) {
      VLOG_D(&ld_network, "User interrupted, aborting");
      outcome = NETWORK__RET_VAL__USER_INTERRUPTED;
      break;
    }
  }
  // Closes what the first notice opened: each way out of the loop comes through here, while the
  // returns above it, made before any notice, send no result.
  vesk_call_callback(ctx, &callbacks::on_captive_portal_result, static_cast<void*>(ctx),
                     -network_ret_val_to_error(outcome));
  return outcome;
}

int run_captive_portal_probe(const char* interface, const ICancellation* cancel) {
  // An empty name is treated like a null one, which leaves the probe on the default interface.
  const char* bound = interface != nullptr && *interface != '\0' ? interface : nullptr;
  char buffer[CAPTIVE_PORTAL_URL_SIZE] = {};
  int64_t http_status = 0;
  // The temporary string lives until the end of the full statement, so its c_str() stays valid
  // throughout the probe.
  int first = probe("reachability_probe", captive_portal_first_probe_url().c_str(),
                    CAPTIVE_PORTAL_FIRST_PROBE_BODY, buffer, cancel, bound, &http_status);
  if (first == CONNECTIVITY__SUCCESS) return first;
  // After a cancel the second page is not tried, and the first status is returned as it is.
  if (cancel != nullptr && cancel->isStopRequested()) return first;
  std::memset(buffer, 0, sizeof(buffer));
  int second = probe("reachability_probe", captive_portal_second_probe_url().c_str(),
                     CAPTIVE_PORTAL_SECOND_PROBE_BODY, buffer, cancel, bound, &http_status);
  if (second == CONNECTIVITY__SUCCESS) return second;
  // A first page that is merely unreachable says less than a second one that names the
  // trouble (no DNS, a portal).
  bool first_vague = first == CONNECTIVITY__FAILURE || first == CONNECTIVITY__NO_NETWORK;
  bool second_telling =
      second == CONNECTIVITY__PARTIAL_NO_DNS || second == CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
  // For example, NO_NETWORK then PARTIAL_NO_DNS returns PARTIAL_NO_DNS, while
  // PARTIAL_IN_CAPTIVE_PORTAL then FAILURE keeps the portal. With two vague results the first one
  // is returned.
  return first_vague && second_telling ? second : first;
}
