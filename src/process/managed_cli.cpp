/*
 * Locates the backend's tool, picks a working directory for its children and takes the file lock
 * for program starts. An unknown home or a failed step comes back as an error text, and folder
 * checks go to the disk at every call, so answers can change between calls. The launch guard owns
 * the locked descriptor: acquiring creates it, moving passes it on, and destroying it unlocks.
 */
#include "process/managed_cli.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "quarno_home/quarno_home.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::process {

namespace {

std::string display(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Follows links and accepts any kind of entry; every stat failure, such as a missing parent or
// denied access, counts as absent.
bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_existing_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

std::optional<fs::path> find_zelvo_binary() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return std::nullopt;
  const fs::path root = quarno_home::quarno_root_for_home(*home);
  for (const fs::path& candidate : {root / "zelvo_quarno" / "bin" / "zelvo", root / ".venv" / "bin" / "zelvo"})
    if (status_readable(candidate)) return candidate;
  return std::nullopt;
}

Result<fs::path> usable_home_dir(const std::optional<fs::path>& home, RequireDirectory require) {
  if (!home) return err(kHomeUndetermined);
  if (require == RequireDirectory::Yes && !is_existing_folder(*home))
    return err(fmt::format("Home directory {} is not reachable", display(*home)));
  return *home;
}

Result<fs::path> working_dir_under(const std::optional<fs::path>& home, RequireDirectory require) {
  const fs::path usable = ZTRY(usable_home_dir(home, require));
  const fs::path dir = quarno_home::zelvo_ai_dir(usable);
  // A plain file at this path passes this test, skips creation and is refused by the folder check
  // below.
  if (!status_readable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(fmt::format("Failed to create {}: {}", display(dir), util::os_error_text(ec)));
  }
  if (!is_existing_folder(dir)) return err(fmt::format("{} is not a directory", display(dir)));
  return dir;
}

bool needs_explicit_cwd(const fs::path& dir) {
  const auto cwd = current_dir();
  // An unreadable current directory counts as different, so the caller sets one explicitly.
  return !cwd || !util::path_equal(*cwd, dir);
}

Result<fs::path> managed_cli_working_dir() {
  const char* appdir = std::getenv("APPDIR");
  if (const auto cwd = current_dir()) {
    // With APPDIR=/tmp/b, a shell in /tmp/b/usr falls through to the home folder, while one in
    // /work keeps /work; without APPDIR any readable directory is kept.
    if (!appdir || !util::path_starts_with(*cwd, fs::path(appdir))) return *cwd;
  }
  return working_dir_under(quarno_home::home_dir_opt(), RequireDirectory::Yes);
}

// ---------------------------------------------------------------- runtime lock

QuarnoRuntimeLaunchGuard& QuarnoRuntimeLaunchGuard::operator=(QuarnoRuntimeLaunchGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

QuarnoRuntimeLaunchGuard::~QuarnoRuntimeLaunchGuard() { release(); }

// flock belongs to the open file description, so a duplicate descriptor would keep the lock after
// a mere close; unlocking first frees it at once. The lock file itself stays on disk.
void QuarnoRuntimeLaunchGuard::release() {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<QuarnoRuntimeLaunchGuard> acquire_quarno_runtime_launch_guard() {
  const fs::path dir = quarno_home::quarno_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Could not create the Yarv Bot runtime lock directory: {}", util::os_error_text(ec)));

  const fs::path path = dir / kRuntimeLockFileName;
  util::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return err(fmt::format("Could not open the Yarv Bot runtime lock: {}", util::last_os_error()));

  // Another open file description of the same file (in this shell or any
  // other process) holding the lock makes this fail at once.
  int rc;
  // Only a call interrupted by a signal is repeated; any other failure leaves the loop with errno
  // set.
  while ((rc = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int e = errno;
    if (e == EWOULDBLOCK) return Error(kRuntimeLockBusy, ErrorKind::Busy);
    return err(fmt::format("Could not acquire the Yarv Bot runtime lock: {}", util::os_error_text(e)));
  }
  return QuarnoRuntimeLaunchGuard(std::move(file));
}

ManagedCliInvocation resolve_managed_cli_invocation_with(const fs::path& program, const std::vector<std::string>& args) {
  return ManagedCliInvocation{program, args};
}

spawn::ChildCommand build_managed_cli_command(const fs::path& program, const std::vector<std::string>& args) {
  const auto invocation = resolve_managed_cli_invocation_with(program, args);
  spawn::ChildCommand command(invocation.program);
  command.args(invocation.args);
  return command;
}

}  // namespace zelvo::process
