#pragma once
// Reading a whole file of known size from a descriptor, within a limit, into
// a buffer that is not zero-filled first: attachments and pasted files are
// read this way, tens of megabytes at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace zelvo::util {

class ReadBytes {
 public:
  std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend Result<ReadBytes> read_at_most(int fd, std::size_t expected, std::size_t limit);
  // Room for `capacity` bytes, keeping the first `size_`.
  void reserve(std::size_t capacity);
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads from `fd` until its end or until `limit` bytes arrived, whichever
// comes first, starting with room for `expected` bytes plus one (so that a
// file of the expected size ends without growing the buffer). A read error
// gives the system's text ("Input/output error (os error 5)").
Result<ReadBytes> read_at_most(int fd, std::size_t expected, std::size_t limit);

}  // namespace zelvo::util
