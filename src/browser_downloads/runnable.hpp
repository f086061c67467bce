#pragma once
// The file types that run code: programs, scripts, installers, disk images
// and office documents with macros. The shell never hands such a file to the
// desktop's default application; the user can still reveal it and decide in
// the file manager. The list is the web interface's own
// (frontend/src/shared/runnable-extensions.json), compiled in at build time.

#include <filesystem>
#include <span>
#include <string>

namespace zelvo::browser_downloads {

inline constexpr const char* kRunsCode = "Programs and scripts open from their folder.";

// The extensions, lower case without the dot, in the order of the shared file.
std::span<const std::string> runnable_extensions();

// True when the file named by `path` has a last extension in the list. Looks
// at the name only.
bool runs_code(const std::filesystem::path& path);

}  // namespace zelvo::browser_downloads
