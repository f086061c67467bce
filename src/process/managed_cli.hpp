#pragma once
// The backend's command-line tool, the working directory its children run
// in, and the runtime launch lock that serialises every start of a program
// from the managed environment (across shell processes too).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spawn/child.hpp"
#include "util/unique_fd.hpp"
#include "util/result.hpp"

namespace zelvo::process {

namespace fs = std::filesystem;

inline constexpr const char* kHomeUndetermined = "Could not determine the home directory";
inline constexpr const char* kRuntimeLockBusy =
    "Yarv Bot installation is modifying the managed environment. Wait for it to finish, then start the backend again.";
inline constexpr const char* kRuntimeLockFileName = ".quarno-runtime.lock";

// The first of <root>/zelvo_quarno/bin/zelvo and <root>/.venv/bin/zelvo that
// exists (any kind of entry, links followed) under the quarno root of the
// current home; none when neither exists or the home is unknown. Looks
// again on every call.
std::optional<fs::path> find_zelvo_binary();

enum class RequireDirectory { No, Yes };

// The home folder, when known (and, when required, an existing folder).
Result<fs::path> usable_home_dir(const std::optional<fs::path>& home, RequireDirectory require);

// <home>/.zelvo-ai, created (with missing parents) when its status cannot be
// read; fails when it cannot be created or is not a folder.
Result<fs::path> working_dir_under(const std::optional<fs::path>& home, RequireDirectory require);

// Whether a child must be told to start in `dir`: false only when the
// shell's current directory already is `dir` (component by component).
bool needs_explicit_cwd(const fs::path& dir);

// The shell's current directory unless it is gone or lies inside the
// portable bundle (APPDIR); then <home>/.zelvo-ai.
Result<fs::path> managed_cli_working_dir();

// Proof that the caller holds the runtime launch lock. Dropping it unlocks
// the file, then closes it. The file is close-on-exec: no child inherits
// the lock.
class QuarnoRuntimeLaunchGuard {
 public:
  QuarnoRuntimeLaunchGuard(QuarnoRuntimeLaunchGuard&&) noexcept = default;
  QuarnoRuntimeLaunchGuard& operator=(QuarnoRuntimeLaunchGuard&&) noexcept;
  ~QuarnoRuntimeLaunchGuard();

  // The locked file's descriptor (for diagnostics and tests).
  int fd() const { return file_.get(); }

 private:
  explicit QuarnoRuntimeLaunchGuard(util::UniqueFd file) : file_(std::move(file)) {}
  void release();
  friend Result<QuarnoRuntimeLaunchGuard> acquire_quarno_runtime_launch_guard();
  util::UniqueFd file_;
};

// Takes the exclusive lock on ".quarno-runtime.lock" in the quarno dir
// (creating both as needed) without waiting; the busy text, of kind
// ErrorKind::Busy, when another holder has it.
Result<QuarnoRuntimeLaunchGuard> acquire_quarno_runtime_launch_guard();

struct ManagedCliInvocation {
  fs::path program;
  std::vector<std::string> args;
};

// The tool and its arguments as given: no PATH search, no interpreter.
ManagedCliInvocation resolve_managed_cli_invocation_with(const fs::path& program, const std::vector<std::string>& args);

// A child command with that program and those arguments and nothing else.
// The caller applies the managed context (`apply_managed_cli_context`)
// and the portable-bundle scrub, adds its own settings and spawns it (on the
// blocking pool when called from an async command).
spawn::ChildCommand build_managed_cli_command(const fs::path& program, const std::vector<std::string>& args);

}  // namespace zelvo::process
