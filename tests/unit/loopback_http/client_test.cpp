/*
 * Runs the loopback HTTP client against small local servers and checks both its answers and how it
 * fails. Clients come from client(), which caches them by time-out, and each request goes through
 * get, post_json or send to a port on 127.0.0.1. Failures are compared by kind, since callers need
 * to tell a refusal from a time-out, a cancellation, an oversized answer or a listener of another
 * user. Tests of early endings also measure elapsed time, with upper bounds far from the expected
 * value so that a slow machine does not fail them.
 */
#include "loopback_http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foreign_listener.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

using namespace zelvo::loopback_http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
double client_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A listener that answers every request with a body announced as endless
// and sends `total` bytes of it as fast as the reader takes them, then
// keeps the connection open without sending more.
class EndlessAnswer {
 public:
  // Binds with port 0, so the kernel picks a free port and getsockname reads it back. If bind or
  // listen fails, no thread starts and port() stays 0.
  explicit EndlessAnswer(std::size_t total) : total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessAnswer() {
    // The order matters: the flag ends the loops, shutdown wakes a thread still blocked in
    // accept4, and the descriptor is closed only after the join, so the thread never uses a closed
    // or reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_; }

 private:
  // Serves a single connection; a second one would wait in the backlog unanswered.
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
    (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'x');
    // sent_ counts what the kernel accepted, including bytes still in socket buffers, so it can
    // run ahead of what the client has read. A send fails once the client has closed, which ends
    // the loop before total_ is reached.
    while (!stop_ && sent_ < total_) {
      const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::size_t>(n);
    }
    char byte;
    // Holds the connection open until the peer closes it, so the client cannot mistake an early
    // close for the end of the body.
    while (!stop_ && ::recv(c, &byte, 1, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t total_;
  // Atomic because the test thread reads the count while the serving thread is still adding to it.
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peak memory of the whole process, which Linux reports in KiB. It never falls, so a
// difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

TEST(LoopbackClient, OneClientPerExactTimeoutAndAtMostSixteenKept) {
  auto a = client(2s);
  auto b = client(2s);
  // One nanosecond more is a different key: time-outs are not rounded before the cache is
  // searched.
  auto c = client(2s + 1ns);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*c)->timeout(), 2s + 1ns);

  // Fill the cache with values nobody else uses.
  for (int i = 0; cached_client_count() < kMaxCachedClients; ++i) ASSERT_TRUE(client(777ms + std::chrono::nanoseconds(i)).ok());
  // The cache is full by now, so asking twice for the same new time-out builds two separate
  // clients.
  auto extra1 = client(3333ms);
  auto extra2 = client(3333ms);
  ASSERT_TRUE(extra1.ok() && extra2.ok());
  EXPECT_NE(extra1->get(), extra2->get()) << "a 17th time-out must not be kept";
  EXPECT_EQ(cached_client_count(), kMaxCachedClients);
  // A client that was not cached has to work like any other; only the sharing is lost.
  zt::ScriptedServer server({zt::ScriptedReply::bytes(kOk)});
  auto r = (*extra1)->get(server.port(), "/api/liveness");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().status, 200);
  EXPECT_EQ(r.response().body, "ok");
}

TEST(LoopbackClient, RedirectIsReturnedNotFollowed) {
  // The second reply is there for a client that wrongly follows the redirect; it would show up as
  // a second connection.
  zt::ScriptedServer server(
      {zt::ScriptedReply::bytes("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/health\r\nContent-Length: 0\r\n\r\n"),
       zt::ScriptedReply::bytes(kOk)});
  auto r = (*client(2s))->get(server.port(), "/api/liveness");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().status, 307);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(LoopbackClient, EveryRequestOpensItsOwnConnectionWithoutExpect) {
  // The server offers keep-alive, so two connections for two requests show that the client itself
  // declines to reuse one.
  zt::ScriptedServer server({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")});
  auto http = *client(2s);
  const std::string big(4096, 'x');  // large enough that a default client would ask "Expect: 100-continue"
  for (int i = 0; i < 2; ++i) {
    auto r = http->post_json(server.port(), "/api/auth/desktop-login", "{\"secret\":\"" + big + "\"}");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(server.connections(), 2u);
  for (const auto& request : server.requests()) {
    // rfind with position 0 tests for a prefix only, which pins the request line to the start of
    // the bytes received.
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
  // Environment variables belong to the whole process, so they are changed in a child and cannot
  // affect other tests. A failed check there does not reach this process's test result, which is
  // why the child's status is compared below.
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
  // Nothing accepts on this port, so the connection fails at once instead of using up the 2 s.
  zt::RefusingPort refusing;
  auto refused = (*client(2s))->get(refusing.port(), "/api/liveness");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::Connect);
  EXPECT_EQ(refused.error(),
            "connect to 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused (os error 111)");

  // Headers arrive, then the body never does: the whole-request limit ends it.
  zt::ScriptedReply stall = zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  // The connection stays open after the headers. Closing it would give a broken answer instead of
  // a time-out.
  stall.stall = true;
  zt::ScriptedServer stalling({stall});
  const auto started = Clock::now();
  auto timed_out = (*client(500ms))->get(stalling.port(), "/api/liveness");
  const double took = client_seconds_since(started);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.failure().kind, FailureKind::Timeout) << timed_out.error();
  // libcurl keeps its own clock in whole milliseconds, so its end can come a
  // fraction of one before this clock's 500 ms.
  EXPECT_GE(took, 0.49);
  EXPECT_LT(took, 10.0) << "the limit did not end the request";

  // A credential that cannot be a header value is never sent, nor shown.
  zt::ScriptedServer unused({zt::ScriptedReply::bytes(kOk)});
  Request bad;
  bad.port = unused.port();
  bad.path = "/api/health";
  // A line break inside a header value would end that header and start another, so the request has
  // to be rejected before connecting. The error text must not repeat any of the credential either.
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
  // The thread captures a copy of the token. Cancelling the copy has to stop a request that holds
  // the original, so copies share one state.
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
  // Wrong would be running on to the 10 s limit.
  EXPECT_LT(took, 5.0);

  // A child token follows its parent, never the other way round.
  CancellationToken parent;
  CancellationToken child = parent.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  // Made after the first child was cancelled, this one is still live until the parent is
  // cancelled. The last check covers a child taken from a parent that is already cancelled, which
  // starts out cancelled.
  CancellationToken second = parent.child();
  parent.cancel();
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(parent.child().cancelled());
}

TEST(LoopbackClient, AnAnswerThatDoesNotEndIsCutAtItsLargestSize) {
  // 256 MiB offered: a reader that kept everything would hold it all.
  EndlessAnswer endless(256u * 1024 * 1024);
  const long rss_before = peak_rss_kib();
  const auto started = Clock::now();
  // No limit is set on this request, so the default of 1048576 bytes, 1 MiB, applies.
  auto r = (*client(10s))->get(endless.port(), "/api/health");
  const double took = client_seconds_since(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::TooLarge) << r.error();
  EXPECT_EQ(r.error(), "the answer of http://127.0.0.1:" + std::to_string(endless.port()) +
                           "/api/health is larger than 1048576 bytes");
  // Wrong would be reading on to the 10 s limit.
  EXPECT_LT(took, 5.0);
  // The bound is 48 MiB, well above the 1 MiB limit plus overhead and well below the 256 MiB on
  // offer.
  EXPECT_LT(peak_rss_kib() - rss_before, 48 * 1024) << "KiB more at the peak";

  // A caller may take more; the same listener then ends at that size.
  EndlessAnswer second(256u * 1024 * 1024);
  Request bigger = Request::get(second.port(), "/api/health");
  bigger.max_response_bytes = 4 * 1024 * 1024;
  auto more = (*client(10s))->send(bigger);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.failure().kind, FailureKind::TooLarge);
  // The client can only pass its 4 MiB limit if the listener has handed over at least that much,
  // so the raised limit was really used.
  EXPECT_GE(second.sent(), 4u * 1024 * 1024);
}

TEST(LoopbackClient, ATricklingAnswerEndsAtTheRequestsLimit) {
  // A byte every 50 ms: never quiet long enough for a per-read time-out.
  zt::ScriptedReply trickle;
  trickle.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 0ms});
  // 400 steps of 50 ms make 20 s of steady traffic, while the 1 s limit falls after about 20 of
  // them.
  for (int i = 0; i < 400; ++i) trickle.steps.push_back({"x", 50ms});
  zt::ScriptedServer server({trickle});
  const auto started = Clock::now();
  auto r = (*client(1s))->get(server.port(), "/api/health");
  const double took = client_seconds_since(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::Timeout) << r.error();
  EXPECT_GE(took, 0.99);  // libcurl's clock is in whole milliseconds
  // Wrong would be the 20 s the answer takes to trickle in.
  EXPECT_LT(took, 10.0);
}

TEST(LoopbackClient, ARequestThatRequiresThisUsersListener) {
  zt::ScriptedServer own({zt::ScriptedReply::bytes(kOk)});
  Request required = Request::post_json(own.port(), "/api/auth/desktop-login", R"({"secret":"s"})");
  required.listener_check = ListenerCheck::Require;
  auto ours = (*client(5s))->send(required);
  ASSERT_TRUE(ours.ok()) << ours.error();
  // Require turns a wrong owner into a failure, so a success leaves this field empty. Report fills
  // it in and leaves the decision to the caller.
  EXPECT_EQ(ours.response().from_own_listener, std::nullopt);
  Request reported = Request::get(own.port(), "/api/health");
  reported.listener_check = ListenerCheck::Report;
  auto told = (*client(5s))->send(reported);
  ASSERT_TRUE(told.ok()) << told.error();
  EXPECT_EQ(told.response().from_own_listener, std::optional<bool>(true));

  // Skipping here keeps the checks above: they have already run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  zt::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  required.port = foreign.port();
  auto refused = (*client(5s))->send(required);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::NotOwnListener);
  EXPECT_EQ(refused.error(), "the listener on 127.0.0.1:" + std::to_string(foreign.port()) + " belongs to another user");
  const auto seen = foreign.finish();
  ASSERT_TRUE(seen.has_value());
  // One connection and no bytes: the owner is checked on the connected socket, before any part of
  // the request, here a login secret, is written.
  EXPECT_EQ(seen->connections, 1);
  EXPECT_EQ(seen->bytes, "") << "the request was sent";
}
