#pragma once
// The download handler's headless core: what a browser view does when
// WebKit is about to start a download and when it ends one. At the start
// three limits apply (3 undecided prompts per tab, 3 downloads in flight
// over all tabs, 5 accepted requests per tab in 60 seconds); an accepted
// download is written into a private staging folder of its own and the web
// interface is asked through "downloadPrompt". The file reaches the user
// only through the settlement and its delivery.
//
// Called on the GTK main thread by the view's download signals; the work
// there is limited to one small folder and a few existence checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "browser_downloads/state.hpp"
#include "framework/app_handle.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_downloads {

namespace fs = std::filesystem;

inline constexpr const char* kStagingFolder = "browser-download-staging";
inline constexpr std::size_t kUndecidedPerTab = 3;
inline constexpr std::size_t kInFlight = 3;
inline constexpr std::size_t kRequestsPerWindow = 5;

// What became of one download request. Only an accepted one has a staged
// file, and only its end is reported on: a refused download that WebKit
// still ends must not settle another download of the same address.
struct DownloadStart {
  bool accepted = false;
  fs::path staged;
};

// `proposed` is WebKit's destination; `page_address` reads the address of
// the page shown in the tab (none when it cannot be read); `cancel` stops
// WebKit's transfer, for a download that ends before WebKit does (refused,
// its tab closed, or the disk running low).
DownloadStart download_requested(framework::AppHandle& app, const std::string& tab, const web_url::Url& url,
                                 const fs::path& proposed,
                                 const std::function<std::optional<std::string>()>& page_address,
                                 std::function<void()> cancel = {});

// WebKit has received `received` bytes of the download so far. Once that
// passes `next_check`, the free space of the staging folder's file system is
// read (and `next_check` moved on by the settings' step): when less is free
// than the settings keep, the download ends as failed. True when it ended.
bool download_progress(framework::AppHandle& app, const DownloadStart& start, std::uint64_t received,
                       std::uint64_t& next_check);

// The free space a download in progress leaves on a file system of `size`
// bytes: the smaller of the settings' fixed amount and share (1 GiB or 5%).
std::uint64_t staging_reserve(const DownloadSettings& settings, std::uint64_t size);

// Whether the file system holding `staged` has less free than its reserve;
// false when it cannot be read.
bool staging_space_low(const DownloadSettings& settings, const fs::path& staged);

// Refuses the undecided downloads of every browser tab that closes.
void refuse_downloads_of_closed_tabs(framework::AppHandle& app);

// WebKit ended the download that `start` describes: `written` is the file it
// reports (when it names one), `success` its outcome.
void download_finished(framework::AppHandle& app, const DownloadStart& start, const web_url::Url& url,
                       const std::optional<fs::path>& written, bool success);

// folder/name when free, else the first free "stem (n).ext" for n = 1 ...
// 9999, else folder/name.
fs::path download_destination(const fs::path& folder, const fs::path& name);

}  // namespace zelvo::browser_downloads
