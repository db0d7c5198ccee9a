// Captive-portal detection: plain-HTTP probes of two connectivity-test pages with known
// answers (and, when the context has a provider of its URL, the network's RFC 8908 API), the
// wait while the user signs in at the portal, the quick reachability probe of the
// network-health thread, and the process-wide stop request that ends any probe or wait.
// Detection logs on "network", the no-connectivity decision on "veskapi".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ICancellation.h"
#include "capport-api.h"

struct VeskContext;

// The portal URL buffer of a detection: a NUL-terminated URL.
constexpr size_t CAPTIVE_PORTAL_URL_SIZE = 2048;
// The answers the two connectivity-test pages give when nothing is in the way.
constexpr char CAPTIVE_PORTAL_FIRST_PROBE_BODY[] = "Microsoft Connect Test";
constexpr char CAPTIVE_PORTAL_SECOND_PROBE_BODY[] = "Success";
// Seconds between re-tests while a portal holds the device.
constexpr int CAPTIVE_PORTAL_RETEST_SECONDS = 5;

// The two probe URLs: settings, with the build's defaults. The first page's path is
// "/connecttest.txt", the second's "/". A null text keeps that URL.
void captive_portal_set_probe_urls(const char* first, const char* second);
std::string captive_portal_first_probe_url();
std::string captive_portal_second_probe_url();

// The process-wide stop request: suspend and the library's stop entry set it; resume, the
// reset entry and the start of every client-loop pass clear it. Every probe takes it as its
// cancellation and every step reads it afresh.
void stop_captive_portal_request();
void reset_stop_captive_portal_request();
const ICancellation& captive_portal_stop_request();

// The wait between re-tests: vesk_sleep_with_reason unless a test installs another (null
// restores it). 0 when the time ran out, non-zero when woken early.
using captive_portal_sleep_fn = int (*)(VeskContext* context, int seconds, int reason);
void captive_portal_set_sleep(captive_portal_sleep_fn sleep);

// Full detection with the wait: a network return value. With no_wait a portal gives
// NO_CONNECTIVITY at once (the preflight report notes the check as avoided).
int captive_portal_detect_and_handle(VeskContext* context, bool no_wait);

// One probe of url expecting body, the portal URL (if any) into buffer
// (CAPTIVE_PORTAL_URL_SIZE bytes). With was_in_captive_portal the device is waiting at a portal:
// the expected answer then means it signed in, and an unreachable page still counts as the
// portal.
int captive_portal_run_single_test(VeskContext* context, const char* url, const char* body,
                                   char* buffer, bool was_in_captive_portal);
// The probe-based detection step: with retry, one test of the second page; otherwise the first
// page, and the second when the first found a portal.
int captive_portal_detect_legacy(VeskContext* context, char* buffer, bool retry);
// The API-based detection step.
int captive_portal_detect_capport(VeskContext* context, char* buffer, bool retry,
                                  CapportUrlState* state);
// Records a probe outcome in the context's connection cache (when it has an enabled one).
void captive_portal_update_cache(VeskContext* context, const char* url, int outcome);

// The network-health thread's reachability probe, bound to interface when one is named: a
// probe status (CONNECTIVITY__*).
int run_captive_portal_probe(const char* interface, const ICancellation* cancel);

// Makes buffer a URL fit to pass on: terminated within capacity, and the first probe URL when
// it was empty. The resulting length; 0 for no buffer.
size_t captive_portal_default_url(char* buffer, size_t capacity);
