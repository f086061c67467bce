#include "util/bounded_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"

namespace zelvo::util {

Result<ReadBytes> read_at_most(int fd, std::size_t expected, std::size_t limit) {
  ReadBytes out;
  std::size_t capacity = std::min(expected < limit ? expected + 1 : limit, limit);
  out.data_.reset(new std::uint8_t[std::max<std::size_t>(capacity, 1)]);
  while (out.size_ < limit) {
    if (out.size_ == capacity) {
      // The file grew since it was measured: make room, up to the limit.
      const std::size_t grown = std::min(limit, capacity * 2 + 65536);
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
      std::memcpy(bigger.get(), out.data_.get(), out.size_);
      out.data_ = std::move(bigger);
      capacity = grown;
    }
    const ssize_t n = ::read(fd, out.data_.get() + out.size_, capacity - out.size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    out.size_ += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace zelvo::util
