#include "loopback_http/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "scripted_server.hpp"
#include "test_env.hpp"

using namespace zelvo::loopback_http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
double client_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}  // namespace

TEST(LoopbackClient, OneClientPerExactTimeoutAndAtMostSixteenKept) {
  auto a = client(2s);
  auto b = client(2s);
  auto c = client(2s + 1ns);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*c)->timeout(), 2s + 1ns);

  // Fill the cache with values nobody else uses.
  for (int i = 0; cached_client_count() < kMaxCachedClients; ++i) ASSERT_TRUE(client(777ms + std::chrono::nanoseconds(i)).ok());
  auto extra1 = client(3333ms);
  auto extra2 = client(3333ms);
  ASSERT_TRUE(extra1.ok() && extra2.ok());
  EXPECT_NE(extra1->get(), extra2->get()) << "a 17th time-out must not be kept";
  EXPECT_EQ(cached_client_count(), kMaxCachedClients);
  zt::ScriptedServer server({zt::ScriptedReply::bytes(kOk)});
  auto r = (*extra1)->get(server.port(), "/api/liveness");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().status, 200);
  EXPECT_EQ(r.response().body, "ok");
}

TEST(LoopbackClient, RedirectIsReturnedNotFollowed) {
  zt::ScriptedServer server(
      {zt::ScriptedReply::bytes("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/health\r\nContent-Length: 0\r\n\r\n"),
       zt::ScriptedReply::bytes(kOk)});
  auto r = (*client(2s))->get(server.port(), "/api/liveness");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().status, 307);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(LoopbackClient, EveryRequestOpensItsOwnConnectionWithoutExpect) {
  zt::ScriptedServer server({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")});
  auto http = *client(2s);
  const std::string big(4096, 'x');  // large enough that a default client would ask "Expect: 100-continue"
  for (int i = 0; i < 2; ++i) {
    auto r = http->post_json(server.port(), "/api/auth/desktop-login", "{\"secret\":\"" + big + "\"}");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(server.connections(), 2u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.rfind("POST /api/auth/desktop-login HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Expect:"), std::string::npos);
    EXPECT_NE(request.find(big), std::string::npos);
  }
}

TEST(LoopbackClient, ProxiesFromTheEnvironmentAreIgnored) {
  zt::ScriptedServer server({zt::ScriptedReply::bytes(kOk)});
  zt::RefusingPort dead_proxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  const int status = zt::run_in_child([&] {
    zt::ScopedEnv a("http_proxy", proxy), b("HTTP_PROXY", proxy), c("ALL_PROXY", proxy), d("all_proxy", proxy),
        e("no_proxy", ""), f("NO_PROXY", "");
    auto r = (*client(2s))->get(server.port(), "/api/liveness");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.response().status, 200);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(LoopbackClient, FailuresAreToldApart) {
  zt::RefusingPort refusing;
  auto refused = (*client(2s))->get(refusing.port(), "/api/liveness");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::Connect);
  EXPECT_EQ(refused.error(),
            "connect to 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused (os error 111)");

  // Headers arrive, then the body never does: the whole-request limit ends it.
  zt::ScriptedReply stall = zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  stall.stall = true;
  zt::ScriptedServer stalling({stall});
  const auto started = Clock::now();
  auto timed_out = (*client(500ms))->get(stalling.port(), "/api/liveness");
  const double took = client_seconds_since(started);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.failure().kind, FailureKind::Timeout) << timed_out.error();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 0.8);

  // A credential that cannot be a header value is never sent, nor shown.
  zt::ScriptedServer unused({zt::ScriptedReply::bytes(kOk)});
  Request bad;
  bad.port = unused.port();
  bad.path = "/api/health";
  bad.headers = {{"Authorization", "Bearer sec\nret"}};
  auto invalid = (*client(2s))->send(bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.failure().kind, FailureKind::InvalidRequest);
  EXPECT_EQ(invalid.error().find("sec"), std::string::npos) << invalid.error();
  EXPECT_EQ(unused.connections(), 0u);
}

TEST(LoopbackClient, CancellingEndsARunningRequestAtOnce) {
  zt::SilentPort silent;
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto started = Clock::now();
  auto r = (*client(10s))->get(silent.port(), "/api/liveness", token);
  const double took = client_seconds_since(started);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::Cancelled);
  EXPECT_LT(took, 1.0);

  // A child token follows its parent, never the other way round.
  CancellationToken parent;
  CancellationToken child = parent.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  CancellationToken second = parent.child();
  parent.cancel();
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(parent.child().cancelled());
}
