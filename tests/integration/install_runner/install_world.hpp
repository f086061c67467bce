#pragma once
// A temporary world for install-runner tests: T/home as HOME, T as the
// working directory, the fake install script as the application's bundled
// "install.sh", and the records the script appends to
// $HOME/fake-install.record.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "install/install_process.hpp"
#include "test_env.hpp"

namespace zt {

struct ScriptRecord {
  std::string argv;
  std::string cwd;
  pid_t pid = 0;
  pid_t pgid = 0;
  std::map<std::string, std::string> env;
};

class InstallWorld {
 public:
  InstallWorld();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path resources() const { return tmp_ / "resources"; }
  std::filesystem::path script() const { return resources() / "install.sh"; }
  // The default quarno root.
  std::filesystem::path quarno() const { return home() / ".zelvo-ai" / "quarno"; }

  void scenario(const std::string& name) const;
  std::vector<ScriptRecord> records() const;

  // Runs `body` in a forked child with HOME=home, the working directory T
  // and no ZELVO_*, QUARNO_*, _ZELVO_*, APPIMAGE, APPDIR, PYTHONHOME or
  // PYTHONPATH; gives its exit status (0: no failed assertion).
  int run(const std::function<void()>& body) const;

 private:
  TempDir tmp_;
};

// A fake application, an install record and a diagnostics history for one world.
struct InstallHarness {
  explicit InstallHarness(const InstallWorld& world, zelvo::install::InstallSettings settings = {});

  zelvo::Status run(zelvo::install::InstallEventMode mode = zelvo::install::InstallEventMode::Install,
                    std::optional<std::string> group = std::nullopt, zelvo::install::InstallOptions options = {});

  // Events as (name, payload) pairs, in the order they were emitted.
  std::vector<std::pair<std::string, nlohmann::json>> events() const;

  FakeApp app;
  std::shared_ptr<zelvo::install::InstallProcess> install;
  std::shared_ptr<zelvo::diagnostics::DiagnosticsSnapshot> diagnostics;
};

// Whether process group `pgid` is gone (no process left, zombies included),
// waiting up to `timeout_ms` for a new parent to reap what was killed.
bool group_gone(pid_t pgid, int timeout_ms = 15000);

}  // namespace zt
