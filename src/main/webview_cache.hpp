#pragma once
// Clears the web views' disk cache, cache storage and service workers once
// per version of the shell, before any web view exists. The instance that
// owns the web view data holds ".webview-cache-lock" for its whole life; a
// second process sharing the folder neither waits nor clears.

#include <filesystem>
#include <string_view>

namespace zelvo::startup {

inline constexpr const char* kWebviewCacheLockFile = ".webview-cache-lock";
inline constexpr const char* kWebviewCacheMarkerFile = ".webview-cache-cleared";

// Runs the clearing in `data_dir` for `version`. The lock, when taken, is
// kept until the process ends. Never fails start-up.
void clear_webview_cache_once(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace zelvo::startup
