// Wi-Fi link quality: the signal window's classification, the nl80211 reply handlers on
// replies built with libnl, and the query on this machine, which has no wireless device (the
// kernel here has no mac80211_hwsim to make one).
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <string>
#include <vector>

#include "lab.h"
#include "test_support.h"
#include "vesk-unique.h"
#include "wifi-link.h"

namespace {

using vesk::Nl80211LinkQuery;
using vesk::WifiSignalWindow;

constexpr int64_t kSecond = 1000000000LL;

TEST(WifiSignalWindow, FollowsEveryTransitionWithHysteresis) {
  struct Case {
    int from;
    double average;
    int to;
  };
  // With the defaults (poor below -75, hysteresis 3, good from -67).
  const Case cases[] = {
      {vesk::kWifiUnknown, -70, vesk::kWifiFair}, {vesk::kWifiUnknown, -66, vesk::kWifiGood},
      {vesk::kWifiUnknown, -76, vesk::kWifiPoor}, {vesk::kWifiFair, -64, vesk::kWifiGood},
      {vesk::kWifiFair, -65, vesk::kWifiFair},    {vesk::kWifiFair, -75.5, vesk::kWifiPoor},
      {vesk::kWifiGood, -67, vesk::kWifiGood},    {vesk::kWifiGood, -67.5, vesk::kWifiFair},
      {vesk::kWifiPoor, -72, vesk::kWifiFair},    {vesk::kWifiPoor, -72.5, vesk::kWifiPoor},
      {vesk::kWifiPoor, -64, vesk::kWifiGood},
  };
  // The starting quality is reached with one sample, then the window is moved past it.
  const double start[] = {0, -80, -70, -60};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " at " + std::to_string(c.average));
    WifiSignalWindow window({});
    int64_t t = 100 * kSecond;
    if (c.from != vesk::kWifiUnknown) {
      window.addSample(t, start[c.from]);
      ASSERT_EQ(window.quality(), c.from);
      t += 9 * kSecond;  // the first sample ages out as the next one arrives
    }
    window.addSample(t, c.average);
    EXPECT_EQ(window.quality(), c.to);
  }
}

TEST(WifiSignalWindow, SamplesAgeOutAtTheWindowsEdge) {
  WifiSignalWindow window({});
  window.addSample(0, -60);
  window.addSample(1 * kSecond, -70);
  EXPECT_DOUBLE_EQ(*window.average(), -65);
  window.evaluate(8 * kSecond);  // exactly at the edge: both stay
  EXPECT_DOUBLE_EQ(*window.average(), -65);
  window.evaluate(8 * kSecond + 1);
  EXPECT_DOUBLE_EQ(*window.average(), -70);
  window.evaluate(10 * kSecond);
  EXPECT_FALSE(window.average().has_value());
  EXPECT_EQ(window.quality(), vesk::kWifiUnknown);

  // A poorer threshold in a new configuration applies at the next evaluation.
  window.addSample(20 * kSecond, -70);
  EXPECT_EQ(window.quality(), vesk::kWifiFair);
  window.setConfig({-65.0, 3.0, 8});
  window.evaluate(20 * kSecond);
  EXPECT_EQ(window.quality(), vesk::kWifiPoor);
  window.reset();
  EXPECT_EQ(window.quality(), vesk::kWifiUnknown);
  EXPECT_FALSE(window.average().has_value());

  for (int q : {0, 4, -1}) EXPECT_STREQ(vesk::wifiQualityName(q), "unknown");
  EXPECT_STREQ(vesk::wifiQualityName(1), "poor");
  EXPECT_STREQ(vesk::wifiQualityName(2), "fair");
  EXPECT_STREQ(vesk::wifiQualityName(3), "good");
}

using nl_msg_ptr = vesk::fn_unique_ptr<nl_msg, nlmsg_free>;

// A reply as the kernel's nl80211 family sends it.
nl_msg_ptr reply(uint8_t command) {
  nl_msg_ptr message(nlmsg_alloc());
  genlmsg_put(message.get(), 0, 0, 0x1c, 0, 0, command, 1);
  return message;
}

nl_msg_ptr scan_reply(uint32_t status, const std::vector<uint8_t>& elements) {
  nl_msg_ptr message = reply(NL80211_CMD_NEW_SCAN_RESULTS);
  nlattr* bss = nla_nest_start(message.get(), NL80211_ATTR_BSS);
  const uint8_t bssid[6] = {0x02, 0x00, 0x5e, 0x10, 0xaa, 0xff};
  nla_put(message.get(), NL80211_BSS_BSSID, 6, bssid);
  if (status != 0xff) nla_put_u32(message.get(), NL80211_BSS_STATUS, status);
  nla_put(message.get(), NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(elements.size()),
          elements.data());
  nla_nest_end(message.get(), bss);
  return message;
}

std::vector<uint8_t> elements_with_ssid(const std::string& ssid) {
  std::vector<uint8_t> e = {3, 1, 6};  // a channel element first
  e.push_back(0);
  e.push_back(static_cast<uint8_t>(ssid.size()));
  e.insert(e.end(), ssid.begin(), ssid.end());
  return e;
}

TEST(Nl80211Replies, FillTheRecord) {
  Nl80211LinkQuery query{};
  nl_msg_ptr interface = reply(NL80211_CMD_NEW_INTERFACE);
  nla_put_string(interface.get(), NL80211_ATTR_IFNAME, "wlan0");
  nla_put_u32(interface.get(), NL80211_ATTR_IFINDEX, 7);
  Nl80211LinkQuery::onInterface(interface.get(), &query);
  EXPECT_STREQ(query.interfaceName, "wlan0");
  EXPECT_EQ(query.interfaceIndex, 7);

  // Another access point seen in the scan changes nothing; the associated one is taken.
  Nl80211LinkQuery::onScan(scan_reply(0xff, elements_with_ssid("neighbour")).get(), &query);
  EXPECT_STREQ(query.ssid, "");
  Nl80211LinkQuery::onScan(
      scan_reply(NL80211_BSS_STATUS_ASSOCIATED, elements_with_ssid("corp-wifi")).get(), &query);
  EXPECT_STREQ(query.ssid, "corp-wifi");
  EXPECT_STREQ(query.bssidText, "02:00:5e:10:aa:ff");
  EXPECT_EQ(query.ssidError, 0);

  nl_msg_ptr station = reply(NL80211_CMD_NEW_STATION);
  nlattr* info = nla_nest_start(station.get(), NL80211_ATTR_STA_INFO);
  nla_put_u8(station.get(), NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-61));
  nla_nest_end(station.get(), info);
  Nl80211LinkQuery::onStation(station.get(), &query);
  EXPECT_EQ(query.signal, -61);
}

TEST(Nl80211Replies, OverlongSsidOrMissingParts) {
  vesk::test::LogCapture log;
  Nl80211LinkQuery query{};
  Nl80211LinkQuery::onScan(
      scan_reply(NL80211_BSS_STATUS_IBSS_JOINED, elements_with_ssid(std::string(33, 's'))).get(),
      &query);
  EXPECT_EQ(query.ssidError, 1);
  EXPECT_STREQ(query.ssid, "");
  EXPECT_TRUE(log.contains("Invalid SSID length encountered"));

  // An element whose length runs past the end ends the walk without an SSID.
  std::vector<uint8_t> cut = {0, 20, 'a', 'b'};
  Nl80211LinkQuery other{};
  Nl80211LinkQuery::onScan(scan_reply(NL80211_BSS_STATUS_ASSOCIATED, cut).get(), &other);
  EXPECT_STREQ(other.ssid, "");
  EXPECT_EQ(other.ssidError, 0);

  Nl80211LinkQuery::onScan(reply(NL80211_CMD_NEW_SCAN_RESULTS).get(), &other);
  EXPECT_TRUE(log.contains("bss info missing!"));
  Nl80211LinkQuery::onStation(reply(NL80211_CMD_NEW_STATION).get(), &other);
  EXPECT_TRUE(log.contains("sta stats missing!"));
}

TEST(Nl80211Query, WithoutWirelessTheQueryFails) {
  VESK_NEED_ROOT();
  vesk::test::Netns netns("wifi");
  ASSERT_TRUE(netns.ok());
  vesk::test::LogCapture log;
  int rc = 0;
  Nl80211LinkQuery query{};
  netns.run([&] { rc = query.query(); });
  EXPECT_LT(rc, 0);
  // A kernel with nl80211 refuses the scan of interface 0; one without it has no such family.
  if (log.contains("nl80211 not found.")) {
    EXPECT_EQ(rc, -2);
  } else {
    EXPECT_TRUE(log.contains("command failed: ")) << "rc " << rc;
  }
}

}  // namespace
