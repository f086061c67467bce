// Where the desktop secret may go: only to a listener of this user. A
// listener of another local user, or a port nobody listens on, never gets a
// connection, let alone the secret; a port that passes to another user
// after it was looked at gets a connection but not a byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop_auth/exchange.hpp"
#include "foreign_listener.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "scripted_server.hpp"

using namespace zelvo;
using namespace zelvo::desktop_auth;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "sentinel-secret-5c1e7a90d4";

}  // namespace

TEST(DesktopSecretExchange, TheSecretGoesOnlyToAListenerOfThisUser) {
  auto client = loopback_http::client(5s);
  ASSERT_TRUE(client.ok()) << client.error();
  log::Capture capture;

  // Ours: the secret is posted and the answer read.
  zt::ScriptedServer own({zt::ScriptedReply::bytes(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
      R"({"access_token":"a","refresh_token":"r"})")});
  const auto answered = exchange_desktop_secret(**client, kSecret, own.port());
  ASSERT_TRUE(std::holds_alternative<DesktopAuthResponse>(answered));
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_NE(own.requests().front().find(R"({"secret":"sentinel-secret-5c1e7a90d4"})"), std::string::npos);

  // Nobody listens: no attempt, and a failure that lets the caller look again.
  zt::RefusingPort refusing;
  const auto nobody = exchange_desktop_secret(**client, kSecret, refusing.port());
  ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(nobody));
  EXPECT_EQ(std::get<ExchangeFailure>(nobody).message,
            "Desktop auth failed: nothing is listening on 127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_EQ(std::get<ExchangeFailure>(nobody).kind, ExchangeFailure::Class::Unreachable);

  if (::geteuid() == 0) {
    zt::ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    const auto refused = exchange_desktop_secret(**client, kSecret, foreign.port());
    ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(refused));
    const std::string why = "the listener on 127.0.0.1:" + std::to_string(foreign.port()) + " belongs to another user";
    EXPECT_EQ(std::get<ExchangeFailure>(refused).message, "Desktop auth failed: " + why);
    EXPECT_EQ(std::get<ExchangeFailure>(refused).kind, ExchangeFailure::Class::Unreachable);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Desktop auth: not sending the desktop secret to port " +
                                                       std::to_string(foreign.port()) + ": " + why));
    const auto seen = foreign.finish();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->connections, 0) << "a connection reached the other user's listener";
  }
  EXPECT_FALSE(capture.any_contains(kSecret));
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
}

// Our backend leaves the port after the look at its listener, and another
// user's program takes it before the secret's connection is made.
TEST(DesktopSecretExchange, APortThatChangedHandsAfterTheLookGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  auto client = loopback_http::client(5s);
  ASSERT_TRUE(client.ok()) << client.error();
  log::Capture capture;
  auto own = std::make_unique<zt::ScriptedServer>(std::vector<zt::ScriptedReply>{zt::ScriptedReply::bytes(
      "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" R"({"access_token":"a","refresh_token":"r"})")});
  const std::uint16_t port = own->port();
  std::unique_ptr<zt::ForeignListener> foreign;
  const loopback_http::ScopedConnectHookForTesting hand_over([&](const loopback_http::OutgoingRequest& request) {
    if (request.port != port || foreign) return;
    own.reset();
    foreign = std::make_unique<zt::ForeignListener>(port);
  });

  const auto outcome = exchange_desktop_secret(**client, kSecret, port);
  ASSERT_TRUE(foreign && foreign->port() == port) << "the port was not handed over";
  const auto seen = foreign->finish();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->bytes, "") << "the other user's listener received the request";
  ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(outcome));
  const std::string why = "the listener on 127.0.0.1:" + std::to_string(port) + " belongs to another user";
  EXPECT_EQ(std::get<ExchangeFailure>(outcome).message, "Desktop auth failed: " + why);
  EXPECT_EQ(std::get<ExchangeFailure>(outcome).kind, ExchangeFailure::Class::Unreachable);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Desktop auth: not sending the desktop secret to port " + std::to_string(port) + ": " + why));
}
