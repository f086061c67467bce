#pragma once
// A hermetic home with a managed install of the fake tool, entered inside a
// forked child (the environment and the working directory change), plus the
// small observers the probe tests share.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "managed_install.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"

namespace mp {

namespace fs = std::filesystem;

inline constexpr const char* kRootId = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";

struct ProbeHome {
  fs::path t;     // working directory of the test
  fs::path home;  // HOME
  fs::path q;     // the default quarno root
  zt::ManagedInstall install;
};

// Clears ZELVO_*, QUARNO_*, _ZELVO_*, APPIMAGE, APPDIR, PYTHONHOME and
// PYTHONPATH, sets HOME=t/home, enters t and, unless told otherwise, lays
// out the install. Call inside zt::run_in_child.
ProbeHome enter_probe_home(const fs::path& t, bool with_install = true);

// Makes the managed context unusable: HF_HOME is relative, and the shell's
// directory reads as gone whenever a setting is judged against it (and back
// right after), so the setting cannot be pinned for a child.
void make_path_setting_unresolvable(const fs::path& cwd);

// Runs `body` in a forked child and expects it to pass.
using zt::in_child;

// Whether a record at `level` starts with `prefix` and ends with `suffix`
// (for lines that carry a duration).
bool has_line(const zelvo::log::Capture& logs, zelvo::log::Level level, const std::string& prefix,
              const std::string& suffix = "");

// Processes whose parent is this process (zombies included).
std::vector<pid_t> children_of_this_process();

// Holds the runtime lock from another process, as `flock LOCK sleep 30` does,
// until destroyed.
class ExternalLockHolder {
 public:
  explicit ExternalLockHolder(const fs::path& lock_file);
  ~ExternalLockHolder();

 private:
  std::optional<zelvo::spawn::Child> holder_;
};

}  // namespace mp
