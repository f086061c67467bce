#pragma once
// What the browser downloads share: the pending downloads that wait for the
// user's answer or for WebKit's end, the caches of the download records and
// of the chosen download folder, the lock that serialises placing files into
// the download folder, and the flag that clears the staging folder once per
// run.
//
// Each member has its own lock. No code holds two of them at once, none is
// held together with the browser views' lock, and none is held while an
// event is sent or a dialog is open.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/poison.hpp"
#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_downloads {

namespace fs = std::filesystem;

// What a file system has: its free space for this user and its size, in
// bytes.
struct DiskSpace {
  std::uint64_t free = 0;
  std::uint64_t size = 0;
};

// The free space of the file system that holds `path`; none when it cannot
// be read.
std::optional<DiskSpace> disk_space_of(const fs::path& path);

// The time limits of the downloads, and the room they leave on the disk;
// tests pass their own.
struct DownloadSettings {
  // An unanswered prompt is refused after this long.
  std::chrono::milliseconds prompt_timeout{std::chrono::seconds(600)};
  // The window of the per-tab request limit.
  std::chrono::milliseconds request_window{std::chrono::seconds(60)};
  // The monotonic clock the request limit reads.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Runs after a free name in the download folder was chosen and before the
  // file is placed there: tests take the name in between.
  std::function<void(const std::filesystem::path&)> before_placement;
  // A download that is still coming in (undecided, or allowed and not yet
  // delivered) stops before the file system of its staging folder has less
  // than the smaller of these free: a page streaming a file without end
  // must not fill the user's disk. The smaller, so that a large disk keeps
  // at most the fixed amount (5% of 2 TB would stop every download with
  // 90 GB free) and a small one keeps its proportional share.
  std::uint64_t min_free_bytes = std::uint64_t{1} << 30;
  double min_free_share = 0.05;
  // How many received bytes pass between two looks at the free space.
  std::uint64_t space_check_every = std::uint64_t{8} << 20;
  std::function<std::optional<DiskSpace>(const fs::path&)> disk_space = disk_space_of;
};

enum class Decision { Undecided, SaveToFolder, AskWhere, Refused };

// One download that was started and is not settled yet.
struct Pending {
  std::string tab;
  web_url::Url url;
  // The staged file's name as shown to the user.
  std::string name;
  // The staged file, WebKit's destination.
  fs::path path;
  // WebKit's outcome; none while it is still downloading.
  std::optional<bool> finished;
  Decision decision = Decision::Undecided;
  // Stops WebKit's transfer (posted, not waited for); empty when there is
  // none to stop.
  std::function<void()> cancel;
};

// One delivered file, remembered under a random id.
struct Entry {
  std::string id;
  fs::path path;
};

// The chosen download folder as cached: not read yet, none chosen, or one.
struct FolderChoice {
  bool read = false;
  std::optional<fs::path> folder;
};

class BrowserDownloads {
 public:
  // `identifier` names the application's own data and cache folders.
  explicit BrowserDownloads(std::string identifier, DownloadSettings settings = {})
      : identifier_(std::move(identifier)), settings_(std::move(settings)) {}

  const std::string& identifier() const { return identifier_; }
  const DownloadSettings& settings() const { return settings_; }

  // The download records; none until first loaded.
  util::PoisonMutex<std::optional<std::vector<Entry>>> store;
  util::PoisonMutex<FolderChoice> folder;
  // Prompt id -> pending download.
  util::PoisonMutex<std::map<std::string, Pending>> pending;
  // Held for one choose-a-free-name-and-place step in the download folder.
  std::mutex placement_lock;
  std::atomic<bool> staging_cleared{false};

 private:
  std::string identifier_;
  DownloadSettings settings_;
};

// 32 lower-case hexadecimal digits from 16 random bytes: prompt and record
// ids.
std::string new_id();

// The application's cache and local data folders; the error when the home
// folder is unknown.
Result<fs::path> app_cache_dir(const BrowserDownloads& downloads);
Result<fs::path> app_data_dir(const BrowserDownloads& downloads);

// The name a delivered download gets: the shared safe name without leading
// dots and spaces, so that a page can never place a hidden dot file (a
// ".bash_profile" in the home folder would run at the next login).
std::string delivered_name(std::string_view name);

}  // namespace zelvo::browser_downloads
