#pragma once
// The download records: every delivered file is remembered under a random
// id, so that the web interface holds ids and never paths. The records live
// in "browser-downloads.json" of the application's local data folder and,
// once read, in the shared cache, which from then on is the truth: the file
// is read at most once per run and every change rewrites it whole.
//
// A missing or malformed file is an empty list; a failed write is silent
// (the cache keeps the change for this run).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser_downloads/state.hpp"

namespace zelvo::browser_downloads {

inline constexpr const char* kRecordsFile = "browser-downloads.json";
inline constexpr std::size_t kMaxRecords = 1000;

// "browser-downloads.json" in the local data folder; none when that folder
// cannot be named.
std::optional<fs::path> store_path(const BrowserDownloads& downloads);

// Writes a small JSON file of the local data folder: its folder is created
// when missing, the text goes to ".tmp" and six letters beside it (mode
// 0600), which is renamed over the file. Errors are texts.
Status write_small_json_file(const fs::path& target, const std::string& text);

// The records of the file, only those whose id is 32 ASCII hex digits.
std::vector<Entry> load(const std::optional<fs::path>& path);
// Writes the whole list; every failure is swallowed.
void save(const std::optional<fs::path>& path, const std::vector<Entry>& entries);

// Appends a record for a delivered file (dropping the oldest beyond 1000),
// writes the store and answers the new id, also when the write failed.
std::string record(BrowserDownloads& downloads, const fs::path& path);

// Removes every record with one of the ids; writes only when one went.
void forget(BrowserDownloads& downloads, const std::vector<std::string>& ids);

// Per id, the path of the first (oldest) record with that id.
std::vector<std::optional<fs::path>> record_paths(BrowserDownloads& downloads, const std::vector<std::string>& ids);

}  // namespace zelvo::browser_downloads
