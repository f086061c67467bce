#pragma once
// What the loopback clients share of libcurl: its one-time set-up and the
// checks that keep a header from splitting a request.

#include <string_view>

#include "util/result.hpp"

namespace zelvo::loopback_http::detail {

// libcurl's global set-up, once per process; later calls give its outcome.
Status curl_global_setup();

// Whether a header name or value can go on the wire as it is (no control
// characters, no colon or space in a name).
bool header_name_ok(std::string_view name);
bool header_value_ok(std::string_view value);

}  // namespace zelvo::loopback_http::detail
