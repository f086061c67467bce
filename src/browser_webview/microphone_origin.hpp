#pragma once
// The origin whose microphone decision the web interface asks to forget.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::browser_webview {

inline constexpr std::string_view kNoOriginToReset = "no origin to reset in window URL ";

// "scheme://host", with ":port" only when the port is not the scheme's
// default, for an http or https address with a host; otherwise "no origin
// to reset in window URL " followed by the address.
Result<std::string> microphone_origin(std::string_view window_url);

}  // namespace zelvo::browser_webview
