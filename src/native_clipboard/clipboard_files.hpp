#pragma once
// Reading the local files copied in a file manager, for a paste into the
// chat. Each copied path is read only when it is a regular file with a
// known type, within the cap of its type and the budget left for the whole
// reply; anything else is skipped quietly. At most 32 paths are examined
// and at most 8 files returned.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::native_clipboard {

namespace fs = std::filesystem;

inline constexpr std::size_t kClipboardMaxPaths = 32;
inline constexpr std::size_t kClipboardMaxFiles = 8;
// 192 bytes under 72 MiB, as for one video attachment.
inline constexpr std::uint64_t kClipboardReplyBudgetBytes = 75497280;
inline constexpr std::uint64_t kClipboardAudioMaxBytes = 26214400;
inline constexpr std::uint64_t kClipboardVideoMaxBytes = 75497280;
inline constexpr std::uint64_t kClipboardOtherMaxBytes = 20971520;

inline constexpr const char* kClipboardNoFiles = "Clipboard does not contain readable local files.";
inline constexpr const char* kClipboardFileReaderStopped = "Clipboard file reader stopped unexpectedly.";
inline constexpr const char* kClipboardFileLoaderStopped = "Clipboard file loader stopped unexpectedly.";

// {"name", "mimeType", "base64"} in this order.
struct NativeClipboardFile {
  std::string name;
  std::string mime_type;
  std::string base64;
};

// A JSON array of the files, in their order; their contents are moved.
nlohmann::ordered_json clipboard_files_json(std::vector<NativeClipboardFile> files);

// The attachment type of the name, except that ".svg" is "image/svg+xml"
// and a few text types of their own ("text/tab-separated-values",
// "application/json" for ".jsonc", ...) are plain text here.
std::optional<std::string_view> clipboard_mime_type(const fs::path& path);

// The cap of one file by its type: "audio/" 26,214,400, "video/"
// 75,497,280, anything else 20,971,520.
std::uint64_t clipboard_file_max_bytes(std::string_view mime);

// A read-only descriptor of `path` when it is a regular file, opened without
// following a final link and without blocking; an empty one otherwise.
util::UniqueFd open_regular_clipboard_file(const fs::path& path);

// Reads the files of the clipboard path list, in order; fails with
// "Clipboard does not contain readable local files." when none was usable.
Result<std::vector<NativeClipboardFile>> load_clipboard_files(const std::vector<fs::path>& paths);

}  // namespace zelvo::native_clipboard
