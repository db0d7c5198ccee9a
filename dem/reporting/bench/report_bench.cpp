// One reporting period's cost on the module's loop thread: the report with N probe results (one
// in ten a traceroute of 10 hops) built into the two upload messages and serialised, and beside
// it the JSON text of both, which the in-tunnel sink builds only when its logger is at trace
// level (the last benchmark is what a period pays for it at info level: the level check).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <string>

#include "DemLog.h"
#include "Report.h"
#include "ReportJson.h"

namespace vesk::dem {
namespace {

Report periodWith(int results) {
  Report report;
  for (int i = 0; i < results; ++i) {
    if (i % 10 == 9) {
      ::proto::dataflow::measures::Measures m;
      auto* t = m.mutable_traceroute();
      t->set_destination("trace-" + std::to_string(i % 5) + ".example");
      t->set_transport_type(::proto::tunnel);
      t->set_time_stamp(1766000000000 + i);
      auto* sequence = t->add_cycles()->add_sequences();
      for (std::uint32_t ttl = 1; ttl <= 10; ++ttl) {
        auto* hop = sequence->add_hops();
        hop->set_ttl(ttl);
        hop->set_ip(0x0A000000 + ttl);
        hop->set_rtt(ttl * 3);
      }
      report.addProbeResult(2, m, std::nullopt);
      continue;
    }
    ::proto::wan_monitor_dst_stats d;
    d.set_destination("dest-" + std::to_string(i % 50) + ".example");
    d.set_packet_loss(0);
    d.set_rtt(10 + i % 40);
    d.set_sample_count(3);
    d.set_spm_monitor_type(::proto::icmp);
    d.set_spm_destination_type(::proto::wan_dest);
    report.addProbeResult(i % 2 == 0 ? 2 : 1, d, std::string("AA:BB:CC:DD:EE:FF"));
  }
  return report;
}

::proto::dataflow::measures::Measures envelopeOf(const Report& report) {
  ::proto::dataflow::measures::Measures envelope;
  envelope.mutable_common()->set_account_id(5);
  *envelope.mutable_probe_measure() =
      fillTracerouteInfo(report, 42, 5, std::string("host-1"), 3, 77, 9);
  return envelope;
}

void BM_BuildAndSerialise(benchmark::State& state) {
  const Report report = periodWith(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto lastMile = fillLastMileInfo(report, 42, 5, std::string("host-1"), 77, 9);
    const std::string body = lastMile.value->SerializeAsString();
    const std::string traceBody = envelopeOf(report).SerializeAsString();
    bytes = body.size() + traceBody.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_JsonText(benchmark::State& state) {
  const Report report = periodWith(static_cast<int>(state.range(0)));
  const auto lastMile = fillLastMileInfo(report, 42, 5, std::string("host-1"), 77, 9);
  const auto envelope = envelopeOf(report);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string a = reportJsonText(nlohmann::json(*lastMile.value));
    const std::string b = reportJsonText(nlohmann::json(envelope));
    bytes = a.size() + b.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// What the sink does for the JSON line with its logger at info: asks, and builds nothing.
void BM_JsonAtInfoLevel(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>(std::string(kCommLogger),
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  const Report report = periodWith(static_cast<int>(state.range(0)));
  const auto lastMile = fillLastMileInfo(report, 42, 5, std::string("host-1"), 77, 9);
  for (auto _ : state) {
    if (demLogEnabled(kCommLogger, spdlog::level::trace)) {
      DEM_LOG(kCommLogger, trace, "{}", reportJsonText(nlohmann::json(*lastMile.value)));
    }
    benchmark::ClobberMemory();
  }
  spdlog::drop(std::string(kCommLogger));
}

BENCHMARK(BM_BuildAndSerialise)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonText)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonAtInfoLevel)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::dem

BENCHMARK_MAIN();
