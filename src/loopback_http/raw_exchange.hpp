#pragma once
// The blocking HTTP/1.1 exchange over a plain TCP socket to 127.0.0.1, for
// callers that run synchronously (the stop of an adopted backend). Each
// network step is bounded by 2 s, the whole exchange by 10 s, and the answer
// by 1 MiB, so a peer that trickles bytes cannot hang a stop or the quit.
// An exchange that carries the desktop secret or a credential asks for this
// user's listener: the connection is checked once made, before the request
// is written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_http/listener_owner.hpp"
#include "util/result.hpp"

namespace zelvo::loopback_http {

struct RawExchangeSettings {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds io_timeout{2000};  // each send and each receive
  std::chrono::milliseconds overall_deadline{10000};
  std::size_t max_response_bytes = 1024 * 1024;
  // Require: a peer that is not this user's gets nothing, and the exchange
  // fails with listener_refusal_text of it (Report is taken as None here).
  ListenerCheck listener_check = ListenerCheck::None;
};

struct RawResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Sends "{method} {path} HTTP/1.1", "Host: 127.0.0.1:{port}",
// "Content-Length: {n}", "Connection: close", then the first element of
// `headers` (a complete header line without its line end) if any, an empty
// line and the body; reads until the peer closes and parses the answer.
// A refused connection gives "connect to 127.0.0.1:{port}: Connection
// refused (os error 111)"; other failures the system's error text. When the
// settings require this user's listener and the peer was not, `refused_peer`
// (when given) receives the peer's owner.
Result<RawResponse> http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                          const std::vector<std::string>& headers, std::string_view body,
                                          const RawExchangeSettings& settings = {},
                                          ListenerOwner* refused_peer = nullptr);

// The status code of the first line and every byte after the first CR LF
// CR LF, unchanged (no Content-Length or chunked decoding).
Result<RawResponse> parse_http_response(std::string_view raw);

// The request bytes http_request_blocking sends; exposed for tests.
std::string compose_raw_request(std::uint16_t port, std::string_view method, std::string_view path,
                                const std::vector<std::string>& headers, std::string_view body);

}  // namespace zelvo::loopback_http
