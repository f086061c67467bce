#pragma once
// Delivery of a downloaded file from its staging folder to where the user
// wants it. Without asking it goes into the download folder under a name
// that is free there: a hard link when both share a file system, else a
// flushed copy moved in without replacing anything; two placements never
// pick one name. With asking, the "Save download" dialog chooses the path
// and the file replaces whatever is there. A delivered file gets a record.

#include <filesystem>
#include <optional>
#include <string>

#include "browser_downloads/state.hpp"
#include "framework/app_handle.hpp"
#include "util/result.hpp"

namespace zelvo::browser_downloads {

struct Delivery {
  enum class Outcome { Delivered, Cancelled, Failed };
  Outcome outcome = Outcome::Failed;
  fs::path path;
  std::string record_id;
};

// Blocks the calling runtime task while the dialog is open and the file is
// placed. The cause of a failure is not passed on.
Delivery deliver(framework::AppHandle& app, BrowserDownloads& downloads, const Pending& pending, bool ask);

// Places `staged` in `folder` under `name` or its first free numbered
// variant, holding the placement lock; a destination taken between the
// choice and the placement costs one of three attempts.
Result<fs::path> place_in_folder(BrowserDownloads& downloads, const fs::path& staged, const fs::path& folder,
                                 const std::string& name);

// Moves `staged` to `chosen`, replacing a file there; copies when the move
// fails. `staged` may stay behind after a copy.
Status place_at_path(const fs::path& staged, const fs::path& chosen);

}  // namespace zelvo::browser_downloads
