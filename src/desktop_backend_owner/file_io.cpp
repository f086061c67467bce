/*
 * Reads a file to its end in pieces of up to 8192 bytes and gives either all its bytes or the
 * errno of the call that failed, with `bytes` left empty.
 */
#include "desktop_backend_owner/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelvo::desktop_backend_owner::detail {

ReadOutcome read_whole_file(const std::filesystem::path& path) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.errnum = errno;
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      out.errnum = errno;
      out.bytes.clear();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.ok = true;
  return out;
}

}  // namespace zelvo::desktop_backend_owner::detail
