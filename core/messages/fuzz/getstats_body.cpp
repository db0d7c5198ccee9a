// The body of "getstats.pb" (the PoP's VpnStats) through the answer the status page builds:
// the answer must be a VpnStats that any protobuf reader accepts, carrying the client's own
// totals.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dtls_commands_v2.pb.h"
#include "status-messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk_seq_tracker_totals totals{1000, 3, 1};
  std::vector<uint8_t> answer;
  if (getstats_pb_answer(data, size, &totals, &answer) != 0) {
    if (!answer.empty()) std::abort();
    return 0;
  }
  proto::dtls_cmd_v2::VpnStats stats;
  if (!stats.ParseFromArray(answer.data(), static_cast<int>(answer.size())) ||
      stats.client_stats().incoming_seq() != totals.received ||
      stats.client_stats().missing_seq() != totals.lost ||
      stats.client_stats().ofo_seq() != totals.out_of_order) {
    std::abort();
  }
  return 0;
}
