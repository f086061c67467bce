#include "util/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "util/crypto.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::util {

namespace fs = std::filesystem;

namespace {

// Opens a new file exclusively; the error keeps EEXIST for callers that
// retry under another name.
Result<UniqueFd> open_new_file(const fs::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return last_system_error();
  return fd;
}

// Writes, flushes and closes a file this call created; removes it on any
// failure, so that no partial file is left behind.
Status fill_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes, unsigned mode, bool durable = true) {
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(path.c_str());
    return e;
  };
  // The umask may have narrowed the mode; the file gets exactly what was asked.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_system_error());
  if (Status s = write_all(fd.get(), bytes); !s) return fail(std::move(s).take_error());
  if (durable)
    if (Status s = sync_to_disk(fd.get()); !s) return fail(std::move(s).take_error());
  // A close that a signal interrupted has still closed the descriptor.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_system_error());
  return ok();
}

void sync_folder(const fs::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

}  // namespace

Status create_private_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto fd = ZTRY(open_new_file(path, mode));
  return fill_new_file(std::move(fd), path, bytes, mode);
}

Status write_private_file(const fs::path& target, std::string_view bytes, const PrivateWriteOptions& options) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (options.link_at_target == LinkAtTarget::Refuse) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return system_error(ELOOP);
  }
  fs::path temp;
  UniqueFd fd;
  if (!options.temp_name.empty()) {
    temp = dir / options.temp_name;
    ::unlink(temp.c_str());
    fd = ZTRY(open_new_file(temp, options.mode));
  } else {
    const std::string prefix = fmt::format(".{}.", target.filename().string());
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      temp = dir / fmt::format("{}{}.tmp", prefix, hex_lower(random_bytes(6)));
      auto opened = open_new_file(temp, options.mode);
      if (opened) {
        fd = std::move(*opened);
      } else if (!opened.failure().is_errno(EEXIST)) {
        return std::move(opened).take_error();
      }
    }
    if (!fd) return system_error(EEXIST);
  }
  ZTRY_STATUS(fill_new_file(std::move(fd), temp, bytes, options.mode, options.durable));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error e = last_system_error();
    ::unlink(temp.c_str());
    return e;
  }
  if (options.durable) sync_folder(dir);
  return ok();
}

Status ensure_private_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return system_error(ELOOP);
    if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  } else {
    // The missing folders, innermost last; the first existing ancestor
    // stays as it is.
    std::vector<fs::path> missing{dir};
    for (fs::path p = dir.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (::stat(p.c_str(), &st) == 0) break;
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0) {
        if (errno != EEXIST) return last_system_error();
        continue;  // made by someone else meanwhile: not ours to change
      }
      // The umask may have narrowed 0700 further; parents we made get exactly it.
      if (*it != dir) ::chmod(it->c_str(), 0700);
    }
    if (::lstat(dir.c_str(), &st) != 0) return last_system_error();
    if (S_ISLNK(st.st_mode)) return system_error(ELOOP);
    if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return last_system_error();
  return ok();
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_system_error();
  return read_all(fd.get());
}

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_system_error();
  return read_all_bytes(fd.get());
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes && bytes.failure().is_errno(ENOENT)) return std::optional<std::string>();
  if (!bytes) return std::move(bytes).take_error();
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace zelvo::util
