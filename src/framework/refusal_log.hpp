#pragma once
// Log lines of refusals that a page or another process can cause at any
// rate. A page that posts to the bridge in a loop, or that asks the browser
// proxy for private hosts in a loop, must not fill the log file and rotate
// away the history that support reports read: the first refusal of an
// interval is written at once, later ones are counted and written as one
// line per interval with the count and the last subject (the web view, the
// host).
//
// Safe to use from several threads at once. The caller arranges for `flush`
// to run when `flush_due` says, so that a count held back at the end of a
// flood is still written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace zelvo::framework {

inline constexpr std::string_view kBridgeLogTarget = "zelvo_desktop::framework::bridge";
inline constexpr std::chrono::milliseconds kRefusalLogInterval{std::chrono::seconds(60)};

// How one kind of refusal is written.
struct RefusalLines {
  log::Level level = log::Level::Warn;
  std::string target;
  // The line of the first refusal of an interval.
  std::function<std::string(std::string_view subject)> first;
  // The line of `count` refusals held back over the last `seconds`.
  std::function<std::string(std::uint64_t count, std::int64_t seconds, std::string_view last_subject)> held_back;
};

// The bridge's lines: refused commands, by web view label (empty: a view
// that is not one of ours).
RefusalLines bridge_refusal_lines();

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(RefusalLines lines, std::chrono::milliseconds interval = kRefusalLogInterval)
      : lines_(std::move(lines)), interval_(interval) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void set_interval(std::chrono::milliseconds interval);

  // One refusal concerning `subject`.
  void refused(std::string_view subject, Clock::time_point now = Clock::now());
  // Writes the line for the refusals held back, once the interval since the
  // last line has passed; does nothing otherwise.
  void flush(Clock::time_point now = Clock::now());
  // When the refusals held back are due to be written; none when none are.
  std::optional<Clock::time_point> flush_due() const;

 private:
  void write(const std::string& line) const;

  const RefusalLines lines_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t held_back_ = 0;
  std::string last_subject_;
};

}  // namespace zelvo::framework
