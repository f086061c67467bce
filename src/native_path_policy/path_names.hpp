#pragma once
// Names and extensions of local paths as the path policy reads them. A path
// is bytes; a name is compared as text only where it is valid UTF-8.

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::native_path_policy {

namespace fs = std::filesystem;

// The last ordinary component of `path`, byte for byte: "b" for "/a/b",
// "/a/b/" and "/a/b/."; none for "/", "." and a path ending in "..".
std::optional<std::string> final_name(const fs::path& path);

// The extension of the final name, lowercased in ASCII: the text after its
// last "." unless that dot is the name's first character (".bashrc" has
// none, "a.tar.GZ" has "gz", "notes." has the empty extension, which
// matches nothing). None as well when it is not valid UTF-8.
std::optional<std::string> path_extension(const fs::path& path);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const fs::path& path);

}  // namespace zelvo::native_path_policy
