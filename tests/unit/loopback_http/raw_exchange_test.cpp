#include "loopback_http/raw_exchange.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "foreign_listener.hpp"
#include "scripted_server.hpp"

using namespace zelvo::loopback_http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

TEST(RawExchange, SendsExactlyTheRequestLinesAndReadsTheAnswer) {
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    // The Host line carries a port known only at run time, so the test builds that part itself and
    // the table holds the rest.
    std::string expected_after_host;  // what follows the Host line
  };
  // Content-Length goes out even for an empty body, as 0; the second row's body {"secret":"s"} is
  // 14 bytes long.
  const Case cases[] = {
      {"plain GET", "GET", "/api/liveness", {}, "", "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"only the first header line is sent",
       "POST",
       "/api/auth/desktop-login",
       {"Content-Type: application/json", "X-Not-Sent: 1"},
       "{\"secret\":\"s\"}",
       "Content-Length: 14\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n{\"secret\":\"s\"}"},
  };
  for (const auto& c : cases) {
    zt::ScriptedServer server({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")});
    auto r = http_request_blocking(server.port(), c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, "hi") << c.name;
    // Has to stop the test on failure, because the next check indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0], c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\n" + c.expected_after_host)
        << c.name;
  }
}

TEST(RawExchange, RefusedConnectionNamesTheAddress) {
  zt::RefusingPort port;
  RawExchangeSettings long_connect;
  // Both limits lie above the 10 s bound at the end, so a call that sat out either of them would
  // fail here.
  long_connect.connect_timeout = 20s;
  long_connect.overall_deadline = 30s;
  const auto started = Clock::now();
  auto r = http_request_blocking(port.port(), "GET", "/api/liveness", {}, "", long_connect);
  ASSERT_FALSE(r.ok());
  // 111 is ECONNREFUSED on Linux; the number is part of the text, so the expectation is tied to
  // that platform.
  EXPECT_EQ(r.error(), "connect to 127.0.0.1:" + std::to_string(port.port()) + ": Connection refused (os error 111)");
  EXPECT_LT(seconds_since(started), 10.0) << "a refusal waited for the connect time-out";
}

TEST(RawExchange, SilentPeerFailsAfterTheReceiveTimeout) {
  zt::ScriptedServer server({zt::ScriptedReply::silent()});
  const auto started = Clock::now();
  RawExchangeSettings settings;  // the 2 s receive time-out
  // Raised far beyond the receive time-out, and beyond the 30 s bound below, so that a call ended
  // by the overall deadline instead cannot pass.
  settings.overall_deadline = 60s;
  auto r = http_request_blocking(server.port(), "GET", "/api/liveness", {}, "", settings);
  const double took = seconds_since(started);
  ASSERT_FALSE(r.ok());
  // 11 is EAGAIN on Linux, the errno of a socket read whose receive time-out ran out; the caller
  // sees that text unchanged.
  EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
  // Slightly under 2 s, to leave room for timer rounding.
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 30.0) << "the receive time-out did not end the exchange";
}

TEST(RawExchange, TricklingPeerIsCutOffByTheOverallDeadline) {
  // One byte every 100 ms never trips the per-read time-out; only the
  // overall deadline ends it.
  zt::ScriptedReply trickle;
  // The status line arrives at once but the blank line that ends the head never follows, so the
  // answer stays incomplete however much of it is read.
  trickle.steps.push_back({"HTTP/1.1 200 OK\r\n", 0ms});
  for (int i = 0; i < 100; ++i) trickle.steps.push_back({"x", 100ms});
  zt::ScriptedServer server({trickle});
  RawExchangeSettings settings;
  settings.io_timeout = 5000ms;  // never the one that ends it, however late a byte comes
  settings.overall_deadline = 1000ms;
  const auto started = Clock::now();
  auto r = http_request_blocking(server.port(), "GET", "/api/health", {}, "", settings);
  const double took = seconds_since(started);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("took longer than 1000 ms"), std::string::npos) << r.error();
  // The lower bound shows that the deadline ended the call and not some earlier failure.
  EXPECT_GE(took, 0.95);
  // Wrong would be reading the whole 10 s trickle.
  EXPECT_LT(took, 6.0);
}

TEST(RawExchange, OversizedAnswerIsRefused) {
  // The head is 19 bytes, so the answer has 5019 against a limit of 4096. It declares no
  // Content-Length, so the excess shows only in the bytes that arrive.
  zt::ScriptedServer server({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'a'))});
  RawExchangeSettings settings;
  settings.max_response_bytes = 4096;
  auto r = http_request_blocking(server.port(), "GET", "/api/health", {}, "", settings);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("larger than 4096 bytes"), std::string::npos) << r.error();
}

TEST(RawExchange, AnExchangeThatRequiresThisUsersListener) {
  RawExchangeSettings own_only;
  own_only.listener_check = ListenerCheck::Require;
  zt::ScriptedServer own({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")});
  // Starts as Own and must still read Own after the accepted call; the call to the foreign
  // listener then has to change it to Foreign.
  ListenerOwner refused = ListenerOwner::Own;
  auto ours = http_request_blocking(own.port(), "POST", "/api/shutdown", {"Authorization: Bearer t"}, "", own_only,
                                    &refused);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(refused, ListenerOwner::Own);

  // Placed after the first half, so the exchange with the user's own listener is checked for every
  // user, although the test is then reported as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  zt::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  auto theirs = http_request_blocking(foreign.port(), "POST", "/api/shutdown", {"Authorization: Bearer t"}, "",
                                      own_only, &refused);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), "the listener on 127.0.0.1:" + std::to_string(foreign.port()) + " belongs to another user");
  EXPECT_EQ(refused, ListenerOwner::Foreign);
  // An empty record from the listener proves that ownership is checked before any request byte is
  // written, so the Authorization header does not reach another user's process.
  const auto seen = foreign.finish();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->bytes, "") << "the request was sent";
}

TEST(ParseHttpResponse, Table) {
  struct Case {
    // With a status this is the expected body, without one the expected error text.
    std::string raw;
    std::optional<std::uint16_t> status;
    std::string body_or_error;
  };
  // A chunked body comes back as received, still with its chunk sizes. 70000 does not fit the
  // 16-bit status (at most 65535) and counts as missing, like a word in its place. The UTF-8
  // errors count bytes from the start of the answer: the 17-byte status line plus "X: " puts \xff
  // at index 20. In the last row \xe2\x82 is a valid start of a three-byte sequence that X breaks,
  // hence 2 bytes.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "3\r\nabc\r\n0\r\n\r\n"},
      {"HTTP/1.1   401   Unauthorized\r\n\r\n", 401, ""},
      {"HTTP/1.1 204 No Content\r\n", std::nullopt, "HTTP response missing header terminator"},
      {"", std::nullopt, "HTTP response missing header terminator"},
      {"\r\n\r", std::nullopt, "HTTP response missing header terminator"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "HTTP response missing status"},
      {"HTTP/1.1 OK\r\n\r\n", std::nullopt, "HTTP response missing status"},
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "HTTP response missing status"},
      {"\r\n\r\n", std::nullopt, "HTTP response missing status"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 20"},
      {"HTTP/1.1 200 \xe2\x82X\r\n\r\n", std::nullopt, "invalid utf-8 sequence of 2 bytes from index 13"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.raw);
    if (c.status) {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error();
      EXPECT_EQ(r->status, *c.status) << c.raw;
      EXPECT_EQ(r->body, c.body_or_error) << c.raw;
    } else {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error(), c.body_or_error) << c.raw;
    }
  }
  // Here X follows the lead byte directly, so only 1 byte is reported as invalid.
  auto cut = parse_http_response("HTTP/1.1 200 \xe2X\r\n\r\n");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "invalid utf-8 sequence of 1 bytes from index 13");
  // A sequence cut off by the end of the head.
  auto incomplete = parse_http_response(std::string("HTTP/1.1 200 OK \xf0\x9f") + "\r\n\r\n");
  // \xf0 opens a four-byte sequence of which two bytes are there. "Incomplete" instead of
  // "invalid" shows that the check ends before the blank line; had it run into the \r, the
  // sequence would count as broken by a wrong byte.
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error(), "incomplete utf-8 byte sequence from index 16");
}
