/*
 * Searches for one hash key and a displacement pair per bucket that give each path of two lists
 * its own slot in a table as long as its list. place_tables rejects duplicates, then draws keys
 * from a seeded generator and tries each with place_keys. If either list fails, the whole draw is
 * dropped, since both tables share the key.
 */
#include "phf_builder.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>

#include "context/perfect_hash.hpp"

namespace zelvo::asset_gen {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kMaxKeyDraws = 64;
constexpr std::size_t kFree = static_cast<std::size_t>(-1);

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<PlacedKeys> place_keys(std::uint64_t key, std::span<const std::string> keys) {
  PlacedKeys out;
  const std::size_t n = keys.size();
  // An empty list counts as placed; going on would take a hash modulo zero buckets.
  if (n == 0) return out;
  // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  std::vector<context::PathHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(context::path_hashes(key, keys[i]));
    buckets[hashes.back().g % bucket_count].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets need several free slots at once, so they go while the table is emptiest. The
  // stable sort leaves ties in bucket order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  out.displacements.assign(bucket_count, {0, 0});
  out.key_at_slot.assign(n, kFree);
  // Slots tried for the current pair carry the current attempt number, so
  // nothing needs clearing between attempts.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t attempt = 0;
  std::vector<std::size_t> slots;

  for (const std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++attempt;
        slots.clear();
        bool fits = true;
        for (const std::size_t k : bucket) {
          const std::size_t slot = context::displaced_slot(hashes[k], {d1, d2}, n);
          // The second test catches two keys of this bucket meeting in one slot. attempt is at
          // least 1 here, so the initial zeros never match.
          if (out.key_at_slot[slot] != kFree || tried[slot] == attempt) {
            fits = false;
            break;
          }
          tried[slot] = attempt;
          slots.push_back(slot);
        }
        if (!fits) continue;
        // Slots are claimed only once the whole bucket fits, so a failed pair leaves nothing to
        // undo.
        for (std::size_t i = 0; i < bucket.size(); ++i) out.key_at_slot[slots[i]] = bucket[i];
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

Result<PlacedTables> place_tables(std::span<const std::string> asset_keys, std::span<const std::string> page_keys,
                                  std::uint64_t seed) {
  for (const auto keys : {asset_keys, page_keys}) {
    // The set is fresh per list, so a path may be in both. Twice in one list, it would hash alike
    // and defeat every draw.
    std::set<std::string_view> seen;
    for (const std::string& k : keys)
      if (!seen.insert(k).second) return err("Duplicate path in the asset table: " + k);
  }
  std::uint64_t state = seed;
  for (int draw = 0; draw < kMaxKeyDraws; ++draw) {
    const std::uint64_t key = splitmix64(state);
    auto assets = place_keys(key, asset_keys);
    if (!assets) continue;
    auto pages = place_keys(key, page_keys);
    if (!pages) continue;
    return PlacedTables{key, std::move(*assets), std::move(*pages)};
  }
  return err("No hash key places every path of the asset table.");
}

}  // namespace zelvo::asset_gen
