/*
 * Computes SipHash over a byte span with a chosen number of rounds. Both widths run the same
 * absorbing pass over the message and differ in the constants mixed in and in how the state is
 * finished: the 64-bit form folds it once, the 128-bit form folds it, runs further rounds and
 * folds again. The state lives on the stack of each call, so calls share nothing.
 */
#include "context/siphash.hpp"

#include <bit>

namespace zelvo::context {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  void absorb(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Reads exactly 8 bytes, the first being the lowest, whatever the byte order of the machine.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Initialises the state and absorbs the whole message, the last block
// carrying the length's low byte in its top byte.
State absorb_all(int c_rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data,
                 bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le64(data.data() + i), c_rounds);
  // For 11 bytes, full is 8 and this block holds bytes 8 to 10 at the bottom and 11 at the top. It
  // is absorbed even when no bytes are left over.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  s.absorb(last, c_rounds);
  return s;
}

}  // namespace

std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::span<const std::uint8_t> data) {
  State s = absorb_all(c_rounds, k0, k1, data, false);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.fold();
}

SipHash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                       std::span<const std::uint8_t> data) {
  State s = absorb_all(c_rounds, k0, k1, data, true);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  const std::uint64_t h1 = s.fold();
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  return {h1, s.fold()};
}

}  // namespace zelvo::context
