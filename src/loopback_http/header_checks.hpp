#pragma once
// What the loopback clients share: the checks that keep a header from
// splitting a request. libcurl itself comes from curl_library.hpp.

#include <string_view>

#include "util/result.hpp"

namespace zelvo::loopback_http::detail {

// Whether a header name or value can go on the wire as it is (no control
// characters, no colon or space in a name).
bool header_name_ok(std::string_view name);
bool header_value_ok(std::string_view value);

}  // namespace zelvo::loopback_http::detail
