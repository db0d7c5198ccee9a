/*
 * Runs posture collections against a scripted framework and checks the report, the status, the log
 * and the requests the framework received. A test supplies a JSON document of answers, matched by
 * method and by category or signature, and the collector reaches them through OpswatWrapper. The
 * requests land in a trace file, which invokes() reads back in order. The mock-document tests at
 * the end leave the framework out and give vesk_dev_posture_run_test a file or the JSON text
 * itself. Status variables mostly start at 99, so a call that never sets one is noticed.
 */
#include <gtest/gtest.h>

#include "OpswatWrapper.h"
#include "posture-collect.h"
#include "posture-status.h"
#include "posture_fixture.h"
#include "test_support.h"

namespace {

using posture_test::RecordingLogger;
using namespace std::chrono_literals;

// A collection through the wrapper and the stand-in framework, as the worker runs it (without
// the pause between category attempts).
std::unique_ptr<posture_report> collect_through_framework(RecordingLogger& logger, uint64_t bitmask,
                                                          uint32_t* status, bool skip = false) {
  // Lives on this stack frame and is captured by reference below, which holds because the
  // collection has finished when this function returns.
  OpswatWrapper wrapper(logger);
  const posture_query_fn query = [&wrapper](int m, int c, int s, int* code) {
    return wrapper.query(m, c, s, code);
  };
  return vesk_dev_posture_worker_collect(logger, bitmask, skip, query, status, 0ms);
}

// Collections run against the stand-in framework, answering from a fixture document.
class Collect : public ::testing::Test {
 protected:
  // Chooses the trace file before a test body can make a request; each test has its own directory
  // and so starts with an empty trace.
  void SetUp() override { posture_test::use_trace(dir.file("trace")); }

  // Each call overwrites the same fixture.json, so a second collection in a test sees only its own
  // answers.
  std::unique_ptr<posture_report> collect(const std::string& document, uint64_t bitmask,
                                          uint32_t* status, bool skip = false) {
    posture_test::use_fixture(dir.file("fixture.json"), document);
    return collect_from_fixture(bitmask, status, skip);
  }
  // For tests that have already chosen a fixture, such as the golden file.
  std::unique_ptr<posture_report> collect_from_fixture(uint64_t bitmask, uint32_t* status,
                                                       bool skip = false) {
    return collect_through_framework(logger, bitmask, status, skip);
  }
  // Covers all requests since the trace was last emptied, so a test that collects twice and uses
  // indexes has to empty it in between.
  std::vector<std::string> invokes() const {
    return posture_test::trace_lines(dir.file("trace"), "invoke ");
  }

  vesk::test::TempDir dir;
  RecordingLogger logger;
};

// Builds the exact text of a trace line, spaces included, because the lines are compared as
// strings. request(101, "signature", 12) gives `invoke { "input" : { "method" : 101, "signature" :
// 12 } }`. Method 1000 asked by signature also carries skip_connection_check.
std::string request(int method, const char* key, int value) {
  return "invoke { \"input\" : { \"method\" : " + std::to_string(method) + ", \"" + key +
         "\" : " + std::to_string(value) +
         (method == 1000 && std::string(key) == "signature"
              ? ", \"skip_connection_check\" : true } }"
              : " } }");
}

// A document whose category `category` lists one product (signature 5) with this state answer.
std::string one_product(int category, int method, const std::string& state) {
  // Three answers: method 0 lists the product, `method` returns the given state, and method 100
  // returns version 1.0, which is why 1.0 turns up among the expected properties.
  return R"({"machine": false, "answers": [
      {"method": 0, "category": )" +
         std::to_string(category) + R"(, "answer": {"result": {"detected_products": [
        {"signature": 5, "vendor": {"id": 1, "name": "V"}, "product": {"id": 2, "name": "P"}}]}}},
      {"method": )" +
         std::to_string(method) + R"(, "signature": 5, "answer": )" + state + R"(},
      {"method": 100, "signature": 5, "answer": {"result": {"version": "1.0"}}}]})";
}

TEST_F(Collect, EveryCategoryMatchesTheGoldenReport) {
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  uint32_t status = 99;
  const auto report = collect_from_fixture(POSTURE_FRAMEWORK_PRODUCTS, &status);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(status, POSTURE_RESULT_OK);
  // The golden file may end in newlines, which the dumped report does not have.
  std::string golden = vesk::test::read_file(posture_test::fixture("framework-report.golden.json"));
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(dump_pb_report_to_string(*report), golden);
  // Collection order: anti-malware, firewall, disk encryption, patch management, DLP.
  const std::vector<std::string> lists = {request(0, "category", 5), request(0, "category", 7),
                                          request(0, "category", 3), request(0, "category", 12),
                                          request(0, "category", 11)};
  // Keeps only the requests that list a category; the state and version requests for single
  // products come in between and would upset the comparison.
  std::vector<std::string> seen;
  for (const std::string& line : invokes())
    if (line.find("\"category\"") != std::string::npos) seen.push_back(line);
  EXPECT_EQ(seen, lists);
  EXPECT_TRUE(logger.contains("Total time collecting antimalware is "));
  EXPECT_TRUE(logger.contains("msec (9 msec measured by OPSWAT)"));
  EXPECT_TRUE(logger.contains("No running attribute for given product type: 5"));
  EXPECT_TRUE(logger.contains("Worker completed collection, collected 7 products"));
}

TEST_F(Collect, StateMethodPerProduct) {
  // The product with id 3617 is asked whether it runs; the products after it are asked the
  // category's own question again.
  const std::string doc = R"({"machine": false, "answers": [
      {"method": 0, "category": 5, "answer": {"result": {"detected_products": [
        {"signature": 12, "vendor": {"id": 1, "name": "S"}, "product": {"id": 3617, "name": "E"}},
        {"signature": 11, "vendor": {"id": 2, "name": "A"}, "product": {"id": 7, "name": "B"}}]}}},
      {"method": 101, "signature": 12, "answer": {"result": {"running": true, "enabled": false}}},
      {"method": 101, "signature": 11, "answer": {"result": {"running": false, "enabled": true}}},
      {"method": 1000, "answer": {"result": {"enabled": true, "running": false}}},
      {"method": 100, "answer": {"result": {}}}]})";
  uint32_t status = 99;
  auto report = collect(doc, 0x1, &status);
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->products_size(), 2);
  // The answers are chosen so that the attribute shows which question was asked. Signature 12 says
  // running but not enabled, and signature 11, under method 1000, says enabled but not running;
  // each gets its one attribute only if asked the right way.
  EXPECT_EQ(report->products(0).attributes_size(), 1);
  EXPECT_EQ(report->products(1).attributes_size(), 1);
  const auto calls = invokes();
  // One list request, then a state and a version request for each of the two products: 1 + 2 * 2 =
  // 5. Index 1 is therefore the first product's state and index 3 the second's.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], request(101, "signature", 12));
  EXPECT_EQ(calls[3], request(1000, "signature", 11));

  // With the real-time protection check skipped, anti-malware asks "running" too.
  vesk::test::write_file(dir.file("trace"), "");
  // The trace was emptied first, so index 3 again means the second product's state request. Asked
  // through method 101, signature 11 answers running false and gets no attribute.
  report = collect(doc, 0x1, &status, true);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->products(1).attributes_size(), 0);
  EXPECT_EQ(invokes()[3], request(101, "signature", 11));
}

// A disk-encryption product becomes one report entry per location, not one per product, up to a
// limit of 25.
TEST_F(Collect, DiskEncryptionLocations) {
  // Locations /v0 to /v29, five more than the limit, to check both the cut at 25 and the message
  // that names 30 and 25.
  std::string thirty = "[";
  for (int i = 0; i < 30; i++)
    thirty += std::string(i ? "," : "") + R"({"path": "/v)" + std::to_string(i) +
              R"(", "state": "encrypted"})";
  thirty += "]";
  // In `first_attributes`, 1 comes from fully_encrypted and 2 from encryption_active; then follows
  // the location's state: 4 encrypted, 5 suspended, 6 partial, 7 for a missing or unrecognized
  // one. States are case-sensitive, so "Partial" gives 7. An empty locations array still yields
  // one entry, without a state attribute.
  struct probe {
    std::string result;
    int entries;
    std::vector<uint32_t> first_attributes;
    std::vector<std::string> first_properties;
  } cases[] = {
      {R"({"fully_encrypted": true, "encryption_active": true, "locations": )" + thirty + "}",
       25,
       {1, 2, 4},
       {"/v0", "1.0"}},
      // Without a locations array the product gets no entry at all.
      {R"({"fully_encrypted": true})", 0, {}, {}},
      {R"({"encryption_active": true, "locations": []})", 1, {2}, {"1.0"}},
      {R"({"locations": [{"path": "/data", "state": "Partial"}]})", 1, {7}, {"/data", "1.0"}},
      {R"({"locations": [{"path": "/data", "state": "partial"}]})", 1, {6}, {"/data", "1.0"}},
      {R"({"locations": [{}]})", 1, {7}, {"1.0"}},
      {R"({"locations": [{"state": "suspended"}]})", 1, {5}, {"1.0"}},
      {R"({"locations": [{"path": "/x"}]})", 1, {7}, {"/x", "1.0"}},
  };
  for (const probe& p : cases) {
    // A new logger for each row, so a message from one row cannot satisfy the check of another.
    RecordingLogger log;
    posture_test::use_fixture(dir.file("fixture.json"),
                              one_product(3, 1009, R"({"result": )" + p.result + "}"));
    uint32_t status = 99;
    const auto report = collect_through_framework(log, 0x2, &status);
    ASSERT_NE(report, nullptr) << p.result;
    EXPECT_EQ(status, POSTURE_RESULT_OK) << p.result;
    ASSERT_EQ(report->products_size(), p.entries) << p.result;
    // With no entries there is no first product to look at, and products(0) would be out of range.
    if (p.entries == 0) continue;
    const auto& first = report->products(0);
    EXPECT_EQ(first.type(), proto::disk_encryption);
    EXPECT_EQ(first.vendor_name(), "V");
    EXPECT_EQ(std::vector<uint32_t>(first.attributes().begin(), first.attributes().end()),
              p.first_attributes)
        << p.result;
    std::vector<std::string> values;
    for (const auto& property : first.properties()) values.push_back(property.value());
    // The order counts: the path comes first when the location has one, then the version.
    EXPECT_EQ(values, p.first_properties) << p.result;
    if (p.entries == 25) {
      EXPECT_TRUE(
          log.contains("too many disk encryption path (30) up to: (25) - Discarding all the rest"));
    }
  }
}

// A category that keeps failing is asked ten times and then given up, which makes the whole
// collection partial but does not discard the report.
TEST_F(Collect, TenAttemptsThenTheCategoryFails) {
  // The first row fails with the framework's own code, -3, which must reach the log; in the second
  // the call succeeds but its text cannot be parsed, which is logged as -1.
  struct probe {
    const char* answer;
    const char* log;
  } cases[] = {
      {R"("code": -3, "text": "busy")", "update_product_list with error: -3"},
      // The framework answered, but with text that is no JSON: still a failure.
      {R"("text": "<html>")", "update_product_list with error: -1"},
  };
  for (const probe& p : cases) {
    // Each row gets its own directory and trace, so its ten requests are counted from zero.
    vesk::test::TempDir run;
    posture_test::use_trace(run.file("trace"));
    RecordingLogger log;
    posture_test::use_fixture(
        run.file("fixture.json"),
        std::string(R"({"machine": false, "answers": [{"method": 0, "category": 7, )") + p.answer +
            "}]}");
    uint32_t status = 99;
    const auto report = collect_through_framework(log, 0x4, &status);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(status, POSTURE_RESULT_PARTIAL) << p.answer;
    EXPECT_EQ(report->products_size(), 0);
    EXPECT_EQ(posture_test::trace_lines(run.file("trace"), "invoke ").size(), 10u) << p.answer;
    EXPECT_EQ(log.count("Failed to get category: 7, update_product_list: "), 10u);
    // Attempts are numbered from 0, so the tenth is logged as 9.
    EXPECT_TRUE(log.contains("Failed to get category: 7, update_product_list: 9, sleeping"));
    EXPECT_TRUE(log.contains(p.log)) << p.answer;
    EXPECT_TRUE(log.contains("Failed to collect firewall, status=2"));
  }
}

TEST_F(Collect, CategoryAnswersWithAndWithoutAProductList) {
  uint32_t status = 99;
  // A late answer after three failures counts.
  auto report = collect(R"({"machine": false, "answers": [
      {"method": 0, "category": 7, "times": 3, "code": -1},
      {"method": 0, "category": 7, "answer": {"result": {"detected_products": []}}}]})",
                        0x4, &status);
  EXPECT_EQ(status, POSTURE_RESULT_OK);
  // The failing answer is good for three requests and the fourth gets the empty list: 3 + 1 = 4.
  // An empty list is a valid answer, so the status is OK.
  EXPECT_EQ(invokes().size(), 4u);

  // The mask 0x5 selects anti-malware (0x1) and firewall (0x4). The firewall answer has a result
  // without a product list and the anti-malware answer has no result at all; both count as
  // failures, unlike the empty list above.
  report = collect(R"({"machine": false, "answers": [
      {"method": 0, "category": 7, "answer": {"result": {"timing": 3}}},
      {"method": 0, "category": 5, "answer": {"answer": "no result"}}]})",
                   0x5, &status);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(status, POSTURE_RESULT_PARTIAL);
  EXPECT_EQ(logger.count("update_product_list with error: -1"), 2u);
  EXPECT_TRUE(logger.contains("received invalid product json result"));
}

// Incomplete data costs as little as possible: an entry without a usable signature is skipped, and
// a product whose state or version is missing is still reported, without those details.
TEST_F(Collect, ProductsAndAnswersThatAreIncomplete) {
  uint32_t status = 99;
  auto report = collect(R"({"machine": false, "answers": [
      {"method": 0, "category": 7, "answer": {"result": {"detected_products": [
        {}, {"signature": 0, "vendor": {"id": 1}}, {"vendor": {"id": 1, "name": "V"}}, 17,
        {"signature": 21, "vendor": {"id": 201, "name": "N"}, "product": {"id": 2101}}]}}},
      {"method": 1007, "signature": 21, "answer": {"state": "no result member"}},
      {"method": 100, "signature": 21, "code": -6}]})",
                        0x4, &status);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(status, POSTURE_RESULT_OK);
  // The empty object, signature 0, the missing signature and the bare number 17; only signature 21
  // is left.
  EXPECT_EQ(logger.count("Product with empty signature, skipping"), 4u);
  EXPECT_TRUE(
      logger.contains("no product state result for method 1007, signature 21 (query result: 0)"));
  EXPECT_TRUE(logger.contains("Failed to get version!!! (-6)"));
  ASSERT_EQ(report->products_size(), 1);
  EXPECT_EQ(report->products(0).attributes_size(), 0);
  EXPECT_EQ(report->products(0).properties_size(), 0);
  EXPECT_EQ(report->products(0).product_id(), 2101u);
  EXPECT_EQ(report->products(0).product_name(), "");

  // A disk-encryption product without a state answer is left out.
  report = collect(one_product(3, 1009, R"({"nothing": 1})"), 0x2, &status);
  ASSERT_NE(report, nullptr);
  // Unlike the firewall product above, which stays in the report without attributes, a
  // disk-encryption product has no entries unless its state answer lists locations.
  EXPECT_EQ(report->products_size(), 0);
}

TEST_F(Collect, OnlyFrameworkTypesAreCollectable) {
  posture_report report;
  posture_category_status status = POSTURE_CATEGORY_OK;
  // The status starts as OK, so the value checked below must come from this call. The query gives
  // an empty answer because the product type alone should lead to the refusal.
  collect_product_type(logger, proto::client_sdp, 101, &report, &status,
                       [](int, int, int, int*) { return vesk::cjson_ptr(); });
  EXPECT_EQ(status, POSTURE_CATEGORY_NOT_COLLECTABLE);
}

TEST_F(Collect, MockDocument) {
  uint32_t status = 99;
  // The mock run takes no logger argument, so its messages are captured here instead of by the
  // fixture's RecordingLogger.
  vesk::test::LogCapture log;
  auto report =
      vesk_dev_posture_run_test(0xFF, posture_test::fixture("mock-posture.json").c_str(), &status);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(status, POSTURE_RESULT_OK);
  // The whole report is compared as one string, so the order of members counts as well as their
  // values. Adjacent raw literals are joined by the compiler.
  EXPECT_EQ(
      dump_pb_report_to_string(*report),
      R"({"oesis_version":"OESIS_MOCK_0.1","products":[)"
      R"({"type":"antimalware","vendor_id":7,"product_id":70,"properties":[{"id":"version","value":"1.2"}],"attributes":[1],"vendor_name":"Mock AV","product_name":"Mock Antivirus"},)"
      R"({"type":"firewall","vendor_name":"Mock FW"},)"
      R"({"type":"disk_encryption","properties":[{"id":"encrypted_partition","value":"/ [encrypted]"}],"vendor_name":"Mock DE","product_name":"Mock Crypt"},)"
      R"({"type":"patch_management"}],)"
      R"("device_joined_domain":{"on_prem_AD":{"domain_flat":"CORP","domain_full":"corp.example.com","guid":"6f1c0d2e-8a4b-4c3d-9e2f-1a2b3c4d5e6f"},"azure_AD":{"tenant_id":"tenant-1"}}})");
  EXPECT_FALSE(log.contains("Error opening mock file"));

  // Only the selected categories; the path may be the document itself.
  report = vesk_dev_posture_run_test(
      0x4, R"({"firewall": [{"in_running": true}], "antimalware": [{}]})", &status);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(
      dump_pb_report_to_string(*report),
      R"({"oesis_version":"OESIS_MOCK_0.1","products":[{"type":"firewall","attributes":[1]}]})");
  EXPECT_TRUE(log.contains("Error opening mock file {\"firewall\""));
}

// A file cut off in the middle, text that is neither a file nor JSON, an empty file and a null
// pointer all give no report and the same status; only the log tells them apart. The empty file
// ends with the buffer message, as the plain text does.
TEST_F(Collect, MockDocumentsThatDoNotParse) {
  const std::string bad_file = dir.file("bad.json");
  vesk::test::write_file(bad_file, "{\"antimalware\": [");
  const std::string empty_file = dir.file("empty.json");
  vesk::test::write_file(empty_file, "");
  struct probe {
    const char* mock;
    const char* log;
  } cases[] = {
      {bad_file.c_str(), "received invalid posture json"},
      {"{not json", "received invalid posture json (buffer)"},
      {empty_file.c_str(), "received invalid posture json (buffer)"},
      {nullptr, "received empty posture mock json file"},
  };
  for (const probe& p : cases) {
    // Captured anew for each row, so a message from an earlier document cannot make a later check
    // pass.
    vesk::test::LogCapture log;
    uint32_t status = 99;
    EXPECT_EQ(vesk_dev_posture_run_test(0xFF, p.mock, &status), nullptr);
    EXPECT_EQ(status, POSTURE_RESULT_JSON_INVALID);
    // Streaming a null character pointer is undefined, so the null row prints a word instead.
    EXPECT_TRUE(log.contains(p.log)) << (p.mock ? p.mock : "null");
  }
}

}  // namespace
