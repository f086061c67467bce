#pragma once
// JSON that comes from a web page: read with a nesting limit, so that a
// hostile page cannot exhaust the shell's stack or memory with its answer,
// and with the page's own key order, which the answers hand on unchanged.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::browser_webview {

inline constexpr int kMaxPageJsonDepth = 64;

// The value, or the JSON reader's text; deeper nesting than the limit is
// refused.
Result<nlohmann::ordered_json> parse_page_json(std::string_view text);

// Decodes the engine's answer to a page script whose value is a JSON text
// (`JSON.stringify(...)`): a JSON string whose content is a JSON value. A
// script that failed (it threw, or its value could not be encoded) ended
// without an answer (none), which the reader refuses like any other text
// that is not JSON: every failure is the JSON reader's text, but for the
// answer null, which the shell's scripts give for an answer over their
// limit: "the page's answer is too large" (kind TooLarge).
Result<nlohmann::ordered_json> decode_eval_answer(const std::optional<std::string>& answer);

}  // namespace zelvo::browser_webview
