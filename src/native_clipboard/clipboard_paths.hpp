#pragma once
// The clipboard path list: the local paths a paste may read, taken from the
// clipboard's URI list and then from its copied-files targets (the form
// file managers put on the clipboard: an action line, then one URI per
// line). At most 32 paths; a copied-files path already in the list is not
// added again.
//
// Turning a URI into a local path is the toolkit's (g_filename_from_uri,
// which refuses URIs that name a host); it is passed in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::native_clipboard {

namespace fs = std::filesystem;

inline constexpr std::size_t kCopiedFilesMaxBytes = 65536;

// A URI to a local path, or none (not a file URI, a host named, malformed).
using UriToPath = std::function<std::optional<fs::path>(const std::string& uri)>;

// What the clipboard offers, as the toolkit reads it on the main thread.
struct ClipboardOffer {
  // The URI list, in order.
  std::vector<std::string> uris;
  // The names of the offered targets, in order.
  std::vector<std::string> targets;
  // The contents of a target, fetched only when needed; none when it has none.
  std::function<std::optional<std::string>(const std::string& target)> contents;
};

// Up to 32 local paths from the lines of a copied-files payload; lines that
// are no local file URI (the action line, blank lines) are skipped.
std::vector<fs::path> local_clipboard_paths_from_bytes(std::string_view text, const UriToPath& to_path);

// The path list of an offer: the URI list first (repeats kept), then every
// target whose lowercased name holds "copied-files" while fewer than 32
// paths are known (payloads of 1 to 65,536 bytes of UTF-8 only), then cut
// to 32.
std::vector<fs::path> clipboard_path_list(const ClipboardOffer& offer, const UriToPath& to_path);

}  // namespace zelvo::native_clipboard
