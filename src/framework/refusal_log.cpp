/*
 * Turns a stream of refusals into spaced log lines, using one timestamp, one counter and one
 * subject, all guarded by one mutex. refused() either writes a line or adds to the count; flush()
 * turns the count into a line and restarts the interval. flush_due() gives the time from which
 * flush() will act.
 */
#include "framework/refusal_log.hpp"

#include <fmt/format.h>

namespace zelvo::framework {

namespace {
std::string_view named(std::string_view webview) { return webview.empty() ? std::string_view("unknown") : webview; }
}  // namespace

RefusalLines bridge_refusal_lines() {
  return RefusalLines{
      log::Level::Warn,
      std::string(kBridgeLogTarget),
      [](std::string_view webview) {
        return fmt::format("Refused a command that did not come from the app's own page (web view {})", named(webview));
      },
      [](std::uint64_t count, std::int64_t seconds, std::string_view webview) {
        return fmt::format(
            "Refused commands that did not come from the app's own page: {} more in the last {} s (the last from web "
            "view {})",
            count, seconds, named(webview));
      },
  };
}

void RefusalLog::set_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  interval_ = interval;
}

void RefusalLog::write(const std::string& line) const { log::write(lines_.level, lines_.target, "{}", line); }

void RefusalLog::refused(std::string_view subject, Clock::time_point now) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    const bool interval_passed = !last_line_ || now - *last_line_ >= interval_;
    // A count still waiting keeps later refusals counting even after the interval has passed, so a
    // first line never overtakes it. With 60 s and refusals at 0, 10 and 70 s, the first is
    // written, and a flush at 75 s reports 2 more in the last 75 s.
    if (!interval_passed || held_back_ != 0) {
      ++held_back_;
      last_subject_.assign(subject);
      return;
    }
    last_line_ = now;
    line = lines_.first(subject);
  }
  // Written outside the lock: the log file's write must not hold up the
  // other threads' counting.
  write(line);
}

void RefusalLog::flush(Clock::time_point now) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (held_back_ == 0 || !last_line_ || now - *last_line_ < interval_) return;
    line = lines_.held_back(held_back_, std::chrono::duration_cast<std::chrono::seconds>(now - *last_line_).count(),
                            last_subject_);
    last_line_ = now;
    held_back_ = 0;
  }
  write(line);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::flush_due() const {
  std::lock_guard lock(mutex_);
  if (held_back_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + interval_;
}

}  // namespace zelvo::framework
