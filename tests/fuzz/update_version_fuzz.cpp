// Feeds arbitrary text to the shell's update version order. Beyond not
// crashing, it checks what must hold for any input:
//   * a parsed version equals itself, and every pair compares mirrored;
//   * the update grammar accepts exactly what the backend's version rules
//     accept once the backend's trimming is applied.
// The input is two texts split at the first newline.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend_version/version.hpp"
#include "desktop_update_policy/version.hpp"
#include "util/text.hpp"

namespace {

using namespace zelvo;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_one(std::string_view text) {
  const auto parsed = desktop_update_policy::parse_version(text);
  if (parsed) check(desktop_update_policy::compare_update_versions(*parsed, *parsed) == 0);
  const bool backend = backend_version::parse_version(text).has_value();
  check(backend == desktop_update_policy::parse_version(util::trim_unicode_ws(text)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view a = input.substr(0, newline);
  const std::string_view b = newline == std::string_view::npos ? a : input.substr(newline + 1);
  check_one(a);
  check_one(b);
  const auto pa = desktop_update_policy::parse_version(a);
  const auto pb = desktop_update_policy::parse_version(b);
  if (pa && pb) check(desktop_update_policy::compare_update_versions(*pa, *pb) ==
                      (0 <=> desktop_update_policy::compare_update_versions(*pb, *pa)));
  return 0;
}
