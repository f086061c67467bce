#pragma once
// A pending download has two halves that arrive in either order: WebKit's
// outcome and the user's decision (or the prompt timer's refusal).
// Whichever arrives second settles it: the download leaves the pending map
// under its lock, so it settles exactly once; its file is delivered or
// discarded, its staging folder deleted, and the web interface told.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "browser_downloads/state.hpp"
#include "framework/app_handle.hpp"

namespace zelvo::browser_downloads {

// Inserts a new pending download under `prompt_id` (replacing one there)
// and starts its prompt timer, which refuses it when it is still undecided
// after the prompt time-out.
void add_pending(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                 const std::string& prompt_id, Pending pending);

// WebKit's outcome for the pending download whose staged file is `staged`
// or `reported` (either may be missing).
void finished(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
              const std::optional<fs::path>& staged, const std::optional<fs::path>& reported, bool success);

// Settles the download when both halves are there; otherwise nothing.
void settle(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
            const std::string& prompt_id);

// Deletes a download's staging folder with everything in it, errors
// ignored, on the runtime: what was written there may be large, and the
// caller may be the GTK thread.
void discard_staging_folder(const fs::path& folder);

// Ends a refused download at once: a transfer the user does not want must
// not go on filling the disk until the page's server stops. Takes it out of
// the pending downloads when `refusable` holds for it, stops WebKit's
// transfer and deletes its staging folder; no event is sent, and a later
// answer for it is "Unknown download.". False when there was no such
// download.
bool refuse_now(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                const std::string& prompt_id, const std::function<bool(const Pending&)>& refusable);
// The user's refusal and the prompt timer's: only an undecided download.
bool refuse_undecided(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                      const std::string& prompt_id);
// The tab closed: its undecided downloads, whose prompts nobody will
// answer, are refused.
void refuse_tab(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                const std::string& tab);
// Ends the download whose staged file is `staged` as failed, while it is
// still coming in: stops WebKit's transfer, deletes its staging folder and
// sends the failed "download" with its prompt id. False when it is settled
// already.
bool fail_now(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads, const fs::path& staged);

}  // namespace zelvo::browser_downloads
