/*
 * Builds ids from a sanitized prefix, the wall clock and one atomic counter shared by the whole
 * process, so concurrent calls still get different ids.
 */
#include "diagnostics/ids.hpp"

#include <atomic>
#include <cstdint>
#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

namespace {
std::atomic<std::uint64_t> g_id_counter{1};

bool is_safe_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
}  // namespace

std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(is_safe_ascii(c) ? c : '_');
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(text, pos, cp);
    out.push_back('_');
    // A decode length of 0 still moves on one byte, or the loop would never end.
    pos += used == 0 ? 1 : used;
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  // Relaxed order is enough, since only the atomic increment must keep numbers apart.
  const std::uint64_t counter = g_id_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = util::unix_ms();
  return fmt::format("{}-{}-{}", sanitize_component(prefix), now, counter);
}

}  // namespace zelvo::diagnostics
