/*
 * Reads, checks and creates the id file that identifies an install. Callers with only a lookup to
 * do get a single read in which every failure becomes none, while ensure_quarno_root_id_at keeps
 * failures apart and can create the id. That path reads once without the lock, takes the lock,
 * reads again, clears a blank file and publishes a new id. The second read must stay under the
 * lock, because another process may have finished creating the id during the wait. A file with
 * other content ends in an error and is left as it was.
 */
#include "desktop_backend_owner/root_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "desktop_backend_owner/metadata.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/crypto.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::desktop_backend_owner {

namespace {

std::string not_hex_error(const fs::path& path) {
  return fmt::format(
      "the desktop ownership id at {} is not 64 lowercase hex characters; delete that file and reopen Yarv Bot",
      path.string());
}

// Reads the file as UTF-8 text; the error keeps the system error number
// (none for text that is not UTF-8).
Result<std::string> read_text(const fs::path& path) {
  // Text that is not UTF-8 fails without an error number, so read_quarno_root_id_file neither
  // retries it nor takes it for a missing file.
  auto r = util::read_file(path);
  if (r && !util::is_valid_utf8(*r)) return err(std::string(util::kNotUtf8Text));
  return r;
}

}  // namespace

fs::path managed_quarno_root_id_path(const fs::path& home) {
  return quarno_home::quarno_root_for_home(home) / "share" / "quarno_install_id";
}

std::optional<std::string> read_expected_quarno_root_id() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return std::nullopt;
  const auto r = read_text(managed_quarno_root_id_path(*home));
  if (!r) return std::nullopt;
  // `id` is a view into the text held by `r`, so the return below copies it.
  const std::string_view id = util::trim_unicode_ws(*r);
  if (!is_lower_hex_64(id)) return std::nullopt;
  return std::string(id);
}

Result<std::optional<std::string>> read_quarno_root_id_file(const fs::path& path) {
  return read_quarno_root_id_file(path, RootIdReadSettings{});
}

Result<std::optional<std::string>> read_quarno_root_id_file(const fs::path& path, const RootIdReadSettings& settings) {
  Result<std::string> r = read_text(path);
  // The first read is already done, so counting starts at 1: with 5 attempts there are at most 4
  // more reads and 80 ms of pauses. A setting of 1 or less still reads once.
  for (int attempt = 1; attempt < settings.attempts; ++attempt) {
    if (r || !(r.failure().is_errno(EACCES) || r.failure().is_errno(EPERM))) break;
    std::this_thread::sleep_for(settings.pause);
    r = read_text(path);
  }
  if (!r) {
    if (r.failure().is_errno(ENOENT)) return std::optional<std::string>();
    return err(fmt::format("could not read the desktop ownership id at {}: {}", path.string(), r.error()));
  }
  // Trimming lets an id followed by a newline pass. Upper-case hex or a wrong length is an error,
  // not none, so ensure_quarno_root_id_at stops instead of replacing the file.
  const std::string_view id = util::trim_unicode_ws(*r);
  if (id.empty()) return std::optional<std::string>();
  if (is_lower_hex_64(id)) return std::optional<std::string>(std::string(id));
  return err(not_hex_error(path));
}

Result<std::optional<std::string>> create_quarno_root_id_file(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return err(fmt::format("desktop ownership id path {} has no parent", path.string()));
  // 32 random bytes become the 64 hex characters that is_lower_hex_64 asks for.
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  const std::string id = hex_bytes(bytes);
  // The temporary file shares the target's directory because a hard link or a rename works only
  // within one file system.
  const fs::path temp = parent / fmt::format(".quarno_install_id.{}.tmp", id.substr(0, 16));
  ::unlink(temp.c_str());
  // Runs on every return. After a successful link it removes only the second name, and the
  // published file stays; after a rename the name is already gone and the unlink does nothing.
  struct RemoveTemp {
    const fs::path& temp;
    ~RemoveTemp() { ::unlink(temp.c_str()); }
  } remove_temp{temp};
  // Created in place and published by a hard link below, which never
  // replaces an id another process published meanwhile.
  ZTRY_STATUS(util::create_private_file(temp, id));

  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::chmod(path.c_str(), 0600);
    return std::optional<std::string>(id);
  }
  // None means that another writer came first; the caller then reads that writer's id.
  if (errno == EEXIST) return std::optional<std::string>();
  // File systems without hard links: move the file into place instead, but
  // only while nobody else has published an id.
  struct stat st{};
  // Unlike link, rename replaces an existing target, so the check has to come before it.
  if (::stat(path.c_str(), &st) == 0) return std::optional<std::string>();
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return err(fmt::format("could not publish {}: {}", path.string(), util::last_os_error()));
  ::chmod(path.c_str(), 0600);
  return std::optional<std::string>(id);
}

Result<std::optional<std::string>> ensure_quarno_root_id_at(const fs::path& path, bool create) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return err(fmt::format("desktop ownership id path {} has no parent", path.string()));
  struct stat st{};
  // Without `create`, a path that cannot be examined gives none before any directory or lock file
  // is touched.
  if (!create && ::stat(path.c_str(), &st) != 0) return std::optional<std::string>();

  // ZTRY returns a read error or malformed content at once, so only a missing or blank file gets
  // as far as the lock.
  auto first = ZTRY(read_quarno_root_id_file(path));
  if (first) {
    ::chmod(parent.c_str(), 0700);
    return first;
  }

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(fmt::format("could not create {}: {}", parent.string(), util::os_error_text(ec)));
  ::chmod(parent.c_str(), 0700);

  // The lock is a file of its own because the id file may be unlinked and replaced below, and a
  // lock on it would stay with the old file.
  const fs::path lock_path = parent / ".quarno_install_id.lock";
  // Closing the descriptor, on every way out, releases the lock.
  const util::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return err(fmt::format("could not open {}: {}", lock_path.string(), util::last_os_error()));
  // Waits until the current holder lets go; a signal that interrupts the wait only starts it
  // again.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return err(fmt::format("could not lock {}: {}", lock_path.string(), util::last_os_error()));
  }
  ::fchmod(lock.get(), 0600);

  auto second = ZTRY(read_quarno_root_id_file(path));
  if (second) return second;
  // Reached without `create` when the file was there at the start but holds no id: the lock is
  // waited for and the file read again, but no id is written.
  if (!create) return std::optional<std::string>();

  // A blank file stands for "no id yet"; it must go, or the hard link that
  // publishes the new id would find the name taken.
  if (const auto r = read_text(path); r && util::trim_unicode_ws(*r).empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return err(fmt::format("could not replace the blank desktop ownership id at {}: {}", path.string(),
                             util::last_os_error()));
  }

  auto created = ZTRY(create_quarno_root_id_file(path));
  if (created) return created;
  // Creation gave none because the name was taken after the read under the lock, so the id now in
  // place is used. If that read finds none as well, the call fails instead of looping.
  auto third = ZTRY(read_quarno_root_id_file(path));
  if (third) return third;
  return err(fmt::format("could not create the desktop ownership id at {}; delete that file and reopen Yarv Bot",
                         path.string()));
}

}  // namespace zelvo::desktop_backend_owner
