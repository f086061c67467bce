#pragma once
// Streaming GET from a loopback address into a caller's sink, for bodies of
// any size: the body is handed over piece by piece as it arrives and never
// held whole.
//
// Unlike the shared clients (client.hpp), a stream has no limit on the
// whole transfer; instead each wait is bounded: connecting, the response
// head and every further piece of the body must arrive within their limits.
// Like them it uses no proxy (neither configured nor from the environment)
// and follows no redirect. The caller checks that the URL names a loopback
// host; the stream fetches exactly the text it is given.
//
// `stream_get` blocks the calling thread: call it from a runtime task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_http/listener_owner.hpp"
#include "util/result.hpp"

namespace zelvo::loopback_http {

struct StreamRequest {
  // An absolute http URL as a URL parser serialised it.
  std::string url;
  // Sent in this order; a value holding a control byte fails the request
  // before anything is sent. Header values never reach an error text or a
  // log line (they may be credentials).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The longest wait for the response head and for each piece of the body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // For a request that carries a credential, in its headers or its address:
  // the connection (to any loopback address) is checked after connecting
  // and before its first byte goes out, and ends unless the listener is
  // this user's.
  bool require_own_listener = false;
};

struct StreamOutcome {
  enum class Kind {
    Done,       // a 2xx answer whose whole body reached the sink
    Status,     // an answer outside 200 to 299; its body was not read
    Transport,  // no answer or a broken one: set-up, connection, a wait that ran out
    Sink,       // the sink refused a piece; `message` is its error text
  };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;
  // The HTTP client's own description (Transport) or the sink's text (Sink).
  std::string message;
};

// Receives the body of a 2xx answer. `begin` runs once, after the head of a
// 2xx answer and before the first piece; an error from it or from `piece`
// ends the transfer with Kind::Sink.
struct StreamSink {
  std::function<Status()> begin;
  std::function<Status(std::string_view piece)> piece;
};

StreamOutcome stream_get(const StreamRequest& request, const StreamSink& sink);

}  // namespace zelvo::loopback_http
