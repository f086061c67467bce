/*
 * Fetches one URL with libcurl and passes the body of a 2xx answer to the caller's sink.
 * stream_get puts an easy handle into a multi handle and drives it in a loop on the calling
 * thread. Meanwhile the callbacks refresh the activity time in the shared Transfer and note there
 * why they ended the transfer. The loop uses that time as its watchdog, and the end of stream_get
 * turns the notes into an outcome before it looks at libcurl's own result.
 */
#include "loopback_http/stream.hpp"
#include "loopback_http/curl_library.hpp"
#include "loopback_http/header_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvo::loopback_http {

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks learn while the transfer runs. `last_activity` is the
// read watchdog's clock: it starts once the connection is made and moves
// with every header line and body piece.
struct Transfer {
  CURL* easy = nullptr;
  const StreamSink* sink = nullptr;
  bool connected = false;
  bool head_done = false;
  bool began = false;
  std::optional<std::uint16_t> refused_status;
  std::optional<std::string> sink_error;
  std::optional<std::string> refused_listener;
  bool require_own_listener = false;
  Clock::time_point last_activity;
};

// libcurl calls this once the connection stands and before it sends the request, so an abort here
// keeps the headers from going out. libcurl's own error would only say that a callback aborted,
// hence the text in `refused_listener`.
int mark_connected(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  if (!t->require_own_listener) return CURL_PREREQFUNC_OK;
  const auto ends = loopback_connection(primary_ip, primary_port, local_ip, local_port);
  // Without usable ends the owner counts as Unknown and is refused like any other than Own.
  const auto owner = ends ? connection_peer_owner(ends->server, ends->client) : ListenerOwner::Unknown;
  if (owner == ListenerOwner::Own) return CURL_PREREQFUNC_OK;
  t->refused_listener = ends ? listener_refusal_text(owner, ends->server)
                             : listener_refusal_text(owner, static_cast<std::uint16_t>(std::clamp(primary_port, 0, 0xFFFF)));
  return CURL_PREREQFUNC_ABORT;
}

Status begin_body(Transfer& t) {
  // Set before the call, so `begin` runs at most once even when it fails.
  t.began = true;
  if (t.sink->begin) return t.sink->begin();
  return ok();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  // Trailer fields after the body are skipped.
  if (t->head_done) return n;
  const std::string_view line(data, n);
  // libcurl delivers one header line per call; the empty line marks the end of a head, and only
  // then is the status judged.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  loaded_curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer (100 Continue) is followed by the real head.
  if (status >= 100 && status <= 199) return n;
  t->head_done = true;
  if (status < 200 || status > 299) {
    t->refused_status = static_cast<std::uint16_t>(status);
    return 0;  // anything but `n` ends the transfer before the body
  }
  if (auto s = begin_body(*t); !s) {
    t->sink_error = s.error();
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  // Keeps `begin` ahead of the first piece should on_header not have run it.
  if (!t->began) {
    if (auto s = begin_body(*t); !s) {
      t->sink_error = s.error();
      return 0;
    }
  }
  if (auto s = t->sink->piece(std::string_view(data, n)); !s) {
    // Kept because libcurl itself would report just a write error.
    t->sink_error = s.error();
    return 0;
  }
  return n;
}

// At least 1, because libcurl reads a connect limit of 0 as its built-in default; the upper bound
// keeps the value within `long`.
long curl_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<long>::max() / 2));
}

struct StreamEasyDeleter {
  void operator()(CURL* c) const { loaded_curl().easy_cleanup(c); }
};
struct StreamMultiDeleter {
  void operator()(CURLM* m) const { loaded_curl().multi_cleanup(m); }
};
struct StreamSlistDeleter {
  void operator()(curl_slist* l) const { loaded_curl().slist_free_all(l); }
};

}  // namespace

StreamOutcome stream_get(const StreamRequest& request, const StreamSink& sink) {
  auto transport = [](std::string message) {
    return StreamOutcome{StreamOutcome::Kind::Transport, 0, std::move(message)};
  };
  auto loaded = curl();
  if (!loaded) return transport(loaded.error());
  const CurlFunctions& api = **loaded;
  // All headers are checked before any handle exists. The error names the header but leaves out
  // its value.
  for (const auto& [name, value] : request.headers) {
    if (!detail::header_name_ok(name)) return transport(fmt::format("invalid HTTP header name `{}`", name));
    if (!detail::header_value_ok(value)) return transport(fmt::format("invalid HTTP header value for `{}`", name));
  }

  std::unique_ptr<CURL, StreamEasyDeleter> easy(api.easy_init());
  std::unique_ptr<CURLM, StreamMultiDeleter> multi(api.multi_init());
  if (!easy || !multi) return transport("could not create an HTTP request");

  // libcurl does not copy this list, so `header_list` must stay alive until the transfer is over.
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers)
    raw_list = api.slist_append(raw_list, fmt::format("{}: {}", name, value).c_str());
  std::unique_ptr<curl_slist, StreamSlistDeleter> header_list(raw_list);

  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  t.require_own_listener = request.require_own_listener;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  api.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  detail::set_loopback_only(api, e);
  api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(request.connect_timeout));
  if (header_list) api.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(e, CURLOPT_PREREQFUNCTION, mark_connected);
  api.easy_setopt(e, CURLOPT_PREREQDATA, &t);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);

  CURLM* m = multi.get();
  api.multi_add_handle(m, e);
  // Declared last so that it is destroyed first: on every return from here on, the easy handle
  // leaves the multi handle before either is freed and while `t` and `error_buffer` still exist.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { loaded_curl().multi_remove_handle(multi, easy); }
  } detach{m, e};

  // The watchdog: a connected transfer that receives nothing for the read
  // limit ends; before the connection is made, libcurl's connect limit rules.
  for (;;) {
    int running = 0;
    const CURLMcode mc = api.multi_perform(m, &running);
    if (mc != CURLM_OK) return transport(api.multi_strerror(mc));
    if (running == 0) break;
    const auto now = Clock::now();
    // Tested after multi_perform, so bytes that have just arrived have already moved
    // `last_activity`.
    if (t.connected && now - t.last_activity >= request.read_timeout)
      return transport(fmt::format("Operation timed out: nothing received for {} ms", request.read_timeout.count()));
    // The wait is at most one second and shorter near the limit: with 30 s allowed and 29.6 s of
    // silence it is 400 ms. Socket activity ends it sooner.
    auto wait = std::chrono::milliseconds(1000);
    if (t.connected)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t.last_activity + request.read_timeout - now));
    api.multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = api.multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;

  // The callbacks' notes come first, since a transfer they ended also leaves an error in `code`
  // that would hide the reason.
  if (t.refused_listener) return transport(*t.refused_listener);
  if (t.refused_status) return StreamOutcome{StreamOutcome::Kind::Status, *t.refused_status, {}};
  if (t.sink_error) return StreamOutcome{StreamOutcome::Kind::Sink, 0, *t.sink_error};
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(api.easy_strerror(code));
    return transport(detail);
  }
  long status = 0;
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // on_header refuses such a status itself at the end of a head; this catches a transfer that
  // finished without that.
  if (status < 200 || status > 299) return StreamOutcome{StreamOutcome::Kind::Status, static_cast<std::uint16_t>(status), {}};
  // An empty body still makes a file.
  if (!t.began) {
    if (auto s = begin_body(t); !s) return StreamOutcome{StreamOutcome::Kind::Sink, 0, s.error()};
  }
  return StreamOutcome{StreamOutcome::Kind::Done, static_cast<std::uint16_t>(status), {}};
}

}  // namespace zelvo::loopback_http
