#include "update_world.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "process_identity/process_identity.hpp"

extern char** environ;

namespace zt {

namespace fs = std::filesystem;

UpdateWorld::UpdateWorld() { fs::create_directories(quarno()); }

void UpdateWorld::make_managed_install() const {
  const fs::path fake = fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno" / "zelvo";
  write_file(tool(), "#!/bin/sh\nexec '" + fake.string() + "' \"$@\"\n");
  ::chmod(tool().c_str(), 0755);
  write_file(quarno() / "share" / "quarno_install_id", std::string(64, 'a'));
  write_file(quarno() / "share" / "quarno.conf", "");
  write_file(quarno() / "zelvo_quarno" / "pyvenv.cfg", "home = /usr/bin\n");
}

void UpdateWorld::conf(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(quarno() / "fake-cli.conf", text);
}

std::vector<nlohmann::json> UpdateWorld::calls() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(quarno() / "fake-cli.calls"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

int UpdateWorld::run(const std::function<void()>& body) const {
  return run_in_child([&] {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("ZELVO_") || name.starts_with("QUARNO_") || name.starts_with("_ZELVO_") ||
          name == "APPIMAGE" || name == "APPDIR" || name == "PYTHONHOME" || name == "PYTHONPATH")
        names.push_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    ::setenv("HOME", home().c_str(), 1);
    if (::chdir(root().c_str()) != 0) std::abort();
    body();
  });
}

UpdateHarness::UpdateHarness(zelvo::update::UpdateSettings settings)
    : update(std::make_shared<zelvo::update::UpdateProcess>(settings)),
      diagnostics(zelvo::diagnostics::DiagnosticsSnapshot::create_for_app()) {}

zelvo::Status UpdateHarness::run(std::optional<std::string> group) {
  return zelvo::update::run_update(app, *update, *diagnostics, group);
}

std::vector<std::pair<std::string, nlohmann::json>> UpdateHarness::events() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& e : app.events()) out.emplace_back(e.name, e.payload);
  return out;
}

bool lock_free(const fs::path& file) {
  return sh("flock -n -E 99 '" + file.string() + "' true") == 0;
}

LockHolder::LockHolder(const fs::path& file) {
  zelvo::process::ChildCommand cmd("flock");
  cmd.arg(file.string()).arg("sleep").arg("60").new_process_group();
  cmd.stdin_to(zelvo::process::Stdio::Null).stdout_to(zelvo::process::Stdio::Null);
  auto child = zelvo::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  if (!eventually([&] { return !lock_free(file); }, 30000)) throw std::runtime_error("flock never took the lock");
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
  if (!child_) return;
  (void)child_->signal_group(SIGKILL);
  (void)child_->wait();
  child_.reset();
}

bool group_gone(pid_t pgid, int timeout_ms) {
  return eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }, timeout_ms);
}

TreeSleeper::TreeSleeper(const fs::path& copy_at) {
  fs::create_directories(copy_at.parent_path());
  fs::copy_file("/bin/sleep", copy_at, fs::copy_options::overwrite_existing);
  ::chmod(copy_at.c_str(), 0755);
  zelvo::process::ChildCommand cmd(copy_at);
  cmd.arg("60").stdin_to(zelvo::process::Stdio::Null);
  auto child = zelvo::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
}

TreeSleeper::~TreeSleeper() {
  (void)child_->kill(SIGKILL);
  (void)child_->wait();
}

std::string TreeSleeper::identity() const {
  const auto id = zelvo::process_identity::linux_process_identity(static_cast<std::uint32_t>(pid()));
  return id ? *id : std::string();
}

std::string TreeSleeper::record(const std::string& identity_text) const {
  return std::to_string(pid()) + "\n0\n8888\n" + identity_text + "\n";
}

}  // namespace zt
