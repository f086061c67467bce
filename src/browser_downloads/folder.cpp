/*
 * Finds, stores and reports the folder that finished downloads go to. Reading starts from a cached
 * choice that is filled from disk on first use and checked against the file system at each lookup;
 * without a usable choice the user's own folders are tried in turn. Storing writes the file first
 * and updates the cache afterwards, so a failed write leaves the choice in effect unchanged. The
 * cache sits behind its own lock.
 */
#include "browser_downloads/folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "browser_downloads/records.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::browser_downloads {

namespace {

// A missing file, broken JSON or a "path" that is not a string all read as no choice. Whether the
// folder exists is not tested here.
std::optional<fs::path> read_choice(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  auto text = util::read_file(*file);
  if (!text) return std::nullopt;
  auto doc = util::json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto path = doc->find("path");
  if (path == doc->end() || !path->is_string()) return std::nullopt;
  return fs::path(path->get<std::string>());
}

// The error_code overload turns a failed lookup into false instead of an exception.
bool is_directory_now(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<fs::path> folder_file(const BrowserDownloads& downloads) {
  auto folder = app_data_dir(downloads);
  if (!folder) return std::nullopt;
  return *folder / kFolderFile;
}

std::optional<fs::path> custom_folder(BrowserDownloads& downloads) {
  auto cache = downloads.folder.lock();
  if (!cache->read) {
    cache->folder = read_choice(folder_file(downloads));
    // Set even when nothing was found, so that a missing or broken file is not read again on later
    // calls.
    cache->read = true;
  }
  if (cache->folder && is_directory_now(*cache->folder)) return cache->folder;
  return std::nullopt;
}

Status set_folder(BrowserDownloads& downloads, const std::optional<fs::path>& folder) {
  auto file = folder_file(downloads);
  if (!file) return err(kNoDataFolder);
  auto failed = [](const std::string& why) { return err(fmt::format("Failed to save the download location: {}", why)); };
  if (!folder) {
    // ENOENT counts as success: with no file there is no stored choice left to remove.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return failed(util::last_os_error());
  } else {
    // JSON strings must be UTF-8 and dump() throws on other bytes, so such a path is turned away
    // before the document is built.
    if (!util::is_valid_utf8(folder->native())) return failed("path contains invalid UTF-8 characters");
    nlohmann::ordered_json doc = {{"path", folder->native()}};
    if (auto written = write_small_json_file(*file, doc.dump()); !written) return failed(written.error());
  }
  auto cache = downloads.folder.lock();
  // Marks the cache as filled, or the next lookup would read the file and overwrite the value set
  // here.
  cache->read = true;
  cache->folder = folder;
  return ok();
}

Result<fs::path> download_folder(BrowserDownloads& downloads) {
  if (auto chosen = custom_folder(downloads)) return *chosen;
  fs::path folder;
  if (auto xdg = util::user_download_dir()) {
    folder = *xdg;
  } else if (auto home = util::home_dir_opt()) {
    folder = *home;
  } else {
    return err(kNoDownloadsFolder);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An existing folder is no error for create_directories. The second test covers a path that
  // still is no folder although no error was given; the message then uses ENOTDIR.
  if (ec || !is_directory_now(folder)) {
    const std::string why = ec ? util::os_error_text(ec) : util::os_error_text(ENOTDIR);
    return err(fmt::format("Failed to prepare {}: {}", util::lossy_utf8(folder.native()), why));
  }
  return folder;
}

Result<framework::Json> folder_info(BrowserDownloads& downloads) {
  auto folder = ZTRY(download_folder(downloads));
  framework::Json info = framework::Json::object();
  info["path"] = native_file_dialogs::display_path(folder);
  info["custom"] = custom_folder(downloads).has_value();
  return info;
}

}  // namespace zelvo::browser_downloads
