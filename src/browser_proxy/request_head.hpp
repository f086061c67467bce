#pragma once
// The browser-facing wire layer of the egress proxy: reading one HTTP head,
// turning a browser's proxy request into a `Request`, writing a plain
// request on to the next hop, and the proxy's own short answers.
//
// A browser speaks two kinds of proxy request: CONNECT host:port for a
// tunnel (TLS), and a plain request whose target is an absolute http (or
// unencrypted ws) URL. Everything here is pure; the socket side lives in
// connection.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web_url/url.hpp"

namespace zelvo::browser_proxy {

// Reads go through a fixed area of this size.
inline constexpr std::size_t kReadChunk = 4096;
// A head still without its empty line once more than this many bytes are
// buffered is given up.
inline constexpr std::size_t kHeadLimit = 16384;

// The tunnel answer: these exact 39 bytes, no header lines.
inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kBadGateway = "502 Bad Gateway";

// The plain-request part of a `Request`.
struct Forward {
  std::string method;  // as received
  web_url::Url url;    // absolute, scheme "http" (a ws target is stored as http)
  std::string version; // as received, not validated
  // The kept header lines in the order received, each byte for byte and
  // followed by "\r\n". The browser's hop-by-hop lines (connection,
  // keep-alive, proxy-connection, proxy-authorization) are not among them.
  std::string headers;
  bool upgrade = false;  // the head had an "upgrade" line

  // How the request body ends: a byte count, or the chunked coding.
  // Requests whose body length is ambiguous never parse.
  bool chunked_body = false;
  std::uint64_t body_length = 0;
};

struct Request {
  std::string host;        // as the URL parser writes it: "example.com", "1.2.3.4", "[::1]"
  std::uint16_t port = 80; // explicit, else 80
  // A port-80 tunnel whose first bytes were neither a plain request head
  // nor a TLS record: its routes are looked up as http, not https.
  bool plain_tunnel = false;
  std::optional<Forward> forward;  // absent for CONNECT

  bool is_connect() const { return !forward.has_value(); }
};

// Collects bytes until the head's empty line ("\r\n\r\n").
class HeadReader {
 public:
  enum class State {
    NeedMore,
    Done,    // head() and leftover() are ready
    Failed,  // over the limit without an end, or the head is not UTF-8
  };

  // Adds the bytes of one read and says where the head stands. The limit is
  // tested only after the search for the end failed, so an end that arrives
  // in the read crossing the limit is still accepted.
  State add(std::string_view bytes);

  const std::string& head() const { return head_; }
  std::string& leftover() { return leftover_; }

 private:
  std::string buffer_;
  std::string head_;
  std::string leftover_;
};

// Parses a browser's request head. None when it is no acceptable proxy
// request: a request line of fewer than three words, a CONNECT target that
// makes no URL with a host, a target that is not an absolute http or ws URL
// (https and origin-form targets included), a header section that a next
// hop could read differently than this proxy does (a bare CR or LF, a NUL),
// or a body whose length is ambiguous.
std::optional<Request> parse(std::string_view head);

// How the target is written on the forwarded request line.
enum class TargetForm {
  Absolute,  // "http://h:8080/a?b=1", for an upstream HTTP proxy
  Origin,    // "/a?b=1", for the origin server itself
};

// The head written to the next hop for a plain request: the request line,
// the kept header lines, our own Proxy-Authorization when given, and
// "Connection: Upgrade" for an upgrade or else "Connection: close".
std::string forwarded_head(const Forward& forward, TargetForm form, const std::optional<std::string>& authorization);

// "HTTP/1.1 <status>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
std::string reply_text(std::string_view status);

// Counts where a request body ends in the bytes that follow its head, so
// that only that request reaches the next hop.
class BodyFramer {
 public:
  explicit BodyFramer(const Forward& forward);
  // A body of `length` bytes, or in the chunked coding.
  BodyFramer(bool chunked, std::uint64_t length);

  // How many of `bytes` belong to the body; the rest is what the client
  // sent after it. Sets failed() on a malformed chunked body.
  std::size_t take(std::string_view bytes);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // How many of the next bytes are plain body bytes (of the length, or of
  // the current chunk) that need not be looked at; 0 when the next ones do.
  std::uint64_t plain_left() const;
  // Passes over `n` such bytes (at most plain_left()).
  void skip(std::uint64_t n);

 private:
  enum class State { Length, ChunkSize, ChunkExtension, ChunkSizeLf, ChunkData, ChunkDataCr, ChunkDataLf,
                     TrailerStart, TrailerLine, TrailerLf, FinalLf, Done, Failed };
  State state_;
  std::uint64_t remaining_ = 0;
  bool size_digits_ = false;
};

// Where the answer to one plain request ends in the bytes the next hop
// sends, as far as its head tells: a byte count, the chunked coding, or no
// body at all (an answer to HEAD, 204, 304). Interim answers (1xx) are
// followed by the real one. An answer whose end only the close of the
// connection tells, a protocol switch, or a head it cannot read is never
// found complete. The proxy only looks: every byte is passed on as sent.
class ResponseFramer {
 public:
  explicit ResponseFramer(std::string_view request_method);

  // How many of `bytes` belong to the answer; the rest came after its end.
  std::size_t take(std::string_view bytes);
  bool complete() const { return state_ == State::Complete; }
  // How many of the next bytes need not be looked at: the rest of a body
  // of known length or of its current chunk, or every byte (the maximum)
  // when the answer ends with the connection; 0 when the next bytes must go
  // through take().
  std::uint64_t unexamined_left() const;
  // Passes over `n` bytes moved without being looked at (at most
  // unexamined_left()).
  void skip(std::uint64_t n);

 private:
  enum class State { Head, Body, Complete, UntilClose };
  void start_body(std::string_view head);

  bool head_request_;
  State state_ = State::Head;
  HeadReader head_;
  std::optional<BodyFramer> body_;
};

}  // namespace zelvo::browser_proxy
