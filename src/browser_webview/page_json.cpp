#include "browser_webview/page_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/command.hpp"

namespace zelvo::browser_webview {

Result<nlohmann::ordered_json> parse_page_json(std::string_view text) {
  constexpr std::string_view kTooDeep = "the page's answer is nested too deeply";
  bool too_deep = false;
  // The reader builds values without recursion; the limit keeps the value
  // itself shallow, so that destroying or walking it stays bounded too.
  auto limit = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
    if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
         event == nlohmann::ordered_json::parse_event_t::array_start) &&
        depth >= kMaxPageJsonDepth)
      too_deep = true;
    return !too_deep;
  };
  try {
    auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), limit);
    if (too_deep) return Error(std::string(kTooDeep));
    return value;
  } catch (const nlohmann::ordered_json::exception& e) {
    if (too_deep) return Error(std::string(kTooDeep));
    return Error(e.what());
  }
}

Result<nlohmann::ordered_json> decode_eval_answer(const std::optional<std::string>& answer) {
  auto outer = ZTRY(parse_page_json(answer.value_or(std::string())));
  // The shell's scripts answer null for an answer they cut in the page.
  if (outer.is_null()) return Error(std::string(framework::kPageAnswerTooLarge), ErrorKind::TooLarge);
  auto inner = ZTRY(framework::JsonArg<std::string>::read(outer));
  return parse_page_json(inner);
}

}  // namespace zelvo::browser_webview
