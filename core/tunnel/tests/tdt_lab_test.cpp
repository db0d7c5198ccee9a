// The in-tunnel request transport through the real loop and the test PoP process, over DTLS
// and TLS in namespaces, with the PoP's peer duplicating and dropping blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pop-tdt.h"
#include "tdt.h"
#include "tdt_pages.h"
#include "tdt_rig.h"
#include "tunnel_lab.h"

namespace {

using vesk::tdt_test::hex32;
using vesk::tdt_test::PostProbe;
using vesk::test::eventually;
using vesk::tunnel_test::on_loop;
using vesk::tunnel_test::TunnelLab;

// The parameter picks the transport: true runs the lab over DTLS, false over TLS.
class TdtLabTest : public ::testing::TestWithParam<bool> {};

TEST_P(TdtLabTest, RequestsBothWaysCompleteOnceThroughTheLoop) {
  VESK_NEED_ROOT();
  TunnelLab lab(GetParam());
  ASSERT_TRUE(lab.ok());
  auto tdt = vesk::vesklib::createTdt(&lab.link, nullptr);
  // The link gets its transport before lab.start(), so the loop never runs without it; init() then
  // goes through on_loop like the other calls made while the loop runs.
  lab.link.tdt = tdt.get();
  ASSERT_TRUE(lab.start());
  int init = -1;
  ASSERT_TRUE(on_loop(lab, [&] { init = tdt->init(); }));
  ASSERT_EQ(init, 0);
  ASSERT_TRUE(lab.control("tdt echo /lab/echo"));
  ASSERT_TRUE(lab.control("tdt duplicate on"));
  ASSERT_TRUE(lab.control("tdt drop-every 13"));

  // The client's requests: the PoP echoes each body.
  const std::vector<size_t> sizes = {0, 600, 700, 4000};
  std::vector<std::shared_ptr<PostProbe>> requests;
  requests.reserve(sizes.size());
  for (size_t size : sizes) {
    requests.push_back(std::make_shared<PostProbe>("/lab/echo", pop::tdt_pattern_body(size)));
  }
  // One pass sends all four in order of size, which the port check below relies on: body 0 leaves
  // from port 6666, body 4000 from 6669.
  ASSERT_TRUE(on_loop(lab, [&] {
    for (auto& r : requests) EXPECT_NE(tdt->sendRequestAsync(r), 0u);
  }));
  // The PoP's requests to the local server.
  vesk::tdt_test::g_sized_calls = 0;
  ASSERT_TRUE(lab.control("tdt request GET /tdt-test/sized?n=0 0"));
  ASSERT_TRUE(lab.control("tdt request GET /tdt-test/sized?n=1500 0"));
  ASSERT_TRUE(lab.control("tdt request POST /tdt-test/sized?n=5 2000"));

  // Written inside the on_loop callback and read by the polling thread, hence atomic.
  std::atomic<bool> all_ended{false};
  ASSERT_TRUE(eventually(
      [&] {
        on_loop(lab, [&] {
          bool ended = true;
          for (auto& r : requests) ended = ended && r->ended();
          all_ended = ended;
        });
        return all_ended.load() && lab.pop_lines("pop: tdt answer ") >= 3;
      },
      std::chrono::seconds(60)));
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    // Blocks are duplicated and dropped on the way, so a repeated answer would show here as a
    // second completion.
    EXPECT_EQ(requests[i]->completions, 1);
    EXPECT_EQ(requests[i]->failures, 0);
    EXPECT_TRUE(requests[i]->answer == pop::tdt_pattern_body(sizes[i]));
    EXPECT_EQ(lab.pop_lines("pop: tdt request POST /lab/echo from 169.254.254.253 port " +
                            std::to_string(6666 + i)),
              1);
  }
  // Ids follow the order of the control commands. The byte count is the n of the query, not the
  // size of the request: the third posts 2000 bytes and gets 5 back.
  for (const auto& [id, bytes] : {std::pair{1, 0}, std::pair{2, 1500}, std::pair{3, 5}}) {
    EXPECT_EQ(lab.pop_lines("pop: tdt answer " + std::to_string(id) + " status 200 bytes " +
                            std::to_string(bytes) + " sum " +
                            hex32(pop::tdt_body_sum(pop::tdt_pattern_body(size_t(bytes))))),
              1)
        << lab.pop_output();
  }
  // A request handed to the handler twice would make this 4.
  EXPECT_EQ(vesk::tdt_test::g_sized_calls.load(), 3);
  // The loop has to stop first, because destroy() runs here on the test's own thread while the
  // link still points at the transport.
  lab.stop_loop();
  tdt->destroy();
}

std::string transport_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Dtls" : "Tls";
}

// The name function makes the instances end in /Dtls and /Tls instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Transports, TdtLabTest, ::testing::Values(true, false), transport_name);

}  // namespace
