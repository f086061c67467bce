#include "framework/refusal_log.hpp"

#include "logging/log.hpp"

namespace zelvo::framework {

namespace {
std::string_view named(std::string_view webview) { return webview.empty() ? std::string_view("unknown") : webview; }
}  // namespace

void RefusalLog::refused(std::string_view webview, Clock::time_point now) {
  const bool interval_passed = !last_line_ || now - *last_line_ >= interval_;
  if (interval_passed && held_back_ == 0) {
    log::warn(kBridgeLogTarget, "Refused a command that did not come from the app's own page (web view {})",
              named(webview));
    last_line_ = now;
    return;
  }
  ++held_back_;
  last_webview_ = std::string(webview);
}

void RefusalLog::flush(Clock::time_point now) {
  if (held_back_ == 0 || !last_line_ || now - *last_line_ < interval_) return;
  log::warn(kBridgeLogTarget,
            "Refused commands that did not come from the app's own page: {} more in the last {} s (the last from web "
            "view {})",
            held_back_, std::chrono::duration_cast<std::chrono::seconds>(now - *last_line_).count(),
            named(last_webview_));
  last_line_ = now;
  held_back_ = 0;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::flush_due() const {
  if (held_back_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + interval_;
}

}  // namespace zelvo::framework
