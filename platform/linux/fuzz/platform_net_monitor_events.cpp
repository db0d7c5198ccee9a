// The network monitor's reader of the kernel's address and route events, on any datagram: it
// must end, read nothing outside the datagram and hand out only the events it promises.
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "net-monitor.h"

namespace {

bool visit(void* context, const net_monitor_event& event) {
  if (event.kind != NET_MONITOR_ADDRESS_ADDED && event.kind != NET_MONITOR_ADDRESS_REMOVED &&
      event.kind != NET_MONITOR_DEFAULT_ROUTE) {
    abort();
  }
  if (event.kind == NET_MONITOR_DEFAULT_ROUTE && event.address != 0) abort();
  if (event.kind != NET_MONITOR_DEFAULT_ROUTE && event.protocol != 0) abort();
  int* count = static_cast<int*>(context);
  ++*count;
  return *count < 1000;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read one byte past the datagram is caught.
  std::vector<uint8_t> datagram(data, data + size);
  int count = 0;
  net_monitor_scan(datagram.data(), datagram.size(), visit, &count);
  // Every event needs at least an attribute of its own (or a whole message).
  if (static_cast<size_t>(count) > size / 8) abort();
  return 0;
}
