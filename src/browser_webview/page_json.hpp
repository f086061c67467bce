#pragma once
// JSON that comes from a web page: read with a nesting limit, so that a
// hostile page cannot exhaust the shell's stack or memory with its answer.

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::browser_webview {

inline constexpr int kMaxPageJsonDepth = 64;

// The value, or the JSON reader's text; deeper nesting than the limit is
// refused.
Result<nlohmann::json> parse_page_json(std::string_view text);

}  // namespace zelvo::browser_webview
