#pragma once
// Bodies that cross between the page's process and the shell in a shared
// memory file instead of a message: the checks the shell makes before it
// copies a page's body out of such a file, the file it hands a byte reply
// over in, and the length a page announces on the ipc:// road.
//
// A page's body file comes from another process, which may still write to it
// or try to shrink it under us; the shell takes it only with the shrink seal
// set and at least the announced size, copies it once into memory of its own
// and never reads the file again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::framework {

// The largest body either road takes when the application sets no cap: well
// above the largest body a command takes (a save chunk is 8,388,608 bytes)
// and low enough that a page cannot make the shell reserve gigabytes.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 134'217'728;  // 128 MiB

// A command's own cap on its raw body and what a body over it is told. With
// a refusal, the page reads exactly what the command itself answers for too
// large a body, whichever check caught it; without, the shell's own text.
struct CommandBodyLimit {
  std::uint64_t bytes = 0;
  std::string refusal;
};

// The size a page announced against the road's cap and the command's own
// limit, before anything is allocated or copied.
Status check_body_size(std::string_view command, std::uint64_t size, std::uint64_t road_cap,
                       const std::optional<CommandBodyLimit>& command_limit);

// The decimal length a page announces for an ipc:// body: digits only.
Result<std::uint64_t> parse_announced_length(std::string_view text);

// Copies `size` bytes from the start of a page's shared body file into a
// buffer of the shell's own (allocated once). Refused unless the file
// carries the shrink seal and holds at least `size` bytes.
Result<std::vector<std::uint8_t>> copy_shared_body(int fd, std::uint64_t size);

// Writes a byte reply into the file a page's call came with, from its
// start, growing the file when the reply is larger. The page reuses that
// file from call to call, so its memory is already touched, where a new
// file's is not. Refused unless the file is a memory file sealed against
// shrinking that may still be written; the caller then uses a file of its
// own. The page reads the reply from the file before it reuses it.
Status write_reply_to_call_file(int fd, std::span<const std::uint8_t> bytes);

// A memory file holding `bytes`, sealed against writing, growing and
// shrinking, for a byte reply to the page.
Result<util::UniqueFd> sealed_body_file(std::span<const std::uint8_t> bytes);

}  // namespace zelvo::framework
