// Costs of the monitoring daemon's uploads: serialising and sizing a last-mile report of N
// samples and a traceroute report of N runs of 30 hops. Run on demand (`make bench`).
#include <benchmark/benchmark.h>

#include <string>

#include "notifications.pb.h"
#include "proto/dataflow/measures/measures.pb.h"

namespace {

namespace producers = proto::dataflow::measures::producers;

// A report as the daemon builds it: half the samples through the tunnel, one destination each.
proto::tunnel_last_mile_info last_mile_report(int samples) {
  proto::tunnel_last_mile_info report;
  report.mutable_site_key()->set_account_id(5);
  report.mutable_site_key()->set_site_id(9);
  report.set_device_id(0x123456789);
  report.set_interface_name("VESK");
  report.set_account_id(5);
  report.set_user_id(77);
  report.set_site_id(9);
  report.set_device_name("host-1");
  report.set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
  for (int i = 0; i < samples; ++i) {
    // Integer division puts the smaller half first: of 10 samples, 0 to 4 use the tunnel and 5 to
    // 9 the internet; of 5, just the first two use the tunnel.
    bool through_tunnel = i < samples / 2;
    proto::wan_monitor_stats* entry = report.add_last_mile_stats();
    entry->set_timestamp(1700000000 + i);
    entry->set_spm_transport_type(through_tunnel ? proto::tunnel : proto::internet);
    entry->set_mac_address("02:00:5e:10:00:01");
    if (through_tunnel) entry->set_interface_name("VESK");
    proto::wan_monitor_dst_stats* d = entry->add_destinations();
    d->set_destination("203.0.113.10");
    d->set_packet_loss(i % 3 == 0 ? 33 : 0);
    // Varies between 10 and 59 and repeats after 50 samples, so the report is the same on each
    // run.
    d->set_rtt(10 + i % 50);
    d->set_sample_count(3);
    d->set_spm_destination_type(proto::pop_dest);
    d->set_spm_monitor_type(proto::icmp);
    d->set_pop_id(42);
  }
  return report;
}

// The traceroute upload: N runs of 30 hops, in the envelope with the account.
proto::dataflow::measures::Measures traceroute_upload(int runs) {
  proto::dataflow::measures::Measures envelope;
  envelope.mutable_common()->set_account_id(5);
  producers::ProbeMeasure* report = envelope.mutable_probe_measure();
  for (int r = 0; r < runs; ++r) {
    producers::TracerouteMeasure* run = report->add_traceroutes();
    run->set_interface("VESK");
    run->set_destination("example.com");
    run->set_transport_type(proto::tunnel);
    run->set_monitor_type(proto::traceroute);
    run->set_pop_id(42);
    run->set_site_id(9);
    run->set_device_name("host-1");
    run->set_sample_interval(300);
    run->set_time_stamp(1700000000000 + r);
    run->set_user_id(77);
    run->set_prob_id(8);
    run->set_destination_type(proto::internet_dest);
    run->set_device_id(0x123456789);
    // Each run has one cycle with one sequence, so the hop count is 30 times the number of runs.
    producers::TracerouteMeasure::Cycle* cycle = run->add_cycles();
    cycle->set_time_stamp(1700000000001 + r);
    producers::TracerouteMeasure::Sequence* sequence = cycle->add_sequences();
    for (uint32_t ttl = 1; ttl <= 30; ++ttl) {
      producers::TracerouteMeasure::Hop* hop = sequence->add_hops();
      hop->set_ttl(ttl);
      hop->set_ip(0x0A000000 | ttl);
      hop->set_rtt(ttl * 2);
    }
    sequence->set_dest_reached(true);
  }
  return envelope;
}

// The message is built by the caller before the timed loop, so its construction is not measured.
// The string is declared outside the loop, which lets later iterations reuse its storage instead
// of growing it again.
template <class M>
void serialise(benchmark::State& state, const M& message) {
  std::string out;
  for (auto _ : state) {
    message.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same message, so the last size times the iteration count is the
  // total. The separate counter shows the size of one message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

// Times the size calculation alone, which serialising also has to do before it writes.
// DoNotOptimize keeps the compiler from discarding the unused result.
template <class M>
void byte_size(benchmark::State& state, const M& message) {
  for (auto _ : state) benchmark::DoNotOptimize(message.ByteSizeLong());
}

// The temporary report lives until the call returns, so the reference held by the timing loop
// stays valid.
void BM_LastMileSerialise(benchmark::State& state) {
  serialise(state, last_mile_report(static_cast<int>(state.range(0))));
}
void BM_LastMileByteSize(benchmark::State& state) {
  byte_size(state, last_mile_report(static_cast<int>(state.range(0))));
}
void BM_TracerouteSerialise(benchmark::State& state) {
  serialise(state, traceroute_upload(static_cast<int>(state.range(0))));
}
void BM_TracerouteByteSize(benchmark::State& state) {
  byte_size(state, traceroute_upload(static_cast<int>(state.range(0))));
}

// Both last-mile benchmarks use the same sample counts, so their times can be compared size by
// size.
BENCHMARK(BM_LastMileSerialise)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_LastMileByteSize)->Arg(10)->Arg(100)->Arg(1000);
// The argument counts runs, not hops: 1, 10 and 100 mean 30, 300 and 3000 hops.
BENCHMARK(BM_TracerouteSerialise)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_TracerouteByteSize)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be at global scope to be
// the program's entry point.
BENCHMARK_MAIN();
