/*
 * Checks the sizes of bodies and moves their bytes between shared memory files and buffers of this
 * process. Incoming bodies are either copied whole from a descriptor, into a buffer that BodyPool
 * may supply, or filled piece by piece through PiecedBody. Replies go into the caller's file or
 * into a new sealed one. File access uses explicit offsets, so a descriptor's file position is
 * neither relied on nor moved.
 */
#include "framework/shared_body.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/huge_pages.hpp"
#include "util/os_error.hpp"

namespace zelvo::framework {

Status check_body_size(std::string_view command, std::uint64_t size, std::uint64_t road_cap,
                       const std::optional<CommandBodyLimit>& command_limit) {
  // The command's limit is tested first, so its own refusal wins when both caps are exceeded. A
  // size equal to a cap passes.
  if (command_limit && size > command_limit->bytes) {
    if (!command_limit->refusal.empty()) return Error(command_limit->refusal);
    return Error(
        fmt::format("The body of command {} is {} bytes; it takes at most {}", command, size, command_limit->bytes));
  }
  if (size > road_cap)
    return Error(fmt::format("The body of command {} is {} bytes; the shell takes at most {}", command, size, road_cap));
  return ok();
}

Result<std::uint64_t> parse_announced_length(std::string_view text) {
  // Twenty digits can overflow; nineteen cannot.
  if (text.empty() || text.size() > 19) return Error("The announced body length is not a number");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("The announced body length is not a number");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

namespace {
std::vector<std::uint8_t> fresh_buffer(std::size_t size, std::size_t capacity) {
  std::vector<std::uint8_t> out;
  // Fresh memory is filled in huge pages where the system allows: first
  // touches, not the copy, set the pace of a large body.
  out.reserve(capacity);
  // The advice has to come before resize(), whose zero fill is the first touch of the pages.
  util::advise_huge_pages(out.data(), capacity);
  out.resize(size);
  return out;
}
}  // namespace

// The piece count rounds up: 20,000,000 bytes make 3 pieces, the last of 3,222,784 bytes. An empty
// body has no pieces, so claim() refuses every index and piece_read() never answers true. claimed_
// must stay declared before unread_, which is initialised from its size.
PiecedBody::PiecedBody(std::string command, std::uint64_t size)
    : command_(std::move(command)),
      bytes_(fresh_buffer(static_cast<std::size_t>(size), static_cast<std::size_t>(size))),
      claimed_(static_cast<std::size_t>((size + kIpcPieceBytes - 1) / kIpcPieceBytes), false),
      unread_(claimed_.size()) {}

// The range check comes before the multiplication, so a huge index cannot overflow the offset. A
// piece is marked before its bytes are read, so one whose read fails cannot be claimed again.
Result<std::span<std::uint8_t>> PiecedBody::claim(std::uint64_t index) {
  if (index >= claimed_.size())
    return Error(fmt::format("The body of command {} has no piece {}", command_, index));
  if (claimed_[index]) return Error(fmt::format("Piece {} of the body of command {} came twice", index, command_));
  claimed_[index] = true;
  const std::uint64_t start = index * kIpcPieceBytes;
  const std::uint64_t length = std::min<std::uint64_t>(kIpcPieceBytes, bytes_.size() - start);
  return std::span<std::uint8_t>(bytes_.data() + start, static_cast<std::size_t>(length));
}

// Only counts: the caller must call it once for each claimed piece. The test for zero keeps the
// counter from wrapping, and true is returned a single time.
bool PiecedBody::piece_read() { return unread_ > 0 && --unread_ == 0; }

// Room for every kept buffer from the start: giving one back never allocates.
BodyPool::BodyPool() { free_.reserve(kKept); }

std::vector<std::uint8_t> BodyPool::take(std::size_t size) {
  if (size < kMinBytes || size > kMaxBytes) return fresh_buffer(size, size);
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mutex_);
    // With nothing kept, out stays empty with capacity 0, and the capacity check below then makes
    // a new buffer outside the lock.
    if (!free_.empty()) {
      out = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Every pooled buffer can hold the largest pooled size; one made here is
  // made so, for whichever body comes next.
  if (out.capacity() < kMaxBytes) return fresh_buffer(size, kMaxBytes);
  // Only the part past what the buffer held last is written before the copy.
  out.resize(size);
  return out;
}

void BodyPool::give_back(std::vector<std::uint8_t> buffer) {
  // Capacity, not size, marks a pool buffer: one taken for a 2 MiB body still has room for
  // kMaxBytes and is kept, while buffers made for sizes outside the pooled range are dropped.
  if (buffer.capacity() != kMaxBytes) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

std::size_t BodyPool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

Result<std::vector<std::uint8_t>> copy_shared_body(int fd, std::uint64_t size, BodyPool* pool) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return Error(fmt::format("The body file cannot be checked: {}", util::last_os_error()));
  // The seal is checked before the size is read: once shrinking is ruled out, the size fstat()
  // reports cannot fall during the copy. The buffer is taken only after both checks, so a refused
  // file costs no allocation.
  if ((seals & F_SEAL_SHRINK) == 0) return Error("The body file is not sealed against shrinking");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fmt::format("The body file cannot be checked: {}", util::last_os_error()));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size)
    return Error(fmt::format("The body file holds {} bytes, fewer than the {} announced", st.st_size, size));
  std::vector<std::uint8_t> out =
      pool ? pool->take(static_cast<std::size_t>(size)) : fresh_buffer(static_cast<std::size_t>(size), size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(fmt::format("The body file cannot be read: {}", util::last_os_error()));
    // Cannot happen with the seal in place; refused rather than trusted.
    if (got == 0) return Error("The body file ended early");
    done += static_cast<std::uint64_t>(got);
  }
  return out;
}

namespace {
Status write_all_at_start(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Error(fmt::format("The reply could not be written: {}", util::last_os_error()));
    done += static_cast<std::size_t>(put);
  }
  return ok();
}
}  // namespace

// Bytes beyond the reply keep whatever the file held before, so the reader needs the reply's size
// separately. A failure midway can leave the start of the file overwritten.
Status write_reply_to_call_file(int fd, std::span<const std::uint8_t> bytes) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return Error(fmt::format("The call's file cannot be checked: {}", util::last_os_error()));
  if ((seals & F_SEAL_SHRINK) == 0) return Error("The call's file is not sealed against shrinking");
  // Either seal makes pwrite() fail. A seal against growing is not tested here; with one, a reply
  // larger than the file fails in the write instead.
  if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) return Error("The call's file is sealed against writing");
  return write_all_at_start(fd, bytes);
}

Result<util::UniqueFd> sealed_body_file(std::span<const std::uint8_t> bytes) {
  util::UniqueFd fd(::memfd_create("zelvo-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return Error(fmt::format("No reply file: {}", util::last_os_error()));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    return Error(fmt::format("No room for the reply: {}", util::last_os_error()));
  ZTRY_STATUS(write_all_at_start(fd.get(), bytes));
  // Sealing comes last because F_SEAL_WRITE and F_SEAL_GROW would block the steps above as well.
  // F_SEAL_SEAL then fixes the set of seals. On an earlier return the UniqueFd closes the file.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Error(fmt::format("The reply file could not be sealed: {}", util::last_os_error()));
  return fd;
}

}  // namespace zelvo::framework
