/*
 * Gathers local paths from a clipboard offer, first from its URI list and then from matching
 * targets, whose payloads are split into lines. The caller's to_path decides what counts as a
 * local file, so no URI is parsed here.
 */
#include "native_clipboard/clipboard_paths.hpp"

#include <algorithm>

#include "native_clipboard/clipboard_files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::native_clipboard {

std::vector<fs::path> local_clipboard_paths_from_bytes(std::string_view text, const UriToPath& to_path) {
  std::vector<fs::path> paths;
  while (!text.empty() && paths.size() < kClipboardMaxPaths) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the rest is the last line, and emptying the text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_unicode_ws(line);
    if (auto path = to_path(std::string(line))) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<fs::path> clipboard_path_list(const ClipboardOffer& offer, const UriToPath& to_path) {
  std::vector<fs::path> paths;
  for (const auto& uri : offer.uris) {
    if (paths.size() >= kClipboardMaxPaths) break;
    if (auto path = to_path(uri)) paths.push_back(std::move(*path));
  }
  for (const auto& target : offer.targets) {
    if (paths.size() >= kClipboardMaxPaths) break;
    // The lowercased substring test matches names such as "x-special/gnome-copied-files".
    if (util::to_lower_ascii(target).find("copied-files") == std::string::npos) continue;
    const auto payload = offer.contents ? offer.contents(target) : std::nullopt;
    if (!payload || payload->empty() || payload->size() > kCopiedFilesMaxBytes || !util::is_valid_utf8(*payload))
      continue;
    for (auto& path : local_clipboard_paths_from_bytes(*payload, to_path)) {
      // Comparing with the growing list also drops repeats within one payload.
      const bool known = std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return util::path_equal(p, path); });
      if (!known) paths.push_back(std::move(path));
    }
  }
  // The limit is tested per target, not per path: 31 known paths plus 32 new ones make 63 before
  // this cut.
  if (paths.size() > kClipboardMaxPaths) paths.resize(kClipboardMaxPaths);
  return paths;
}

}  // namespace zelvo::native_clipboard
