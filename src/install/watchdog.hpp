#pragma once
// The install watchdog: an install can stay silent for minutes (large
// downloads, native builds), so the runner tells the user it is still
// working after five minutes without output, names the step or download it
// is in, and ends a run that has not finished after twelve hours.
//
// Both output readers feed every line into `note_progress`; the runner asks
// `check` once per pass of its wait loop, with the time it read just before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/poison.hpp"

namespace zelvo::install {

using WatchClock = std::chrono::steady_clock;

// Product values of the watchdog.
inline constexpr std::chrono::seconds kHeartbeatAfter{300};
inline constexpr std::chrono::seconds kInstallTimeLimit{43'200};

// A download the script announced and has not finished yet.
struct Download {
  std::string name;  // without blanks
  std::string size;  // as the script wrote it
  friend bool operator==(const Download&, const Download&) = default;
};

// What one pass of the runner's check found.
struct WatchdogCheck {
  std::optional<std::string> heartbeat;
  std::optional<std::string> timeout;
  // The watch's lock was poisoned; nothing was checked.
  bool poisoned = false;
};

class ProgressWatch {
 public:
  explicit ProgressWatch(WatchClock::time_point started, std::chrono::seconds heartbeat_after = kHeartbeatAfter,
                         std::chrono::seconds time_limit = kInstallTimeLimit);

  // Records that `line` was seen now, the step it starts and the downloads
  // it announces or finishes. True when the line is a well-formed download
  // line that the readers only log.
  bool note_progress(std::string_view line) { return note_progress_at(line, WatchClock::now()); }
  bool note_progress_at(std::string_view line, WatchClock::time_point now);

  WatchdogCheck check(WatchClock::time_point now);

  // For tests.
  std::string current_step();
  std::vector<Download> downloads();
  void poison_for_tests() { state_.poison_for_tests(); }

 private:
  struct State {
    std::string current_step;
    std::vector<Download> downloads;
    WatchClock::time_point started_at;
    WatchClock::time_point last_output_at;
    WatchClock::time_point last_heartbeat_at;
  };
  const std::chrono::seconds heartbeat_after_;
  const std::chrono::seconds time_limit_;
  util::PoisonMutex<State> state_;
};

// "N min" below an hour, else "H h" or "H h M min".
std::string format_install_duration(std::uint64_t seconds);

}  // namespace zelvo::install
