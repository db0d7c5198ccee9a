// What a registration answer leaves in the context: the message rules' reading is tested with
// them (core/messages); here the effects on the context and the daemon's callbacks.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "connect_test_util.h"
#include "tunnel-register.h"
#include "vesk-errors.h"
#include "vesk-pop-services.h"

namespace {

using vesk::tunnel_test::ConnectRecord;

// Starts as a complete answer for a VPN user, with addresses but no account range, domains or PoP;
// each test adds or removes what it needs. resp points into the two vectors, so an Answer must not
// be copied.
struct Answer {
  Proto__DtlsCmdV2__RegisterVpnClientResp resp;
  std::vector<std::string> domains;
  std::vector<char*> domain_ptrs;
  Answer() {
    proto__dtls_cmd_v2__register_vpn_client_resp__init(&resp);
    // Optional scalars count only when their has_ flag is set. is_site itself keeps the 0 from
    // init, which says "not a site".
    resp.has_is_site = 1;
    resp.has_ip = resp.has_dns_server1 = resp.has_dns_server2 = 1;
    resp.ip = inet_addr("10.200.0.9");
    resp.dns_server1 = inet_addr("10.200.0.1");
    resp.dns_server2 = inet_addr("10.200.0.2");
  }
  void range(const char* from, const char* to) {
    resp.has_account_srv_from = resp.has_account_srv_to = 1;
    resp.account_srv_from = inet_addr(from);
    resp.account_srv_to = inet_addr(to);
  }
  void set_domains(int n) {
    domains.clear();
    for (int i = 0; i < n; i++) domains.push_back("d" + std::to_string(i) + ".test");
    domain_ptrs.clear();
    // The pointers are taken in a second loop, once all strings are in place: a push_back that
    // grows the vector moves them and would leave earlier pointers dangling.
    for (std::string& d : domains) domain_ptrs.push_back(d.data());
    resp.n_dns_domains = domain_ptrs.size();
    resp.dns_domains = domain_ptrs.data();
  }
};

// Fills the context and the PoP services range with old values first, so a test can tell whether
// an answer replaced them, cleared them to 0 or left them alone.
class RegisterAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = vesk::tunnel_test::make_test_context(&record_);
    ctx_->internal_ip = inet_addr("10.1.1.1");
    ctx_->dns_server1 = ctx_->dns_server2 = inet_addr("10.1.1.53");
    update_pop_services_addresses(ipv4_range{inet_addr("10.9.9.0"), inet_addr("10.9.9.255")});
  }
  // The range is not part of ctx_ and would outlive the test, so it is reset here.
  void TearDown() override { update_pop_services_addresses(ipv4_range{0, 0}); }
  // The context is given a pointer to this record; declared first, it is destroyed after the
  // context.
  ConnectRecord record_;
  std::unique_ptr<VeskContext> ctx_;
};

TEST_F(RegisterAnswer, AVpnUserTakesTheTunnelAndThePop) {
  Answer a;
  a.range("10.20.0.0", "10.20.0.255");
  // More than the context keeps: of d0 to d39 the first 32 are taken, so index 31, d31.test, is
  // the last.
  a.set_domains(40);
  // protobuf-c string fields are plain char*, so the names live in writable arrays that outlast
  // the calls.
  char name[] = "fra-3";
  char group[] = "production";
  a.resp.pop_name = name;
  a.resp.has_pop_id = 1;
  a.resp.pop_id = 33;
  a.resp.pop_group = group;
  a.resp.has_worker_id = 1;
  a.resp.worker_id = 5;
  a.resp.has_is_china_pop = a.resp.is_china_pop = 1;
  a.resp.has_client_src_ip = 1;
  a.resp.client_src_ip = inet_addr("198.51.100.4");
  ASSERT_EQ(register_handle_response(ctx_.get(), &a.resp, -1), 0);
  EXPECT_EQ(ctx_->internal_ip, inet_addr("10.200.0.9"));
  EXPECT_EQ(ctx_->dns_server2, inet_addr("10.200.0.2"));
  EXPECT_EQ(ctx_->num_dns_domains, 32);
  EXPECT_EQ(ctx_->dns_domains[31], "d31.test");
  EXPECT_TRUE(ctx_->dns_domain_set[31]);
  EXPECT_EQ(ctx_->tunnel.worker_id, 5);
  EXPECT_EQ(ctx_->tunnel.pop_name, "fra-3");
  EXPECT_EQ(ctx_->tunnel.pop_id, 33u);
  EXPECT_TRUE(ctx_->is_production);
  EXPECT_EQ(ctx_->formation_name, "production");
  EXPECT_EQ(ctx_->external_ip, inet_addr("198.51.100.4"));
  EXPECT_EQ(record_.servers, std::vector<std::string>{"fra-3|33|production"});
  EXPECT_EQ(record_.region_notices, 1);
  EXPECT_EQ(pop_services_get_range().first, inet_addr("10.20.0.0"));

  // The next answer replaces the domains and the PoP; a group other than "production" is none.
  a.set_domains(1);
  char other[] = "canary";
  a.resp.pop_group = other;
  a.resp.has_is_china_pop = 0;
  a.resp.has_client_src_ip = 0;
  ASSERT_EQ(register_handle_response(ctx_.get(), &a.resp, -1), 0);
  EXPECT_EQ(ctx_->num_dns_domains, 1);
  // The first answer had filled 32 entries; the flags beyond the new count must be cleared, or old
  // domains would still look set.
  EXPECT_FALSE(ctx_->dns_domain_set[1]);
  EXPECT_FALSE(ctx_->is_production);
  EXPECT_EQ(ctx_->formation, int(formation_from_str("canary")));
  // An answer without a source address clears the earlier one.
  EXPECT_EQ(ctx_->external_ip, 0u);
}

TEST_F(RegisterAnswer, WithoutARangeTheAddressesAreClearedAndTheRangeIsTheDefault) {
  Answer a;
  ASSERT_EQ(register_handle_response(ctx_.get(), &a.resp, -1), 0);
  EXPECT_EQ(ctx_->internal_ip, 0u);
  EXPECT_EQ(ctx_->dns_server1, 0u);
  EXPECT_EQ(ctx_->dns_server2, 0u);
  EXPECT_EQ(pop_services_get_range().first, pop_services_default_range().first);
  EXPECT_TRUE(record_.servers.empty());  // no PoP identity in the answer
}

// Being a site outweighs the range: although one is given, the addresses are cleared and the
// default range applies.
TEST_F(RegisterAnswer, ASiteClearsTheTunnelAddresses) {
  Answer a;
  a.resp.is_site = 1;
  a.range("10.20.0.0", "10.20.0.255");
  ASSERT_EQ(register_handle_response(ctx_.get(), &a.resp, -1), 0);
  EXPECT_EQ(ctx_->internal_ip, 0u);
  EXPECT_EQ(ctx_->dns_server1, 0u);
  EXPECT_EQ(pop_services_get_range().first, pop_services_default_range().first);
}

// One missing DNS server refuses the whole answer before anything is written, so the values from
// SetUp are all still there.
TEST_F(RegisterAnswer, AnIncompleteAnswerChangesNothing) {
  Answer a;
  a.resp.has_dns_server2 = 0;
  a.range("10.20.0.0", "10.20.0.255");
  EXPECT_EQ(register_handle_response(ctx_.get(), &a.resp, -1), -ERR_ARG);
  EXPECT_EQ(ctx_->internal_ip, inet_addr("10.1.1.1"));
  EXPECT_EQ(pop_services_get_range().first, inet_addr("10.9.9.0"));
  EXPECT_TRUE(record_.notices.empty());
}

}  // namespace
