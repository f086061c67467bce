#pragma once
// The commands with which the web interface runs the backend the shell
// supervises: ask how to reach a backend (desktop_preflight), start the
// managed backend (start_managed_server, start_server), stop it
// (stop_server), check the health of a backend on a port (check_health),
// ask whether a backend is still there or gone on a port
// (check_backend_present, check_backend_is_gone), read the captured output
// (get_server_logs) and ask whether native path leases can be used with the
// current backend (native_path_leases_usable).
//
// The bodies below block (probes, process signals, polling): the commands
// run them as runtime tasks, never on the GTK thread. The backend record's
// lock is held only for one liveness test, snapshot or copy, never across a
// request or a wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle/health_watchdog.hpp"
#include "diagnostics/state.hpp"
#include "framework/command.hpp"
#include "install/install_process.hpp"
#include "preflight/run.hpp"
#include "process/backend_process.hpp"
#include "update/update_process.hpp"
#include "util/result.hpp"

namespace zelvo::lifecycle {

inline constexpr const char* kStopTaskFailed = "stop backend task failed: {}";

// Every time limit of these commands; the defaults are the product's. The
// commands read a registered `RunCommandSettings` state object when there is
// one (tests register shortened ones), else these defaults.
struct RunCommandSettings {
  // check_health and check_backend_present.
  std::chrono::milliseconds health_check_limit{std::chrono::seconds(10)};
  // check_backend_is_gone's connection attempt.
  std::chrono::milliseconds gone_connect_timeout{250};
  WatchdogSettings watchdog{};
  preflight::PreflightRunSettings preflight{};
};

// The records of the install and update runners, which tell whether an
// install, update or repair is changing the managed install right now. A
// record that is not registered counts as "nothing of that kind runs".
struct MutationStates {
  std::shared_ptr<install::InstallProcess> install;
  std::shared_ptr<update::UpdateProcess> update;

  // is_install_running, is_update_running, is_repair_running, in that
  // order; a later one only while the earlier ones are false.
  bool in_progress() const;
};

// Which liveness test of the held backend on a port.
enum class LivenessRule {
  // The held backend is on exactly this port (a spawned one once it reported it).
  Present,
  // Not provably elsewhere: a spawned backend that has not reported its port yet passes.
  Gone,
};

// Whether the held backend is still alive on `port` under `rule`. The
// record's lock is taken over when poisoned.
bool held_backend_live_on_port(process::BackendProcess& backend, std::uint16_t port, LivenessRule rule);

// A health probe on the port: true when the backend there is healthy; a
// failed request is logged and is false.
bool check_health(std::uint16_t port, const RunCommandSettings& settings = {});
// True when a backend answers healthy on the port, or the held backend is
// still live on it while the probe got some answer or timed out.
bool check_backend_present(process::BackendProcess& backend, std::uint16_t port,
                           const RunCommandSettings& settings = {});
// True only when the port refuses connections and the held backend is not live on it.
bool check_backend_is_gone(process::BackendProcess& backend, std::uint16_t port,
                           const RunCommandSettings& settings = {});

// A copy of the output ring, oldest line first; empty (and an error line in
// the log) when the lock is poisoned.
std::vector<std::string> get_server_logs(process::BackendProcess& backend);

// True only for a backend this run of the shell spawned: only it received
// this run's path-lease key.
Result<bool> native_path_leases_usable(process::BackendProcess& backend);

// The shared state a start or stop works on.
struct BackendStates {
  process::BackendProcessHandle backend;
  std::shared_ptr<process::ShutdownFlag> shutdown_flag;
  diagnostics::SnapshotHandle diagnostics;
};

enum class StartCommand { StartManagedServer, StartServer };

// Launches the managed backend on `port` and starts its health watchdog;
// the launch's error text otherwise (no watchdog then). Does not wait for
// the backend's port.
Status start_backend_command(framework::AppHandle& app, const BackendStates& states, std::uint16_t port,
                             StartCommand which, const RunCommandSettings& settings = {});

// Stops the held backend on a separate blocking task, with the shutdown flag
// raised first, and waits for it.
Status stop_server(const BackendStates& states);

// The preflight with the shell's watchdog and mutation queries wired in.
Result<preflight::DesktopPreflightResult> run_desktop_preflight(framework::AppHandle& app, const BackendStates& states,
                                                                const MutationStates& mutation,
                                                                const RunCommandSettings& settings = {});

// desktop_preflight, start_managed_server, start_server, stop_server,
// check_health, check_backend_present, check_backend_is_gone,
// get_server_logs (synchronous) and native_path_leases_usable.
void register_run_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
