// The shell's checks of a body file handed over by a page's process, made
// on crafted descriptors; a reply written into the call's file; the sealed
// reply file; announced lengths.

#include "framework/shared_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace {
namespace fw = zelvo::framework;
using zelvo::util::UniqueFd;

UniqueFd body_file(std::size_t file_size, unsigned seals, bool sealing = true) {
  UniqueFd fd(memfd_create("test-body", MFD_CLOEXEC | (sealing ? MFD_ALLOW_SEALING : 0u)));
  EXPECT_TRUE(fd.valid());
  std::vector<std::uint8_t> bytes(file_size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(SharedBody, TakesOnlyShrinkSealedFilesHoldingTheAnnouncedSize) {
  struct Case {
    const char* name;
    std::size_t file_size;
    unsigned seals;
    bool sealing;
    std::uint64_t announced;
    const char* error;  // null: taken
  };
  const Case cases[] = {
      {"sealed, exact", 300, F_SEAL_SHRINK, true, 300, nullptr},
      {"sealed, larger file", 4096, F_SEAL_SHRINK, true, 256, nullptr},
      {"sealed, empty", 0, F_SEAL_SHRINK, true, 0, nullptr},
      {"fully sealed", 256, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, true, 256, nullptr},
      {"no shrink seal", 256, F_SEAL_GROW, true, 256, "The body file is not sealed against shrinking"},
      {"no seals at all", 256, 0, true, 256, "The body file is not sealed against shrinking"},
      {"sealing not allowed", 256, 0, false, 256, "The body file is not sealed against shrinking"},
      {"shorter than announced", 100, F_SEAL_SHRINK, true, 101,
       "The body file holds 100 bytes, fewer than the 101 announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = body_file(c.file_size, c.seals, c.sealing);
    auto body = fw::copy_shared_body(fd.get(), c.announced);
    if (c.error) {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error(), c.error);
      continue;
    }
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_EQ(body->size(), c.announced);
    for (std::size_t i = 0; i < body->size(); ++i) ASSERT_EQ((*body)[i], static_cast<std::uint8_t>(i));
  }
}

TEST(SharedBody, RefusesWhatIsNotAMemoryFile) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  auto body = fw::copy_shared_body(read_end.get(), 1);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().rfind("The body file cannot be checked: ", 0), 0U) << body.error();
  EXPECT_FALSE(fw::copy_shared_body(-1, 0).ok());
}

TEST(SharedBody, TheReplyFileHoldsTheBytesAndCannotChange) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
  auto file = fw::sealed_body_file(bytes);
  ASSERT_TRUE(file.ok()) << file.error();
  const int seals = fcntl(file->get(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  EXPECT_EQ(ftruncate(file->get(), 10), -1);
  EXPECT_EQ(pwrite(file->get(), "x", 1, 0), -1);
  auto back = fw::copy_shared_body(file->get(), bytes.size());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, bytes);
}

// A byte reply goes into the call's own file only when that file is a
// shrink-sealed memory file that may still be written; it overwrites the
// file from its start and grows it when the reply is larger.
TEST(SharedBody, AReplyGoesIntoTheCallsFileOnlyWhenItMayBeWritten) {
  std::vector<std::uint8_t> reply(300);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(255 - (i & 255));
  struct Case {
    const char* name;
    std::size_t file_size;
    unsigned seals;
    bool sealing;
    const char* error;  // null: written
  };
  const Case cases[] = {
      {"larger file", 4096, F_SEAL_SHRINK, true, nullptr},
      {"smaller file, grown", 10, F_SEAL_SHRINK, true, nullptr},
      {"empty file, grown", 0, F_SEAL_SHRINK, true, nullptr},
      {"no shrink seal", 4096, 0, true, "The call's file is not sealed against shrinking"},
      {"sealing not allowed", 4096, 0, false, "The call's file is not sealed against shrinking"},
      {"sealed against writing", 4096, F_SEAL_SHRINK | F_SEAL_WRITE, true, "The call's file is sealed against writing"},
      {"sealed against growing", 10, F_SEAL_SHRINK | F_SEAL_GROW, true, "The reply could not be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = body_file(c.file_size, c.seals, c.sealing);
    auto written = fw::write_reply_to_call_file(fd.get(), reply);
    if (c.error) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().rfind(c.error, 0), 0U) << written.error();
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error();
    std::vector<std::uint8_t> back(reply.size());
    ASSERT_EQ(pread(fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, reply);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_FALSE(fw::write_reply_to_call_file(write_end.get(), reply).ok()) << "a pipe is no call file";
}

// A memory file of `size` bytes, each `seed` plus its offset.
UniqueFd pattern_file(std::size_t size, std::uint8_t seed) {
  UniqueFd fd(memfd_create("test-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + seed);
  EXPECT_EQ(pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
  EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  return fd;
}

bool holds_pattern(const std::vector<std::uint8_t>& body, std::size_t size, std::uint8_t seed) {
  if (body.size() != size) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (body[i] != static_cast<std::uint8_t>(i + seed)) return false;
  return true;
}

// Bodies copied into kept buffers hold exactly their own bytes, whatever
// the buffer held before: larger, smaller or the same size.
TEST(BodyPool, AReusedBufferHoldsOnlyTheNewBody) {
  fw::BodyPool pool;
  const std::size_t mib = std::size_t{1} << 20;
  const struct {
    std::size_t size;
    std::uint8_t seed;
  } bodies[] = {{3 * mib, 1}, {2 * mib, 2}, {3 * mib + 5, 3}, {fw::BodyPool::kMaxBytes, 4}, {mib, 5}};
  const std::uint8_t* first = nullptr;
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.size);
    UniqueFd fd = pattern_file(b.size, b.seed);
    auto body = fw::copy_shared_body(fd.get(), b.size, &pool);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_TRUE(holds_pattern(*body, b.size, b.seed));
    if (!first) first = body->data();
    EXPECT_EQ(body->data(), first) << "the kept buffer was not reused";
    pool.give_back(std::move(body).value());
    EXPECT_EQ(pool.kept(), 1U);
  }
}

TEST(BodyPool, KeepsOnlyAFewBuffersOfThePooledSizes) {
  fw::BodyPool pool;
  const std::size_t mib = std::size_t{1} << 20;
  // Small and oversized bodies are neither taken from nor kept in the pool.
  for (std::size_t size : {std::size_t{0}, std::size_t{4096}, mib - 1, fw::BodyPool::kMaxBytes + 1}) {
    SCOPED_TRACE(size);
    auto body = pool.take(size);
    EXPECT_EQ(body.size(), size);
    pool.give_back(std::move(body));
    EXPECT_EQ(pool.kept(), 0U);
  }
  // Concurrent bodies each get their own buffer; only kKept are kept.
  std::vector<std::vector<std::uint8_t>> held;
  for (std::size_t i = 0; i < fw::BodyPool::kKept + 2; ++i) held.push_back(pool.take(2 * mib));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i].data(), held[0].data());
  for (auto& body : held) pool.give_back(std::move(body));
  EXPECT_EQ(pool.kept(), fw::BodyPool::kKept);
}

TEST(SharedBody, SizesAreCheckedAgainstTheCommandAndTheRoad) {
  const fw::CommandBodyLimit plain{8'388'608, ""};
  const fw::CommandBodyLimit worded{8'388'608, "Chunk is too large."};
  struct Size {
    const char* what;
    std::uint64_t size;
    std::uint64_t road_cap;
    std::optional<fw::CommandBodyLimit> limit;
    const char* refusal;  // none: taken
  };
  const Size sizes[] = {
      {"at the command's limit", 8'388'608, fw::kDefaultMaxBodyBytes, plain, nullptr},
      {"one byte over, shell's text", 8'388'609, fw::kDefaultMaxBodyBytes, plain,
       "The body of command save is 8388609 bytes; it takes at most 8388608"},
      {"at the limit with its own text", 8'388'608, fw::kDefaultMaxBodyBytes, worded, nullptr},
      {"one byte over, command's text", 8'388'609, fw::kDefaultMaxBodyBytes, worded, "Chunk is too large."},
      {"over the road's cap, under the command's", 8'388'608, 10, worded,
       "The body of command save is 8388608 bytes; the shell takes at most 10"},
      {"over the road's cap, no limit", 11, 10, std::nullopt,
       "The body of command save is 11 bytes; the shell takes at most 10"},
      {"at the road's cap", 10, 10, std::nullopt, nullptr},
  };
  for (const auto& c : sizes) {
    const auto fits = fw::check_body_size("save", c.size, c.road_cap, c.limit);
    if (c.refusal)
      EXPECT_EQ(fits.ok() ? std::string("taken") : fits.error(), c.refusal) << c.what;
    else
      EXPECT_TRUE(fits.ok()) << c.what;
  }

  struct Length {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Length lengths[] = {{"0", 0},         {"8388608", 8'388'608}, {"18446744073709551615", std::nullopt},
                            {"9999999999999999999", 9'999'999'999'999'999'999ULL},
                            {"", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt},
                            {"12 ", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.text);
    auto parsed = fw::parse_announced_length(l.text);
    EXPECT_EQ(parsed.ok() ? std::optional<std::uint64_t>(*parsed) : std::nullopt, l.value);
  }
}

// A body in pieces: each piece's place, a last piece shorter than the rest,
// pieces read in any order, and the pieces a reader may not take.
TEST(PiecedBody, PlacesEachPieceOnceAndIsWholeAfterTheLast) {
  constexpr std::uint64_t piece = fw::kIpcPieceBytes;
  fw::PiecedBody body("save", 2 * piece + 10);
  ASSERT_EQ(body.size(), 2 * piece + 10);

  struct Claim {
    std::uint64_t index;
    std::uint64_t offset;  // where the piece starts in the body
    std::uint64_t length;
    const char* refusal;  // null: claimed
  };
  const Claim claims[] = {
      {2, 2 * piece, 10, nullptr},
      {0, 0, piece, nullptr},
      {0, 0, 0, "Piece 0 of the body of command save came twice"},
      {3, 0, 0, "The body of command save has no piece 3"},
      {1, piece, piece, nullptr},
      {1, 0, 0, "Piece 1 of the body of command save came twice"},
  };
  std::vector<std::span<std::uint8_t>> claimed;
  for (const auto& c : claims) {
    SCOPED_TRACE(c.index);
    auto target = body.claim(c.index);
    if (c.refusal) {
      EXPECT_EQ(target.ok() ? std::string("claimed") : target.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(target.ok()) << target.error();
    EXPECT_EQ(target->size(), c.length);
    claimed.push_back(*target);
  }
  // Each reader fills its piece with its index; the body is whole only
  // after the third piece is read, and holds every piece in its place.
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    std::fill(claimed[i].begin(), claimed[i].end(), static_cast<std::uint8_t>(i + 1));
    EXPECT_EQ(body.piece_read(), i + 1 == claimed.size()) << "after piece read " << i;
  }
  EXPECT_FALSE(body.piece_read()) << "a body is whole only once";
  const auto bytes = body.take();
  ASSERT_EQ(bytes.size(), 2 * piece + 10);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[piece - 1], 2);
  EXPECT_EQ(bytes[piece], 3);
  EXPECT_EQ(bytes[2 * piece - 1], 3);
  EXPECT_EQ(bytes[2 * piece], 1);
  EXPECT_EQ(bytes.back(), 1);

  fw::PiecedBody empty("save", 0);
  EXPECT_FALSE(empty.claim(0).ok()) << "an empty body has no piece to fill";
}

}  // namespace
