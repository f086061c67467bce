#pragma once
// The lookup rule of the asset table's perfect hash (hash and displace).
// The generator places every key by this rule and the table finds it by the
// same rule, so both sides share this one definition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "context/assets.hpp"

namespace zelvo::context {

struct PathHashes {
  std::uint32_t g;   // chooses the bucket
  std::uint32_t f1;  // scaled by the bucket's d1
  std::uint32_t f2;  // added as is
};

// SipHash-1-3 (128-bit) of the path's bytes, keyed with k0 = 0, k1 = key.
PathHashes path_hashes(std::uint64_t key, std::string_view path);

// The slot a displacement pair sends a key to, in 32-bit wrapping arithmetic.
inline std::size_t displaced_slot(const PathHashes& h, DisplacementPair d, std::size_t slot_count) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
  return static_cast<std::size_t>(mixed % slot_count);
}

// The only slot where `path` can be stored, or none for an empty map.
inline std::optional<std::size_t> candidate_slot(std::uint64_t key, std::span<const DisplacementPair> displacements,
                                                 std::size_t slot_count, std::string_view path) {
  if (displacements.empty() || slot_count == 0) return std::nullopt;
  const PathHashes h = path_hashes(key, path);
  return displaced_slot(h, displacements[h.g % displacements.size()], slot_count);
}

}  // namespace zelvo::context
