#include "browser_proxy/request_head.hpp"

#include <gtest/gtest.h>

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
