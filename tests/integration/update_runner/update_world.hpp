#pragma once
// A temporary world for the update-runner and staged-update tests: T/home
// as HOME, T as the working directory, the default quarno root Q with a
// managed install whose tool is the fake CLI, its control file and the
// calls it recorded.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"
#include "update/update_process.hpp"

namespace zt {

class UpdateWorld {
 public:
  UpdateWorld();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path quarno() const { return home() / ".zelvo-ai" / "quarno"; }
  std::filesystem::path tool() const { return quarno() / "zelvo_quarno" / "bin" / "zelvo"; }
  std::filesystem::path lock_file() const { return quarno() / ".quarno-runtime.lock"; }

  // The managed install with the fake tool (see managed_install.hpp).
  void make_managed_install() const;
  // Replaces fake-cli.conf with these lines.
  void conf(const std::vector<std::string>& lines) const;
  // The calls the fake tool recorded, one JSON object each.
  std::vector<nlohmann::json> calls() const;

  // Runs `body` in a forked child with HOME=home, the working directory T
  // and no ZELVO_*, QUARNO_*, _ZELVO_*, APPIMAGE, APPDIR, PYTHONHOME or
  // PYTHONPATH; gives its exit status (0: no failed assertion).
  int run(const std::function<void()>& body) const;

 private:
  TempDir tmp_;
};

struct UpdateHarness {
  explicit UpdateHarness(zelvo::update::UpdateSettings settings = {});
  zelvo::Status run(std::optional<std::string> group = std::nullopt);
  std::vector<std::pair<std::string, nlohmann::json>> events() const;

  FakeApp app;
  std::shared_ptr<zelvo::update::UpdateProcess> update;
  std::shared_ptr<zelvo::diagnostics::DiagnosticsSnapshot> diagnostics;
};

// `flock <file> sleep 60` in a process group of its own, once it holds the
// lock; stop it with `release()` or by dropping it.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file);
  ~LockHolder();
  void release();

 private:
  std::filesystem::path file_;
  std::optional<zelvo::spawn::Child> child_;
};

// Whether `flock -n` on the file would succeed right now (from another process).
bool lock_free(const std::filesystem::path& file);

// Whether process group `pgid` is gone (zombies included), waiting a while.
bool group_gone(pid_t pgid, int timeout_ms = 15000);

// A copy of /bin/sleep inside a tree, running `sleep 60`, and the pid
// record text that names it ("<pid>\n<start secs>\n<port>\n<identity>\n").
class TreeSleeper {
 public:
  explicit TreeSleeper(const std::filesystem::path& copy_at);
  ~TreeSleeper();
  pid_t pid() const { return child_->pid(); }
  std::string record(const std::string& identity) const;
  std::string identity() const;

 private:
  std::optional<zelvo::spawn::Child> child_;
};

}  // namespace zt
