// Upstream proxies played by scripted servers on loopback: the exact bytes
// of each handshake and what the browser gets for each answer.

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "proxy_world.hpp"
#include "scripted_server.hpp"

namespace {

using namespace zt::proxy;
using zelvo::log::Capture;
using zelvo::log::Level;


std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string through(ProxyWorld& world, const std::string& request, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  Client client(world.proxy_port());
  client.send(request);
  return client.read_until_close(wait);
}

TEST(HttpUpstream, ConnectCarriesOurCredentialsAndEarlyBytesFollowOurOwnAnswer) {
  zt::ScriptedServer upstream({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nVia: x\r\n\r\nEARLY")});
  ProxyWorld world;
  world.env->set("HTTPS_PROXY", "http://user:pa%20ss@127.0.0.1:" + std::to_string(upstream.port()));
  world.names->answer("example.com", {"93.184.216.34"});
  EXPECT_EQ(through(world, "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic YnJvd3Nlcg==\r\n\r\n"),
            kEstablished + "EARLY");
  EXPECT_EQ(upstream.requests().at(0),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n\r\n");
}

TEST(HttpUpstream, PlainRequestsGoInAbsoluteFormWithOurCredentials) {
  zt::ScriptedServer upstream({zt::ScriptedReply::bytes("HTTP/1.1 204 No Content\r\n\r\n")});
  ProxyWorld world;
  world.env->set("HTTP_PROXY", "http://u:p@127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(through(world, "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(upstream.requests().at(0),
            "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic dTpw\r\n"
            "Connection: close\r\n\r\n");
}

TEST(HttpUpstream, AnUnexpectedAnswerIsLoggedAnd502AndLaterRoutesAreNotTried) {
  struct Case {
    std::string answer;
    std::string log;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "system proxy answered 407 for h.example:443"},
      {"HTTP/1.1\r\n\r\n", "system proxy answered  for h.example:443"},
  };
  for (const auto& c : cases) {
    zt::ScriptedServer upstream({zt::ScriptedReply::bytes(c.answer)});
    ProxyWorld world;
    world.names->answer("h.example", {"93.184.216.34"});
    world.desktop->answer({"http://127.0.0.1:" + std::to_string(upstream.port()), "direct://"});
    Capture capture;
    EXPECT_EQ(through(world, "CONNECT h.example:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_TRUE(capture.contains(Level::Info, c.log)) << c.log;
    EXPECT_EQ(world.connector->dials(), std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream.port())})
        << "the direct route was tried";
  }
}

TEST(Routes, AnUnreachableProxyLeadsToTheNextRoute) {
  zt::RefusingPort refusing;
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.desktop->answer({"http://127.0.0.1:" + std::to_string(refusing.port()), "direct://"});
  world.names->answer("example.com", {"93.184.216.34"});
  world.connector->map("127.0.0.1", refusing.port(), refusing.port());
  world.connector->map("93.184.216.34", 443, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT example.com:443 HTTP/1.1\r\n\r\nhi");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 2), kEstablished + "hi");
}

TEST(Routes, ATargetThatResolvesPrivatelyIsRefusedBeforeTheProxyIsContacted) {
  zt::ScriptedServer upstream({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\n\r\n")});
  ProxyWorld world;
  world.env->set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(upstream.port()));
  world.names->answer("intranet-alias.example", {"10.0.0.5"});
  EXPECT_EQ(through(world, "CONNECT intranet-alias.example:443 HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_EQ(upstream.connections(), 0u);
}

TEST(Routes, ATargetWhoseLocalLookupFailsIsStillSentByName) {
  zt::ScriptedServer upstream({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\n\r\n")});
  ProxyWorld world;
  world.env->set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(through(world, "CONNECT only-the-proxy-knows.example:443 HTTP/1.1\r\n\r\n"), kEstablished);
  EXPECT_EQ(upstream.requests().at(0).rfind("CONNECT only-the-proxy-knows.example:443 HTTP/1.1\r\n", 0), 0u);
}

TEST(Routes, ADesktopThatTakesTooLongIsNotWaitedFor) {
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;  // 300 ms for the desktop
  world.desktop->answer({"http://127.0.0.1:1"});
  world.desktop->delay(std::chrono::milliseconds(1500));
  world.names->answer("example.com", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT example.com:443 HTTP/1.1\r\n\r\nhi");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 2), kEstablished + "hi");
  EXPECT_EQ(world.desktop->asked(), std::vector<std::string>{"https://example.com/"});
}

TEST(Routes, NoProxyKeepsTheDesktopOutOfIt) {
  StreamServer origin(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.env->set("NO_PROXY", "example.com");
  world.names->answer("www.example.com", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, origin.port());
  Client client(world.proxy_port());
  client.send("CONNECT www.example.com:443 HTTP/1.1\r\n\r\nhi");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 2), kEstablished + "hi");
  EXPECT_TRUE(world.desktop->asked().empty());
}

TEST(Socks5Upstream, HandshakeBytesWithAndWithoutCredentials) {
  const std::string reply_v4 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
  struct Case {
    std::string proxy_user;
    std::vector<std::pair<std::size_t, std::string>> turns;
    std::string written;
  };
  const Case cases[] = {
      {"", {{3, bytes({5, 0})}, {18, reply_v4}},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB})},
      {"u:p@", {{4, bytes({5, 2})}, {5, bytes({1, 0})}, {18, reply_v4}},
       bytes({5, 2, 0, 2}) + bytes({1, 1, 'u', 1, 'p'}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB})},
      // Method 0 although credentials were offered: none are sent.
      {"u:p@", {{4, bytes({5, 0})}, {18, reply_v4}},
       bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB})},
  };
  for (const auto& c : cases) {
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation(c.turns)});
    ProxyWorld world;
    world.env->set("ALL_PROXY", "socks5://" + c.proxy_user + "127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_EQ(through(world, "CONNECT example.com:443 HTTP/1.1\r\n\r\n", std::chrono::seconds(2)), kEstablished);
    EXPECT_EQ(upstream.requests().at(0), c.written);
  }
}

TEST(Socks5Upstream, RefusalsAndFaults) {
  Capture capture;
  {
    // Method 2 without credentials: 502, no log line.
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({{3, bytes({5, 2})}})});
    ProxyWorld world;
    world.env->set("ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_EQ(through(world, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_TRUE(capture.records().empty());
  }
  {
    // A name of 256 bytes is never written.
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({{3, bytes({5, 0})}})});
    ProxyWorld world;
    world.env->set("ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(upstream.port()));
    const std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(60, 'd') + ".com";
    ASSERT_EQ(name.size(), 256u);
    EXPECT_EQ(through(world, "CONNECT " + name + ":443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_EQ(upstream.requests().at(0), bytes({5, 1, 0}));
  }
  {
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({{3, bytes({5, 0})}, {16, bytes({5, 5, 0, 1})}})});
    ProxyWorld world;
    world.env->set("ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_EQ(through(world, "CONNECT h.example:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_TRUE(capture.contains(Level::Info, "SOCKS proxy answered 5 for h.example:443"));
  }
}

TEST(Socks4Upstream, NamesUseSocks4aAndIpv6IsNeverWritten) {
  Capture capture;
  {
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({{15, bytes({0, 90, 0, 0, 0, 0, 0, 0})}})});
    ProxyWorld world;
    world.desktop->answer({"socks4://127.0.0.1:" + std::to_string(upstream.port())});
    EXPECT_EQ(through(world, "CONNECT ab.cd:443 HTTP/1.1\r\n\r\n", std::chrono::seconds(2)), kEstablished);
    EXPECT_EQ(upstream.requests().at(0), bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 'd', 0}));
  }
  {
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({})});
    ProxyWorld world;
    world.desktop->answer({"socks4://127.0.0.1:" + std::to_string(upstream.port())});
    EXPECT_EQ(through(world, "CONNECT [2606:2800:220:1::1]:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    ASSERT_TRUE(zt::eventually([&] { return upstream.requests().size() == 1; }));
    EXPECT_EQ(upstream.requests().at(0), "");
  }
  {
    zt::ScriptedServer upstream({zt::ScriptedReply::conversation({{15, bytes({0, 91, 0, 0, 0, 0, 0, 0})}})});
    ProxyWorld world;
    world.desktop->answer({"socks4a://127.0.0.1:" + std::to_string(upstream.port())});
    EXPECT_EQ(through(world, "CONNECT ab.cd:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_TRUE(capture.contains(Level::Info, "SOCKS4 proxy answered 91 for ab.cd:443"));
  }
}

}  // namespace
