/*
 * Pins the SipHash functions to known values, since a table generated with one set of hashes can
 * only be searched with the same ones. The 2-4 round variant is checked against published vectors
 * in 64 and 128 bits, and the 1-3 variant against another implementation. The last tests cover how
 * the path lookup cuts the wide hash into 32-bit parts and turns them into a slot.
 */
#include "context/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "context/perfect_hash.hpp"

namespace zelvo::context {
namespace {

// Makes the message 00 01 .. (n-1); the byte counter would wrap to 0 after 255, far beyond the
// lengths used here.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// The reference key 00 01 .. 0f, as the two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
// Byte 08 of the key comes first in memory and is therefore the lowest byte of the word.
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

std::uint64_t le64(const std::array<std::uint8_t, 8>& b) {
  std::uint64_t v = 0;
  // Going from the last byte to the first leaves b[0] lowest: a3 81 7f 04 ba 25 a8 e6 becomes
  // 0xe6a825ba047f81a3.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  // From the SipHash paper and its reference vectors: key 00..0f, message
  // 00 01 .. (n-1).
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // SipHash reads 8-byte words, so these lengths cover no input and unfinished last words: 15 is
  // one word and 7 bytes, 63 is seven words and 7 bytes.
  for (const Case c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{15, 0xa129ca6149be45e5ULL},
                       Case{63, 0x958a324ceb064572ULL}}) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash_64(2, 4, kRefK0, kRefK1, counting_bytes(c.length)), c.expected);
  }
}

TEST(SipHash, MatchesThePublished128BitVectors) {
  // Reference 128-bit vectors for SipHash-2-4 (bytes as published).
  const auto empty = siphash_128(2, 4, kRefK0, kRefK1, counting_bytes(0));
  EXPECT_EQ(empty.h1, le64({0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6}));
  EXPECT_EQ(empty.h2, le64({0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}));
  const auto one = siphash_128(2, 4, kRefK0, kRefK1, counting_bytes(1));
  EXPECT_EQ(one.h1, le64({0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44}));
  EXPECT_EQ(one.h2, le64({0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45}));
}

TEST(SipHash, OneThreeRoundsMatchAnIndependentImplementation) {
  // Values of CPython's SipHash-1-3 (its string hash with the all-zero key).
  struct Case {
    std::string_view text;
    std::uint64_t expected;
  };
  for (const Case c : {Case{"a", 0x407448d2b89b1813ULL}, Case{"/index.html", 0x400c586a6e2df20aULL},
                       Case{"0123456789abcdefX", 0x4d31b312f2825093ULL}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(siphash_64(1, 3, 0, 0, {reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()}),
              c.expected);
  }
  EXPECT_EQ(siphash_64(1, 3, 0, 0, counting_bytes(15)), 0xf30eb725bb91c9eaULL);
  // 64 bytes are exactly eight words, the case in which no message bytes are left over for the
  // final block.
  EXPECT_EQ(siphash_64(1, 3, 0, 0, counting_bytes(64)), 0x75e05fd5bbc870c6ULL);
}

TEST(PerfectHash, SplitsTheWideHashIntoBucketAndDisplacementParts) {
  const SipHash128 h = siphash13_128(0, 0xe207de9eb6020399ULL, "/index.html");
  const PathHashes p = path_hashes(0xe207de9eb6020399ULL, "/index.html");
  EXPECT_EQ(p.g, static_cast<std::uint32_t>(h.h1 >> 32));
  EXPECT_EQ(p.f1, static_cast<std::uint32_t>(h.h1));
  EXPECT_EQ(p.f2, static_cast<std::uint32_t>(h.h2));
  // The key goes in as k1; k0 stays zero.
  EXPECT_NE(siphash13_128(0xe207de9eb6020399ULL, 0, "/index.html").h1, h.h1);
}

TEST(PerfectHash, SlotArithmeticWrapsAt32Bits) {
  const PathHashes h{0, 0xffffffffu, 5};
  // d2 + f1*d1 + f2 = 3 + 0xffffffff*2 + 5 = 2^33 + 6 -> 6 in 32 bits.
  EXPECT_EQ(displaced_slot(h, {2, 3}, 1000), 6u);
  // The answer must be no slot at all, which a caller can tell apart from slot 0.
  EXPECT_FALSE(candidate_slot(1, {}, 10, "/x").has_value());
}

}  // namespace
}  // namespace zelvo::context
