#pragma once
// The backend update runner: runs the backend's own "quarno update" as a
// supervised process group under the runtime launch lock, turns its output
// into progress events and diagnostics, enforces a two-hour limit and
// reports one result. The update command runs it in update mode, the
// managed repair in repair mode (with its repair group id).
//
// `UpdateProcess`, shared state for the whole run: the running update or
// repair command and the repair-in-flight flag, shared so that the quit flow
// and the lifecycle commands see the one update that may be running.
//
// Lock order: the runtime launch lock is taken before the UpdateProcess
// lock, never the other way round. The UpdateProcess lock is held only for
// short steps; no sleep, wait or signal happens under it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "spawn/child.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"

namespace zelvo::update {

inline constexpr std::string_view kUpdateTarget = "zelvo_desktop::update";

inline constexpr const char* kUpdateStopped = "Update stopped.";
inline constexpr const char* kUpdateAlreadyRunning = "Update is already running.";
inline constexpr const char* kUpdateBinaryMissing = "Yarv Bot binary not found. Cannot run update.";
inline constexpr const char* kUpdateTimedOut = "Update timed out after 2 hours";
inline constexpr const char* kUnfinishedBackgroundUpdate =
    "An unfinished background update from an earlier release is still waiting on a running backend. Quit Yarv Bot, "
    "reopen it, and update again.";

// Time limits; tests shorten them.
struct UpdateSettings {
  // One pass of the wait loop.
  std::chrono::milliseconds tick{100};
  // Passes before the run is stopped: 72,000 ticks of 100 ms are two hours.
  std::uint64_t tick_limit = 72'000;
  // Rounds of the group stop after SIGTERM and again after SIGKILL.
  int stop_polls = 50;
  std::chrono::milliseconds stop_poll_interval{100};
};

struct UpdateRecord {
  std::optional<diagnostics::AttemptLog> current_attempt;
  // The running update command, the leader of its own process group.
  std::optional<spawn::Child> child;
  // Its leader once it has exited, kept unreaped while its group may still
  // hold the output pipes open, so that a stop can still reach it.
  std::optional<spawn::Child> exited_leader;
  bool stop_requested = false;
  bool repair_in_flight = false;
};

class UpdateProcess {
 public:
  using Guard = util::PoisonMutex<UpdateRecord>::Guard;

  explicit UpdateProcess(UpdateSettings settings = {}) : settings_(settings) {}

  Guard lock() { return record_.lock(); }
  const UpdateSettings& settings() const { return settings_; }
  void poison_for_tests() { record_.poison_for_tests(); }

 private:
  const UpdateSettings settings_;
  util::PoisonMutex<UpdateRecord> record_;
};

// Stands for a running managed repair: while it lives, `repair_in_flight`
// is set; dropping it clears the flag (also under a poisoned lock).
class RepairInFlight {
 public:
  // Sets the flag and returns the guard, in one locked step that is used
  // even when poisoned; none when an update child or a repair is present.
  static std::optional<RepairInFlight> try_begin(std::shared_ptr<UpdateProcess> update);

  RepairInFlight(RepairInFlight&& other) noexcept = default;
  RepairInFlight& operator=(RepairInFlight&&) = delete;
  RepairInFlight(const RepairInFlight&) = delete;
  ~RepairInFlight();

 private:
  explicit RepairInFlight(std::shared_ptr<UpdateProcess> update) : update_(std::move(update)) {}
  std::shared_ptr<UpdateProcess> update_;
};

// Runs "quarno update" to its end (up to two hours): call it on a blocking
// worker thread. Success when it exited with 0; otherwise the error text
// ("Update stopped." after a stop), also emitted as "update-failed" in
// update mode (no group id).
Status run_update(framework::AppHandle& app, UpdateProcess& update, diagnostics::DiagnosticsSnapshot& diagnostics,
                  const std::optional<std::string>& repair_group_id);

// Stops the running update's process group: SIGTERM, rounds 100 ms apart
// until the group is gone, then SIGKILL. Success at once when nothing runs.
Status stop_update(UpdateProcess& update);

// Whether an update child runs; false when the lock is poisoned.
bool is_update_running(UpdateProcess& update);
// Whether a managed repair runs; false when the lock is poisoned.
bool is_repair_running(UpdateProcess& update);
// Forgets the current attempt; does nothing when the lock is poisoned.
void clear_current_attempt(UpdateProcess& update);

// Sends `signal` to process group `pid`; a group that is gone counts as
// success. Refuses group ids 0 and 1.
Status signal_process_group(pid_t pid, int signal);

}  // namespace zelvo::update
