#include "util/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/os_error.hpp"

namespace zelvo::util {

namespace fs = std::filesystem;

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) return err("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status write_private_file(const fs::path& target, std::string_view bytes, const PrivateWriteOptions& options) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (options.link_at_target == LinkAtTarget::Refuse) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err(os_error_text(ELOOP));
  }
  const std::string prefix =
      options.temp_prefix.empty() ? fmt::format(".{}.", target.filename().string()) : options.temp_prefix;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format("{}{}.tmp", prefix, hex_lower(random_bytes(6)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return err(last_os_error());
  }
  if (fd < 0) return err(os_error_text(EEXIST));
  auto fail = [&](std::string message) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(std::move(message));
  };
  // The umask may have narrowed the mode; never widen beyond what was asked.
  if (::fchmod(fd, options.mode) != 0) return fail(last_os_error());
  if (auto s = write_all(fd, bytes); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(last_os_error());
  if (::close(fd) != 0) {
    const std::string e = last_os_error();
    ::unlink(temp.c_str());
    return err(e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string e = last_os_error();
    ::unlink(temp.c_str());
    return err(e);
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Status ensure_private_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return err(os_error_text(ELOOP));
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  } else {
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return err(os_error_text(ec));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(last_os_error());
  }
  if (::chmod(dir.c_str(), 0700) != 0) return err(last_os_error());
  return ok();
}

namespace {
// Reads to the end of an open descriptor, which it closes, into any byte
// container, sized up front from the file's length so that a large file is
// not copied while it grows.
template <class Buffer>
Result<Buffer> read_all_and_close(int fd) {
  Buffer out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error();
      ::close(fd);
      return err(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

template <class Buffer>
Result<Buffer> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error());
  return read_all_and_close<Buffer>(fd);
}
}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_whole_file<std::string>(path); }

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
  return read_whole_file<std::vector<std::uint8_t>>(path);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(last_os_error());
  }
  auto bytes = ZTRY(read_all_and_close<std::string>(fd));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace zelvo::util
