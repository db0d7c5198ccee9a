// One start of a program that holds the monitoring schemas (or, built without them, of the same
// program with the protobuf runtime alone): the time from the first code that runs to main,
// which static registration of the schemas' descriptors adds to, the resident memory at main,
// and with the schemas the first one-line text of a probe result and of a traceroute envelope,
// which builds the descriptors of their files. Prints "name value" lines; scripts/bench-dem-schemas
// runs it many times and takes medians.
#include <google/protobuf/descriptor.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

#ifdef VESK_STARTUP_WITH_SCHEMAS
#include "notifications.pb.h"
#include "proto/dataflow/measures/measures.pb.h"
#endif

namespace {

timespec g_first_code;

void record_first_code(int, char**, char**) { clock_gettime(CLOCK_MONOTONIC, &g_first_code); }

// Runs before the constructors of every object, the shared libraries' included.
__attribute__((section(".preinit_array"),
               used)) void (*const g_preinit)(int, char**, char**) = record_first_code;

double micros_since(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - from.tv_sec) * 1e6 +
         static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e3;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  double to_main = micros_since(g_first_code);
  long rss_at_main = resident_kib();
  printf("static_init_us %.1f\nrss_at_main_kib %ld\n", to_main, rss_at_main);
#ifdef VESK_STARTUP_WITH_SCHEMAS
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  proto::wan_monitor_dst_stats result;
  result.set_destination("203.0.113.10");
  result.set_spm_monitor_type(proto::icmp);
  std::string text = result.ShortDebugString();
  printf("first_probe_text_us %.1f\n", micros_since(start));
  clock_gettime(CLOCK_MONOTONIC, &start);
  proto::dataflow::measures::Measures envelope;
  envelope.mutable_traceroute()->set_destination("example.com");
  text += envelope.ShortDebugString();
  printf("first_traceroute_text_us %.1f\n", micros_since(start));
  clock_gettime(CLOCK_MONOTONIC, &start);
  text += result.ShortDebugString();
  printf("later_probe_text_us %.1f\n", micros_since(start));
  printf("rss_after_text_kib %ld\n", resident_kib());
  if (text.empty()) return 1;
#endif
  // Keeps the runtime linked in the baseline too.
  return google::protobuf::DescriptorPool::generated_pool() == nullptr ? 1 : 0;
}
