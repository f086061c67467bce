#pragma once
// What the loopback clients share: the checks that keep a header from
// splitting a request, and the settings that keep a request on loopback.
// libcurl itself comes from curl_library.hpp.

#include <string_view>

#include "loopback_http/curl_library.hpp"
#include "util/result.hpp"

namespace zelvo::loopback_http::detail {

// Whether a header name or value can go on the wire as it is (no control
// characters, no colon or space in a name).
bool header_name_ok(std::string_view name);
bool header_value_ok(std::string_view value);

// Plain HTTP on a connection of its own, no redirect, and never through a
// proxy from the environment: the request is for a loopback listener and
// may carry a bearer token or a ticket.
void set_loopback_only(const CurlFunctions& api, CURL* easy);

}  // namespace zelvo::loopback_http::detail
