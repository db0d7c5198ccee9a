// Bodies of the status server's protobuf pages: "getstats.pb" and "user_notification.pb".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "vesk-seq-tracker.h"
#include "vesk-unique.h"

// The answer body of "getstats.pb": the PoP's VpnStats with client_stats set from the totals of
// the context's sequence tracker (vesk_seq_tracker_stats) for the messages read from the tunnel (a
// client_stats the PoP sent is replaced, veskd_stats is kept as received). -ERR_MEM when the
// body does not unpack (the page answers 400), -ERR_UNKNOWN when packing fails.
int getstats_pb_answer(const uint8_t* body, size_t len, const vesk_seq_tracker_totals* totals,
                       std::vector<uint8_t>* answer);

using user_notification_ptr = vesk::pbc_ptr<Proto__DtlsCmdV2__UserNotification>;

// Reads the body of "user_notification.pb"; -ERR_MEM when it does not unpack (400).
int user_notification_read(const uint8_t* body, size_t len, user_notification_ptr* out);
