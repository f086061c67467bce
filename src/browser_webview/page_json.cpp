#include "browser_webview/page_json.hpp"

namespace zelvo::browser_webview {

Result<nlohmann::json> parse_page_json(std::string_view text) {
  constexpr std::string_view kTooDeep = "the page's answer is nested too deeply";
  bool too_deep = false;
  // The reader builds values without recursion; the limit keeps the value
  // itself shallow, so that destroying or walking it stays bounded too.
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxPageJsonDepth)
      too_deep = true;
    return !too_deep;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), limit);
    if (too_deep) return Error(std::string(kTooDeep));
    return value;
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return Error(std::string(kTooDeep));
    return Error(e.what());
  }
}

}  // namespace zelvo::browser_webview
