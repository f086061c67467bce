/*
 * Builds a throwaway home directory with an install tree, runs test bodies in forked children
 * pointed at it, and supplies helper processes that hold a lock or run from inside a tree. The
 * world comes first, because its constructor makes the directory that the install, the control
 * file and the lock live in. The helpers belong to objects that kill and reap them on destruction,
 * so their lifetime follows the test's scope.
 */
#include "update_world.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "managed_install.hpp"
#include "process_identity/process_identity.hpp"

extern char** environ;

namespace zt {

namespace fs = std::filesystem;

UpdateWorld::UpdateWorld() { fs::create_directories(quarno()); }

void UpdateWorld::make_managed_install() const { zt::make_managed_install(quarno(), std::string(64, 'a')); }

void UpdateWorld::conf(const std::vector<std::string>& lines) const { write_fake_cli_conf(quarno(), lines); }

std::vector<nlohmann::json> UpdateWorld::calls() const { return fake_cli_calls(quarno()); }

int UpdateWorld::run(const std::function<void()>& body) const {
  return run_in_child([&] {
    zt::clear_backend_env();
    ::setenv("HOME", home().c_str(), 1);
    // Aborting keeps the body from resolving relative paths against the directory the child
    // inherited.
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
  // With -E, a held lock gives 99; a lock that was free gives the 0 of `true`. Other errors
  // therefore also read as not free. The probe's own lock ends when it exits.
  return sh("flock -n -E 99 '" + file.string() + "' true") == 0;
}

LockHolder::LockHolder(const fs::path& file) : file_(file) {
  zelvo::spawn::ChildCommand cmd("flock");
  // The separate group lets release() kill flock and its sleep with one signal.
  cmd.arg(file.string()).arg("sleep").arg("60").new_process_group();
  cmd.stdin_to(zelvo::spawn::Stdio::Null).stdout_to(zelvo::spawn::Stdio::Null);
  auto child = zelvo::spawn::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  // spawn() can return before flock has the lock, so the constructor polls until a probe is
  // refused.
  if (!eventually([&] { return !lock_free(file); }, 30000)) throw std::runtime_error("flock never took the lock");
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
  // Makes a second call harmless, such as the destructor's after an explicit release().
  if (!child_) return;
  (void)child_->signal_group(SIGKILL);
  (void)child_->wait();
  child_.reset();
  // flock's own child (the sleep) holds the lock until it has died too.
  if (!eventually([&] { return lock_free(file_); }, 30000)) std::abort();
}

bool group_gone(pid_t pgid, int timeout_ms) {
  // Signal 0 only tests for existence, and the negative id addresses the whole group. ESRCH means
  // no member is left; another error, such as EPERM, does not count as gone.
  return eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }, timeout_ms);
}

TreeSleeper::TreeSleeper(const fs::path& copy_at) {
  fs::create_directories(copy_at.parent_path());
  // A real copy makes the process's executable path lie inside the tree, which running /bin/sleep
  // directly would not.
  fs::copy_file("/bin/sleep", copy_at, fs::copy_options::overwrite_existing);
  ::chmod(copy_at.c_str(), 0755);
  zelvo::spawn::ChildCommand cmd(copy_at);
  cmd.arg("60").stdin_to(zelvo::spawn::Stdio::Null);
  auto child = zelvo::spawn::spawn(cmd);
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
  // Pid 4321 with identity "x" gives "4321\n0\n8888\nx\n". The identity is a parameter so that a
  // test can also write one that does not match the process.
  return std::to_string(pid()) + "\n0\n8888\n" + identity_text + "\n";
}

}  // namespace zt
