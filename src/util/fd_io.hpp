#pragma once
// The shell's one loop for each whole-descriptor operation: writing every
// byte, reading to the end, flushing to the disk. Each retries a call that a
// signal interrupted and reports the system error with its number.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::util {

// The text of a write that the system accepted zero bytes of.
inline constexpr const char* kWriteZeroText = "failed to write whole buffer";

// Writes all of `bytes`; a write that accepts nothing fails with
// kWriteZeroText.
Status write_all(int fd, std::string_view bytes);

// Reads from `fd` until its end.
Result<std::string> read_all(int fd);
Result<std::vector<std::uint8_t>> read_all_bytes(int fd);

// fsync, retried while a signal interrupts it.
Status sync_to_disk(int fd);

}  // namespace zelvo::util
