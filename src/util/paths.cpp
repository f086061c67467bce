/*
 * Compares paths by their text alone, as lists of components, without touching the file system:
 * links are not resolved and ".." stays an ordinary component.
 */
#include "util/paths.hpp"

#include <vector>

namespace zelvo::util {

namespace {
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;  // trailing separator, "a/./b"
    out.push_back(c);
  }
  return out;
}
}  // namespace

bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const auto p = components(path), q = components(prefix);
  // Needed before the loop, which indexes p by q's length. An empty prefix matches every path.
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace zelvo::util
