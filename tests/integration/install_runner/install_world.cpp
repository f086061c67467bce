/*
 * Builds the temporary home and resources that install tests run in, and reads back what the fake
 * script recorded there. A test writes a scenario name into the home, runs its body in a forked
 * child through InstallWorld::run, and starts the installer there through InstallHarness. The
 * harness and its fake application share one install record and one diagnostics history.
 */
#include "install_world.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace zt {

namespace fs = std::filesystem;

InstallWorld::InstallWorld() {
  fs::create_directories(home());
  fs::create_directories(resources());
  fs::copy_file(fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno" / "install.sh", script());
}

void InstallWorld::scenario(const std::string& name) const { write_file(home() / "fake-install.scenario", name + "\n"); }

// A block counts only once its "end" line is read, so a record still being written is left out.
std::vector<ScriptRecord> InstallWorld::records() const {
  std::vector<ScriptRecord> out;
  std::istringstream in(read_file(home() / "fake-install.record"));
  std::string line;
  ScriptRecord current;
  while (std::getline(in, line)) {
    if (line == "end") {
      out.push_back(std::move(current));
      current = {};
      continue;
    }
    // Only the first '=' splits, so "A=b=c" gives key A and value "b=c". The first argv, cwd, pid
    // and pgid fill the fields; a later line with the same key goes to env.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "argv" && current.argv.empty() && current.cwd.empty())
      current.argv = value;
    else if (key == "cwd" && current.cwd.empty())
      current.cwd = value;
    else if (key == "pid" && current.pid == 0)
      current.pid = std::stoi(value);
    else if (key == "pgid" && current.pgid == 0)
      current.pgid = std::stoi(value);
    else
      current.env[key] = value;
  }
  return out;
}

int InstallWorld::run(const std::function<void()>& body) const {
  return run_in_child([&] {
    zt::clear_backend_env();
    ::setenv("HOME", home().c_str(), 1);
    // The body must not run in some other directory, so a failed change ends the child.
    if (::chdir(root().c_str()) != 0) std::abort();
    body();
  });
}

InstallHarness::InstallHarness(const InstallWorld& world, zelvo::install::InstallSettings settings)
    : install(std::make_shared<zelvo::install::InstallProcess>(std::move(settings))),
      diagnostics(zelvo::diagnostics::DiagnosticsSnapshot::create_for_app()) {
  app.set_resource_dir(world.resources());
  app.state().manage(install);
  app.state().manage(diagnostics);
}

zelvo::Status InstallHarness::run(zelvo::install::InstallEventMode mode, std::optional<std::string> group,
                                  zelvo::install::InstallOptions options) {
  return zelvo::install::run_install_with_event_mode(app, *install, *diagnostics, mode, group, options);
}

std::vector<std::pair<std::string, nlohmann::json>> InstallHarness::events() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& e : app.events()) out.emplace_back(e.name, e.payload);
  return out;
}

bool group_gone(pid_t pgid, int timeout_ms) {
  // Only ESRCH means that no member is left; a group that may not be signalled still exists.
  return eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }, timeout_ms);
}

}  // namespace zt
