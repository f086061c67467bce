#include "util/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"

namespace zelvo::util {

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) return err(kWriteZeroText);
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

namespace {

// Reads to the end into any byte container, sized up front from a regular
// file's length so that a large file is not copied while it grows.
template <class Buffer>
Result<Buffer> read_to_end(int fd) {
  Buffer out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

Result<std::string> read_all(int fd) { return read_to_end<std::string>(fd); }

Result<std::vector<std::uint8_t>> read_all_bytes(int fd) { return read_to_end<std::vector<std::uint8_t>>(fd); }

Status sync_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return last_system_error();
  }
  return ok();
}

}  // namespace zelvo::util
