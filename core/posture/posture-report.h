// What a posture report carries beside the framework's products: the client's custom
// products, and the report's two encodings (packed bytes for the PoP and the cache, JSON for
// logs, status pages and the worker program). The OS, client and directory entries are the
// message rules' own (posture-messages.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb.h"
#include "posture-messages.h"

using posture_report = proto::dtls_cmd_v2::DevicePostureReportReq;

// One product of the client's custom products callback, allocated by it with malloc and
// released by the run with free (results first).
struct posture_custom_product {
  uint32_t reserved;
  uint32_t vendor_id;
  uint32_t product_id;
  uint8_t enabled;  // non-zero when the product is active (anti-malware)
  char vendor_name[128];
  char product_name[128];
  char version[131];
  uint8_t* results;  // byte 0: value found or signature validated; byte 1: data matched
  posture_custom_product* next;
};

// Appends at most `count` records of the list for product types 1, 11, 12 and 13.
void add_product_list_to_proto(posture_report* report, int type, const posture_custom_product* head,
                               uint32_t count);
// Frees at most `count` records of the list, each record's results first.
void free_custom_product_list(posture_custom_product* head, uint32_t count);

// The wire encoding; empty when encoding fails.
std::vector<uint8_t> posture_report_pack_protobuf(const posture_report& report);
// Packs into the caller's buffer; false when the encoding is empty or larger than capacity.
bool posture_report_pack_protobuf_to_buffer(const posture_report& report, uint8_t* buffer,
                                            size_t* size, size_t capacity);

// Compact JSON with the schema's field names; empty on failure.
std::string dump_pb_report_to_string(const posture_report& report);
// Logs the report's JSON (info).
void dump_pb_report(const posture_report& report);
