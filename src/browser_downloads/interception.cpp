/*
 * Takes a download from WebKit's request to its end. A request passes the limits, gets a staging
 * folder, is listed under its address and as pending, and then the web interface is asked. While
 * bytes arrive the free disk space is sampled, and at the end the download is matched to its
 * staged path and handed to settlement. The lists of paths, request times and unmatched ends are
 * shared through the views' lock, which is released before settlement or events run.
 */
#include "browser_downloads/interception.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "browser_downloads/events.hpp"
#include "browser_downloads/settlement.hpp"
#include "browser_downloads/state.hpp"
#include "browser_webview/views_state.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelvo::browser_downloads {

namespace {

constexpr const char* kDownloadsTarget = "zelvo_desktop::browser_downloads";

// Uses stat, which follows links; a path that cannot be examined counts as free.
bool taken(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The final component of WebKit's destination as text; empty when it has
// none.
std::string last_name_of(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return util::lossy_utf8(name.native());
}

std::size_t undecided_in_tab(BrowserDownloads& downloads, const std::string& tab) {
  auto pending = downloads.pending.lock();
  std::size_t count = 0;
  for (const auto& [id, download] : *pending)
    if (download.tab == tab && download.decision == Decision::Undecided) ++count;
  return count;
}

}  // namespace

// Only looks for a free name and creates nothing. With "a.tar.gz" taken, the stem is "a.tar" and
// the first candidate is "a.tar (1).gz".
fs::path download_destination(const fs::path& folder, const fs::path& name) {
  const fs::path first = folder / name;
  if (!taken(first)) return first;
  std::string stem = name.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "download";
  // substr(1) drops the dot, as the format adds its own. A name such as "report." has an empty
  // extension and becomes "report (1)".
  const std::string extension = name.has_extension() ? name.extension().native().substr(1) : std::string();
  const bool use_extension = !extension.empty() && util::is_valid_utf8(extension);
  for (int n = 1; n <= 9999; ++n) {
    const fs::path candidate =
        folder / (use_extension ? fmt::format("{} ({}).{}", stem, n, extension) : fmt::format("{} ({})", stem, n));
    if (!taken(candidate)) return candidate;
  }
  return first;
}

DownloadStart download_requested(framework::AppHandle& app, const std::string& tab, const web_url::Url& url,
                                 const fs::path& proposed,
                                 const std::function<std::optional<std::string>()>& page_address,
                                 std::function<void()> cancel) {
  auto downloads = app.state().require<BrowserDownloads>();
  auto views = app.state().require<browser_webview::BrowserViews>();
  const std::string url_text = url.href();
  auto refuse = [&] {
    emit_download_failed(app, tab, url_text, last_name_of(proposed), std::nullopt);
    return DownloadStart{};
  };

  // Tested before any folder is made: with three prompts open in the tab, the fourth request is
  // refused.
  if (undecided_in_tab(*downloads, tab) >= kUndecidedPerTab) return refuse();

  auto cache = app_cache_dir(*downloads);
  if (!cache) return DownloadStart{};
  const fs::path staging = *cache / kStagingFolder;
  // Leftovers of earlier runs go with the first request of this one.
  if (!downloads->staging_cleared.exchange(true)) {
    // exchange returns the previous value, so one request per run clears the folder. A later
    // clearing would delete the files of downloads still in progress.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }

  const std::string prompt_id = new_id();
  // A folder per prompt id keeps two downloads with the same file name apart.
  const fs::path own_folder = staging / prompt_id;
  std::error_code ec;
  fs::create_directories(own_folder, ec);
  if (ec) return DownloadStart{};

  fs::path staged;
  bool limited = false;
  {
    // Counting and registering happen under one lock, so that two requests cannot both take the
    // last free place.
    auto state = views->lock();
    std::size_t in_flight = 0;
    // One address can hold several paths, so paths are summed rather than addresses: two downloads
    // of one address and one of another make three.
    for (const auto& [address, paths] : state->download_paths) in_flight += paths.size();
    auto& times = state->download_times[tab];
    // The oldest time is at the front. With a 60 second window and requests at 0, 10, 20, 30 and
    // 40, one at 59 is refused; at 60 the first entry drops out and the request fits.
    const auto now = downloads->settings().now();
    const auto window = downloads->settings().request_window;
    while (!times.empty() && times.front() <= now && now - times.front() >= window) times.pop_front();
    limited = in_flight >= kInFlight || times.size() >= kRequestsPerWindow;
    if (!limited) {
      // Only accepted requests are noted, so repeated refused attempts do not lengthen the wait.
      times.push_back(now);
      // Only the last component is used, so folders in the proposed path cannot lead out of the
      // staging folder.
      const fs::path proposed_name = proposed.filename();
      std::string name = "download";
      if (!proposed_name.empty() && proposed_name != "." && proposed_name != ".." &&
          util::is_valid_utf8(proposed_name.native()))
        name = delivered_name(proposed_name.native());
      staged = download_destination(own_folder, name);
      state->download_paths[url_text].push_back(staged);
    }
  }
  if (limited) {
    std::error_code ignored;
    fs::remove_all(own_folder, ignored);
    return refuse();
  }

  Pending pending{tab, url, util::lossy_utf8(staged.filename().native()), staged, std::nullopt, Decision::Undecided,
                  std::move(cancel)};
  // Copied now because the next line moves the entry away.
  const std::string shown_name = pending.name;
  add_pending(app, downloads, prompt_id, std::move(pending));

  // The lock covers just the lookup; page_address calls back into the view and runs without it.
  // The site stays empty when no page was loaded or its address cannot be read or parsed.
  bool page_loaded = false;
  {
    auto state = views->lock();
    page_loaded = state->load_marks.contains(tab);
  }
  std::string site;
  if (page_loaded && page_address) {
    if (auto address = page_address()) {
      auto parsed = web_url::Url::parse(*address);
      if (parsed) site = parsed->href();
    }
  }
  emit_download_prompt(app, tab, url_text, site, shown_name, prompt_id);
  return DownloadStart{true, staged};
}

void download_finished(framework::AppHandle& app, const DownloadStart& start, const web_url::Url& url,
                       const std::optional<fs::path>& written, bool success) {
  if (!start.accepted) return;
  auto downloads = app.state().require<BrowserDownloads>();
  auto views = app.state().require<browser_webview::BrowserViews>();
  const std::string key = url.href();
  std::optional<fs::path> found;
  std::vector<fs::path> stale;
  {
    auto state = views->lock();
    // Counts earlier ends of this address that could not be tied to a path. The stored count is
    // taken out here and put back below if it still matters.
    std::size_t unmatched = 0;
    if (auto it = state->unmatched_finishes.find(key); it != state->unmatched_finishes.end()) {
      unmatched = it->second;
      state->unmatched_finishes.erase(it);
    }
    // operator[] adds an empty list for an unknown address; the check at the end of the block
    // removes it again.
    auto& list = state->download_paths[key];
    auto match = list.end();
    if (written) match = std::find(list.begin(), list.end(), *written);
    // Without an exact match a single remaining path must be the one meant. With several, guessing
    // could settle the wrong download.
    if (match == list.end() && list.size() == 1) match = list.begin();
    if (match != list.end()) {
      found = *match;
      list.erase(match);
    } else if (!list.empty()) {
      ++unmatched;
    }
    // Once there are at least as many unmatched ends as paths left, every remaining path has
    // ended. For paths A and B, a nameless end counts 1 and keeps both; a second end naming A
    // leaves B with count 1, so B becomes stale.
    if (unmatched != 0 && list.size() <= unmatched) {
      stale = std::move(list);
      // A moved-from vector has unspecified content; clearing it makes the empty test below
      // reliable.
      list.clear();
      unmatched = 0;
    }
    if (list.empty())
      state->download_paths.erase(key);
    else if (unmatched != 0)
      state->unmatched_finishes[key] = unmatched;
  }
  finished(app, downloads, found, written, success);
  // Which outcome belonged to which stale path is unknown, so each is settled as failed with no
  // written file.
  for (const auto& path : stale) finished(app, downloads, path, std::nullopt, false);
}

}  // namespace zelvo::browser_downloads

namespace zelvo::browser_downloads {

// With 1 GiB and 5%, a 10 GiB disk keeps 512 MiB and a 100 GiB disk keeps 1 GiB; the two rules
// meet at 20 GiB.
std::uint64_t staging_reserve(const DownloadSettings& settings, std::uint64_t size) {
  const auto share = static_cast<std::uint64_t>(static_cast<double>(size) * settings.min_free_share);
  return std::min(settings.min_free_bytes, share);
}

bool staging_space_low(const DownloadSettings& settings, const fs::path& staged) {
  const auto space = settings.disk_space(staged.parent_path());
  if (!space) return false;
  return space->free < staging_reserve(settings, space->size);
}

bool download_progress(framework::AppHandle& app, const DownloadStart& start, std::uint64_t received,
                       std::uint64_t& next_check) {
  if (!start.accepted || received < next_check) return false;
  auto downloads = app.state().require<BrowserDownloads>();
  // Moved on before the disk is read, so a check that finds enough room also waits for the next
  // step. The minimum of 1 keeps the mark advancing when the step is zero.
  next_check = received + std::max<std::uint64_t>(downloads->settings().space_check_every, 1);
  if (!staging_space_low(downloads->settings(), start.staged)) return false;
  // The warning and the true result depend on this call having ended the download.
  if (!fail_now(app, downloads, start.staged)) return false;
  const auto& settings = downloads->settings();
  log::warn(kDownloadsTarget,
            "Stopped the download of {}: the disk that holds downloads in progress has less free than the smaller "
            "of {} MiB and {:g}% of its size",
            util::lossy_utf8(start.staged.filename().native()), settings.min_free_bytes >> 20,
            settings.min_free_share * 100);
  return true;
}

void refuse_downloads_of_closed_tabs(framework::AppHandle& app) {
  auto views = app.state().get<browser_webview::BrowserViews>();
  if (!views) return;
  // The callback holds the app by reference, so the app must outlive it. The downloads state is
  // looked up at each close and may be absent.
  views->on_tab_closed([&app](const std::string& tab) {
    if (auto downloads = app.state().get<BrowserDownloads>()) refuse_tab(app, downloads, tab);
  });
}

}  // namespace zelvo::browser_downloads
