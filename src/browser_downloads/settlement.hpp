#pragma once
// A pending download has two halves that arrive in either order: WebKit's
// outcome and the user's decision (or the prompt timer's refusal).
// Whichever arrives second settles it: the download leaves the pending map
// under its lock, so it settles exactly once; its file is delivered or
// discarded, its staging folder deleted, and the web interface told.

#include <filesystem>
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

}  // namespace zelvo::browser_downloads
