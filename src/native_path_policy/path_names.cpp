/*
 * Takes the last meaningful component of a path and derives its extension from it, giving nothing
 * where there is no usable name.
 */
#include "native_path_policy/path_names.hpp"

#include "util/text.hpp"

namespace zelvo::native_path_policy {

std::optional<std::string> final_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing separator and "." in the middle say nothing about the name.
    if (text.empty() || text == ".") continue;
    last = text;
  }
  // The test waits for the last component: "/a/.." ends in a step upwards, which names no entry of
  // its own.
  if (!last || *last == "/" || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> path_extension(const fs::path& path) {
  const auto name = final_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // Covers names without a dot, too.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(*name).substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return std::nullopt;
  return util::to_lower_ascii(extension);
}

std::string lossy_path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace zelvo::native_path_policy
