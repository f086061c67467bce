#pragma once
// Bodies that cross between the page's process and the shell in a shared
// memory file instead of a message: the checks the shell makes before it
// copies a page's body out of such a file, the file it hands a byte reply
// over in, and the length a page announces on the ipc:// road.
//
// Without the extension, a body larger than one piece crosses on ipc:// as
// pieces, a few of them under way at once, and is put together here.
//
// A page's body file comes from another process, which may still write to it
// or try to shrink it under us; the shell takes it only with the shrink seal
// set and at least the announced size, copies it once into memory of its own
// and never reads the file again.

#include <cstdint>
#include <mutex>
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

// Buffers for the bodies copied out of pages' files, kept from one call to
// the next. A chunked save sends a body of the same size again and again:
// a buffer already filled once takes the next body without a page fault or
// a zero fill, where a fresh one pays both before the copy. Only bodies of
// the sizes large transfers come in are pooled, and only a few buffers are
// kept, so that the pool holds at most a few chunks' worth of memory.
// Buffers are taken on the main thread and given back by commands on any.
class BodyPool {
 public:
  // Large transfers come in pieces of at most 8,388,608 bytes; smaller
  // bodies are cheap to allocate.
  static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxBytes = 8'388'608;
  static constexpr std::size_t kKept = 2;

  BodyPool();

  // A buffer of exactly `size` bytes whose contents are to be overwritten:
  // a kept one when the size is pooled and one is free, else a new one.
  std::vector<std::uint8_t> take(std::size_t size);
  // Keeps the buffer for a later body when it came from the pool's sizes
  // and fewer than kKept are kept; otherwise frees it.
  void give_back(std::vector<std::uint8_t> buffer);
  std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// The size a page announced against the road's cap and the command's own
// limit, before anything is allocated or copied.
Status check_body_size(std::string_view command, std::uint64_t size, std::uint64_t road_cap,
                       const std::optional<CommandBodyLimit>& command_limit);

// The decimal length a page announces for an ipc:// body: digits only.
Result<std::uint64_t> parse_announced_length(std::string_view text);

// The size of the pieces a body larger than one piece crosses ipc:// in
// (the last piece holds the rest). WebKit copies every request body into
// fresh memory on its way to the shell, at every size; a piece of this size
// lands in memory its allocators just freed, where a larger body takes new
// pages for each copy, and the copies of one piece overlap those of the
// next instead of waiting for the whole body. The size large transfers
// already come in, so a chunk of a chunked save is one piece.
inline constexpr std::uint64_t kIpcPieceBytes = 8'388'608;
// How many bodies may arrive in pieces at once, each holding its whole size
// in the shell; a page sends more one after another.
inline constexpr std::size_t kMaxPiecedBodies = 4;

// One body arriving in pieces: where each piece goes, which have been
// claimed by a reader, and when the body is whole. Main thread only.
class PiecedBody {
 public:
  // Allocates `size` bytes at once (the caller has checked the size).
  PiecedBody(std::string command, std::uint64_t size);

  const std::string& command() const { return command_; }
  std::uint64_t size() const { return bytes_.size(); }

  // The bytes piece `index` fills, for one reader: refused when the piece
  // starts at or past the body's end, or was claimed before.
  Result<std::span<std::uint8_t>> claim(std::uint64_t index);
  // Notes that a claimed piece was read in full; true once every piece of
  // the body has been.
  bool piece_read();
  // The whole body; only once piece_read() answered true.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::string command_;
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> claimed_;
  std::size_t unread_;
};

// Copies `size` bytes from the start of a page's shared body file into a
// buffer of the shell's own, taken from `pool` when one is given, else
// allocated once. Refused unless the file carries the shrink seal and holds
// at least `size` bytes.
Result<std::vector<std::uint8_t>> copy_shared_body(int fd, std::uint64_t size, BodyPool* pool = nullptr);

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
