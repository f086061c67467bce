/*
 * Keeps the list that maps record ids to delivered files, as a JSON array on disk and a cached
 * copy in memory. Adding, removing and looking up each take the store lock, fill the cache on
 * first use and then work on the cached list. A change rewrites the whole file while the lock is
 * held, so writes follow the order of the changes. Write failures are not reported, and the cached
 * list stays in use for the rest of the run.
 */
#include "browser_downloads/records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::browser_downloads {

namespace {

bool is_record_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// One malformed item rejects the whole text, while further keys in an item are ignored. An empty
// array is valid and gives an empty list, not none.
std::optional<std::vector<Entry>> parse_records(const std::string& text) {
  auto doc = util::json::parse_strict(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    auto id = item.find("id");
    auto path = item.find("path");
    if (id == item.end() || path == item.end() || !id->is_string() || !path->is_string()) return std::nullopt;
    out.push_back(Entry{id->get<std::string>(), fs::path(path->get<std::string>())});
  }
  return out;
}

// ".tmp" and six letters and digits, as the choice file's writer names it.
std::string temp_sibling_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".tmp";
  // The remainder maps a byte onto the 62 characters: 65 gives index 3, the letter "d".
  for (auto b : util::random_bytes(6)) name.push_back(kAlphabet[b % kAlphabet.size()]);
  return name;
}

// Call with the store lock held, as the returned reference points into the guarded cache. A file
// that cannot be read is cached as an empty list and not tried again.
std::vector<Entry>& loaded(BrowserDownloads& downloads, std::optional<std::vector<Entry>>& cache) {
  if (!cache) cache = load(store_path(downloads));
  return *cache;
}

}  // namespace

Status write_small_json_file(const fs::path& target, const std::string& text) {
  const fs::path folder = target.parent_path();
  // A bare file name has an empty parent, which leaves no folder to create.
  if (folder.empty()) return err("no parent folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(ec.message());
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  // A fresh random name for each write keeps two writers from sharing one temporary file.
  options.temp_name = temp_sibling_name();
  return util::write_private_file(target, text, options);
}

std::optional<fs::path> store_path(const BrowserDownloads& downloads) {
  auto folder = app_data_dir(downloads);
  if (!folder) return std::nullopt;
  return *folder / kRecordsFile;
}

std::vector<Entry> load(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = util::read_file(*path);
  if (!text) return {};
  auto entries = parse_records(*text);
  if (!entries) return {};
  // Ids are judged one by one, so a bad id costs only its own record, unlike a malformed item.
  std::erase_if(*entries, [](const Entry& e) { return !is_record_id(e.id); });
  // Without the move the vector would be copied, as the content of the optional is not a local
  // variable.
  return std::move(*entries);
}

void save(const std::optional<fs::path>& path, const std::vector<Entry>& entries) {
  if (!path) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    // A path that is not text cannot be written as JSON: the write fails,
    // silently, as long as that record stays.
    if (!util::is_valid_utf8(entry.path.native()) || !util::is_valid_utf8(entry.id)) return;
    list.push_back({{"id", entry.id}, {"path", entry.path.native()}});
  }
  (void)write_small_json_file(*path, list.dump());
}

std::string record(BrowserDownloads& downloads, const fs::path& path) {
  const auto file = store_path(downloads);
  auto cache = downloads.store.lock();
  auto& entries = loaded(downloads, *cache);
  std::string id = new_id();
  entries.push_back(Entry{id, path});
  // New records go to the back, so the surplus is cut from the front, oldest first. A loaded file
  // that is already over the limit is trimmed here too.
  if (entries.size() > kMaxRecords) entries.erase(entries.begin(), entries.end() - kMaxRecords);
  save(file, entries);
  // The id is valid in this run even if the list could not be written.
  return id;
}

void forget(BrowserDownloads& downloads, const std::vector<std::string>& ids) {
  auto cache = downloads.store.lock();
  auto& entries = loaded(downloads, *cache);
  const auto removed = std::erase_if(entries, [&](const Entry& e) {
    return std::find(ids.begin(), ids.end(), e.id) != ids.end();
  });
  // Unknown ids are ignored, and the file is left alone when nothing matched.
  if (removed > 0) save(store_path(downloads), entries);
}

// The result has one place per requested id, in the same order and with repeats kept; an unknown
// id gives none. Whether the file still exists is not checked.
std::vector<std::optional<fs::path>> record_paths(BrowserDownloads& downloads, const std::vector<std::string>& ids) {
  auto cache = downloads.store.lock();
  const auto& entries = loaded(downloads, *cache);
  std::vector<std::optional<fs::path>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    out.push_back(it == entries.end() ? std::nullopt : std::optional<fs::path>(it->path));
  }
  return out;
}

}  // namespace zelvo::browser_downloads
