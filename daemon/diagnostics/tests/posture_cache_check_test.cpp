// The posture-cache check against the real cache: entries written by the cache's own writer in a
// directory of the test (a valid report, bytes that are no report, one larger than the check's
// buffer, none), the dump handed to the run's artefacts and read back as JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DiagnosticRunOptions.h"
#include "PostureCacheCheck.h"
#include "check_fakes.h"
#include "posture-cache.h"
#include "posture-report.h"
#include "test_support.h"
#include "vesk-crypto.h"

namespace vesk::diag {
namespace {

std::vector<uint8_t> packedReport(int products, const std::string& name = "Example Antivirus") {
  posture_report report;
  report.set_posture_config_version(4);
  for (int i = 0; i < products; ++i) {
    auto* product = report.add_products();
    product->set_type(proto::antimalware);
    product->set_product_name(name);
    product->set_vendor_name("Example AV Labs");
  }
  return posture_report_pack_protobuf(report);
}

class PostureCacheCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon installs the crypto services at start; the cache's digest needs them.
    std::unique_ptr<ICryptoServices> crypto = std::make_unique<OpenSSLCryptoProvider>();
    set_crypto_services(crypto, false);
    set_dp_cache_device_id("diagnostics-test-device");
    set_dp_cache_location(cache_.path().c_str(), DP_CACHE_LOCATION_SYSTEM);
    clear_dp_cache();
    options_.postureCacheEnabled = true;
    options_.artifacts = std::make_shared<DiagnosticArtifacts>(nullptr, base_.path());
  }
  void TearDown() override { clear_dp_cache(); }

  CheckResult run() {
    CheckResult result = check_.run(options_);
    EXPECT_FALSE(result.show_in_ui);
    return result;
  }
  bool cached() const { return ::access(cache_.file("dp_cache").c_str(), F_OK) == 0; }

  vesk::test::TempDir cache_;
  vesk::test::TempDir base_;
  std::unique_ptr<test::ScriptedEnvironment> env_ = test::ScriptedEnvironment::make();
  const detail::PostureCacheCheck check_{env_.get()};
  DiagnosticRunOptions options_;
};

TEST_F(PostureCacheCheckTest, AValidReportIsDumpedAsJson) {
  const std::vector<uint8_t> report = packedReport(2);
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  ASSERT_TRUE(cached());
  const CheckResult result = run();
  ASSERT_EQ(result.status, CheckStatus::pass) << result.summary << " " << result.evidence;
  const std::string path = result.summary.substr(std::string("Full posture dump: ").size());
  EXPECT_EQ(result.summary, "Full posture dump: " + path);
  EXPECT_EQ(result.evidence, "Cached protobuf size: " + std::to_string(report.size()) +
                                 " bytes. Full dump path: " + path);
  EXPECT_EQ(path.rfind(base_.path() + "/", 0), 0u) << path;
  const nlohmann::json dump = nlohmann::json::parse(vesk::test::read_file(path));
  EXPECT_EQ(dump.at("posture_config_version"), 4);
  ASSERT_EQ(dump.at("products").size(), 2u);
  EXPECT_EQ(dump.at("products").at(1).at("product_name"), "Example Antivirus");
  // A read leaves a usable entry in place.
  EXPECT_TRUE(cached());

  // Without anywhere to write the dump, the sizes tell the outcome.
  options_.artifacts.reset();
  const CheckResult unwritten = run();
  EXPECT_EQ(unwritten.status, CheckStatus::warn);
  EXPECT_EQ(unwritten.summary,
            "Cached device posture was read, but the full dump file could not be written.");
  EXPECT_EQ(unwritten.evidence, "Cached protobuf size: " + std::to_string(report.size()) +
                                    " bytes. Dump size: " +
                                    std::to_string(vesk::test::read_file(path).size()) + " chars.");
}

// A product name that is no UTF-8 (an overlong form, which the JSON printer copies as it is)
// still gives a dump that is JSON.
TEST_F(PostureCacheCheckTest, NamesThatAreNoUtf8) {
  const std::vector<uint8_t> report = packedReport(1, "Antivirus \xc0\xba \xc3\xa9");
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  const CheckResult result = run();
  ASSERT_EQ(result.status, CheckStatus::pass) << result.evidence;
  const std::string path = result.summary.substr(std::string("Full posture dump: ").size());
  const nlohmann::json dump = nlohmann::json::parse(vesk::test::read_file(path));
  EXPECT_EQ(dump.at("products").at(0).at("product_name"), "Antivirus \uFFFD\uFFFD \u00e9")
      << vesk::test::read_file(path);
}

TEST_F(PostureCacheCheckTest, DisabledEmptyGarbageAndOversized) {
  const std::vector<uint8_t> report = packedReport(1);
  write_dp_to_cache(report.data(), static_cast<int32_t>(report.size()), 4, 0x7);
  options_.postureCacheEnabled = false;
  const CheckResult disabled = run();
  EXPECT_EQ(disabled.status, CheckStatus::skipped);
  EXPECT_EQ(disabled.summary, "Device posture cache is disabled in the runtime configuration.");
  EXPECT_EQ(disabled.evidence,
            "device_posture_cache_enabled=false; matching the vesklib context gate before "
            "read_dp_from_cache.");
  EXPECT_TRUE(cached());
  options_.postureCacheEnabled = true;

  const std::string noData =
      "Vesklib read_dp_from_cache returned no protobuf data while "
      "device_posture_cache_enabled=true.";
  clear_dp_cache();
  const CheckResult empty = run();
  EXPECT_EQ(empty.status, CheckStatus::skipped);
  EXPECT_EQ(empty.summary, "No valid cached device posture was available.");
  EXPECT_EQ(empty.evidence, noData);

  // Bytes that are no report: a field tag whose varint never ends.
  const std::vector<uint8_t> garbage(16, 0xff);
  write_dp_to_cache(garbage.data(), static_cast<int32_t>(garbage.size()), 4, 0x7);
  const CheckResult unparsed = run();
  EXPECT_EQ(unparsed.status, CheckStatus::warn);
  EXPECT_EQ(unparsed.summary, "Cached device posture could not be parsed.");
  EXPECT_EQ(unparsed.evidence, "Cached protobuf size: 16 bytes.");

  // An entry larger than the buffer is no data; nothing is written past the buffer.
  const std::vector<uint8_t> large = packedReport(400);
  ASSERT_GT(large.size(), detail::PostureCacheCheck::kBufferSize);
  write_dp_to_cache(large.data(), static_cast<int32_t>(large.size()), 4, 0x7);
  ASSERT_TRUE(cached());
  const CheckResult oversized = run();
  EXPECT_EQ(oversized.status, CheckStatus::skipped);
  EXPECT_EQ(oversized.evidence, noData);
}

}  // namespace
}  // namespace vesk::diag
