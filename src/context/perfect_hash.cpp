/*
 * Turns a path into the three 32-bit numbers from which candidate_slot works out its bucket and
 * slot.
 */
#include "context/perfect_hash.hpp"

#include "context/siphash.hpp"

namespace zelvo::context {

PathHashes path_hashes(std::uint64_t key, std::string_view path) {
  const SipHash128 h = siphash13_128(0, key, path);
  // The casts keep the low 32 bits, so the upper half of h2 goes unused.
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

}  // namespace zelvo::context
