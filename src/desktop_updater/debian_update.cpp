#include "desktop_updater/debian_update.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "util/os_error.hpp"

namespace zelvo::debian_update {

Result<std::vector<std::uint8_t>> read_package(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[1 << 16];
  while (bytes.size() <= kMaxPackageBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxPackageBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("Could not read the Debian update: {}", util::last_os_error()));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (bytes.empty() || bytes.size() > kMaxPackageBytes)
    return err("The Debian update is empty or exceeds the 512 MiB limit.");
  return bytes;
}

Status install_verified_package(std::vector<std::uint8_t>, const std::string&, const std::string&) {
  // Signature verification and the guarded apt-get install are not part of
  // this build yet; refusing keeps the helper from ever reporting an
  // unverified package as installed.
  return err("Installing Debian updates is not supported by this build of Zelvo.");
}

}  // namespace zelvo::debian_update
