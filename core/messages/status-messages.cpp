#include "status-messages.h"

#include "messages-log.h"
#include "vesk-errors.h"
#include "vesk-log.h"
#include "vesk-pbc-received.h"

int getstats_pb_answer(const uint8_t* body, size_t len, const vesk_seq_tracker_totals* totals,
                       std::vector<uint8_t>* answer) {
  vesk::pbc_ptr<Proto__DtlsCmdV2__VpnStats> stats(
      proto__dtls_cmd_v2__vpn_stats__unpack(nullptr, len, body));
  // The answer packs what it keeps of the body again (veskd_stats as received), so a body the
  // answer could not be read back from is refused as one that does not unpack.
  if (!stats || pbc_holds_field_zero(&stats->base)) {
    VLOG_W(&g_log_tdtserv, "failed unpacking getstats.pb request body to VpnStats protobuf");
    return -ERR_MEM;
  }
  Proto__DtlsCmdV2__SeqTrackerStats own;
  proto__dtls_cmd_v2__seq_tracker_stats__init(&own);
  own.has_incoming_seq = 1;
  own.incoming_seq = totals->received;
  own.has_missing_seq = 1;
  own.missing_seq = totals->lost;
  own.has_ofo_seq = 1;
  own.ofo_seq = totals->out_of_order;

  // Our record lives on the stack: put the PoP's back before the free walks the message.
  Proto__DtlsCmdV2__SeqTrackerStats* theirs = stats->client_stats;
  stats->client_stats = &own;
  answer->resize(proto__dtls_cmd_v2__vpn_stats__get_packed_size(stats.get()));
  const size_t written = proto__dtls_cmd_v2__vpn_stats__pack(stats.get(), answer->data());
  stats->client_stats = theirs;
  if (written != answer->size()) {
    answer->clear();
    return -ERR_UNKNOWN;
  }
  return 0;
}

int user_notification_read(const uint8_t* body, size_t len, user_notification_ptr* out) {
  out->reset(proto__dtls_cmd_v2__user_notification__unpack(nullptr, len, body));
  if (!*out) {
    VLOG_W(&g_log_tdtserv, "failed unpacking user_notification.pb request body");
    return -ERR_MEM;
  }
  VLOG_I(&g_log_tdtserv, "Received user notification");
  return 0;
}
