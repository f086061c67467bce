#pragma once
// The log lines of refused bridge calls. A page that posts to the bridge in
// a loop (a loopback frame, say) must not fill the log file and rotate away
// the history that support reports read: the first refusal is written at
// once, later ones are counted and written as one line per interval.
//
// Used on one thread (the main thread); the caller arranges for `flush` to
// run when `flush_due` says.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::framework {

inline constexpr std::string_view kBridgeLogTarget = "zelvo_desktop::framework::bridge";
inline constexpr std::chrono::milliseconds kRefusalLogInterval{std::chrono::seconds(60)};

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(std::chrono::milliseconds interval = kRefusalLogInterval) : interval_(interval) {}

  // One refused call from the web view `webview` (empty: not one of ours).
  void refused(std::string_view webview, Clock::time_point now = Clock::now());
  // Writes the line for the refusals held back, once the interval since the
  // last line has passed; does nothing otherwise.
  void flush(Clock::time_point now = Clock::now());
  // When the refusals held back are due to be written; none when none are.
  std::optional<Clock::time_point> flush_due() const;

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t held_back_ = 0;
  std::string last_webview_;
};

}  // namespace zelvo::framework
