#pragma once
#include <filesystem>

namespace zelvo::util {

// Component-wise comparisons: "/a/bc" is not under "/a/b", and "/a/b/" equals "/a/b".
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace zelvo::util
