// The dataflow enumerations and the hardware-metrics report: validity tests, display names and
// first values of the enumerations, and the report's byte examples.
#include "measures_dem_client.pb.h"
#include "proto/dataflow/enums.pb.h"
#include "proto/dataflow/options.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

namespace df = proto::dataflow;
namespace measures = proto::dataflow::measures;

// The last number each enumeration takes and the first it refuses, and the first value.
TEST(DataflowEnumerations, ValidityEdgesAndFirstValues) {
  struct Case {
    const char* enumeration;
    bool (*is_valid)(int);
    const google::protobuf::EnumDescriptor* (*descriptor)();
    int first;
    int last;
  };
  const Case cases[] = {
      {"DeviceTypeEnum", df::DeviceTypeEnum_IsValid, df::DeviceTypeEnum_descriptor, 0, 6},
      {"WifiFrequencyBand", df::WifiFrequencyBand_IsValid, df::WifiFrequencyBand_descriptor, 1, 3},
      {"WifiAuthType", df::WifiAuthType_IsValid, df::WifiAuthType_descriptor, 1, 3},
      {"NetworkConnectionType", df::NetworkConnectionType_IsValid,
       df::NetworkConnectionType_descriptor, 0, 3},
      {"WifiMetricsUnavailableReason", df::WifiMetricsUnavailableReason_IsValid,
       df::WifiMetricsUnavailableReason_descriptor, 0, 5},
      {"WifiPhyMode", df::WifiPhyMode_IsValid, df::WifiPhyMode_descriptor, 0, 9},
      {"NetworkConnectionSecurity", df::NetworkConnectionSecurity_IsValid,
       df::NetworkConnectionSecurity_descriptor, 0, 21},
      {"WifiChannelWidth", df::WifiChannelWidth_IsValid, df::WifiChannelWidth_descriptor, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enumeration);
    EXPECT_FALSE(c.is_valid(c.first - 1));
    EXPECT_TRUE(c.is_valid(c.first));
    EXPECT_TRUE(c.is_valid(c.last));
    EXPECT_FALSE(c.is_valid(c.last + 1));
    EXPECT_EQ(c.descriptor()->value(0)->number(), c.first);
  }
  EXPECT_TRUE(measures::DemHardwareMetricsReport_MetricSource_IsValid(1));
  EXPECT_FALSE(measures::DemHardwareMetricsReport_MetricSource_IsValid(2));
  EXPECT_EQ(measures::DemHardwareMetricsReport::MetricSource_Name(
                measures::DemHardwareMetricsReport::EDGEBOX),
            "EDGEBOX");
}

// Display names are option data of the value descriptors, exactly as written.
TEST(DataflowEnumerations, DisplayNames) {
  auto display = [](const google::protobuf::EnumDescriptor* e, int number) {
    return e->FindValueByNumber(number)->options().GetExtension(df::display_name);
  };
  EXPECT_EQ(display(df::WifiChannelWidth_descriptor(), df::WIFI_CHANNEL_WIDTH_80_PLUS_80),
            "80+80 MHz");
  EXPECT_EQ(display(df::WifiChannelWidth_descriptor(), df::WIFI_CHANNEL_WIDTH_20_NOHT),
            "20 MHz (No-HT)");
  EXPECT_EQ(display(df::NetworkConnectionSecurity_descriptor(),
                    df::CONNECTION_SECURITY_WPA3_ENTERPRISE_192_BIT),
            "WPA3 Enterprise 192-bit");
  EXPECT_EQ(display(df::DeviceTypeEnum_descriptor(), df::IOT), "IoT");
  EXPECT_EQ(display(df::WifiFrequencyBand_descriptor(), df::FREQ_BAND_2_4_GHZ), "2.4GHz");
  // The report's own enumeration carries none.
  EXPECT_FALSE(measures::DemHardwareMetricsReport_MetricSource_descriptor()
                   ->value(0)
                   ->options()
                   .HasExtension(df::display_name));
}

TEST(HardwareMetricsSchema, ByteExamples) {
  check_wire_table({
      wire_case<measures::HardwareMetrics>(
          "nothing set", [](auto&) {}, ""),
      wire_case<measures::HardwareMetrics>(
          "a negative signal strength takes ten bytes",
          [](auto& m) { m.set_wifi_signal_strength(-60); }, "18 C4 FF FF FF FF FF FF FF FF 01"),
      wire_case<measures::WifiMetrics>(
          "a band that was never set reads 2.4 GHz", [](auto&) {}, "",
          [](const measures::WifiMetrics& m) {
            EXPECT_FALSE(m.has_band());
            EXPECT_EQ(m.band(), df::FREQ_BAND_2_4_GHZ);
          }),
      wire_case<measures::WifiMetrics>(
          "band 0 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(4, 0); }, "20 00",
          [](const measures::WifiMetrics& m) {
            EXPECT_FALSE(m.has_band());
            EXPECT_EQ(m.band(), df::FREQ_BAND_2_4_GHZ);
          }),
      wire_case<measures::NetworkAdapterMetrics>(
          "security 22 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(3, 22); }, "18 16"),
      wire_case<measures::DemHardwareMetricsReport>(
          "source and origin are written although they hold the first values",
          [](auto& m) {
            m.set_source(measures::DemHardwareMetricsReport::CLIENT);
            m.set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
          },
          "18 00 38 00"),
      wire_case<measures::DemHardwareMetricsReport>(
          "source 1 is EDGEBOX",
          [](auto& m) { m.set_source(measures::DemHardwareMetricsReport::EDGEBOX); }, "18 01"),
      wire_case<measures::DemHardwareMetricsReport>(
          "source 5 is kept after the known fields",
          [](auto& m) {
            m.set_device_id(2);
            m.mutable_unknown_fields()->AddVarint(3, 5);
          },
          "18 05 10 02",
          [](const measures::DemHardwareMetricsReport& m) {
            EXPECT_FALSE(m.has_source());
            EXPECT_EQ(m.source(), measures::DemHardwareMetricsReport::CLIENT);
          })
          .writes("10 02 18 05"),
      wire_case<measures::HardwareMetrics>(
          "an adapter given twice is merged field by field",
          [](auto& m) {
            m.mutable_network_adapter()->set_interface_name("a");
            m.mutable_network_adapter()->set_tx_rate_kbps(7);
          },
          "2A 03 12 01 61 2A 02 20 07")
          .writes("2A 05 12 01 61 20 07"),
  });
}

}  // namespace
}  // namespace vesk_dem_schema_test
