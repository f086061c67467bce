/*
 * Polls a launch's backend record until it gets a port, loses its handle, is replaced by a newer
 * generation, shutdown is set or the deadline passes. Only the last case leads to a report: the
 * record is marked and the output tail copied under its lock, and the slower reporting follows
 * after the lock is released, behind the supervision gate.
 */
#include "process/start_watchdog.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "diagnostics/phase_log.hpp"
#include "logging/log.hpp"
#include "process/supervision_gate.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zelvo::process {

using Clock = std::chrono::steady_clock;

std::string start_timeout_message(std::uint64_t seconds, std::string_view tail) {
  if (util::trim_unicode_ws(tail).empty())
    return fmt::format(
        "The Zelvo backend did not start within {} seconds and produced no output at all. It is still running but is "
        "not responding.",
        seconds);
  return fmt::format("The Zelvo backend did not start within {} seconds. Its last output was:\n{}", seconds, tail);
}

void run_start_watchdog(StartWatchdog w) {
  const auto started = Clock::now();
  const SupervisionTimings& timings = w.record->timings();
  const auto deadline = started + timings.start_watchdog_deadline;

  // Whether the watchdog still has a launch to watch.
  auto still_starting = [&](const BackendState& st) {
    // Reads the shared state, so the caller must hold the record's lock.
    return st.generation == w.generation && st.handle.has_value() && !st.reported_port;
  };

  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(timings.start_watchdog_tick);
    if (w.shutdown->is_set()) return;
    auto guard = w.record->lock();
    if (guard.poisoned()) {
      if (supervision_gate::Voice voice; voice)
        log::warn(kProcessLogTarget, "Backend start watchdog giving up: state mutex poisoned");
      return;
    }
    if (!still_starting(*guard)) return;
  }

  std::string tail;
  {
    // A port may have been recorded since the last poll, so the check is repeated. Check and mark
    // share one lock hold; splitting them would let a port slip in between.
    auto guard = w.record->lock();
    if (guard.poisoned() || !still_starting(*guard)) return;
    guard->start_timed_out = true;
    const auto& lines = guard->output_lines;
    const std::size_t first = lines.size() > kStartTimeoutTailLines ? lines.size() - kStartTimeoutTailLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) tail += '\n';
      tail += lines[i];
    }
  }
  if (w.shutdown->is_set()) return;

  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timings.start_watchdog_deadline).count());
  std::string message = start_timeout_message(seconds, tail);
  // Must stay in scope until the emit below has returned, because `app` may only be touched while
  // the gate is open.
  supervision_gate::Voice voice;
  if (!voice) return;
  log::error(kProcessLogTarget, "Backend start deadline exceeded after {}s", seconds);
  diagnostics::append_phase_line(w.log, "error", message);
  w.app->emit("server-start-timeout", nlohmann::json(std::move(message)));
}

void start_watchdog(StartWatchdog watchdog) {
  util::spawn_named_thread("backend-watchdog", [watchdog = std::move(watchdog)]() mutable {
    run_start_watchdog(std::move(watchdog));
  }).detach();
}

}  // namespace zelvo::process
