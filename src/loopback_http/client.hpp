#pragma once
// The shared HTTP clients for requests to the backend on 127.0.0.1.
//
// One client per time-out value, kept process-wide (at most 16 values are
// kept; further values still get a working client, built for the call).
// Every client: no proxy (neither configured nor from the environment), no
// redirects followed (a 3xx answer reaches the caller unchanged), a fresh
// connection for every request (nothing pooled), no "Expect: 100-continue",
// one time-out for the whole request, from connecting until the body has
// been read, and a largest answer (1 MiB unless the request says more), so
// a listener that streams without end costs neither memory nor more time.
//
// A request that carries the desktop secret or a credential asks for this
// user's listener (ListenerCheck::Require): the connection it is about to
// use is checked after connecting and before its first byte goes out.
//
// `send` blocks the calling thread: call it from a runtime task (or use
// `send_async`). A cancelled token ends a running request at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_http/cancellation.hpp"
#include "loopback_http/listener_owner.hpp"
#include "util/result.hpp"

namespace zelvo::loopback_http {

inline constexpr std::size_t kDefaultMaxResponseBytes = 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::uint16_t port = 0;
  std::string path = "/";  // absolute path, e.g. "/api/liveness"
  // Sent in this order. A value holding a byte below 32 other than tab, or
  // the byte 127, fails the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The largest body the caller takes; a longer answer fails as TooLarge.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  ListenerCheck listener_check = ListenerCheck::None;

  static Request get(std::uint16_t port, std::string path);
  // POST with "Content-Type: application/json".
  static Request post_json(std::uint16_t port, std::string path, std::string body);
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // With ListenerCheck::Report: whether the connection's server side was
  // this user's.
  std::optional<bool> from_own_listener;
  bool success() const { return status >= 200 && status <= 299; }
};

enum class FailureKind {
  Connect,         // the connection could not be made (refused, unreachable, ...)
  Timeout,         // the request's time-out passed
  Cancelled,       // the caller's token was cancelled
  InvalidRequest,  // the request could not be built (a bad header value, ...)
  TooLarge,        // the answer grew past the request's largest body
  NotOwnListener,  // ListenerCheck::Require and the peer was not this user's: nothing was sent
  Transport,       // anything else on the way: a broken or unreadable answer
};

struct Failure {
  FailureKind kind = FailureKind::Transport;
  std::string message;
};

// The outcome of one request: an answer with any status, or a failure.
class HttpResult {
 public:
  HttpResult(Response r) : response_(std::move(r)) {}
  HttpResult(Failure f) : failure_(std::move(f)) {}
  bool ok() const { return response_.has_value(); }
  const Response& response() const { return *response_; }
  Response& response() { return *response_; }
  const Failure& failure() const { return failure_; }
  // The failure's text (empty for an answer).
  const std::string& error() const { return failure_.message; }

 private:
  std::optional<Response> response_;
  Failure failure_;
};

class Client {
 public:
  explicit Client(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  std::chrono::nanoseconds timeout() const { return timeout_; }

  HttpResult send(const Request& request, const CancellationToken& cancel = CancellationToken()) const;
  std::future<HttpResult> send_async(Request request, CancellationToken cancel = CancellationToken()) const;

  HttpResult get(std::uint16_t port, std::string path, const CancellationToken& cancel = CancellationToken()) const;
  // POST with "Content-Type: application/json", then `extra_headers`.
  HttpResult post_json(std::uint16_t port, std::string path, std::string body,
                       std::vector<std::pair<std::string, std::string>> extra_headers = {},
                       const CancellationToken& cancel = CancellationToken()) const;

 private:
  std::chrono::nanoseconds timeout_;
};

using ClientHandle = std::shared_ptr<const Client>;

// The client for `timeout` (the key is the exact duration), or the HTTP
// library's set-up error. Safe from any thread; never holds its lock while
// a client is built.
Result<ClientHandle> client(std::chrono::nanoseconds timeout);

// "http://127.0.0.1:{port}{path}"
std::string loopback_url(std::uint16_t port, std::string_view path);

// Number of kept clients; for tests.
std::size_t cached_client_count();
inline constexpr std::size_t kMaxCachedClients = 16;

// A test seam: runs in the requesting thread just before either transport
// connects for a request, with that request's port, method, path and body.
// Tests use it to change who listens on the port at exactly that moment.
// Null (the default) runs nothing.
struct OutgoingRequest {
  std::uint16_t port = 0;
  std::string_view method;
  std::string_view path;
  std::string_view body;
};
using ConnectHookForTesting = std::function<void(const OutgoingRequest&)>;
void set_connect_hook_for_testing(ConnectHookForTesting hook);
void run_connect_hook(const OutgoingRequest& request);

// Sets the hook for its own lifetime.
class ScopedConnectHookForTesting {
 public:
  explicit ScopedConnectHookForTesting(ConnectHookForTesting hook) { set_connect_hook_for_testing(std::move(hook)); }
  ~ScopedConnectHookForTesting() { set_connect_hook_for_testing(nullptr); }
  ScopedConnectHookForTesting(const ScopedConnectHookForTesting&) = delete;
  ScopedConnectHookForTesting& operator=(const ScopedConnectHookForTesting&) = delete;
};

}  // namespace zelvo::loopback_http
