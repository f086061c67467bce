#pragma once
// Private files, the shell's one writer for them.
//
// Guarantee: a reader of the target sees either the old or the new complete
// file, never a partial one, and the bytes are on the disk before the write
// reports success. The temporary sibling is created exclusively (never
// through a link) with the requested mode, written, flushed, then renamed
// over the target, and the folder is flushed after the rename.
//
// Limits: nothing serialises two writers of one target (the last rename
// wins); the folder must exist; a failed write removes its temporary file
// but leaves the target as it was.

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
  // The temporary sibling's exact name, for files whose temporary name other
  // processes rely on (one named by the writing process's id, for example).
  // A leftover of that name, from a write that failed before its rename, is
  // removed first: otherwise the exclusive create would fail every later
  // write. Empty: ".<file name>.<random hex>.tmp".
  std::string temp_name;
  unsigned mode = 0600;
  // False: the file and its folder are not flushed to the disk. Still
  // replaced whole by a rename, but a crash may lose the new content; only
  // for files whose loss just repeats work at the next start (a flush can
  // take a busy disk hundreds of milliseconds).
  bool durable = true;
};

// Errors are system error texts ("... (os error N)") without the path; the
// caller names the file in its own message. They keep the error number.
Status write_private_file(const std::filesystem::path& target, std::string_view bytes,
                          const PrivateWriteOptions& options = {});

// Creates `path` itself exclusively (a file or link of that name fails the
// call and no link is followed), with exactly `mode`, writes all bytes and
// flushes them to the disk. Nothing is renamed: for callers that publish the
// file in a way of their own (a hard link that never replaces an existing
// file). On failure the file it created is removed again.
Status create_private_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Creates the folder and its missing parents, each with mode 0700, and sets
// the folder itself to 0700. A symbolic link at `dir` is refused.
Status ensure_private_dir(const std::filesystem::path& dir);

// Reads a whole file; errors are system error texts with their number.
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The same, but a file that does not exist is none rather than an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace zelvo::util
