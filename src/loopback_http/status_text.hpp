#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::loopback_http {

// The standard reason phrase of an HTTP status code, e.g. "Service
// Unavailable" for 503; none for codes without one.
std::optional<std::string_view> canonical_reason(std::uint16_t status);

// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_line_text(std::uint16_t status);

}  // namespace zelvo::loopback_http
