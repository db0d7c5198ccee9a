// The extra-data builders and the release routine: what each builder's record packs to (read
// back by protoc), their edge cases and failure paths, and the release of every kind a producer
// can attach, alone and together (the sanitizer build sees every leak and double free).
#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ExtraDataUtils.h"
#include "dem_endpoint_telemetry.pb-c.h"
#include "dns_relay_telemetry.pb-c.h"
#include "telemetry_test_util.h"

namespace vesk_telemetry_test {

namespace pbs = vesk::vesklib::pbs;
using pbs::ExtraData;

// Makes a discovery list with known contents. Entry i has the address 192.0.2.(i+1), the
// round-trip time 10 + i and the country "DE". All VESK_SORTED_POPS_MAX slots are filled whatever
// the count, so a builder that ignored the count would produce extra candidates instead of blank
// ones. The default ipv6_index matches no slot, leaving the list IPv4 throughout.
sortedPops discovery_list(size_t count, size_t ipv6_index = SIZE_MAX) {
  sortedPops pops{};
  pops.count = count;
  for (size_t i = 0; i < VESK_SORTED_POPS_MAX; ++i) {
    sorted_pop_entry& e = pops.pops[i];
    if (i == ipv6_index) {
      // The address field is storage for either family; sin6_family or sin_family is what tells a
      // reader which form to use.
      auto& in6 = reinterpret_cast<sockaddr_in6&>(e.address);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(e.address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(0xc0000201 + static_cast<uint32_t>(i));  // 192.0.2.(i+1)
    }
    e.rtt_ms = 10 + static_cast<uint32_t>(i);
    e.country_code[0] = 'D';
    e.country_code[1] = 'E';
  }
  return pops;
}

TEST(ExtraDataBuilders, DnsPopDiscoveryResult) {
  // The second entry is IPv6. A candidate's address is one 32-bit word, which cannot hold it, yet
  // the entry stays in the result with address 0 and its own time of 11. For the first entry, the
  // bytes 192, 0, 2, 1 read on a little-endian host are 0x010200c0 = 16908480. cc1 and cc2 are the
  // character codes of 'D' and 'E'.
  sortedPops two = discovery_list(2, 1);
  pbs::DnsPopDiscoveryResultPtr result = pbs::telemetryCreateDnsPopDiscoveryResult(
      &g_test_log, PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__VESK, true, &two);
  ASSERT_NE(result, nullptr);
  // 192.0.2.1 as the in_addr word of a little-endian host; the IPv6 entry has address 0.
  EXPECT_EQ(decoded(result.get()), R"(resolve_method: VESK
behind_edgebox: true
final_pops {
  address: 16908480
  rtt_ms: 10
  cc1: 68
  cc2: 69
}
final_pops {
  address: 0
  rtt_ms: 11
  cc1: 68
  cc2: 69
}
)");

  // At most ten candidates; none for an empty list, which still gives a result.
  struct Case {
    // count is how many entries the list claims, candidates how many the result should hold. 12
    // goes over the limit, 10 sits on it, and 0 must give an empty result and not a null one.
    size_t count;
    size_t candidates;
  };
  for (Case c : {Case{12, 10}, Case{10, 10}, Case{3, 3}, Case{0, 0}}) {
    sortedPops pops = discovery_list(c.count);
    auto r = pbs::telemetryCreateDnsPopDiscoveryResult(
        &g_test_log, PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT, false, &pops);
    ASSERT_NE(r, nullptr) << c.count;
    EXPECT_EQ(r->n_final_pops, c.candidates) << c.count;
    // The flag is passed as false here and still has to be present, so that "not behind an
    // edgebox" differs from "not known".
    EXPECT_TRUE(r->has_behind_edgebox);
    if (c.candidates > 0) {
      // Entry i has the time 10 + i, so the last of n candidates has 9 + n. For a count of 12 the
      // tenth candidate must have 19, which shows that the first ten are kept in order and the
      // tail is dropped.
      EXPECT_EQ(r->final_pops[c.candidates - 1]->rtt_ms, 9 + c.candidates);
    }
  }

  // A null list is an error and gives no record, unlike the list with count 0 above.
  vesk::test::LogCapture log;
  EXPECT_EQ(pbs::telemetryCreateDnsPopDiscoveryResult(
                &g_test_log, PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT, false,
                nullptr),
            nullptr);
  EXPECT_TRUE(log.contains("telemetryCreateDnsPopDiscoveryResult: sortedPops is null"));
}

// Makes a state with all three fields present, even those that are 0. The levels come in as plain
// numbers and are cast, so callers can write them briefly: protect_state(3, 1, 5) is PROTECT,
// SILENT and FILE_BYPASS_CODE.
pbs::ProtectState protect_state(int config, int actual, int reason) {
  pbs::ProtectState s;
  // Init must come first: it sets the descriptor that protobuf-c needs and clears the flags that
  // the next lines set.
  proto__client_anti_tamper__protect_state__init(&s);
  s.has_config_protect_level = s.has_actual_protect_level = s.has_override_reason = 1;
  s.config_protect_level = static_cast<Proto__ClientAntiTamper__ProtectLevel>(config);
  s.actual_protect_level = static_cast<Proto__ClientAntiTamper__ProtectLevel>(actual);
  s.override_reason = static_cast<Proto__ClientAntiTamper__OverrideReason>(reason);
  return s;
}

// The event's text with its time replaced by 0, after checking the time is now.
std::string event_text(Proto__ClientAntiTamper__ClientAntiTamperEvent* event, time_t before) {
  // The caller takes "before" ahead of building the event, so the time must lie between it and
  // now. It is then overwritten in the event itself, which makes the text stable but means that
  // the helper can check an event's time once.
  EXPECT_TRUE(event->has_time_epoch_sec);
  EXPECT_GE(event->time_epoch_sec, static_cast<uint64_t>(before));
  EXPECT_LE(event->time_epoch_sec, static_cast<uint64_t>(std::time(nullptr)));
  event->time_epoch_sec = 0;
  return vesk::test::protoc_decode("proto.client_anti_tamper.ClientAntiTamperEvent",
                                   "client_anti_tamper.proto", pack(event));
}

TEST(ExtraDataBuilders, AntiTamperEvents) {
  time_t before = std::time(nullptr);
  pbs::ProtectState current = protect_state(3, 1, 5);
  // Just the configured level is marked present, with the 0 that init left in it. The expected
  // text shows PROTECT_LEVEL_OFF and nothing else under prev_protect_state, so the builder has to
  // copy the presence flags and not fill in absent fields.
  pbs::ProtectState previous;
  proto__client_anti_tamper__protect_state__init(&previous);
  previous.has_config_protect_level = 1;

  auto change =
      pbs::telemetryCreateAntiTamperProtectStateChangeEvent(&g_test_log, current, previous);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(event_text(change.get(), before), R"(time_epoch_sec: 0
event_type: EVENT_TYPE_PROTECT_STATE_CHANGE
curr_protect_state {
  config_protect_level: PROTECT_LEVEL_PROTECT
  actual_protect_level: PROTECT_LEVEL_SILENT
  override_reason: OVERRIDE_REASON_FILE_BYPASS_CODE
}
protect_state_change {
  prev_protect_state {
    config_protect_level: PROTECT_LEVEL_OFF
  }
}
)");

  // An OS error code of 0 is not sent.
  vesk_telemetry_antitamper_error no_os{
      PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_ERROR_CODE__ERROR_CODE_NO_SEEDS, 0};
  auto error = pbs::telemetryCreateAntiTamperErrorEvent(&g_test_log, current, &no_os);
  ASSERT_NE(error, nullptr);
  // Ties the number to the name: type 2 is EVENT_TYPE_ERROR, while the calls to
  // telemetryCreateAntiTamperEvent below pass 3 for bypass and 4 for tamper.
  EXPECT_EQ(error->event_type, 2);
  EXPECT_EQ(event_text(error.get(), before), R"(time_epoch_sec: 0
event_type: EVENT_TYPE_ERROR
curr_protect_state {
  config_protect_level: PROTECT_LEVEL_PROTECT
  actual_protect_level: PROTECT_LEVEL_SILENT
  override_reason: OVERRIDE_REASON_FILE_BYPASS_CODE
}
error {
  error_code: ERROR_CODE_NO_SEEDS
}
)");
  vesk_telemetry_antitamper_error with_os{
      PROTO__CLIENT_ANTI_TAMPER__ANTI_TAMPER_ERROR_CODE__ERROR_CODE_API_FAILURE, 5};
  // Assigning to the holder releases the previous event, so both error events are freed without an
  // explicit call.
  error = pbs::telemetryCreateAntiTamperErrorEvent(&g_test_log, current, &with_os);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->error->has_os_error_code);
  EXPECT_EQ(error->error->os_error_code, 5u);

  // Bypass and tamper events mark their member; the caller fills it.
  auto bypass = pbs::telemetryCreateAntiTamperEvent(&g_test_log, 3, current);
  ASSERT_NE(bypass, nullptr);
  EXPECT_EQ(bypass->event_details_case,
            PROTO__CLIENT_ANTI_TAMPER__CLIENT_ANTI_TAMPER_EVENT__EVENT_DETAILS_BYPASS);
  // The builder has set event_details_case but left the member for the caller. The record and its
  // texts must come from the heap helpers, because the holder frees them along with the event when
  // the test ends.
  bypass->bypass = heap_record(proto__client_anti_tamper__anti_tamper_bypass__init);
  auto tamper = pbs::telemetryCreateAntiTamperEvent(&g_test_log, 4, current);
  ASSERT_NE(tamper, nullptr);
  tamper->tamper_info = heap_record(proto__client_anti_tamper__client_tamper_operation_info__init);
  tamper->tamper_info->target_path = heap_text("/opt/vesk");
  tamper->tamper_info->tampering_entity = heap_text("kill");

  vesk::test::LogCapture log;
  // 0 and 5 lie just outside the types used above. The builder returns nothing and logs, and so
  // does the error builder when it gets no error.
  EXPECT_EQ(pbs::telemetryCreateAntiTamperEvent(&g_test_log, 5, current), nullptr);
  EXPECT_EQ(pbs::telemetryCreateAntiTamperEvent(&g_test_log, 0, current), nullptr);
  EXPECT_EQ(pbs::telemetryCreateAntiTamperErrorEvent(&g_test_log, current, nullptr), nullptr);
  EXPECT_TRUE(log.contains("telemetryCreateAntiTamperEvent: unexpected anti-tamper event type"));
  EXPECT_TRUE(log.contains("telemetryCreateAntiTamperErrorEvent: anti-tamper error is null"));
}

TEST(ExtraDataBuilders, ConnectionCacheReport) {
  // The third check repeats the type of the first. It is there for the disabled report, which
  // claims all three; the enabled report below claims two and must stop before it.
  const vesk_telemetry_conn_cache_check checks[] = {
      {PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__OFFICE_MODE_CHECK,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__IN_OFFICE,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER},
      {PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__CAPTIVE_PORTAL_CHECK,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__UNKNOWN_STATE,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__MAYBE_CAPTIVE_PORTAL},
      {PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_TYPE__OFFICE_MODE_CHECK,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER,
       PROTO__CLIENT_NOTIFICATIONS__CONN_CACHE_CHECK_RESULT__REMOTE_USER}};
  // Disabled: only the flag, whatever else the report says.
  vesk_telemetry_conn_cache_report off{false, true, true, checks, 3};
  auto report = pbs::telemetryCreateConnCacheReport(&g_test_log, &off);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(decoded(report.get()), "enabled: false\n");

  // The flags are, in order, enabled, known_network and data_is_up_to_date. The last is false here
  // and is still sent, in contrast to the disabled report, where nothing but the first flag
  // appears.
  vesk_telemetry_conn_cache_report on{true, true, false, checks, 2};
  report = pbs::telemetryCreateConnCacheReport(&g_test_log, &on);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(decoded(report.get()), R"(enabled: true
known_network: true
data_is_up_to_date: false
checks {
  check_type: OFFICE_MODE_CHECK
  cached_state: IN_OFFICE
  actual_state: REMOTE_USER
}
checks {
  check_type: CAPTIVE_PORTAL_CHECK
  cached_state: UNKNOWN_STATE
  actual_state: MAYBE_CAPTIVE_PORTAL
}
)");
  // A null array is fine as long as the count is 0: the report is built with its three flags and
  // no checks.
  vesk_telemetry_conn_cache_report no_checks{true, false, true, nullptr, 0};
  report = pbs::telemetryCreateConnCacheReport(&g_test_log, &no_checks);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(decoded(report.get()),
            "enabled: true\nknown_network: false\ndata_is_up_to_date: true\n");
}

TEST(ExtraDataBuilders, OfficeModeWsData) {
  // Longer than the limit, so the text must be cut to exactly kOfficeModeWsErrorMax characters. It
  // is a named object because the table below keeps a bare pointer to its characters.
  const std::string long_error(300, 'e');
  struct Case {
    const char* error;
    bool has_close_code;
    std::string expected;
  };
  // Covers the two optional parts separately. An empty error text is treated like a null one and
  // left out, so the server does not see an empty string; the close code depends on has_close_code
  // alone.
  const Case cases[] = {
      {long_error.c_str(), true,
       "state: OFFICE_MODE_NOTIFICATION_WS_DISCONNECTED\nclose_code: 1006\nerror: \"" +
           std::string(pbs::kOfficeModeWsErrorMax, 'e') + "\"\n"},
      {"", true, "state: OFFICE_MODE_NOTIFICATION_WS_DISCONNECTED\nclose_code: 1006\n"},
      {nullptr, false, "state: OFFICE_MODE_NOTIFICATION_WS_DISCONNECTED\n"},
      {"reset by peer", false,
       "state: OFFICE_MODE_NOTIFICATION_WS_DISCONNECTED\nerror: \"reset by peer\"\n"},
  };
  for (const Case& c : cases) {
    // The code 1006 is passed in all four cases, also where has_close_code is false. Those cases
    // show that the flag, not the value, decides whether it is sent.
    vesk_telemetry_office_mode_ws_event event{
        PROTO__CLIENT_NOTIFICATIONS__OFFICE_MODE_NOTIFICATION_WS_STATE__OFFICE_MODE_NOTIFICATION_WS_DISCONNECTED,
        c.has_close_code, 1006, c.error};
    auto data = pbs::telemetryCreateOfficeModeWsData(&g_test_log, &event);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(decoded(data.get()), c.expected);
  }
}

TEST(ExtraDataBuilders, AuthBrowserAndDiagnosticsData) {
  vesk_telemetry_auth_browser_event event{
      PROTO__CLIENT_NOTIFICATIONS__AUTH_BROWSER_ENGINE__AUTH_BROWSER_ENGINE_CEF,
      PROTO__CLIENT_NOTIFICATIONS__AUTH_BROWSER_ENGINE__AUTH_BROWSER_ENGINE_EXTERNAL,
      PROTO__CLIENT_NOTIFICATIONS__AUTH_BROWSER_FALLBACK_REASON__AUTH_BROWSER_FALLBACK_INIT_FAILED};
  auto browser = pbs::telemetryCreateAuthBrowserData(&g_test_log, &event);
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(
      decoded(browser.get()),
      "configured_engine: AUTH_BROWSER_ENGINE_CEF\nactive_engine: AUTH_BROWSER_ENGINE_EXTERNAL\n"
      "fallback_reason: AUTH_BROWSER_FALLBACK_INIT_FAILED\n");

  // This builder returns a plain pointer and takes no log, unlike the browser and office-mode
  // builders, so the caller has to release the record itself with telemetryFreeRecord below.
  auto* diagnostics = pbs::telemetryCreateDiagnosticsRunStartedData(2);
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_EQ(decoded(diagnostics), "source: DIAGNOSTICS_RUN_SOURCE_LOG_COLLECTION\n");
  pbs::telemetryFreeRecord(diagnostics);

  vesk::test::LogCapture log;
  EXPECT_EQ(pbs::telemetryCreateAuthBrowserData(&g_test_log, nullptr), nullptr);
  EXPECT_EQ(pbs::telemetryCreateOfficeModeWsData(&g_test_log, nullptr), nullptr);
  EXPECT_TRUE(log.contains("telemetryCreateAuthBrowserData: auth-browser event is null"));
  EXPECT_TRUE(log.contains("telemetryCreateOfficeModeWsData: office-mode ws event is null"));
}

// Every allocation of every builder failing in turn: the builder logs, returns nothing and
// leaves nothing allocated, until enough allocations succeed for the whole record.
TEST(ExtraDataBuilders, AllocationFailuresReleaseWhatWasBuilt) {
  // Four candidates make the discovery record take six allocations, which fits one for the record,
  // one for the pointer array and one per candidate. The cache report with two checks takes four
  // by the same sum. Changing these inputs means changing the counts in the table.
  sortedPops pops = discovery_list(4);
  pbs::ProtectState state = protect_state(1, 1, 0);
  // The OS code is non-zero so that the error event is built in its full form.
  vesk_telemetry_antitamper_error error{3, 7};
  const vesk_telemetry_conn_cache_check checks[] = {{0, 1, 2}, {1, 3, 4}};
  vesk_telemetry_conn_cache_report cache{true, true, true, checks, 2};
  vesk_telemetry_auth_browser_event browser{1, 2, 3};
  vesk_telemetry_office_mode_ws_event ws{1, false, 0, nullptr};
  struct Builder {
    const char* name;
    // Returns just whether a record came back. The holder is a temporary inside the function, so a
    // record that was built is released before the result is looked at.
    std::function<bool()> build;
    // This must be the exact number. If a builder needs fewer, one of the runs expected to fail
    // succeeds; if it needs more, the final run fails.
    long allocations;  // what a whole record takes
  };
  const Builder builders[] = {
      {"discovery",
       [&] {
         return pbs::telemetryCreateDnsPopDiscoveryResult(
                    &g_test_log, PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT,
                    false, &pops) != nullptr;
       },
       6},
      {"state change",
       [&] {
         return pbs::telemetryCreateAntiTamperProtectStateChangeEvent(&g_test_log, state, state) !=
                nullptr;
       },
       4},
      {"error",
       [&] {
         return pbs::telemetryCreateAntiTamperErrorEvent(&g_test_log, state, &error) != nullptr;
       },
       3},
      {"cache", [&] { return pbs::telemetryCreateConnCacheReport(&g_test_log, &cache) != nullptr; },
       4},
      {"browser",
       [&] { return pbs::telemetryCreateAuthBrowserData(&g_test_log, &browser) != nullptr; }, 1},
      {"office", [&] { return pbs::telemetryCreateOfficeModeWsData(&g_test_log, &ws) != nullptr; },
       1},
  };
  for (const Builder& b : builders) {
    // k is the number of allocations that succeed before the failure. For the cache report k runs
    // from 0 to 3, so the failure hits the record, the array and both checks in turn, and the
    // cleanup has to cope with each partly built state.
    for (long k = 0; k < b.allocations; ++k) {
      vesk::test::LogCapture log;
      bool built;
      {
        // Kept in its own scope so that the failure mode ends before the checks and the log text
        // below, which may allocate themselves.
        HeapFailure failing(k);
        built = b.build();
      }
      EXPECT_FALSE(built) << b.name << " with " << k << " allocations";
      std::string lines;
      for (const std::string& l : log.lines()) lines += l;
      // Two wordings are accepted because the message depends on which allocation failed. Either
      // one is enough, but a silent failure is not.
      EXPECT_TRUE(lines.find("failed to allocate") != std::string::npos ||
                  lines.find("Memory allocation failed.") != std::string::npos)
          << b.name << " " << k << ": " << lines;
    }
    // With the full count allowed the same call must succeed. This is what shows that the failures
    // above came from the missing allocations and not from the input.
    HeapFailure failing(b.allocations);
    EXPECT_TRUE(b.build()) << b.name;
  }

  // The office-mode error text is the one part that may go missing: the record is sent
  // without it.
  vesk_telemetry_office_mode_ws_event with_text{1, false, 0, "gone"};
  vesk::test::LogCapture log;
  // Declared outside the braces so that the record outlives the failure scope and can be checked
  // after it.
  pbs::OfficeModeWsDataPtr data;
  {
    // One allocation succeeds, enough for the record; the second, for the text "gone", fails. The
    // table above gives "office" a count of 1 because its event has no text.
    HeapFailure failing(1);
    data = pbs::telemetryCreateOfficeModeWsData(&g_test_log, &with_text);
  }
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->error, nullptr);
  EXPECT_TRUE(
      log.contains("telemetryCreateOfficeModeWsData: failed to allocate error string; omitting"));
}

// --- Release ---------------------------------------------------------------------------------

Proto__ClientNotifications__GeoInfo* heap_geo(const char* country) {
  // The record and its text are separate heap blocks, so the release routine has to free the text
  // before the record that points to it.
  auto* geo = heap_record(proto__client_notifications__geo_info__init);
  geo->country_code = heap_text(country);
  return geo;
}

// Fills a candidate in memory that the caller provides, either a record of its own or a slot in a
// larger block. The texts and the probe array are separate allocations in both cases, so they need
// freeing per candidate even when the candidates share one block.
Proto__ClientNotifications__SteeringCandidatePop* fill_candidate(
    Proto__ClientNotifications__SteeringCandidatePop* c, const char* address) {
  c->address = heap_text(address);
  c->name = heap_text("fra1");
  c->country_code = heap_text("DE");
  c->n_probe_rtt_per_retry = 2;
  c->probe_rtt_per_retry =
      static_cast<uint32_t*>(vesk::vesklib::pbs::heapAllocArray(2, sizeof(uint32_t)));
  return c;
}

// Steering's own form: the candidates in one block that starts at the first.
Proto__ClientNotifications__ClientSteeringReport* heap_steering_report() {
  // Three candidates live in one allocation and final_pops[i] points at slot i of it. The whole
  // block is therefore freed through final_pops[0]; freeing final_pops[1] or [2] would hand the
  // heap an address it never gave out. The texts inside the three slots still have to go first.
  auto* report = heap_record(proto__client_notifications__client_steering_report__init);
  auto* block = static_cast<Proto__ClientNotifications__SteeringCandidatePop*>(
      vesk::vesklib::pbs::heapAllocArray(3,
                                         sizeof(Proto__ClientNotifications__SteeringCandidatePop)));
  report->final_pops = heap_array<Proto__ClientNotifications__SteeringCandidatePop>(3);
  for (int i = 0; i < 3; ++i) {
    // The block is raw storage for protobuf-c, so each slot needs its own init before it is filled
    // or packed.
    proto__client_notifications__steering_candidate_pop__init(&block[i]);
    report->final_pops[i] = fill_candidate(&block[i], "192.0.2.1");
  }
  report->n_final_pops = 3;
  report->geoinfo = heap_geo("DE");
  report->steering_args = heap_record(proto__client_notifications__steering_configuration__init);
  report->connected_pop_name = heap_text("fra1");
  report->connected_pop_ip = heap_text("192.0.2.1");
  return report;
}

// Builds a chain whose phases nest three deep, with one step holding three texts at each level.
// Releasing the top phase alone would leak the two below it, so the release has to follow the
// nesting down.
Proto__ClientNotifications__Chain* heap_chain() {
  auto* chain = heap_record(proto__client_notifications__chain__init);
  chain->summary = heap_text("Connect: Tunnel::connect WITH: timeout");
  chain->formatted_details = heap_text("Chain timestamp_ms=1");
  Proto__ClientNotifications__ChainPhase* parent = nullptr;
  for (int depth = 0; depth < 3; ++depth) {
    auto* phase = heap_record(proto__client_notifications__chain_phase__init);
    phase->name = heap_text("phase");
    phase->steps = heap_array<Proto__ClientNotifications__PhaseStep>(1);
    phase->steps[0] = heap_record(proto__client_notifications__phase_step__init);
    phase->steps[0]->component = heap_text("Tunnel");
    phase->steps[0]->function_name = heap_text("connect");
    phase->steps[0]->message = heap_text("timeout");
    phase->n_steps = 1;
    // Selects where the new phase hangs: the first goes into the chain's own list, the later ones
    // into the list of the phase made just before. The matching count is set further down, since
    // without it neither packing nor release would see the phase.
    Proto__ClientNotifications__ChainPhase*** slot =
        parent == nullptr ? &chain->phases : &parent->phases;
    *slot = heap_array<Proto__ClientNotifications__ChainPhase>(1);
    (*slot)[0] = phase;
    if (parent == nullptr) {
      chain->n_phases = 1;
    } else {
      parent->n_phases = 1;
    }
    parent = phase;
  }
  return chain;
}

// Parses a wire-format message into a protobuf-c record. The null allocator selects the library's
// default one. The result is null when the bytes do not parse, which is why the callers assert on
// it before going on.
template <typename Message>
Message* unpacked(const ProtobufCMessageDescriptor& descriptor, const std::string& bytes) {
  return reinterpret_cast<Message*>(protobuf_c_message_unpack(
      &descriptor, nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
}

// Fills one field of a record the way its producer does; the name is the one the release
// routine reports.
struct Kind {
  // The label in the warning, which is not in all cases the field name: the field network_id is
  // reported as network_id_telemetry.
  const char* name;
  // Returns nothing so that an ASSERT can be used inside, which needs a void function. Such an
  // ASSERT leaves just the fill function, not the test that called it.
  std::function<void(ExtraData*)> fill;
};

// The table is built once and shared by the release tests. Its order is part of the contract: it
// has to match the order in which the release routine names the fields, and one test picks entries
// by the indexes 5 and 8. A new kind must go in at its release position, and those indexes need
// checking afterwards.
const std::vector<Kind>& all_kinds() {
  static const std::vector<Kind> kinds = {
      {"preflight_checks_report",
       [](ExtraData* e) {
         e->preflight_checks_report =
             heap_record(proto__client_notifications__client_preflight_checks_report__init);
       }},
      {"segment_report",
       [](ExtraData* e) {
         e->segment_report = heap_record(proto__client_notifications__client_segment_report__init);
         e->segment_report->uuid = heap_text("8f0c");
         e->segment_report->url = heap_text("https://steering.example/segment");
       }},
      {"geoinfo_report",
       [](ExtraData* e) {
         e->geoinfo_report = heap_record(proto__client_notifications__client_geo_info_report__init);
         e->geoinfo_report->url = heap_text("https://geo.example/");
       }},
      {"country_limitations_report",
       [](ExtraData* e) {
         e->country_limitations_report =
             heap_record(proto__client_notifications__client_country_limitations_report__init);
         e->country_limitations_report->url = heap_text("https://steering.example/cl");
       }},
      {"steering_report", [](ExtraData* e) { e->steering_report = heap_steering_report(); }},
      {"manual_pop", [](ExtraData* e) { e->manual_pop = heap_text("198.51.100.7"); }},
      {"geoinfo_update",
       [](ExtraData* e) {
         e->geoinfo_update = heap_record(proto__client_notifications__client_geo_info_update__init);
         e->geoinfo_update->geoinfo_old = heap_geo("FR");
         e->geoinfo_update->geoinfo_new = heap_geo("DE");
       }},
      {"location_prohibited",
       [](ExtraData* e) {
         e->location_prohibited =
             heap_record(proto__client_notifications__client_location_prohibited__init);
         e->location_prohibited->client_country_code = heap_text("CN");
         e->location_prohibited->pop_country_code = heap_text("DE");
         e->location_prohibited->pop_name = heap_text("fra1");
       }},
      {"segment_update",
       [](ExtraData* e) {
         e->segment_update = heap_record(proto__client_notifications__client_segment_update__init);
         e->segment_update->segment_uuid_old = heap_text("old");
         e->segment_update->segment_uuid_new = heap_text("new");
       }},
      {"dns_pop_discovery_result",
       [](ExtraData* e) {
         // The list is a local that ends with this function while the record lives on, so the
         // record must not point into it. Calling release on the holder then passes ownership to
         // the extra data; without it the record would be freed here and again later.
         sortedPops pops = discovery_list(3);
         e->dns_pop_discovery_result =
             pbs::telemetryCreateDnsPopDiscoveryResult(
                 &g_test_log, PROTO__CLIENT_NOTIFICATIONS__CLIENT_DNS_RESOLVE_METHOD__DEFAULT,
                 false, &pops)
                 .release();
       }},
      {"client_anti_tamper_event",
       [](ExtraData* e) {
         pbs::ProtectState s = protect_state(1, 2, 3);
         // Type 4 marks the tamper member, and the details are attached before the event is handed
         // over. The event is then freed through the extra data together with the path text.
         auto event = pbs::telemetryCreateAntiTamperEvent(&g_test_log, 4, s);
         event->tamper_info =
             heap_record(proto__client_anti_tamper__client_tamper_operation_info__init);
         event->tamper_info->target_path = heap_text("/opt/vesk/bin");
         e->client_anti_tamper_event = event.release();
       }},
      {"client_connection_cache_report",
       [](ExtraData* e) {
         // One check is passed by address as an array of length 1. Like the report it is a local,
         // so the finished record has to hold its own copy.
         const vesk_telemetry_conn_cache_check check{0, 1, 1};
         vesk_telemetry_conn_cache_report r{true, true, true, &check, 1};
         e->client_connection_cache_report =
             pbs::telemetryCreateConnCacheReport(&g_test_log, &r).release();
       }},
      {"dns_relay_telemetry",
       [](ExtraData* e) {
         // udp_stats { server_stats { server_address: "10.0.0.53" } }
         const std::string bytes = {0x0a, 0x0d, 0x5a, 0x0b, 0x0a, 0x09, '1', '0',
                                    '.',  '0',  '.',  '0',  '.',  '5',  '3'};
         // This record comes from the protobuf-c parser and not from the heap helpers, so the
         // release of this field has to cope with a whole tree the parser built, down to the
         // address text.
         e->dns_relay_telemetry = unpacked<Proto__DnsRelayTelemetry__DnsRelayTelemetry>(
             proto__dns_relay_telemetry__dns_relay_telemetry__descriptor, bytes);
         ASSERT_NE(e->dns_relay_telemetry, nullptr);
       }},
      {"dem_endpoint_telemetry",
       [](ExtraData* e) {
         // state { tunnel_state: 1 } event { error_msg: "x" }
         const std::string bytes = {0x0a, 0x02, 0x08, 0x01, 0x1a, 0x03, 0x22, 0x01, 'x'};
         // As with the DNS relay record, the tree is built by the parser, here with a nested state
         // and an event that owns a text.
         e->dem_endpoint_telemetry = unpacked<Proto__DemEndpointTelemetry__DemEndpointTelemetry>(
             proto__dem_endpoint_telemetry__dem_endpoint_telemetry__descriptor, bytes);
         ASSERT_NE(e->dem_endpoint_telemetry, nullptr);
       }},
      {"upgrade_event_data",
       [](ExtraData* e) {
         e->upgrade_event_data = heap_record(proto__client_notifications__upgrade_event_data__init);
         e->upgrade_event_data->upgrade_details = heap_text("details");
         e->upgrade_event_data->upgrade_download_url = heap_text("https://update.example/pkg");
         e->upgrade_event_data->upgrade_version = heap_text("2.0.0");
         e->upgrade_event_data->upgrade_mode_old = heap_text("auto");
         e->upgrade_event_data->upgrade_mode_new = heap_text("manual");
       }},
      {"crash_dump_data",
       [](ExtraData* e) {
         e->crash_dump_data = heap_record(proto__client_notifications__crash_dump_data__init);
       }},
      {"office_mode_notification_ws_data",
       [](ExtraData* e) {
         vesk_telemetry_office_mode_ws_event ev{1, true, 1000, "closed"};
         e->office_mode_notification_ws_data =
             pbs::telemetryCreateOfficeModeWsData(&g_test_log, &ev).release();
       }},
      {"network_id_telemetry", [](ExtraData* e) { e->network_id = heap_text("net-1"); }},
      {"detailed_failure_reason", [](ExtraData* e) { e->detailed_failure_reason = heap_chain(); }},
      {"steering_connect_result",
       [](ExtraData* e) {
         e->steering_connect_result =
             heap_record(proto__client_notifications__client_steering_connect_result__init);
         // Here the candidate is a heap record of its own, not a slot in a shared block as in
         // heap_steering_report, so it has to be freed by itself.
         e->steering_connect_result->candidate = fill_candidate(
             heap_record(proto__client_notifications__steering_candidate_pop__init), "192.0.2.9");
       }},
      {"upload_logs_event_data",
       [](ExtraData* e) {
         e->upload_logs_event_data =
             heap_record(proto__client_notifications__upload_logs_event_data__init);
         e->upload_logs_event_data->upload_url = heap_text("https://logs.example/");
         e->upload_logs_event_data->curl_error = heap_text("timeout");
       }},
      {"auth_browser_data",
       [](ExtraData* e) {
         vesk_telemetry_auth_browser_event ev{1, 1, 0};
         e->auth_browser_data = pbs::telemetryCreateAuthBrowserData(&g_test_log, &ev).release();
       }},
      {"recovery_mode_entered_data",
       [](ExtraData* e) {
         e->recovery_mode_entered_data =
             heap_record(proto__client_notifications__recovery_mode_entered_data__init);
       }},
      {"diagnostics_run_started_data",
       [](ExtraData* e) {
         // The builder already returns a plain pointer, so there is no holder to take it from.
         e->diagnostics_run_started_data = pbs::telemetryCreateDiagnosticsRunStartedData(1);
       }},
      {"device_posture_collection",
       [](ExtraData* e) {
         e->device_posture_collection =
             heap_record(proto__client_notifications__device_posture_collection_telemetry__init);
       }},
  };
  return kinds;
}

// Each kind alone is released with everything it holds, without the several-fields warning;
// each also packs, so producers can attach it as it is.
TEST(ExtraDataRelease, EveryKindAlone) {
  for (const Kind& kind : all_kinds()) {
    pbs::ExtraDataPtr extra = pbs::telemetryNewExtraData(&g_test_log);
    ASSERT_NE(extra, nullptr);
    kind.fill(extra.get());
    // Packing first shows that the filled field is really present and its links are usable; a
    // field without its data would give an empty result and a release test that proves little.
    EXPECT_GT(pack(extra.get()).size(), 0u) << kind.name;
    // The capture starts after the fill, so builder messages do not mix with those of the release,
    // which is triggered by the reset on the next line.
    vesk::test::LogCapture log;
    extra.reset();
    EXPECT_FALSE(log.contains("multiple extra_data fields")) << kind.name;
  }
}

// A record with every field set is released whole, and the warning names the fields in the
// order they are released.
TEST(ExtraDataRelease, EveryFieldAtOnce) {
  // Held by a plain pointer because the record is released by calling the routine directly, not
  // through a holder's deleter.
  ExtraData* extra = heap_record(proto__client_notifications__client_event_extra_data__init);
  std::string names;
  for (const Kind& kind : all_kinds()) {
    kind.fill(extra);
    names += (names.empty() ? "" : ", ") + std::string(kind.name);
    // client_time_info is missing from the table because the record merely borrows it, but the
    // warning still names it, right after dns_pop_discovery_result. The expected list has to get
    // it at that place.
    if (std::string(kind.name) == "dns_pop_discovery_result") names += ", client_time_info";
  }
  // The tree sits on the stack. Even with all other fields set, the release must leave it alone,
  // because freeing a stack address would break the run.
  Proto__ClientTime__ClientTimeInformation tree;
  proto__client_time__client_time_information__init(&tree);
  extra->client_time_info = &tree;
  vesk::test::LogCapture log;
  pbs::telemetryFreeExtraData(&g_test_log, extra);
  EXPECT_TRUE(log.contains(
      "freeExtraData: telemetry event: multiple extra_data fields are freed: " + names))
      << names;
}

TEST(ExtraDataRelease, TwoFieldsAndBorrowedClientTime) {
  // Two fields are enough for the warning, which a single field does not cause. The names come out
  // in release order, here also the order in which they were filled.
  ExtraData* extra = heap_record(proto__client_notifications__client_event_extra_data__init);
  all_kinds()[5].fill(extra);  // manual_pop
  all_kinds()[8].fill(extra);  // segment_update
  vesk::test::LogCapture log;
  pbs::telemetryFreeExtraData(&g_test_log, extra);
  EXPECT_TRUE(log.contains("[freeExtraData"));
  EXPECT_TRUE(
      log.contains("freeExtraData: telemetry event: multiple extra_data fields are freed: "
                   "manual_pop, segment_update"));

  // The client-time tree is the event's, not the record's: it survives the release (freeing
  // memory that was never allocated would stop the sanitizer build).
  Proto__ClientTime__ClientTimeInformation tree;
  proto__client_time__client_time_information__init(&tree);
  tree.total_duration_ms = 42;
  // The first record was consumed by the release above, so the variable gets a new one. This time
  // the borrowed tree is the one thing set.
  extra = heap_record(proto__client_notifications__client_event_extra_data__init);
  extra->client_time_info = &tree;
  pbs::telemetryFreeExtraData(&g_test_log, extra);
  // Reads the tree after the release: the value 42 shows that its contents were not touched or
  // cleared either.
  EXPECT_EQ(tree.total_duration_ms, 42u);

  // A null record is accepted and does nothing, so callers need not check first.
  pbs::telemetryFreeExtraData(&g_test_log, nullptr);
}

// A holder told not to release gives the record back to the caller.
TEST(ExtraDataRelease, DeleterWithoutReleaseLeavesTheRecord) {
  // The holder in the inner block is created with the release flag off. When the block ends it
  // lets go of the record without freeing it.
  ExtraData* raw = heap_record(proto__client_notifications__client_event_extra_data__init);
  raw->manual_pop = heap_text("198.51.100.7");
  { pbs::ExtraDataPtr held(raw, pbs::ExtraDataDeleter{&g_test_log, false}); }
  // Reads the text after the holder is gone; had the deleter freed it, this would touch released
  // memory.
  EXPECT_STREQ(raw->manual_pop, "198.51.100.7");
  // With the holder out of the picture, the record belongs to the test again and has to be
  // released by hand, text included.
  pbs::telemetryFreeExtraData(&g_test_log, raw);
}

}  // namespace vesk_telemetry_test
