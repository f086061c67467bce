#pragma once
// Validation of a port the backend reported. Every marker line starts one
// task on the shared runtime that probes the candidate until it answers as
// this shell's own backend (the liveness route must name the ownership
// record, without signing in), with a growing pause between attempts, until
// the launch's start deadline. The first candidate validated in time becomes
// the record's port, is written into the ownership record and the
// diagnostics session, and is announced with "server-port". Once the start
// watchdog has reported the launch as timed out, a late validation neither
// records nor announces the port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "process/backend_process.hpp"

namespace zelvo::process {

struct PortValidation {
  framework::AppHandle* app = nullptr;  // touched only while the supervision gate is open
  BackendProcessHandle record;
  diagnostics::SnapshotHandle diagnostics;
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint16_t candidate = 0;
  std::chrono::steady_clock::time_point deadline;
};

// The task body (blocks until the candidate is settled).
void validate_candidate_port(PortValidation task);
// Runs `validate_candidate_port` on the shared runtime.
void spawn_port_validation(PortValidation task);

// The attempt loop on its own, with the clock, the pause, the probe and the
// between-attempt check given, so that its schedule can be checked with a
// fake clock.
struct ValidationAttemptHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // One probe limited to the given time; true when the candidate is healthy.
  std::function<bool(std::chrono::milliseconds limit)> probe;
  // Checked after every pause: false ends the loop (another candidate or
  // generation won, or the record is unusable).
  std::function<bool()> still_wanted;
};

struct ValidationAttempts {
  enum class Outcome { Verified, DeadlinePassed, Abandoned };
  Outcome outcome = Outcome::DeadlinePassed;
  std::uint32_t attempts = 0;
};

ValidationAttempts run_validation_attempts(std::chrono::steady_clock::time_point deadline,
                                           const SupervisionTimings& timings, const ValidationAttemptHooks& hooks);

}  // namespace zelvo::process
