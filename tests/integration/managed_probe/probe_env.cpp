/*
 * Sets up the process state that the probe tests run in and observes what a probe leaves behind.
 * Entering the home comes first, since it resets the environment and returns the paths that the
 * other steps are given. These changes affect the whole process, so they belong in a forked child.
 * The rest either disturbs a probe, through a broken path setting or a held lock, or reads its
 * traces from the log records and /proc.
 */
#include "probe_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "process/path_pins.hpp"
#include "util/text.hpp"

extern char** environ;

namespace mp {

ProbeHome enter_probe_home(const fs::path& t, bool with_install) {
  zt::clear_backend_env();

  ProbeHome home;
  home.t = t;
  home.home = t / "home";
  home.q = home.home / ".zelvo-ai" / "quarno";
  fs::create_directories(home.home);
  ::setenv("HOME", home.home.c_str(), 1);
  if (::chdir(t.c_str()) != 0) ADD_FAILURE() << "chdir " << t;
  // Without an install, home.install keeps its default value and the quarno root is not created.
  if (with_install) home.install = zt::make_managed_install(home.q, kRootId);
  return home;
}

void make_path_setting_unresolvable(const fs::path& cwd) {
  ::setenv("HF_HOME", "models/hf", 1);
  // Reads 0, 2, 4 and so on report no directory, the others report `cwd`. The counter is shared so
  // that copies of the callback continue one sequence.
  auto reads = std::make_shared<int>(0);
  zelvo::process::set_current_dir_reader_for_tests([reads, cwd]() -> std::optional<fs::path> {
    if ((*reads)++ % 2 == 0) return std::nullopt;
    return cwd;
  });
}


bool has_line(const zelvo::log::Capture& logs, zelvo::log::Level level, const std::string& prefix,
              const std::string& suffix) {
  for (const auto& r : logs.records()) {
    // The length check stops prefix and suffix from overlapping: "abc" must not match the prefix
    // "ab" with the suffix "bc".
    if (r.level != level || r.message.size() < prefix.size() + suffix.size()) continue;
    if (zelvo::util::starts_with(r.message, prefix) && zelvo::util::ends_with(r.message, suffix)) return true;
  }
  return false;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = zt::read_file(entry.path() / "stat");
    // A process name may itself contain spaces and brackets, so parsing starts after the last ')'.
    // From "7 (sh) S 42 1", the rest is "S 42 1" and the text between its first two spaces is the
    // parent, 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S ppid ..."
    const auto fields = stat.substr(close + 2);
    const auto first_space = fields.find(' ');
    const auto second_space = fields.find(' ', first_space + 1);
    if (fields.substr(first_space + 1, second_space - first_space - 1) == me) children.push_back(std::stoi(name));
  }
  return children;
}

ExternalLockHolder::ExternalLockHolder(const fs::path& lock_file) {
  fs::create_directories(lock_file.parent_path());
  zelvo::spawn::ChildCommand command("flock");
  command.arg(lock_file.string()).arg("sleep").arg("30");
  // The sleep inherits the locked descriptor, so killing flock alone would leave the lock held. A
  // group of their own lets the destructor kill both.
  command.stdin_to(zelvo::spawn::Stdio::Null).new_process_group();
  auto spawned = zelvo::spawn::spawn(command);
  if (!spawned) {
    ADD_FAILURE() << "flock: " << spawned.error();
    return;
  }
  holder_.emplace(std::move(*spawned));
  // With -n flock does not wait, and -E 99 gives a held lock an exit code that differs from other
  // failures.
  const std::string probe = "flock -n -E 99 '" + lock_file.string() + "' true";
  EXPECT_TRUE(zt::eventually([&] { return zt::sh(probe) == 99; }, 10'000)) << "the lock was never taken";
}

ExternalLockHolder::~ExternalLockHolder() {
  if (!holder_) return;
  (void)holder_->signal_group(SIGKILL);  // flock and its sleep
  (void)holder_->wait();
}

}  // namespace mp
