#pragma once
// A minimal HTTP/1.1 GET to 127.0.0.1 for the support report's health probe,
// used until backend supervision registers the shared loopback client: no
// proxy, no redirects, "Connection: close", one deadline for the whole
// exchange. Only the loopback address is ever contacted.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "diagnostics/support_command.hpp"

namespace zelvo::diagnostics {

Result<HttpAnswer> loopback_http_get(std::uint16_t port, std::string_view path, std::chrono::milliseconds timeout);

// Splits a raw HTTP/1.1 response into status and body (Content-Length and
// chunked bodies decoded; otherwise everything after the head).
Result<HttpAnswer> parse_http_answer(std::string_view raw);

}  // namespace zelvo::diagnostics
