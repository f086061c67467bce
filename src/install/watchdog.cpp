/*
 * Tracks when an install last produced output and decides, from times passed in by the caller,
 * whether a heartbeat or a timeout is due. Output lines update the step, the open downloads and
 * the last output time; the check reads these to word its messages and moves only the heartbeat
 * time. Both sides share one state behind a poisonable lock. Nothing here stops a run: the timeout
 * is only a text handed back.
 */
#include "install/watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "install/output_lines.hpp"
#include "util/text.hpp"

namespace zelvo::install {

namespace {

// Clamped to zero, because a negative difference would become a huge unsigned number.
std::uint64_t whole_seconds_between(WatchClock::time_point from, WatchClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

void remove_download(std::vector<Download>& downloads, std::string_view name) {
  std::erase_if(downloads, [&](const Download& d) { return d.name == name; });
}

}  // namespace

// All three times begin at the start, so the first heartbeat needs the full delay even if no line
// ever arrives.
ProgressWatch::ProgressWatch(WatchClock::time_point started, std::chrono::seconds heartbeat_after,
                             std::chrono::seconds time_limit)
    : heartbeat_after_(heartbeat_after), time_limit_(time_limit), state_(State{{}, {}, started, started, started}) {}

bool ProgressWatch::note_progress_at(std::string_view line, WatchClock::time_point now) {
  auto st = state_.lock();
  if (st.poisoned()) return false;
  bool consumed = false;
  if (line.size() >= kStepMarker.size() && util::starts_with(line, kStepMarker)) {
    // Recorded but not reported as consumed: only download lines make the result true.
    st->current_step = std::string(line.substr(kStepMarker.size()));
  } else if (util::starts_with(line, kDownloadMarker)) {
    const std::string_view payload = util::trim_unicode_ws(line.substr(kDownloadMarker.size()));
    // Split at the first blank: "foo 12 MB" gives the name "foo" and the size "12 MB". A payload
    // of "foo" alone changes no download and is not consumed.
    const auto blank = payload.find(' ');
    if (blank != std::string_view::npos) {
      const std::string_view name = payload.substr(0, blank);
      const std::string_view size = payload.substr(blank + 1);
      if (!name.empty() && !size.empty()) {
        // A repeated announcement replaces the earlier entry and moves to the end of the list.
        remove_download(st->downloads, name);
        st->downloads.push_back({std::string(name), std::string(size)});
        consumed = true;
      }
    }
  } else if (line.size() >= kDownloadDoneMarker.size() && util::starts_with(line, kDownloadDoneMarker)) {
    const std::string_view name = util::trim_unicode_ws(line.substr(kDownloadDoneMarker.size()));
    if (!name.empty()) {
      remove_download(st->downloads, name);
      consumed = true;
    }
  }
  // Any line counts as output, malformed markers included, and so delays the next heartbeat.
  st->last_output_at = now;
  return consumed;
}

WatchdogCheck ProgressWatch::check(WatchClock::time_point now) {
  WatchdogCheck out;
  auto st = state_.lock();
  if (st.poisoned()) {
    out.poisoned = true;
    return out;
  }
  const auto heartbeat_secs = static_cast<std::uint64_t>(heartbeat_after_.count());
  const std::string step_part = st->current_step.empty() ? std::string() : fmt::format(" during \"{}\"", st->current_step);
  // Both gaps must reach the limit. With 300 s and no output, heartbeats come at 300 s and 600 s,
  // not on every pass between; a line at 310 s moves the second to 610 s.
  if (whole_seconds_between(st->last_output_at, now) >= heartbeat_secs &&
      whole_seconds_between(st->last_heartbeat_at, now) >= heartbeat_secs) {
    st->last_heartbeat_at = now;
    const std::string elapsed = format_install_duration(whole_seconds_between(st->started_at, now));
    if (!st->downloads.empty()) {
      const Download& first = st->downloads.front();
      out.heartbeat = fmt::format("downloading {} ({}){} -- {} so far", first.name, first.size, step_part, elapsed);
    } else {
      out.heartbeat = fmt::format("still working{} -- {} so far", step_part, elapsed);
    }
  }
  const auto ran = now > st->started_at ? now - st->started_at : WatchClock::duration::zero();
  // Not remembered: each later check gives the timeout again, and one pass can return a heartbeat
  // as well. Output does not extend this limit.
  if (ran >= time_limit_) {
    out.timeout = fmt::format("Installation timed out after {}{}.",
                              format_install_duration(static_cast<std::uint64_t>(time_limit_.count())), step_part);
  }
  return out;
}

std::string ProgressWatch::current_step() { return state_.lock()->current_step; }

std::vector<Download> ProgressWatch::downloads() { return state_.lock()->downloads; }

// Rounds down to whole minutes: 59 gives "0 min", 3659 gives "1 h" and 5400 gives "1 h 30 min".
std::string format_install_duration(std::uint64_t seconds) {
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds / 60) % 60;
  if (minutes == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, minutes);
}

}  // namespace zelvo::install
