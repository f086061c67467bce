#pragma once
// Places keys into a perfect-hash table by hash and displace: keys are
// grouped into buckets of about five, and each bucket, largest first, gets
// the first displacement pair that sends all its keys to distinct free
// slots. When a bucket cannot be placed another hash key is drawn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "util/result.hpp"

namespace zelvo::asset_gen {

struct PlacedKeys {
  std::vector<context::DisplacementPair> displacements;  // one per bucket
  std::vector<std::size_t> key_at_slot;                  // slot -> index into the keys
};

// Places `keys` (distinct) with hash key `key`; none when some bucket has no
// pair that fits.
std::optional<PlacedKeys> place_keys(std::uint64_t key, std::span<const std::string> keys);

struct PlacedTables {
  std::uint64_t key = 0;
  PlacedKeys assets;
  PlacedKeys pages;
};

// Draws hash keys from a generator seeded with `seed` (so a build is
// repeatable) until both key sets can be placed with the same key.
Result<PlacedTables> place_tables(std::span<const std::string> asset_keys, std::span<const std::string> page_keys,
                                  std::uint64_t seed);

}  // namespace zelvo::asset_gen
