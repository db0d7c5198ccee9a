// The probes' name lookups against a name server that never answers (tests/dns's scripted
// responder, silent), while the system's resolver would wait 7 s for it: each lookup ends at the
// probe's own time-out, and a stop ends it at once. Each probe runs on a context of its own,
// since one context's lookups run one after the other on its resolver's thread.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PingProbe.h"
#include "TCPConnectProbe.h"
#include "TracerouteProbe.h"
#include "probe_lab.h"
#include "scripted_dns_responder.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One probe's run, as its task would spawn it: bound to the stop's signal.
struct ProbeRun {
  std::future<ProbeResult> result;
  std::function<void()> stop;
  std::function<void()> finished;
  DualContext* context = nullptr;
};

// How a run ended: its result, or the code of the system error it threw.
struct Ended {
  ProbeResult result;
  boost::system::error_code error;
};

// Taken only once the loop thread has let go of the run (a handler passed through it after the
// run's): the loop drops its share of a thrown error inside libstdc++, where the thread
// sanitizer cannot see that ordered after this thread's reads of it.
Ended ended(ProbeRun& run) {
  Ended end;
  std::exception_ptr thrown;
  try {
    end.result = run.result.get();
  } catch (...) {
    thrown = std::current_exception();
  }
  std::promise<void> passed;
  boost::asio::post(run.context->ioContext(), [&] { passed.set_value(); });
  passed.get_future().wait();
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
      end.error = e.code();
    } catch (...) {
      end.error = boost::asio::error::fault;
    }
  }
  return end;
}

template <typename Probe>
ProbeRun start(DualContext& context, const InterfaceAddresses& interfaces,
               proto::SyntheticProbingDestinations d) {
  auto probe =
      std::make_shared<Probe>(context, interfaces, std::move(d), [](const ProbeResult&) {});
  const auto signal = probe->tryStart();
  ProbeRun run;
  run.result = boost::asio::co_spawn(
      probe->executor(), probe->workImpl(),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
  run.stop = [probe] { probe->requestStop(*probe); };
  run.finished = [probe, signal] { probe->onRunFinished(); };
  run.context = &context;
  return run;
}

struct LookupCase {
  const char* name;
  Clock::duration deadline;  // the probe's own time-out
  std::function<ProbeRun(DualContext&, const InterfaceAddresses&)> start;
};

class SilentNameServer : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    buildLab(0, false);
    dns = std::make_unique<vesk::test::ScriptedDnsResponder>(
        kServerAddress, 53,
        [](const vesk::test::DnsQuery&) { return std::vector<vesk::test::DnsReply>{}; },
        &server.ns());
    ASSERT_TRUE(dns->ok());
    vesk::test::write_file(dir.file("resolv.conf"),
                           "nameserver " + kServerAddress + "\noptions timeout:7 attempts:1\n");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      contexts.push_back(std::make_unique<DualContext>());
      vesk::test::run_with_resolv_conf(client.ns(), dir.file("resolv.conf"), [&] {
        contexts.back()->run();
        return 0;
      });
    }
  }

  // Every case's run started, each on its context.
  std::vector<ProbeRun> startAll() {
    std::vector<ProbeRun> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      runs.push_back(cases[i].start(*contexts[i], interfaces));
    }
    return runs;
  }

  const std::vector<LookupCase> cases = {
      {"ping", kAttemptTimeout,
       [](DualContext& c, const InterfaceAddresses& i) {
         return start<PingProbe>(c, i, destination("ping.silent.test", proto::icmp));
       }},
      {"tcp", kAttemptTimeout,
       [](DualContext& c, const InterfaceAddresses& i) {
         return start<TCPConnectProbe>(
             c, i, destination("tcp.silent.test", proto::tcp, proto::internet, 80));
       }},
      {"traceroute", std::chrono::milliseconds(TracerouteProbe::kTryTimeoutMs),
       [](DualContext& c, const InterfaceAddresses& i) {
         proto::SyntheticProbingDestinations d =
             destination("route.silent.test", proto::traceroute);
         d.set_id(4);
         return start<TracerouteProbe>(c, i, std::move(d));
       }},
  };
  vesk::test::TempDir dir;
  std::unique_ptr<vesk::test::ScriptedDnsResponder> dns;
  // Destroyed before the name server.
  std::vector<std::unique_ptr<DualContext>> contexts;
};

TEST_F(SilentNameServer, EachLookupEndsAtTheProbesTimeOut) {
  const Clock::time_point started = Clock::now();
  std::vector<ProbeRun> runs = startAll();
  // When each run ended, all of them waited for at once.
  std::vector<std::optional<Clock::duration>> took(runs.size());
  vesk::test::eventually(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < runs.size(); ++i) {
          if (!took[i] && runs[i].result.wait_for(0s) == std::future_status::ready) {
            took[i] = Clock::now() - started;
          }
          all = all && took[i].has_value();
        }
        return all;
      },
      15s);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(took[i]);
    EXPECT_GE(*took[i], cases[i].deadline - 100ms);
    EXPECT_LT(*took[i], cases[i].deadline + 1s);
    const Ended end = ended(runs[i]);
    const ProbeResult& result = end.result;
    const boost::system::error_code failure = end.error;
    runs[i].finished();
    if (std::string(cases[i].name) == "traceroute") {
      // No address to walk to: the measure of a host that did not resolve.
      ASSERT_TRUE(result && result->index() == 0);
      EXPECT_EQ(logs.sink().count("[4] Traceroute: route.silent.test - Failed"), 1U);
    } else {
      // The run fails, as any failed lookup does.
      EXPECT_EQ(failure, boost::asio::error::timed_out);
    }
  }
  EXPECT_EQ(dns->query_count(), cases.size());
}

TEST_F(SilentNameServer, AStopEndsEachLookupAtOnce) {
  std::vector<ProbeRun> runs = startAll();
  ASSERT_TRUE(vesk::test::eventually([&] { return dns->query_count() == cases.size(); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Clock::time_point stopped = Clock::now();
    runs[i].stop();
    // The run ends cancelled, as a stop's aborted wait ends any run.
    EXPECT_EQ(ended(runs[i]).error, boost::asio::error::operation_aborted);
    EXPECT_LT(Clock::now() - stopped, 500ms);
    runs[i].finished();
  }
}

// The contexts go at once once their runs are stopped, while the system's lookups they began
// still wait for the silent server (7 s): those are left to end on a thread of their own, and
// whoever ends a context (the module's stop, the daemon's exit) does not wait for them.
TEST_F(SilentNameServer, AContextGoesWithoutWaitingForItsLookups) {
  std::vector<ProbeRun> runs = startAll();
  ASSERT_TRUE(vesk::test::eventually([&] { return dns->query_count() == cases.size(); }));
  for (ProbeRun& run : runs) {
    run.stop();
    EXPECT_EQ(ended(run).error, boost::asio::error::operation_aborted);
    run.finished();
  }
  runs.clear();
  const Clock::time_point ending = Clock::now();
  contexts.clear();
  EXPECT_LT(Clock::now() - ending, 1s);
}

}  // namespace
}  // namespace vesk::dem::test
