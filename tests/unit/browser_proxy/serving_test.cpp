// One browser connection through the proxy, end to end on loopback: the
// targets have public-looking addresses that the test connector maps to
// local listeners.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "proxy_world.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

namespace {

using namespace zt::proxy;
using zelvo::log::Capture;
using zelvo::log::Level;


TEST(Serving, RequestsThatAreNoProxyRequestsGetTheExact400) {
  ProxyWorld world;
  for (const char* head : {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET http://a.example/\r\n\r\n",
                           "GET https://a.example/ HTTP/1.1\r\n\r\n"}) {
    Client client(world.proxy_port());
    client.send(head);
    EXPECT_EQ(client.read_until_close(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST(Serving, SilentOrEndlessHeadsAreClosedWithoutAByte) {
  ProxyWorld world;  // 400 ms for the head
  Client silent(world.proxy_port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_until_close(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));

  Client endless(world.proxy_port());
  endless.send("GET http://a.example/ HTTP/1.1\r\n" + std::string(20000, 'x'));
  EXPECT_EQ(endless.read_until_close(), "");
}

TEST(Serving, EveryPrivateTargetFormIsRefusedWithExactly403AndOneLogLine) {
  auto settings = ProxyWorld::short_limits();
  settings.refusal_log_interval = std::chrono::milliseconds(0);  // every refusal gets its own line
  ProxyWorld world(settings);
  const char* targets[] = {
      "127.0.0.1:443",     "[::1]:443",          "localhost:443",      "LOCALHOST.:443",
      "0x7f.1:443",        "2130706433:443",     "0177.0.0.1:443",     "[::ffff:127.0.0.1]:443",
      "[::ffff:7f00:1]:8888", "10.0.0.5:443",    "192.168.1.1:443",    "169.254.169.254:80",
      "[fd00::1]:443",     "[fe80::1]:443",      "[64:ff9b::a00:1]:443", "[2002:a00:1::]:443",
      "[2001::1]:443",     "printer:443",        "nas.local:80",       "router.home.arpa:443",
      "0.0.0.0:443",       "[::]:443",           "[::ffff:198.18.0.10]:443", "198.18.0.10:443",
  };
  for (const char* target : targets) {
    Capture capture;
    Client client(world.proxy_port());
    client.send("CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), kForbidden) << target;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << target;
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, "zelvo_desktop::browser_proxy");
    EXPECT_EQ(records[0].message.rfind("browser proxy refused private host ", 0), 0u) << records[0].message;
  }
  EXPECT_TRUE(world.connector->dials().empty());
  EXPECT_EQ(world.names->probes(), 0);
}

TEST(Serving, PlainRequestsToPrivateHostsAreRefusedToo) {
  ProxyWorld world;
  Capture capture;
  Client client(world.proxy_port());
  client.send("GET http://192.168.0.1/admin HTTP/1.1\r\nHost: 192.168.0.1\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), kForbidden);
  EXPECT_TRUE(capture.contains(Level::Info, "browser proxy refused private host 192.168.0.1"));
}

TEST(Serving, APublicNameWithOnePrivateAnswerIsRefusedWithoutProbe) {
  ProxyWorld world;
  world.names->answer("mixed.example", {"93.184.216.34", "10.0.0.5"});
  Capture capture;
  Client client(world.proxy_port());
  client.send("CONNECT mixed.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), kForbidden);
  EXPECT_TRUE(capture.contains(Level::Info, "browser proxy refused private host mixed.example"));
  EXPECT_EQ(world.names->probes(), 0);
  EXPECT_TRUE(world.connector->dials().empty());
}

TEST(Serving, NameLookupFailureIs502) {
  ProxyWorld world;
  Client client(world.proxy_port());
  client.send("CONNECT nowhere.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), kBadGateway);
}

TEST(Serving, FakeIpAnswersPassOnlyBehindAFakeIpResolverAndTheVerdictIsKept) {
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.names->answer("fake.example", {"198.18.0.10"});
  world.connector->map("198.18.0.10", 443, origin.port());

  world.names->probe_answers(std::nullopt);  // an ordinary resolver: the probe fails
  {
    Client client(world.proxy_port());
    client.send("CONNECT fake.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), kForbidden);
  }
  EXPECT_EQ(world.names->probes(), 1);

  // A fresh engine behind a fake-IP resolver.
  ProxyWorld fake;
  fake.names->answer("fake.example", {"198.18.0.10"});
  fake.connector->map("198.18.0.10", 443, origin.port());
  fake.names->probe_answers(std::vector<std::string>{"198.18.7.7"});
  for (int i = 0; i < 2; ++i) {
    Client client(fake.proxy_port());
    client.send("CONNECT fake.example:443 HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(client.read_exact(kEstablished.size() + 4), kEstablished + "ping");
  }
  EXPECT_EQ(fake.names->probes(), 1) << "two checks within the verdict's life: one probe";
  fake.advance_clock(std::chrono::seconds(61));
  {
    Client client(fake.proxy_port());
    client.send("CONNECT fake.example:443 HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(client.read_exact(kEstablished.size() + 4), kEstablished + "ping");
  }
  EXPECT_EQ(fake.names->probes(), 2);
}

// The name is looked up once and exactly the checked answers are dialled:
// a second, different answer (DNS rebinding) never matters.
TEST(Serving, TheCheckedAnswersAreTheOnesDialled) {
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.names->answer("rebind.example", {"93.184.216.34"});
  world.names->answer_later("rebind.example", {"127.0.0.1"});
  world.connector->map("93.184.216.34", 443, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT rebind.example:443 HTTP/1.1\r\n\r\nhello");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 5), kEstablished + "hello");
  EXPECT_EQ(world.names->lookups("rebind.example"), 1);
  EXPECT_EQ(world.connector->dials(), std::vector<std::string>{"93.184.216.34:443"});
}

TEST(Serving, BytesSentRightAfterConnectReachTheNextHopFirst) {
  zt::ScriptedServer origin({zt::ScriptedReply::conversation({{8, "ok"}})});
  ProxyWorld world;
  world.names->answer("tls.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, origin.port());
  Client client(world.proxy_port());
  const std::string hello = "\x16\x03\x01hello";
  client.send("CONNECT tls.example:443 HTTP/1.1\r\n\r\n" + hello.substr(0, 6));
  EXPECT_EQ(client.read_exact(kEstablished.size()), kEstablished);
  client.send(hello.substr(6));
  EXPECT_EQ(client.read_exact(2), "ok");
  EXPECT_EQ(origin.requests().at(0).substr(0, 8), hello);
}

TEST(Serving, APort80TunnelIsAnsweredBeforeAnyRouteAndItsPlainRequestRoutedOnItsOwn) {
  zt::ScriptedServer origin({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")});
  ProxyWorld world;
  world.names->answer("plain.example", {"93.184.216.34"});
  world.names->hold("plain.example");
  world.connector->map("93.184.216.34", 80, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT plain.example:80 HTTP/1.1\r\n\r\n");
  // Answered while the name look-up is still held: before any route attempt.
  EXPECT_EQ(client.read_exact(kEstablished.size()), kEstablished);
  EXPECT_TRUE(world.desktop->asked().empty());
  client.send("GET /x HTTP/1.1\r\nHost: plain.example\r\nConnection: keep-alive\r\n\r\n");
  world.names->release();
  EXPECT_EQ(client.read_until_close(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0], "GET /x HTTP/1.1\r\nHost: plain.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(world.desktop->asked(), std::vector<std::string>{"http://plain.example/x"});
}

// What is no plain request stays a tunnel to the checked host, and the bytes
// read to judge it reach that host first. Only a TLS record keeps the
// CONNECT's https routes; anything else is routed as plain http.
TEST(Serving, APort80TunnelCarryingNoPlainRequestStaysATunnel) {
  struct Case {
    std::string first_bytes;
    const char* looked_up;
  };
  const Case cases[] = {
      {"get / HTTP/1.1\r", "http://raw.example/"},
      {std::string("\x16\x03\x01\x00\x05hello", 10), "https://raw.example:80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.looked_up);
    zt::ScriptedServer origin({zt::ScriptedReply::conversation({{c.first_bytes.size(), "pong"}})});
    ProxyWorld world;
    world.names->answer("raw.example", {"93.184.216.34"});
    world.connector->map("93.184.216.34", 80, origin.port());
    Client client(world.proxy_port());
    client.send("CONNECT raw.example:80 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_exact(kEstablished.size()), kEstablished);
    client.send(c.first_bytes);
    EXPECT_EQ(client.read_exact(4), "pong");
    EXPECT_EQ(origin.requests().at(0).substr(0, c.first_bytes.size()), c.first_bytes);
    EXPECT_EQ(world.desktop->asked(), std::vector<std::string>{c.looked_up});
  }
}

TEST(Serving, APort80TunnelToANameThatResolvesPrivatelyGets403InsideTheTunnel) {
  ProxyWorld world;
  world.names->answer("inside.example", {"192.168.1.20"});
  Capture capture;
  Client client(world.proxy_port());
  client.send("CONNECT inside.example:80 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_exact(kEstablished.size()), kEstablished);
  client.send("GET / HTTP/1.1\r\nHost: inside.example\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), kForbidden);
  EXPECT_TRUE(capture.contains(Level::Info, "browser proxy refused private host inside.example"));
}

// A browser reuses its proxy connection for any host. Were the rest of the
// connection relayed after the first request, a second request would reach
// the first server (or the upstream proxy) without any check.
TEST(Serving, AFurtherRequestOnAPlainConnectionIsNeverRelayedUnchecked) {
  // A server that ignores "Connection: close" and keeps the connection.
  zt::ScriptedServer origin({zt::ScriptedReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", {}}}, true, false}});
  ProxyWorld world;
  world.names->answer("a.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 80, origin.port());
  Client client(world.proxy_port());
  client.send("GET http://a.example/one HTTP/1.1\r\nHost: a.example\r\n\r\n");
  EXPECT_EQ(client.read_exact(40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  client.send("GET http://10.0.0.5/secret HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n");
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
  ASSERT_TRUE(zt::eventually([&] { return origin.requests().size() == 1; }));
  EXPECT_EQ(origin.requests()[0], "GET /one HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
}

// A client that sends its next request before the answer to the first one
// arrived gets that answer whole, then the close; the next request is
// never relayed. The origin answers after a pause; it closes as it was
// asked to, or keeps the connection and the answer's own length tells
// where it ends (a big one moves inside the kernel, up to that length).
TEST(Serving, APipelinedRequestWaitsAndTheFirstAnswerArrivesWhole) {
  auto chunked = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", body.size()) + "\r\n" +
           body + "\r\n0\r\n\r\n";
  };
  auto sized = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string small(100000, 'p');
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string answer;
    bool keeps_connection;
  };
  const Case cases[] = {
      {"closes, length", sized(small), false},
      {"keeps, length", sized(small), true},
      {"keeps, chunked", chunked(small), true},
      {"keeps, length, big", sized(big), true},
  };
  for (const auto& c : cases) {
    zt::ScriptedReply reply{{{c.answer, std::chrono::milliseconds(600)}}, c.keeps_connection, false};
    zt::ScriptedServer origin({reply});
    ProxyWorld world;
    world.names->answer("slow.example", {"93.184.216.34"});
    world.connector->map("93.184.216.34", 80, origin.port());
    Client client(world.proxy_port());
    client.send("GET http://slow.example/one HTTP/1.1\r\nHost: slow.example\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    client.send("GET http://10.0.0.5/two HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n");
    const std::string got = client.read_until_close();
    EXPECT_EQ(got.size(), c.answer.size()) << c.name;
    EXPECT_TRUE(got == c.answer) << c.name;
    ASSERT_EQ(origin.requests().size(), 1u) << c.name;
    EXPECT_EQ(origin.requests()[0], "GET /one HTTP/1.1\r\nHost: slow.example\r\nConnection: close\r\n\r\n") << c.name;
  }
}

TEST(Serving, ARequestBodyReachesTheServerButNothingAfterIt) {
  zt::ScriptedServer origin({zt::ScriptedReply::bytes("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")});
  ProxyWorld world;
  world.names->answer("up.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 80, origin.port());
  Client client(world.proxy_port());
  client.send("POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\nContent-Length: 5\r\n\r\nhello"
              "GET http://10.0.0.5/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(origin.requests().at(0),
            "POST /f HTTP/1.1\r\nHost: up.example\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST(Serving, AWebSocketUpgradeKeepsItsConnection) {
  zt::ScriptedServer origin({zt::ScriptedReply::conversation(
      {{81, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"}},
      std::chrono::milliseconds(2000))});
  ProxyWorld world;
  world.names->answer("ws.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 80, origin.port());
  Client client(world.proxy_port());
  client.send("GET ws://ws.example/chat HTTP/1.1\r\nHost: ws.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  EXPECT_EQ(client.read_exact(switching.size()), switching);
  client.send("frame");
  EXPECT_TRUE(zt::eventually([&] { return origin.requests().at(0).size() >= 86; })) << "the upgraded protocol flows on";
  EXPECT_EQ(origin.requests().at(0),
            "GET /chat HTTP/1.1\r\nHost: ws.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframe");
}

TEST(Serving, DialTriesTheAnswersInOrderEachWithinItsLimit) {
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;  // 300 ms per address
  world.names->answer("two.example", {"93.184.216.1", "93.184.216.2"});
  world.connector->hang("93.184.216.1", 443);
  world.connector->map("93.184.216.2", 443, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT two.example:443 HTTP/1.1\r\n\r\nx");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 1), kEstablished + "x");
  EXPECT_EQ(world.connector->dials(), (std::vector<std::string>{"93.184.216.1:443", "93.184.216.2:443"}));
}

}  // namespace

namespace {

std::vector<std::string> proxy_lines(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records())
    if (record.target == "zelvo_desktop::browser_proxy") out.push_back(record.message);
  return out;
}

// A page (or anyone) asking for private hosts in a loop writes one line at
// once and one per interval with the count, not a line per request; a count
// held back when the loop stops is still written once due.
TEST(Serving, RefusalsAreLoggedOncePerIntervalWithTheirCount) {
  {
    Capture capture;
    ProxyWorld world;  // the product's interval
    world.env->set("NO_PROXY", "10.0.0.5");  // no desktop look-up: the refusal itself is what repeats
    constexpr int kClients = 4;
    constexpr int kEach = 2500;
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          Client client(world.proxy_port());
          client.send("CONNECT 10.0.0.5:443 HTTP/1.1\r\n\r\n");
          if (client.read_until_close() == kForbidden) ++refused;
        }
      });
    }
    for (auto& client : clients) client.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(refused.load(), kClients * kEach);
    // One line at once; a loop that outlasts the interval (an overloaded
    // machine can take longer than a minute for it) adds one count line per
    // interval passed, never a line per request.
    const auto lines = proxy_lines(capture);
    const auto intervals = took / ProxyWorld::short_limits().refusal_log_interval;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "browser proxy refused private host 10.0.0.5");
    EXPECT_LE(lines.size(), static_cast<std::size_t>(1 + intervals)) << ::testing::PrintToString(lines);
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("browser proxy refused ") && lines[i].ends_with(" s (the last 10.0.0.5)"))
          << lines[i];
  }

  auto settings = ProxyWorld::short_limits();
  settings.refusal_log_interval = std::chrono::milliseconds(300);
  Capture capture;
  ProxyWorld world(settings);
  for (const char* host : {"10.0.0.5", "192.168.1.1", "10.0.0.7"}) {
    Client client(world.proxy_port());
    client.send("CONNECT " + std::string(host) + ":443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), kForbidden);
  }
  ASSERT_TRUE(zt::eventually([&] { return proxy_lines(capture).size() == 2; }));
  const auto lines = proxy_lines(capture);
  EXPECT_EQ(lines[0], "browser proxy refused private host 10.0.0.5");
  EXPECT_EQ(lines[1].rfind("browser proxy refused 2 more private hosts in the last ", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" s (the last 10.0.0.7)")) << lines[1];
}

}  // namespace
