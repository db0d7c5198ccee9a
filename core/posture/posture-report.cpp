/*
 * Turns the client's custom product records into protobuf products and encodes a report as bytes
 * or JSON. The records form a linked list that comes with a separate count, and both appending and
 * freeing stop at whichever ends first. Packing into a caller's buffer builds on the byte encoding
 * and the logged dump on the JSON text, so a failure below shows up there as an empty value.
 */
#include "posture-report.h"

#include <cstdlib>
#include <cstring>

#include "vesk-log-modules.h"

namespace {

constexpr int kVersionProperty = 1;

// A text that fills its array needs no terminator: 128 bytes without a zero give a string of 128
// characters.
std::string bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

}  // namespace

void add_product_list_to_proto(posture_report* report, int type, const posture_custom_product* head,
                               uint32_t count) {
  if (type != proto::antimalware && type != proto::registry && type != proto::process &&
      type != proto::plist) {
    VLOG_E(&ld_posture, "add_product_list_to_proto called with unsupported type (%d)", type);
    return;
  }
  const posture_custom_product* record = head;
  for (uint32_t i = 0; i < count && record != nullptr; i++, record = record->next) {
    proto::dtls_cmd_v2::DevicePostureProduct* product = report->add_products();
    product->set_vendor_id(record->vendor_id);
    product->set_product_id(record->product_id);
    product->set_type(static_cast<proto::device_posture_product_type>(type));
    product->set_vendor_name(bounded(record->vendor_name, sizeof(record->vendor_name)));
    product->set_product_name(bounded(record->product_name, sizeof(record->product_name)));
    // Anti-malware takes attribute 1 from enabled; the other types read the results bytes and get
    // no attributes when results is null. A registry record with bytes 1 and 0 gets attribute 1
    // alone, and a process record never gets attribute 2.
    if (type == proto::antimalware) {
      if (record->enabled != 0) product->add_attributes(1);
    } else if (record->results != nullptr) {
      if (record->results[0] != 0) product->add_attributes(1);
      if (type != proto::process && record->results[1] != 0) product->add_attributes(2);
    }
    const std::string version = bounded(record->version, sizeof(record->version));
    if (!version.empty()) {
      proto::dtls_cmd_v2::DevicePostureProperty* property = product->add_properties();
      property->set_id(
          static_cast<proto::dtls_cmd_v2::device_posture_property_id>(kVersionProperty));
      property->set_value(version);
    }
  }
}

void free_custom_product_list(posture_custom_product* head, uint32_t count) {
  posture_custom_product* record = head;
  for (uint32_t i = 0; i < count && record != nullptr; i++) {
    // The link has to be read before the record that holds it is freed.
    posture_custom_product* next = record->next;
    std::free(record->results);
    std::free(record);
    record = next;
  }
}

std::vector<uint8_t> posture_report_pack_protobuf(const posture_report& report) {
  std::string bytes;
  if (!report.IsInitialized() || !report.SerializeToString(&bytes)) {
    VLOG_E(&ld_posture, "Failed to serialize posture report request protobuf");
    return {};
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool posture_report_pack_protobuf_to_buffer(const posture_report& report, uint8_t* buffer,
                                            size_t* size, size_t capacity) {
  const std::vector<uint8_t> bytes = posture_report_pack_protobuf(report);
  if (bytes.empty()) {
    VLOG_E(&ld_posture, "Device posture payload is zero size");
    return false;
  }
  if (bytes.size() > capacity) {
    VLOG_E(&ld_posture, "Device posture payload size %zu exceeds the maximum allowed size",
           bytes.size());
    return false;
  }
  // Buffer and size are written only after both checks, so a false return leaves them as they
  // were.
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return true;
}

std::string dump_pb_report_to_string(const posture_report& report) {
  std::string json;
  posture_report_to_json(report, false, &json);
  return json;
}

void dump_pb_report(const posture_report& report) {
  const std::string json = dump_pb_report_to_string(report);
  if (!json.empty()) VLOG_I(&ld_posture, "Device posture protobuf: %s", json.c_str());
}
