#pragma once
// Private files: written to a temporary sibling created exclusively (never
// through a link), synced, then renamed over the target. Mode 0600.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::util {

enum class LinkAtTarget {
  Refuse,   // a symbolic link at the target fails the write
  Replace,  // the rename replaces the link itself; its former target is untouched
};

struct PrivateWriteOptions {
  LinkAtTarget link_at_target = LinkAtTarget::Refuse;
  // Temporary sibling is "<temp_prefix><random>.tmp"; default ".<file name>.".
  std::string temp_prefix;
  unsigned mode = 0600;
};

// Errors are system error texts ("... (os error N)") without the path; the
// caller names the file in its own message.
Status write_private_file(const std::filesystem::path& target, std::string_view bytes,
                          const PrivateWriteOptions& options = {});

// Creates the folder (and missing parents, 0700 for the ones created) and
// sets the folder itself to 0700. A symbolic link at `dir` is refused.
Status ensure_private_dir(const std::filesystem::path& dir);

// Writes every byte to `fd`, repeating writes that a signal interrupted or
// that took only part; a write that takes nothing fails with "failed to
// write whole buffer". Errors are system error texts.
Status write_all(int fd, std::string_view bytes);

// Reads a whole file; errors are system error texts.
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The same, but a file that does not exist is none rather than an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace zelvo::util
