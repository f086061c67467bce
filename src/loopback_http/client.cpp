#include "loopback_http/client.hpp"
#include "loopback_http/curl_library.hpp"
#include "loopback_http/header_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "framework/runtime.hpp"
#include "util/os_error.hpp"
#include "util/poison.hpp"

namespace zelvo::loopback_http {

namespace detail {

// Carriage return and line feed are among the refused bytes, so a value cannot end its line and
// begin another header. The loop reads unsigned bytes, so those from 128 up pass instead of
// counting as negative.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Stricter than the value check: space, tab, the colon that ends a name and all non-ASCII bytes
// are refused. "X-Id" passes, "X Id" fails on byte 32.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 32 || c >= 127 || c == ':') return false;
  return true;
}

// Keeps a transfer on the one connection asked for. The "*" exempts every host from proxying,
// redirects stay off so that an answer cannot send the request elsewhere, and the last two options
// neither take an old connection nor leave this one for later. NOSIGNAL stops libcurl from using
// signals, which matters because requests run on several threads.
void set_loopback_only(const CurlFunctions& api, CURL* easy) {
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_PROXY, "");
  api.easy_setopt(easy, CURLOPT_NOPROXY, "*");
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  api.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
}

}  // namespace detail

namespace {

using detail::header_name_ok;
using detail::header_value_ok;

using Clock = std::chrono::steady_clock;

// Allocated once and never deleted, so the hook stays usable while other static objects are being
// destroyed.
util::PoisonMutex<std::shared_ptr<const ConnectHookForTesting>>& connect_hook() {
  static auto* hook = new util::PoisonMutex<std::shared_ptr<const ConnectHookForTesting>>();
  return *hook;
}

// Where an answer's body goes: kept up to the request's largest size and
// only until its time-out, so that neither a listener that streams without
// end nor one that trickles can hold the request past its limits.
struct BodySink {
  std::string body;
  std::size_t max_bytes = 0;
  Clock::time_point deadline;
  bool too_large = false;
  bool past_deadline = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping below zero. With a limit of 10 and 8
  // bytes held, a piece of 2 is taken, but a piece of 3 sets too_large and none of it is stored.
  if (n > sink->max_bytes - std::min(sink->max_bytes, sink->body.size())) {
    sink->too_large = true;
    return 0;  // anything but `n` ends the transfer
  }
  if (Clock::now() >= sink->deadline) {
    sink->past_deadline = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// Whose socket took the connection, read once it is made and before the
// request's first byte is sent.
struct PeerCheck {
  ListenerCheck check = ListenerCheck::None;
  std::optional<ListenerOwner> owner;
};

int check_peer_before_sending(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* peer = static_cast<PeerCheck*>(user);
  const auto ends = loopback_connection(primary_ip, primary_port, local_ip, local_port);
  // Ends that cannot be read as a loopback connection count as Unknown, which Require refuses like
  // any other owner that is not Own. With Report the finding is only recorded and the transfer
  // goes on.
  peer->owner = ends ? connection_peer_owner(ends->server, ends->client) : ListenerOwner::Unknown;
  if (peer->check == ListenerCheck::Require && *peer->owner != ListenerOwner::Own) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

long timeout_ms_for_curl(std::chrono::nanoseconds timeout) {
  // 0 means "no time-out" to libcurl: never pass less than 1 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  // Rounding up keeps short time-outs from shrinking: 1.5 ms becomes 2, and zero or a negative
  // duration becomes 1. The upper bound keeps the value well inside a long.
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<long>::max() / 2));
}

struct EasyDeleter {
  void operator()(CURL* c) const { loaded_curl().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { loaded_curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { loaded_curl().slist_free_all(l); }
};

}  // namespace

std::string loopback_url(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

void set_connect_hook_for_testing(ConnectHookForTesting hook) {
  auto guard = connect_hook().lock();
  *guard = hook ? std::make_shared<const ConnectHookForTesting>(std::move(hook)) : nullptr;
}

void run_connect_hook(const OutgoingRequest& request) {
  std::shared_ptr<const ConnectHookForTesting> hook;
  {
    auto guard = connect_hook().lock();
    // Copying the pointer under the lock and calling the hook after releasing it lets a hook
    // replace itself without deadlock, and keeps it alive if another thread replaces it meanwhile.
    hook = *guard;
  }
  if (hook) (*hook)(request);
}

Request Request::get(std::uint16_t port, std::string path) {
  Request r;
  r.method = "GET";
  r.port = port;
  r.path = std::move(path);
  return r;
}

Request Request::post_json(std::uint16_t port, std::string path, std::string body) {
  Request r;
  r.method = "POST";
  r.port = port;
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

HttpResult Client::send(const Request& request, const CancellationToken& cancel) const {
  const std::string url = loopback_url(request.port, request.path);
  auto fail = [&](FailureKind kind, std::string message) { return HttpResult(Failure{kind, std::move(message)}); };

  // The library has to be loaded before any handle exists, since the deleters above reach it
  // through loaded_curl().
  auto loaded = curl();
  if (!loaded) return fail(FailureKind::InvalidRequest, loaded.error());
  const CurlFunctions& api = **loaded;
  if (request.path.empty() || request.path.front() != '/')
    return fail(FailureKind::InvalidRequest, fmt::format("invalid request path for {}", url));
  for (const auto& [name, value] : request.headers) {
    if (!header_name_ok(name)) return fail(FailureKind::InvalidRequest, fmt::format("invalid HTTP header name `{}`", name));
    // The value may be a credential: never put it into the text.
    if (!header_value_ok(value))
      return fail(FailureKind::InvalidRequest, fmt::format("invalid HTTP header value for `{}`", name));
  }
  if (cancel.cancelled()) return fail(FailureKind::Cancelled, fmt::format("request to {} was cancelled", url));

  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(api.multi_init());
  if (!easy || !multi) return fail(FailureKind::InvalidRequest, "could not create an HTTP request");

  curl_slist* raw_list = nullptr;
  // slist_append copies the text, so the formatted temporary may go away at once. The list itself
  // is not copied by the easy handle and must live until the transfer is over.
  for (const auto& [name, value] : request.headers)
    raw_list = api.slist_append(raw_list, fmt::format("{}: {}", name, value).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  raw_list = api.slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);

  BodySink sink;
  sink.max_bytes = request.max_response_bytes;
  PeerCheck peer;
  peer.check = request.listener_check;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  api.easy_setopt(e, CURLOPT_URL, url.c_str());
  detail::set_loopback_only(api, e);
  api.easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms_for_curl(timeout_));
  api.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, collect_body);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (request.listener_check != ListenerCheck::None) {
    api.easy_setopt(e, CURLOPT_PREREQFUNCTION, check_peer_before_sending);
    api.easy_setopt(e, CURLOPT_PREREQDATA, &peer);
  }
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.method == "GET") {
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    api.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" || !request.body.empty()) {
    // libcurl keeps only the pointer to the body, so request must stay unchanged until send
    // returns. The explicit size lets a body contain zero bytes, which would otherwise end it
    // early.
    api.easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // Runs before the clock is read, so time spent in the hook does not count towards the time-out.
  run_connect_hook({request.port, request.method, request.path, request.body});
  const auto started = Clock::now();
  const auto deadline = started + timeout_;
  sink.deadline = deadline;
  api.multi_add_handle(multi.get(), e);
  CURLM* m = multi.get();
  // A cancel from another thread only wakes the poll below; the loop then sees the flag itself. If
  // the token was cancelled since the earlier check, the callback runs here at once and the loop's
  // first test ends the request.
  const std::uint64_t wake_id = cancel.on_cancel([m, &api] { api.multi_wakeup(m); });
  // Declared after the handles, so its destructor runs before theirs on every return. unregister
  // takes the token's lock and thus waits for a callback in progress, which keeps multi_wakeup
  // from touching a freed handle. The easy handle must leave the multi before either is cleaned
  // up.
  struct Unregister {
    const CancellationToken& token;
    std::uint64_t id;
    CURLM* multi;
    CURL* easy;
    ~Unregister() {
      token.unregister(id);
      loaded_curl().multi_remove_handle(multi, easy);
    }
  } unregister{cancel, wake_id, m, e};

  auto timed_out = [&] {
    return fail(FailureKind::Timeout,
                fmt::format("request to {} timed out after {} ms", url,
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  };
  for (;;) {
    if (cancel.cancelled()) return fail(FailureKind::Cancelled, fmt::format("request to {} was cancelled", url));
    int running = 0;
    const CURLMcode mc = api.multi_perform(m, &running);
    if (mc != CURLM_OK) return fail(FailureKind::Transport, fmt::format("request to {} failed: {}", url, api.multi_strerror(mc)));
    if (running == 0) break;
    const auto now = Clock::now();
    if (now >= deadline) return timed_out();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Each wait is at most one second and never zero, so the loop does not spin on a tiny
    // remainder. With 2500 ms left and no activity the waits are about 1000, 1000 and 500 ms.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000));
    api.multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  // The multi handle reports only that transfers have stopped; the result of this one has to be
  // read from its message queue.
  while (CURLMsg* msg = api.multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;

  if (code == CURLE_OK) {
    long status = 0;
    api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    Response response{static_cast<std::uint16_t>(status), std::move(sink.body), std::nullopt};
    if (request.listener_check == ListenerCheck::Report)
      response.from_own_listener = peer.owner == std::optional<ListenerOwner>(ListenerOwner::Own);
    return HttpResult(std::move(response));
  }
  // The sink's flags are needed because a refused piece reaches libcurl as a plain write error,
  // which would otherwise be reported as Transport.
  if (sink.too_large)
    return fail(FailureKind::TooLarge,
                fmt::format("the answer of {} is larger than {} bytes", url, request.max_response_bytes));
  // Aborting is how the peer check refuses a connection, and the recorded owner tells the text
  // which kind of listener was found.
  if (code == CURLE_ABORTED_BY_CALLBACK && peer.owner && *peer.owner != ListenerOwner::Own)
    return fail(FailureKind::NotOwnListener, listener_refusal_text(*peer.owner, request.port));
  if (code == CURLE_OPERATION_TIMEDOUT || sink.past_deadline) return timed_out();
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    // The system's error number gives the most exact reason, such as a refused connection;
    // libcurl's own text serves only when that number is 0.
    api.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    const std::string why = os_errno != 0 ? util::os_error_text(static_cast<int>(os_errno))
                                          : std::string(error_buffer[0] ? error_buffer : api.easy_strerror(code));
    return fail(FailureKind::Connect, fmt::format("connect to 127.0.0.1:{}: {}", request.port, why));
  }
  const std::string detail = error_buffer[0] ? fmt::format("{} ({})", api.easy_strerror(code), error_buffer)
                                             : std::string(api.easy_strerror(code));
  return fail(FailureKind::Transport, fmt::format("request to {} failed: {}", url, detail));
}

// The task owns copies of the client and its arguments, so the caller's may go away before it
// runs. The copied token still shares its state, so cancelling the caller's token reaches the
// request.
std::future<HttpResult> Client::send_async(Request request, CancellationToken cancel) const {
  return framework::Runtime::instance().spawn_with_result(
      [self = *this, request = std::move(request), cancel = std::move(cancel)] { return self.send(request, cancel); });
}

HttpResult Client::get(std::uint16_t port, std::string path, const CancellationToken& cancel) const {
  return send(Request::get(port, std::move(path)), cancel);
}

HttpResult Client::post_json(std::uint16_t port, std::string path, std::string body,
                             std::vector<std::pair<std::string, std::string>> extra_headers,
                             const CancellationToken& cancel) const {
  Request r = Request::post_json(port, std::move(path), std::move(body));
  for (auto& h : extra_headers) r.headers.push_back(std::move(h));
  return send(r, cancel);
}

namespace {
using ClientMap = std::map<std::chrono::nanoseconds, ClientHandle>;
util::PoisonMutex<ClientMap>& clients() {
  static auto* map = new util::PoisonMutex<ClientMap>();
  return *map;
}
}  // namespace

Result<ClientHandle> client(std::chrono::nanoseconds timeout) {
  auto& cache = clients();
  bool may_cache = true;
  {
    auto guard = cache.lock();
    if (guard.poisoned()) {
      // A poisoned cache is neither read nor filled, but the caller still gets a working client.
      may_cache = false;
    } else if (auto it = guard->find(timeout); it != guard->end()) {
      return it->second;
    }
  }
  ClientHandle built = std::make_shared<const Client>(timeout);
  if (!may_cache) return built;
  auto guard = cache.lock();
  // The lock was released while building, so the state is checked again. If two threads build for
  // the same time-out, the first to return here is kept and the other uses its own client
  // uncached. Once 16 are held, new time-outs are not stored and nothing is evicted.
  if (guard.poisoned() || guard->size() >= kMaxCachedClients || guard->count(timeout) != 0) return built;
  guard->emplace(timeout, built);
  return built;
}

std::size_t cached_client_count() {
  auto guard = clients().lock();
  return guard->size();
}

}  // namespace zelvo::loopback_http
