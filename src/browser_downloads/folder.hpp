#pragma once
// The download folder: the user's choice when one is stored and exists at
// this moment, else the XDG download folder, else the home folder itself.
// The choice lives in "browser-download-folder.json" beside the download
// records and is read at most once per run into the shared cache; a chosen
// folder that disappears stays chosen and counts again when it comes back.

#include <filesystem>
#include <optional>
#include <string>

#include "browser_downloads/state.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::browser_downloads {

inline constexpr const char* kFolderFile = "browser-download-folder.json";
inline constexpr const char* kNoDataFolder = "Could not find the app data folder.";
inline constexpr const char* kNoDownloadsFolder = "Could not find a Downloads folder.";

std::optional<fs::path> folder_file(const BrowserDownloads& downloads);
// The chosen folder when one is stored and it is an existing folder now.
std::optional<fs::path> custom_folder(BrowserDownloads& downloads);
// Stores a new choice, or removes it (none); then updates the cache.
Status set_folder(BrowserDownloads& downloads, const std::optional<fs::path>& folder);
// The effective download folder, created when missing.
Result<fs::path> download_folder(BrowserDownloads& downloads);
// {"path": display form, "custom": whether a chosen folder is in effect}.
Result<framework::Json> folder_info(BrowserDownloads& downloads);

}  // namespace zelvo::browser_downloads
