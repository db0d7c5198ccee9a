// The class-based client core end to end: a connect through the test PoP in namespaces of the
// lab, the stored token's sign-in through the unauthenticated tunnel to the identity stand-in,
// the answer's network applied by the daemon's platform network, and the disconnect that puts
// DNS and routes back. Real library, tunnel, platform network and storage; the client side runs
// with private /etc, /run and /opt.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ClientCore.h"
#include "IPlatformStorage.h"
#include "LinuxPlatformNetwork.h"
#include "LinuxPlatformStorage.h"
#include "PlatformAdapter.h"
#include "common/ipc.pb-c.h"
#include "lab.h"
#include "platform-ops.h"
#include "session-driver.h"
#include "test_support.h"
#include "tunnel_test_util.h"
#include "vesk-api.h"
#include "vesk-cred.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-network-api.h"
#include "vesk-pop-services.h"

namespace {

using vesk::test::eventually;

constexpr char kPopAddress[] = "10.206.1.2";
constexpr char kIdentityHost[] = "id.vesk.test";
// Sits on the loopback device of the server node, so the client can only get there through the
// PoP.
constexpr char kIdentityAddress[] = "10.206.9.80";
// What the test PoP's registration and the identity stand-in give the client.
constexpr char kTunnelAddress[] = "10.200.0.2";
// Set on the PoP's end of the tunnel; the client's resolv.conf must name it while connected.
constexpr char kTunnelDns[] = "10.200.0.1";
constexpr char kUser[] = "demo@demo.vesk.test";

// Empty until make() has run, which must come before the PoP is started with it; dropped at the
// end of the test.
vesk::tunnel_test::SuiteChain g_pop_chain;

// The identity stand-in's certificate under a CA of this test, trusted only by the library's
// CA setting.
bool make_identity_certificate(const vesk::test::TempDir& dir) {
  const std::string& d = dir.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  vesk::test::write_file(d + "/id.ext", std::string("basicConstraints=CA:FALSE\n") +
                                            "subjectAltName=DNS:" + kIdentityHost + "\n");
  std::string out;
  // Three steps joined by "&&", so the first failure ends the chain: a self-signed CA, a key and
  // signing request for the identity host, and the CA's signature over that request. The extension
  // file adds the host as subjectAltName, the field a TLS client checks the name against.
  const int rc = vesk::test::run_command(
      "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -subj /CN=vesk-test-id-ca " +
          "-days 1 -addext basicConstraints=critical,CA:TRUE " +
          "-addext keyUsage=critical,keyCertSign -out ca.pem && openssl req -new" + ec +
          "-keyout id.key -subj /CN=" + kIdentityHost + " -out id.csr && openssl x509 -req " +
          "-in id.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile id.ext " +
          "-out id.pem 2>&1",
      &out);
  // Prints openssl's output on failure, while the returned bool lets the caller stop the test.
  EXPECT_EQ(rc, 0) << out;
  return rc == 0;
}

// protobuf-c declares its string fields as plain char*, hence the casts; packing only reads them.
// The buffer takes its size from get_packed_size for the same message, so no field may change
// between the two calls.
std::string packed_connect() {
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.server_addr = const_cast<char*>(kPopAddress);
  cfg.account = const_cast<char*>("demo");
  std::string out(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Runs the real checks and turns just one result, the missing internet, into success; other errors
// still fail the connect.
int connected_preflight(void* context, const connect_arg* args, tunnel_info* info) {
  const int rc = vesk_network_preflight_checks(context, args, info);
  return rc == -ERR_NO_CONNECTIVITY ? 0 : rc;  // the lab has no internet to find
}

std::string command_output(const std::string& command) {
  std::string out;
  vesk::test::run_command(command, &out);
  return out;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A load error and a missing value both give "", so a caller that expects a stored value fails in
// either case.
std::string stored(vesk::IPlatformStorage& storage, const vesk::StorageKey& key) {
  const vesk::StorageLoadResult loaded = storage.loadStandard(key, "");
  if (loaded.error || !loaded.value) return "";
  return std::string(loaded.value->begin(), loaded.value->end());
}

TEST(ClientCorePop, TheStoredTokenSignsInThroughThePopAndAnUnknownOneEndsTheRun) {
  vesk::lab::Lab lab("coresign");
  VESK_NEED_LAB(lab);
  auto& client = lab.node("c");
  auto& pop_node = lab.node("p");
  auto& server = lab.node("s");
  lab.link(client, "10.206.1.1/24", pop_node, std::string(kPopAddress) + "/24");
  lab.link(pop_node, "10.206.2.1/24", server, "10.206.2.2/24");
  ASSERT_TRUE(client.route("default via " + std::string(kPopAddress) + " metric 100"));
  // The PoP node has to pass packets between the tunnel and the server's link, which Linux does
  // only with forwarding on.
  ASSERT_TRUE(pop_node.sh("sysctl -qw net.ipv4.ip_forward=1"));
  ASSERT_TRUE(pop_node.route(std::string(kIdentityAddress) + "/32 via 10.206.2.2"));
  ASSERT_TRUE(server.address("lo", std::string(kIdentityAddress) + "/32"));
  // The way back for replies: without this route the server would not know where to send packets
  // for tunnel addresses.
  ASSERT_TRUE(server.route("10.200.0.0/24 via 10.206.2.1"));

  vesk::test::TempDir dir;
  ASSERT_TRUE(make_identity_certificate(dir));
  const std::string password = "pw-" + std::to_string(getpid());
  vesk::test::Child identity;
  ASSERT_TRUE(identity.start("env DEMO_PASSWORD=" + password + " ip netns exec " + server.netns() +
                                 " python3 " VESK_IDENTITY_STAND_IN_PATH " --address " +
                                 kIdentityAddress + " --host " + kIdentityHost +
                                 " --port 443 --cert " + dir.file("id.pem") + " --key " +
                                 dir.file("id.key") + " --log " + dir.file("identity.log"),
                             dir.file("identity.out")));
  ASSERT_TRUE(identity.wait_output("identity stand-in on", std::chrono::seconds(10)))
      << identity.output();
  // The token of an earlier sign-in, kept by the client: the stand-in's password sign-in
  // hands it out.
  const std::string curl = "curl -sS --cacert " + dir.file("ca.pem") + " --resolve " +
                           kIdentityHost + ":443:" + kIdentityAddress + " https://" + kIdentityHost;
  std::string login;
  // Runs on the server node itself, so a token can be had before any tunnel exists.
  ASSERT_TRUE(server.sh(curl + "/login_pwd --data-urlencode ws=demo --data-urlencode u=" + kUser +
                            " --data-urlencode p=" + password,
                        &login));
  // A reply without a token gives "" and fails at the next line with the reply printed.
  const std::string first_token = nlohmann::json::parse(login).value("token", "");
  ASSERT_FALSE(first_token.empty()) << login;

  ASSERT_TRUE(g_pop_chain.make());
  vesk::tunnel_test::PopProcess pop;
  ASSERT_TRUE(pop.start(*g_pop_chain, true, kPopAddress, 443,
                        "ip netns exec " + pop_node.netns() + " ", "ptun"));
  // Comes after the PoP's start because an address can only be added to a device that exists.
  ASSERT_TRUE(pop_node.sh("ip addr add " + std::string(kTunnelDns) +
                          "/24 dev ptun && ip link set ptun up"));

  // From here on the code runs in the client's network namespace with private system directories,
  // so the writes to /etc and /opt below do not touch the host. A fatal assertion inside leaves
  // only the lambda, so the outcome is also checked through the returned text.
  const std::string result = vesk::test::in_private_system(client.netns(), [&] {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    in_addr pinned{};
    inet_pton(AF_INET, kIdentityAddress, &pinned);
    // This and the CA file are process-wide settings, not part of the core object, and are put
    // back at the end of the lambda.
    pop_services_set_identity_service(kIdentityHost, pinned.s_addr);
    vesk_curl_set_ca_file(dir.file("ca.pem").c_str());
    const session_driver_steps steps{connected_preflight, nullptr};
    session_driver_set_steps(&steps);
    ASSERT_EQ(vesk::test::run_command("mkdir -p /opt/vesk/config"), 0);
    // Where the client was last seen and the country limitations it keeps (otherwise fetched
    // from the provider); the identity service's name, and a resolver that refuses at once.
    vesk::test::write_file("/opt/vesk/config/geoinfo.json",
                           R"({"country": "DE", "loc": "52.520,13.400"})");
    const std::string limitations = R"([{"from": ["CN"], "action": "allow", "to": ["CN"]},)"
                                    R"( {"from": ["*"], "action": "block", "to": ["CN", "IR"]}])";
    vesk::test::write_file("/opt/vesk/config/country-limitations.json", limitations);
    vesk::test::write_file("/opt/vesk/config/country-limitations-backup.json", limitations);
    vesk::test::write_file("/etc/hosts",
                           std::string(kIdentityAddress) + " " + kIdentityHost + "\n");
    const std::string resolv_before = "nameserver 127.0.0.1\n";
    vesk::test::write_file("/etc/resolv.conf", resolv_before);
    // Taken from all tables before the first connect; both runs compare against this text, so a
    // route left behind in any table shows up.
    const std::string routes_before = command_output("ip -4 route show table all");

    // The profile of that sign-in in the daemon's credential record, and its token.
    auto earlier = std::make_unique<user_cred>();
    std::snprintf(earlier->workspace, sizeof(earlier->workspace), "demo");
    std::snprintf(earlier->account_name, sizeof(earlier->account_name), "demo");
    std::snprintf(earlier->user_name, sizeof(earlier->user_name), "%s", kUser);
    std::snprintf(earlier->pop_address, sizeof(earlier->pop_address), "%s", kPopAddress);
    earlier->account_id = 4242;
    earlier->user_id = 7;
    earlier->disable_tcp = earlier->force_tcp = -1;
    ASSERT_TRUE(vesk_cred_store_to_file(earlier.get(), vesk_cred_latest_path()));
    auto storage = std::make_unique<vesk::LinuxPlatformStorage>([] {});
    // The storage, and the network object below, are moved into the adapter that the core owns.
    // Moving a unique_ptr does not move the object, so these plain pointers stay good as long as
    // `core` lives.
    vesk::LinuxPlatformStorage* store = storage.get();
    // storeStandard returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(store->storeStandard(
        vesk::Secret{},
        {reinterpret_cast<const uint8_t*>(first_token.data()), first_token.size()}));

    auto network = std::make_unique<vesk::LinuxPlatformNetwork>(0, false, 0);
    vesk::LinuxPlatformNetwork* net = network.get();
    // The mutex guards `statuses`, which the callback fills while the test reads it. Both are
    // declared before `core` and so are destroyed after it, which keeps the callback's references
    // valid until the core is gone.
    std::mutex status_lock;
    std::vector<std::string> statuses;
    DeviceInformationCallbacks device{};
    device.fillDeviceInformation = platform_fill_device_information;
    device.fillHostIdentity = platform_fill_host_identity;
    device.sendStatusText = [&](int, const char* text) {
      std::lock_guard<std::mutex> lock(status_lock);
      statuses.emplace_back(text);
      return ssize_t(1);
    };
    vesk::ClientCore core(std::make_unique<vesk::PlatformAdapter>(
        std::move(network), std::move(storage), device, "/opt/vesk/config/", "http://127.0.0.1"));
    auto status = [&] {
      std::string reply;
      EXPECT_EQ(core.getStatus(reply), 0);
      return reply;
    };
    // Compared as a whole string, so a further field or another field order fails too; the message
    // sent to clients differs in having a "message" field.
    const std::string signed_in =
        R"({"type":"status","code":0,"state":"STATE_AUTHENTICATED","connected_via_office":false})";

    ASSERT_EQ(core.connect(packed_connect()), 0);
    ASSERT_TRUE(eventually([&] { return status() == signed_in; }, std::chrono::seconds(30)))
        << status() << "\n"
        << pop.output() << vesk::test::read_file(dir.file("identity.log"));
    EXPECT_TRUE(pop.saw("pop: session up"));
    // The state is the session's as it changes; its message to the clients follows it.
    const std::string told_signed_in = R"({"type":"status","code":0,"state":"STATE_AUTHENTICATED",)"
                                       R"("connected_via_office":false,"message":")" +
                                       std::string(error_to_str(0)) + "\"}";
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard<std::mutex> lock(status_lock);
          return !statuses.empty() && statuses.back() == told_signed_in;
        },
        std::chrono::seconds(5)));
    const std::string identity_log = vesk::test::read_file(dir.file("identity.log"));
    EXPECT_NE(identity_log.find("GET /login: signed in"), std::string::npos) << identity_log;

    // The answer's network, through the platform network object.
    const std::string tun = net->tunnelDeviceName();
    ASSERT_FALSE(tun.empty());
    EXPECT_NE(command_output("ip -4 -o addr show dev " + tun).find(kTunnelAddress),
              std::string::npos);
    const std::string resolv = vesk::test::read_file("/etc/resolv.conf");
    EXPECT_NE(resolv.find(std::string("nameserver ") + kTunnelDns), std::string::npos) << resolv;
    // The old resolver must have been replaced, not just listed after the tunnel's.
    EXPECT_EQ(resolv.find("127.0.0.1"), std::string::npos) << resolv;
    const std::string routes = command_output("ip -4 route show");
    EXPECT_NE(routes.find("dev " + tun), std::string::npos) << routes;
    // The space after the address stops a longer one from matching: an address ending in ".2"
    // would otherwise also be found in one ending in ".20".
    EXPECT_NE(routes.find(std::string(kPopAddress) + " "), std::string::npos)
        << "the PoP stays reachable outside the tunnel: " << routes;
    std::string statistics;
    ASSERT_EQ(core.getStatistics(statistics), 0);
    EXPECT_NE(statistics.find(kTunnelAddress), std::string::npos) << statistics;

    // The sign-in's answer renewed what is stored.
    const std::string token = stored(*store, vesk::Secret{});
    EXPECT_FALSE(token.empty());
    // Unequal tokens show that the sign-in's answer was written to storage; that the value is not
    // empty alone would also hold for the token stored above.
    EXPECT_NE(token, first_token) << "the answer's token replaced the stored one";
    EXPECT_NE(stored(*store, vesk::LastProfile{}).find(R"("popAddress":"10.206.1.2")"),
              std::string::npos);

    // The earlier curl ran on the server node; this one runs in the client's namespace and so has
    // to cross the tunnel.
    EXPECT_EQ(vesk::test::run_command(curl + "/health -o /dev/null"), 0)
        << "the service behind the PoP answers over the tunnel's default route";

    EXPECT_EQ(core.disconnect(), 0);
    EXPECT_EQ(
        status(),
        R"({"type":"status","code":0,"state":"STATE_DISCONNECTED","connected_via_office":false})");
    // An exact comparison, so a leftover or reordered line counts as a failed restore.
    EXPECT_EQ(vesk::test::read_file("/etc/resolv.conf"), resolv_before);
    EXPECT_EQ(command_output("ip -4 route show table all"), routes_before);
    EXPECT_NE(vesk::test::run_command("ip -o link show dev " + tun + " 2>/dev/null"), 0)
        << "the tun device is gone";
    {
      // Read without waiting: the final message must have arrived by the time disconnect()
      // returned.
      std::lock_guard<std::mutex> lock(status_lock);
      EXPECT_EQ(statuses.back(), R"({"type":"status","code":0,"state":"STATE_DISCONNECTED",)"
                                 R"("connected_via_office":false,"message":")" +
                                     std::string(error_to_str(0)) + "\"}");
    }

    // A token the service does not know: its refusal ends the run with the answer's code (a
    // negative one, as the status reply must print it); no DNS or route of an answer was
    // applied and the stored token stays.
    const std::string unknown = "no-such-token";
    ASSERT_FALSE(store->storeStandard(
        vesk::Secret{}, {reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size()}));
    // Starts only now, so the check for "Connectivity error" covers the second run alone.
    vesk::test::LogCapture log;
    // This run has to use the same storage object, since the unknown token was just written there
    // over the renewed one.
    ASSERT_EQ(core.connect(packed_connect()), 0);
    const std::string refused = R"({"type":"status","code":-77,"state":"STATE_DISCONNECTED",)"
                                R"("connected_via_office":false})";
    ASSERT_TRUE(eventually([&] { return status() == refused; }, std::chrono::seconds(30)))
        << status();
    const std::string requests = vesk::test::read_file(dir.file("identity.log"));
    // The log file holds both runs, but the first was signed in, so the single refusal belongs to
    // this one. A retry would make it two.
    EXPECT_EQ(count(requests, "GET /login: refused"), 1u) << "not asked again: " << requests;
    EXPECT_FALSE(log.contains("Connectivity error")) << "the tunnel came up at the first attempt";
    EXPECT_EQ(vesk::test::read_file("/etc/resolv.conf"), resolv_before);
    EXPECT_EQ(command_output("ip -4 route show table all"), routes_before);
    // The refusal must not wipe or replace the stored token.
    EXPECT_EQ(stored(*store, vesk::Secret{}), unknown);
    // The run has already ended by itself; a disconnect then still returns 0.
    EXPECT_EQ(core.disconnect(), 0);
    vesk_curl_set_ca_file(nullptr);
    pop_services_set_identity_service("", 0);
  });
  EXPECT_EQ(result, "ok");
  // Teardown goes backwards: the PoP stops before the chain it was started with is dropped.
  pop.stop();
  identity.stop();
  g_pop_chain.drop();
}

}  // namespace
