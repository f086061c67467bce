#pragma once
// SipHash with a choice of rounds and both output widths. The asset table
// hashes its paths with SipHash-1-3 and the 128-bit result; the other round
// counts exist so the code can be checked against the published vectors,
// which are given for SipHash-2-4.

#include <cstdint>
#include <span>
#include <string_view>

namespace zelvo::context {

struct SipHash128 {
  std::uint64_t h1;  // the first 64-bit half of the result (bytes 0..7, little-endian)
  std::uint64_t h2;  // the second half (bytes 8..15)
};

std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::span<const std::uint8_t> data);
SipHash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                       std::span<const std::uint8_t> data);

inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash_128(1, 3, k0, k1, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

}  // namespace zelvo::context
