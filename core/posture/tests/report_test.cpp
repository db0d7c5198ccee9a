/*
 * Checks how a posture report is filled, packed and printed. Products come from a linked list of C
 * records, which the tests build on the heap and which stays the caller's: one list serves several
 * calls and is freed once at the end. Packing is tried into a vector and into a caller's buffer,
 * around the exact size limit. Failures are judged by the result, an empty vector or false,
 * together with the logged message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "posture-report.h"
#include "test_support.h"

namespace {

// Records are made tail first, since each takes its successor as an argument. The two result bytes
// are copied into a heap block of the record's own, so the caller's array may be on the stack;
// null leaves the pointer zero from calloc.
posture_custom_product* custom(uint32_t id, uint8_t enabled, const char* version,
                               const uint8_t* results, posture_custom_product* next) {
  auto* p = static_cast<posture_custom_product*>(std::calloc(1, sizeof(posture_custom_product)));
  p->vendor_id = id;
  p->product_id = id + 1;
  p->enabled = enabled;
  std::snprintf(p->vendor_name, sizeof(p->vendor_name), "vendor %u", id);
  std::snprintf(p->product_name, sizeof(p->product_name), "product %u", id);
  std::snprintf(p->version, sizeof(p->version), "%s", version);
  if (results != nullptr) {
    p->results = static_cast<uint8_t*>(std::malloc(2));
    std::memcpy(p->results, results, 2);
  }
  p->next = next;
  return p;
}

std::vector<uint32_t> attributes(const posture_report& r, int i) {
  return {r.products(i).attributes().begin(), r.products(i).attributes().end()};
}

TEST(PostureReport, CustomProductLists) {
  const uint8_t found_matched[] = {1, 1};
  const uint8_t matched_only[] = {0, 1};
  // Two records although the count says three: the list's end wins.
  posture_custom_product* list =
      custom(1, 1, "2.0", found_matched, custom(3, 0, "", matched_only, nullptr));
  // The second record is disabled and its first result byte is 0, so attribute 1 is missing for
  // every type. Its second byte is 1, which yields attribute 2 for registry and plist but nothing
  // for antimalware and process.
  struct probe {
    int type;
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
  } cases[] = {
      {proto::antimalware, {1}, {}},
      {proto::registry, {1, 2}, {2}},
      {proto::process, {1}, {}},
      {proto::plist, {1, 2}, {2}},
  };
  for (const probe& p : cases) {
    posture_report report;
    add_product_list_to_proto(&report, p.type, list, 3);
    ASSERT_EQ(report.products_size(), 2) << p.type;
    EXPECT_EQ(attributes(report, 0), p.first) << p.type;
    EXPECT_EQ(attributes(report, 1), p.second) << p.type;
    EXPECT_EQ(report.products(0).type(), p.type);
    EXPECT_EQ(report.products(0).vendor_name(), "vendor 1");
    EXPECT_EQ(report.products(0).product_id(), 2u);
    ASSERT_EQ(report.products(0).properties_size(), 1);
    EXPECT_EQ(report.products(0).properties(0).value(), "2.0");
    // An empty version string adds no property at all, rather than a property with an empty value.
    EXPECT_EQ(report.products(1).properties_size(), 0);
  }
  posture_report report;
  // Here the count ends the walk although a second record is linked, the reverse of the case
  // above.
  add_product_list_to_proto(&report, proto::registry, list, 1);
  EXPECT_EQ(report.products_size(), 1);

  vesk::test::LogCapture log;
  add_product_list_to_proto(&report, proto::client_sdp, list, 2);
  // Still the one product of the previous call: an unsupported type adds nothing and leaves the
  // report as it was.
  EXPECT_EQ(report.products_size(), 1);
  EXPECT_TRUE(log.contains("add_product_list_to_proto called with unsupported type (9)"));
  free_custom_product_list(list, 3);
}

TEST(PostureReport, PackingIntoBuffers) {
  posture_report report;
  report.set_oesis_version("4.3.2");
  report.set_capabilities(17399);
  posture_add_os_entry(&report, 3, "12");
  const std::vector<uint8_t> packed = posture_report_pack_protobuf(report);
  ASSERT_FALSE(packed.empty());
  // The buffer has exactly the packed size, so this shows that the limit is inclusive; one byte
  // less fails below.
  std::vector<uint8_t> buffer(packed.size());
  size_t size = 0;
  EXPECT_TRUE(posture_report_pack_protobuf_to_buffer(report, buffer.data(), &size, buffer.size()));
  EXPECT_EQ(size, packed.size());
  EXPECT_EQ(buffer, packed);

  vesk::test::LogCapture log;
  // Cleared so that the size left by the successful call cannot be taken for a result of the
  // failing one.
  size = 0;
  EXPECT_FALSE(
      posture_report_pack_protobuf_to_buffer(report, buffer.data(), &size, packed.size() - 1));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(log.contains("Device posture payload size " + std::to_string(packed.size()) +
                           " exceeds the maximum allowed size"));

  // With no field set the encoding has zero bytes, and that counts as a failure even though it
  // would fit.
  const posture_report empty;
  EXPECT_FALSE(posture_report_pack_protobuf_to_buffer(empty, buffer.data(), &size, buffer.size()));
  EXPECT_TRUE(log.contains("Device posture payload is zero size"));

  // A property without its required value cannot be encoded.
  posture_report broken;
  broken.add_products()->add_properties()->set_id(proto::dtls_cmd_v2::version);
  EXPECT_TRUE(posture_report_pack_protobuf(broken).empty());
  EXPECT_TRUE(log.contains("Failed to serialize posture report request protobuf"));
}

TEST(PostureReport, JsonForTheLog) {
  posture_report report;
  report.set_posture_config_version(7);
  report.set_os_type(proto::OS_LINUX);
  vesk::test::LogCapture log;
  dump_pb_report(report);
  EXPECT_EQ(dump_pb_report_to_string(report),
            R"({"os_type":"OS_LINUX","posture_config_version":7})");
  EXPECT_TRUE(log.contains(
      R"(Device posture protobuf: {"os_type":"OS_LINUX","posture_config_version":7})"));
}

}  // namespace
