// The connect's deadlines against a peer in a lab namespace: one address of the server drops
// every SYN (nftables), another listens, and a port of it is closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "ProbeConnect.h"
#include "lab.h"
#include "vesk-unique.h"

namespace vesk::probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr char kClient[] = "10.78.0.1";
constexpr char kSilent[] = "10.78.0.2";
constexpr char kListening[] = "10.78.0.3";
constexpr std::uint16_t kPort = 7000;
constexpr std::uint16_t kClosedPort = 7001;
constexpr auto kTimeout = std::chrono::milliseconds(400);

tcp::endpoint at(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

class ConnectLab : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    const lab::Link link =
        lab.link(client, std::string(kClient) + "/24", server, std::string(kSilent) + "/24");
    ASSERT_TRUE(lab.ok());
    ASSERT_TRUE(server.address(link.b_if, std::string(kListening) + "/24"));
    ASSERT_TRUE(
        server.drop("ip daddr " + std::string(kSilent) + " tcp dport " + std::to_string(kPort)));
    // A listener that accepts nothing itself: the kernel completes the handshakes it queues.
    server.run([&] {
      listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const tcp::endpoint endpoint = at(kListening, kPort);
      ASSERT_TRUE(listener && ::bind(listener.get(), endpoint.data(), endpoint.size()) == 0 &&
                  ::listen(listener.get(), 16) == 0);
    });
  }

  // Connections the listener has queued.
  int queued() {
    int count = 0;
    for (vesk::UniqueFd accepted;
         accepted.reset(::accept(listener.get(), nullptr, nullptr)), accepted;) {
      ++count;
    }
    return count;
  }

  // Runs connect on an I/O context of its own in the client namespace; its result and time.
  error_code connectInClient(
      const std::function<asio::awaitable<error_code>(boost::beast::tcp_stream&)>& connect,
      std::chrono::milliseconds* took) {
    error_code result;
    client.run([&] {
      asio::io_context io;
      boost::beast::tcp_stream stream(io);
      const auto start = Clock::now();
      std::exception_ptr failure;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            result = co_await connect(stream);
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          },
          [&](std::exception_ptr e) { failure = std::move(e); });
      io.run();
      EXPECT_FALSE(failure);
    });
    return result;
  }

  lab::Lab lab{"pcon"};
  lab::Node& client = lab.node("c");
  lab::Node& server = lab.node("s");
  vesk::UniqueFd listener;
};

// Without a source every attempt shares the one deadline: it passes while the first endpoint
// stays silent, and the second is never tried. From a source each attempt has its own time-out,
// so the second is reached; endpoints of the other family are not tried at all.
TEST_F(ConnectLab, TheDeadlineIsSharedOrOneEachAttempt) {
  const std::vector<tcp::endpoint> both = {at(kSilent, kPort), at(kListening, kPort)};
  std::chrono::milliseconds took{};

  error_code error = connectInClient(
      [&](boost::beast::tcp_stream& s) { return connectWithin(s, both, Clock::now() + kTimeout); },
      &took);
  EXPECT_EQ(error, boost::beast::error::timeout);
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout * 5);
  EXPECT_EQ(queued(), 0);

  std::vector<int> prepared;
  const SourceAddress source{asio::ip::make_address(kClient),
                             [&](int fd) { prepared.push_back(fd); }};
  tcp::endpoint connected;
  error = connectInClient(
      [&](boost::beast::tcp_stream& s) {
        return connectFrom(s, both, source, kTimeout, &connected);
      },
      &took);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(connected, both[1]);
  EXPECT_GE(took, kTimeout);
  EXPECT_EQ(prepared.size(), 2U);
  EXPECT_EQ(queued(), 1);

  prepared.clear();
  const SourceAddress v6{asio::ip::make_address("fd00::1"),
                         [&](int fd) { prepared.push_back(fd); }};
  error = connectInClient(
      [&](boost::beast::tcp_stream& s) { return connectFrom(s, both, v6, kTimeout); }, &took);
  EXPECT_EQ(error, asio::error::address_family_not_supported);
  EXPECT_TRUE(prepared.empty());
}

// An attempt refused at once leaves its socket open (only a time-out closes the stream): the
// next endpoint gets a socket of its own, freshly prepared, and connects.
TEST_F(ConnectLab, ARefusedAttemptLeavesTheNextEndpointASocketOfItsOwn) {
  const std::vector<tcp::endpoint> both = {at(kListening, kClosedPort), at(kListening, kPort)};
  std::vector<int> prepared;
  const SourceAddress source{asio::ip::make_address(kClient),
                             [&](int fd) { prepared.push_back(fd); }};
  tcp::endpoint connected;
  std::chrono::milliseconds took{};
  const error_code error = connectInClient(
      [&](boost::beast::tcp_stream& s) {
        return connectFrom(s, both, source, kTimeout, &connected);
      },
      &took);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(connected, both[1]);
  EXPECT_EQ(prepared.size(), 2U);
  EXPECT_LT(took, kTimeout);
  EXPECT_EQ(queued(), 1);
}

// A socket the caller bound keeps its address; a closed port refuses at once.
TEST_F(ConnectLab, AnOpenedSocketConnectsAsBound) {
  std::chrono::milliseconds took{};
  tcp::endpoint local;
  error_code error = connectInClient(
      [&](boost::beast::tcp_stream& s) {
        s.socket().open(tcp::v4());
        s.socket().bind(at(kClient, 0));
        local = s.socket().local_endpoint();
        return connectOpened(s, at(kListening, kPort), kTimeout);
      },
      &took);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(local.address().to_string(), kClient);
  EXPECT_EQ(queued(), 1);

  error = connectInClient(
      [&](boost::beast::tcp_stream& s) {
        s.socket().open(tcp::v4());
        return connectOpened(s, at(kListening, kClosedPort), kTimeout);
      },
      &took);
  EXPECT_EQ(error, asio::error::connection_refused);
  EXPECT_LT(took, kTimeout);
}

}  // namespace
}  // namespace vesk::probe
