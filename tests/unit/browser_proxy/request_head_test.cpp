#include "browser_proxy/request_head.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "browser_proxy/untunnel.hpp"

namespace {

namespace bp = zelvo::browser_proxy;

TEST(ParseRequest, TargetsAsTheUrlParserWritesThem) {
  struct Case {
    const char* head;
    const char* host;  // nullptr: no result
    std::uint16_t port;
    bool connect;
    const char* origin_form;
  };
  const Case cases[] = {
      {"connect example.com:443 HTTP/1.1\r\n\r\n", "example.com", 443, true, ""},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "[::1]", 443, true, ""},
      {"CONNECT EXAMPLE.COM HTTP/1.1\r\n\r\n", "example.com", 80, true, ""},
      {"CONNECT 0x7f.1:8080 HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 8080, true, ""},
      {"CONNECT b\xC3\xBC" "cher.de:443 HTTP/1.1\r\n\r\n", "xn--bcher-kva.de", 443, true, ""},
      {"GET http://h:8080/a?b=1 HTTP/1.1\r\nHost: h\r\n\r\n", "h", 8080, false, "/a?b=1"},
      {"GET http://h/ HTTP/1.1 extra words\r\n\r\n", "h", 80, false, "/"},
      {"CONNECTX example.com:443 HTTP/1.1\r\n\r\n", nullptr, 0, false, ""},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", nullptr, 0, false, ""},
      {"GET wss://example.com/ HTTP/1.1\r\n\r\n", nullptr, 0, false, ""},
      {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", nullptr, 0, false, ""},
      {"GET http://example.com/\r\n\r\n", nullptr, 0, false, ""},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", nullptr, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto request = bp::parse(c.head);
    if (!c.host) {
      EXPECT_FALSE(request);
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->is_connect(), c.connect);
    EXPECT_FALSE(request->plain_tunnel);
    if (!c.connect) {
      EXPECT_EQ(bp::forwarded_head(*request->forward, bp::TargetForm::Origin, std::nullopt).substr(0, 4 + std::string(c.origin_form).size()),
                "GET " + std::string(c.origin_form));
    }
  }
}

TEST(ParseRequest, WebSocketTargetBecomesHttpAndKeepsItsConnectionForTheUpgrade) {
  const auto request = bp::parse(
      "GET ws://chat.example.com/socket?room=1 HTTP/1.1\r\nHost: chat.example.com\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_TRUE(request && request->forward);
  EXPECT_EQ(request->forward->url.href(), "http://chat.example.com/socket?room=1");
  EXPECT_TRUE(request->forward->upgrade);
  EXPECT_EQ(bp::forwarded_head(*request->forward, bp::TargetForm::Origin, std::nullopt),
            "GET /socket?room=1 HTTP/1.1\r\nHost: chat.example.com\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nConnection: Upgrade\r\n\r\n");
}

TEST(ParseRequest, HopByHopLinesAreDroppedAndEveryOtherLineKeptByteForByte) {
  const auto request = bp::parse(
      "POST http://example.com/form HTTP/1.0\r\nHost: other.example\r\n  PROXY-Authorization : Basic eDp5\r\n"
      "Proxy-Connection: keep-alive\r\nKeep-Alive: 300\r\nconnection: keep-alive\r\nX-Odd:  spaced \r\n"
      "Content-Length: 3\r\n\r\n");
  ASSERT_TRUE(request && request->forward);
  EXPECT_EQ(bp::forwarded_head(*request->forward, bp::TargetForm::Absolute, std::string("Basic dTpw")),
            "POST http://example.com/form HTTP/1.0\r\nHost: other.example\r\nX-Odd:  spaced \r\n"
            "Content-Length: 3\r\nProxy-Authorization: Basic dTpw\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request->forward->body_length, 3u);
}

// Lines another parser could split or unfold differently would let a
// browser's own Proxy-Authorization, or a second request, past the filter.
TEST(ParseRequest, HeadsANextHopCouldReadDifferentlyAreRefused) {
  const char* refused[] = {
      "GET http://a.example/ HTTP/1.1\r\nX: 1\nProxy-Authorization: Basic eDp5\r\n\r\n",
      "GET http://a.example/ HTTP/1.1\r\nX: 1\rY: 2\r\n\r\n",
      "GET http://a.example/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "GET http://a.example/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "GET http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const char* head : refused) EXPECT_FALSE(bp::parse(head)) << head;
  EXPECT_FALSE(bp::parse(std::string("GET http://a.example/ HTTP/1.1\r\nX: 1\0\r\n\r\n", 41)));
  EXPECT_TRUE(bp::parse("GET http://a.example/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n"));
  EXPECT_TRUE(bp::parse("CONNECT a.example:443 HTTP/1.1\r\nX: 1\nY\r\n\r\n")) << "a CONNECT's header lines go nowhere";
}

TEST(ReplyText, IsTheExactShortAnswer) {
  EXPECT_EQ(bp::reply_text(bp::kForbidden), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bp::kTunnelEstablished.size(), 39u);
}

TEST(HeadReader, HeadEndsAtTheFirstEmptyLineAndKeepsWhatFollows) {
  bp::HeadReader reader;
  EXPECT_EQ(reader.add("CONNECT a:443 HTTP/1.1\r\n\r"), bp::HeadReader::State::NeedMore);
  EXPECT_EQ(reader.add("\n\x16\x03\x01"), bp::HeadReader::State::Done);
  EXPECT_EQ(reader.head(), "CONNECT a:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reader.leftover(), "\x16\x03\x01");

  bp::HeadReader latin1;
  EXPECT_EQ(latin1.add("GET http://a/ HTTP/1.1\r\nX: \xE9\r\n\r\n"), bp::HeadReader::State::Failed);
}

TEST(HeadReader, LimitIsTestedOnlyAfterTheSearchFailed) {
  const std::string line = "X: " + std::string(1000, 'a') + "\r\n";
  std::string filler;
  while (filler.size() + line.size() <= bp::kHeadLimit) filler += line;

  bp::HeadReader endless;
  std::string all = "GET http://a/ HTTP/1.1\r\n" + filler + line;  // > 16384, no end
  bp::HeadReader::State state = bp::HeadReader::State::NeedMore;
  for (std::size_t i = 0; i < all.size() && state == bp::HeadReader::State::NeedMore; i += bp::kReadChunk) {
    state = endless.add(std::string_view(all).substr(i, bp::kReadChunk));
  }
  EXPECT_EQ(state, bp::HeadReader::State::Failed);

  // The read that crosses the limit brings the end: accepted.
  bp::HeadReader crossing;
  const std::string first(bp::kHeadLimit - 10, 'a');
  ASSERT_EQ(crossing.add("GET http://a/ HTTP/1.1\r\nX: " + first.substr(27)), bp::HeadReader::State::NeedMore);
  EXPECT_EQ(crossing.add(std::string(100, 'b') + "\r\n\r\n"), bp::HeadReader::State::Done);
  EXPECT_GT(crossing.head().size(), bp::kHeadLimit);
}

TEST(BodyFramer, CountsExactlyOneRequestBody) {
  auto forward_of = [](const char* head) { return *bp::parse(head)->forward; };
  bp::BodyFramer sized(forward_of("POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(sized.take("abc"), 3u);
  EXPECT_EQ(sized.take("deGET http://b/"), 2u);
  EXPECT_TRUE(sized.done());

  bp::BodyFramer none(forward_of("GET http://a/ HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(none.done());
  EXPECT_EQ(none.take("GET http://b/ HTTP/1.1\r\n\r\n"), 0u);

  const std::string chunked = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  bp::BodyFramer framer(forward_of("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"));
  std::size_t taken = 0;
  for (char c : chunked + "NEXT") taken += framer.take(std::string_view(&c, 1));
  EXPECT_EQ(taken, chunked.size());
  EXPECT_TRUE(framer.done());

  bp::BodyFramer bad(forward_of("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  bad.take("zz\r\n");
  EXPECT_TRUE(bad.failed());
}

// Where an answer ends, from its head: whole or a byte at a time, the answer
// is complete exactly at its last byte, and what follows is not its own.
// Answers whose end only the close tells are never complete.
TEST(ResponseFramer, FindsTheEndOfOneAnswer) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    bool framed;
  };
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"length zero", "GET", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true},
      {"chunked with a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n"
       "X-Sum: 1\r\n\r\n",
       true},
      {"an answer to HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", true},
      {"interim answers first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       true},
      {"until the close", "GET", "HTTP/1.0 200 OK\r\n\r\nall of it", false},
      {"protocol switch", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", false},
      {"differing lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", false},
      {"last coding not chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", false},
      {"broken chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"no status", "GET", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
  };
  const std::string after = "HTTP/1.1 200 OK\r\n\r\nnot asked for";
  for (const auto& c : cases) {
    bp::ResponseFramer whole(c.method);
    const std::size_t taken = whole.take(c.answer + after);
    EXPECT_EQ(whole.complete(), c.framed) << c.name;
    EXPECT_EQ(taken, c.framed ? c.answer.size() : c.answer.size() + after.size()) << c.name;

    bp::ResponseFramer bytewise(c.method);
    std::size_t complete_at = 0;
    for (std::size_t i = 0; i < c.answer.size() && !bytewise.complete(); ++i) {
      EXPECT_EQ(bytewise.take(c.answer.substr(i, 1)), 1u) << c.name << " at " << i;
      if (bytewise.complete()) complete_at = i + 1;
    }
    EXPECT_EQ(complete_at, c.framed ? c.answer.size() : 0u) << c.name;
  }
}

// Body bytes of a known count may move without being looked at; the
// framer still finds the end.
TEST(ResponseFramer, BodyBytesCanBePassedOver) {
  bp::ResponseFramer sized("GET");
  EXPECT_EQ(sized.unexamined_left(), 0u) << "the head must be read";
  sized.take("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc");
  EXPECT_EQ(sized.unexamined_left(), 999997u);
  sized.skip(999997);
  EXPECT_TRUE(sized.complete());

  bp::ResponseFramer chunked("GET");
  chunked.take("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n");
  EXPECT_EQ(chunked.unexamined_left(), 0x1000u);
  chunked.skip(0x1000);
  EXPECT_EQ(chunked.unexamined_left(), 0u) << "the chunk's end is looked at";
  EXPECT_EQ(chunked.take("\r\n0\r\n\r\nextra"), 7u);
  EXPECT_TRUE(chunked.complete());

  bp::ResponseFramer until_close("GET");
  until_close.take("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(until_close.unexamined_left(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JudgeTunnelStart, PlainRequestsInsideAPort80TunnelAreTakenOut) {
  const auto connect = *bp::parse("CONNECT example.com:80 HTTP/1.1\r\n\r\n");
  using Kind = bp::TunnelStart::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"GET", Kind::NeedMore},
      {"GET /x HTTP/1.1\r\nHost: example.com\r\n", Kind::NeedMore},
      {"GET /x HTTP/1.1\r\nHost: example.com\r\n\r\nbody", Kind::Plain},
      {"get / HTTP/1.1\r\n\r\n", Kind::NotPlain},
      {"\x16\x03\x01\x02\x00", Kind::NotPlain},
      {"GET ", Kind::NotPlain},
      {"ABCDEFGHIJKLMNOPQ", Kind::NotPlain},
      {"GET http://other.example/ HTTP/1.1\r\n\r\n", Kind::NotPlain},
      {"GET /chat HTTP/1.1\r\nUPGRADE: websocket\r\n\r\n", Kind::NotPlain},
      {"GET /" + std::string(bp::kHeadLimit, 'a'), Kind::GiveUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    std::string leftover;
    const auto start = bp::judge_tunnel_start(c.bytes, connect, leftover);
    EXPECT_EQ(start.kind, c.kind);
    if (start.kind == Kind::Plain) {
      EXPECT_EQ(leftover, "body");
      EXPECT_EQ(start.request.forward->url.href(), "http://example.com/x");
      EXPECT_EQ(bp::forwarded_head(*start.request.forward, bp::TargetForm::Origin, std::nullopt).substr(0, 17),
                "GET /x HTTP/1.1\r\n");
    }
  }
}

}  // namespace
