#include "browser_downloads/delivery.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "browser_downloads/folder.hpp"
#include "browser_downloads/records.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::browser_downloads {

namespace {

constexpr int kPlacementAttempts = 3;

// Copies every byte of `from` into the open staging file; its persist
// flushes it.
Status copy_into(const fs::path& from, native_file_dialogs::StagedFile& to) {
  util::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return util::last_system_error();
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::last_system_error();
    }
    if (n == 0) break;
    ZTRY_STATUS(to.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  return ok();
}

// Tells the caller whether the destination was taken: then another name is
// tried; any other failure ends the placement.
enum class Placed { Done, Taken };

Result<Placed> place_once(const fs::path& staged, const fs::path& destination) {
  if (::link(staged.c_str(), destination.c_str()) == 0) {
    ::unlink(staged.c_str());
    return Placed::Done;
  }
  if (errno == EEXIST) return Placed::Taken;
  // Another file system (or one without hard links): a flushed copy, moved
  // in only when nothing is at the destination yet.
  auto temp = ZTRY(native_file_dialogs::staged_temp_file(destination));
  ZTRY_STATUS(copy_into(staged, temp));
  auto moved = temp.persist_no_replace(destination);
  if (moved) return Placed::Done;
  if (moved.failure().is_errno(EEXIST)) return Placed::Taken;
  return std::move(moved).take_error();
}

Result<std::optional<fs::path>> ask_where(framework::AppHandle& app, const fs::path& folder, const std::string& name) {
  framework::ChooserRequest dialog;
  dialog.action = framework::ChooserAction::SaveFile;
  dialog.title = "Save download";
  dialog.suggested_name = name;
  dialog.start_folder = folder;
  auto answer = app.chooser().choose(dialog);
  using Outcome = framework::ChooserAnswer::Outcome;
  if (answer.outcome == Outcome::Cancelled) return std::optional<fs::path>();
  if (answer.outcome != Outcome::Chosen || answer.paths.empty()) return err("no local path chosen");
  return std::optional<fs::path>(answer.paths.front());
}

Delivery deliver_unguarded(framework::AppHandle& app, BrowserDownloads& downloads, const Pending& pending, bool ask) {
  Delivery out;
  auto folder = download_folder(downloads);
  if (!folder) return out;
  fs::path final_path;
  if (!ask) {
    auto placed = place_in_folder(downloads, pending.path, *folder, pending.name);
    if (!placed) return out;
    final_path = std::move(*placed);
  } else {
    auto chosen = ask_where(app, *folder, pending.name);
    if (!chosen) return out;
    if (!*chosen) {
      out.outcome = Delivery::Outcome::Cancelled;
      return out;
    }
    if (!place_at_path(pending.path, **chosen)) return out;
    final_path = **chosen;
  }
  out.record_id = record(downloads, final_path);
  out.path = std::move(final_path);
  out.outcome = Delivery::Outcome::Delivered;
  return out;
}

}  // namespace

Result<fs::path> place_in_folder(BrowserDownloads& downloads, const fs::path& staged, const fs::path& folder,
                                 const std::string& name) {
  std::lock_guard placement(downloads.placement_lock);
  // A name taken at the link (by another program, or a dangling link, which
  // the free-name check counts as free) costs an attempt and moves on along
  // the series.
  std::optional<fs::path> taken;
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    auto destination = ZTRY(taken ? native_file_dialogs::unique_destination_after(folder, name, *taken)
                                  : native_file_dialogs::unique_destination(folder, name));
    if (const auto& hook = downloads.settings().before_placement) hook(destination);
    auto placed = ZTRY(place_once(staged, destination));
    if (placed == Placed::Done) return destination;
    taken = destination;
  }
  return err("every free name was taken before the file could be placed");
}

Status place_at_path(const fs::path& staged, const fs::path& chosen) {
  if (::rename(staged.c_str(), chosen.c_str()) == 0) return ok();
  auto temp = ZTRY(native_file_dialogs::staged_temp_file(chosen));
  ZTRY_STATUS(copy_into(staged, temp));
  return temp.persist();
}

Delivery deliver(framework::AppHandle& app, BrowserDownloads& downloads, const Pending& pending, bool ask) {
  // A fault inside the file work fails this delivery only.
  try {
    return deliver_unguarded(app, downloads, pending, ask);
  } catch (const std::exception&) {
    return Delivery{};
  }
}

}  // namespace zelvo::browser_downloads
