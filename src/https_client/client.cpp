/*
 * Performs one blocking HTTPS GET per call on a fresh libcurl handle and passes the body of a 2xx
 * answer to the caller's sink. The Transfer on the stack of get is the state shared with on_body,
 * which libcurl runs from inside easy_perform: it stores the head at the first piece of body and
 * notes a refusal by the sink. Afterwards get combines the curl code, that record and the status
 * into a head or a staged failure.
 */
#include "https_client/client.hpp"

#include <fmt/format.h>

#include <memory>

#include "loopback_http/curl_library.hpp"
#include "loopback_http/status_text.hpp"

namespace zelvo::https_client {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { loopback_http::loaded_curl().easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { loopback_http::loaded_curl().slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Both pointers are borrowed from get, which stays blocked in easy_perform while on_body uses
// them.
struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  std::optional<ResponseHead> head;
  bool sink_refused = false;
};

// The head of the answer the body belongs to (the last one after redirects).
ResponseHead read_head(CURL* handle) {
  ResponseHead head;
  long status = 0;
  loopback_http::loaded_curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<std::uint16_t>(status);
  // libcurl reports -1 for an unknown length, so content_length stays empty then, while an
  // announced 0 is kept as 0.
  curl_off_t length = -1;
  if (loopback_http::loaded_curl().easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  return head;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head) t->head = read_head(t->handle);
  // Returning the full count tells libcurl the bytes were taken. The page of a 404 is thus read to
  // its end and dropped, and get can still return its head.
  if (!t->head->success()) return n;
  if (!(*t->sink)({reinterpret_cast<const std::uint8_t*>(data), n}, *t->head)) {
    t->sink_refused = true;
    // This makes easy_perform fail; the flag set before it lets get report a stopped transfer
    // instead of libcurl's write error.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

std::string curl_failure_text(CURLcode code, const char* detail) {
  if (detail[0] != '\0') return detail;
  return loopback_http::loaded_curl().easy_strerror(code);
}

}  // namespace

std::string ResponseHead::status_text() const { return loopback_http::status_line_text(status); }

// libcurl is opened by the first request, not here: a client is made at
// start-up, its first request comes after the window is up.
Result<Client> Client::create(Settings settings) { return Client(std::move(settings)); }

Outcome Client::get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    const BodySink& sink) const {
  auto loaded = loopback_http::curl();
  if (!loaded) return Failure{Failure::Stage::Request, loaded.error(), std::nullopt};
  const loopback_http::CurlFunctions& api = **loaded;
  CurlHandle handle(api.easy_init());
  if (!handle) return Failure{Failure::Stage::Request, "could not create the HTTPS client", std::nullopt};
  CURL* h = handle.get();
  // Zeroed so that curl_failure_text can tell an unused buffer from a filled one and fall back to
  // the generic text.
  char detail[CURL_ERROR_SIZE] = {0};
  Transfer transfer{h, &sink, std::nullopt, false};

  HeaderList header_list;
  for (const auto& [name, value] : headers) {
    // On failure the old list is untouched and still owned by header_list, so the early return
    // frees it.
    curl_slist* grown = api.slist_append(header_list.get(), fmt::format("{}: {}", name, value).c_str());
    if (!grown) return Failure{Failure::Stage::Request, "could not build the request headers", std::nullopt};
    (void)header_list.release();
    // Appending returns the head of the same list, so ownership is released first; a plain reset
    // would free the list just extended.
    header_list.reset(grown);
  }

  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(h, CURLOPT_USERAGENT, "zelvo-desktop");
  if (header_list) api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (settings_.ca_file) api.easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.timeout) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout->count()));
  if (settings_.stall_timeout) {
    // Below an average of 1 byte per second for the given time, the transfer fails. This time is
    // in seconds, unlike the millisecond options above.
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout->count()));
  }
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = api.easy_perform(h);
  // Any completed transfer counts as an answer, so a 404 comes back as a ResponseHead and callers
  // must check success(). Without a body on_body never ran, and the head is read here.
  if (code == CURLE_OK) return transfer.head ? *transfer.head : read_head(h);

  std::string message = transfer.sink_refused ? "the transfer was stopped" : curl_failure_text(code, detail);
  // Once a status line was read, the failure happened while the answer
  // arrived rather than while the request was sent.
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A connection lost after the head of a 200 but before any body leaves transfer.head empty; the
  // status 200 still puts the failure in the Body stage.
  if (transfer.head || status > 0) {
    ResponseHead head = transfer.head ? *transfer.head : read_head(h);
    return Failure{Failure::Stage::Body, fmt::format("error decoding response body: {}", message), head};
  }
  return Failure{Failure::Stage::Request, fmt::format("error sending request for url ({}): {}", url, message), std::nullopt};
}

}  // namespace zelvo::https_client
