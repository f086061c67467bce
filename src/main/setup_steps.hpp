#pragma once
// The setup hook's steps that need no window: each logs its own warnings
// and never fails start-up.

#include "framework/app_handle.hpp"

namespace zelvo::startup {

// In order: the launch-hidden decision, the close-to-tray preference, the
// GPU supervisor's control reader, the staged-update clean-up under the
// runtime launch lock, the backend ownership id, and the launch-time CLI
// probe thread.
void run_headless_setup_steps(framework::AppHandle& app);

// Under the GPU crash supervisor: the thread "gpu-supervisor-control" on a
// duplicate of the channel, which ends the app in order (exit 143) when the
// supervisor asks it to stop or goes away. Nothing without a channel, or
// when the duplicate cannot be made.
void start_supervisor_control_reader(framework::AppHandle& app);

// The install's ownership id, created when missing only when the managed
// tool exists; any failure is the warning "Desktop backend ownership id
// unavailable: {}".
void ensure_backend_ownership_id();

// A debug line of the start-up trace: the step just done and when.
void trace_setup_step(const char* step);

}  // namespace zelvo::startup
