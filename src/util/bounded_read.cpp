/*
 * Reads straight into an uninitialised buffer, replacing it with a larger one when it fills; a
 * read error discards whatever had arrived.
 */
#include "util/bounded_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/huge_pages.hpp"
#include "util/os_error.hpp"

namespace zelvo::util {

void ReadBytes::reserve(std::size_t capacity) {
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[std::max<std::size_t>(capacity, 1)]);
  advise_huge_pages(bigger.get(), capacity);
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

Result<ReadBytes> read_at_most(int fd, std::size_t expected, std::size_t limit) {
  ReadBytes out;
  // With 10 expected and a limit of 100 this reserves 11. Testing against the limit first also
  // keeps the addition from overflowing.
  out.reserve(std::min(expected < limit ? expected + 1 : limit, limit));
  while (out.size_ < limit) {
    // The file grew since it was measured: make room, up to the limit.
    if (out.size_ == out.capacity_) out.reserve(std::min(limit, out.capacity_ * 2 + 65536));
    // There is free room here on each pass, so a result of zero can only mean the end.
    const ssize_t n = ::read(fd, out.data_.get() + out.size_, out.capacity_ - out.size_);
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
