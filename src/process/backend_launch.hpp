#pragma once
// Launching the managed backend server as a process group of the shell:
// find its tool, build its command line and environment, claim the backend
// record under a new generation, open a diagnostics session, spawn the child
// with its output piped, write the ownership record, and start the start
// watchdog and the two output readers. The port is announced later with
// "server-port" (see port_validation.hpp).
//
// The backend survives the shell on purpose (no parent-death signal): a
// later shell process adopts it through its ownership record.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "process/backend_process.hpp"
#include "spawn/child.hpp"
#include "process/managed_cli.hpp"
#include "util/result.hpp"

namespace zelvo::process {

inline constexpr const char* kBackendBinaryMissing = "Zelvo binary not found. Please install Zelvo first.";
inline constexpr std::string_view kPathLeaseSecretEnv = "ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET";
inline constexpr std::string_view kRuntimeGateHandoffEnv = "_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF";
inline constexpr std::string_view kRuntimeGateAcquireEnv = "_ZELVO_QUARNO_RUNTIME_GATE_ACQUIRE";

// Launches the backend on `port` and returns its generation, or a
// user-facing error text. Blocks (file lock, spawn, file writes): call it on
// a thread that may block. `app` must outlive the supervision threads, which
// the application does until `silence_supervision_threads`.
Result<std::uint64_t> start_backend(framework::AppHandle& app, BackendProcessHandle record, std::uint16_t port,
                                    std::shared_ptr<ShutdownFlag> shutdown, diagnostics::SnapshotHandle diagnostics);

// "quarno", "--api-only", "-H", "127.0.0.1", "-p", <port>
std::vector<std::string> backend_server_args(std::uint16_t port);

// "Starting backend: \"<program>\" <args joined by spaces>"
std::string backend_start_text(const ManagedCliInvocation& invocation);

// The program path as a quoted, escaped literal (quotes, backslashes and
// control characters escaped; invalid UTF-8 bytes as \xNN).
std::string quoted_path(const std::filesystem::path& path);

// The backend's command: standard output and error piped, its own process
// group, and the environment built in order from the shell's own: the
// managed context for `working_dir`, the runtime-gate variables, the
// path-lease key when given, the owner variables, the portable-bundle scrub,
// then the home variables removed and the chosen quarno home named. The
// error is the managed context's text.
Result<spawn::ChildCommand> build_backend_command(const ManagedCliInvocation& invocation,
                                           const std::filesystem::path& working_dir, std::string_view owner_token,
                                           std::optional<std::span<const std::uint8_t, 32>> path_lease_key);

}  // namespace zelvo::process
