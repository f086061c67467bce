/*
 * Handles the page's download commands, working on one shared BrowserDownloads object after
 * checking which window is calling. An answer to a prompt is stored on the pending download and
 * then passed to settle, or ends the transfer through refuse_now. Commands on delivered files turn
 * a record id back into a path and check the disk again before acting. A file the page produces
 * itself is saved first and recorded afterwards, which gives it an id those same commands accept.
 */
#include "browser_downloads/commands.hpp"

#include <sys/stat.h>

#include <mutex>

#include "browser_downloads/folder.hpp"
#include "browser_downloads/records.hpp"
#include "browser_downloads/runnable.hpp"
#include "browser_downloads/settlement.hpp"
#include "browser_downloads/state.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "native_intents/entry_check.hpp"
#include "quarno_home/commands.hpp"
#include "util/text.hpp"

namespace zelvo::browser_downloads {

namespace {

using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

// Besides the gate, the download commands answer only the main window: the
// files they reach are the user's.
Status require_main_window(const CommandContext& ctx) {
  if (ctx.webview_label() != "main") return err(quarno_home::kOnlyMainWindow);
  return ok();
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The recorded file of `id`, still a regular file.
Result<fs::path> recorded_file(BrowserDownloads& downloads, const std::string& id) {
  // One id goes in, and front() relies on one entry coming back for it, empty when the id has no
  // record.
  auto path = record_paths(downloads, {id}).front();
  if (!path) return err(kUnknownDownload);
  if (!names_regular_file(*path)) return err(kFileGone);
  return *path;
}

CommandResult decide(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  const auto allow = ZTRY(ctx.arg<bool>("allow"));
  // Matters only when allow is true; a refusal ignores its value.
  const auto ask = ZTRY(ctx.arg<bool>("ask"));
  ZTRY_STATUS(require_main_window(ctx));
  auto downloads = ctx.state<BrowserDownloads>();
  if (!allow) {
    // A refusal ends the transfer now, not when the page's server stops.
    enum class Found { None, Answered, Refused } found = Found::None;
    // The callback reports through found and returns true only for a download still undecided. If
    // it is never called, found stays None and the id is answered as unknown.
    refuse_now(ctx.app(), downloads, id, [&found](const Pending& download) {
      found = download.decision == Decision::Undecided ? Found::Refused : Found::Answered;
      return found == Found::Refused;
    });
    if (found == Found::None) return err(kUnknownDownload);
    if (found == Found::Answered) return err(kAlreadyAnswered);
    return Json(nullptr);
  }
  const Decision decision = ask ? Decision::AskWhere : Decision::SaveToFolder;
  {
    // The check and the write happen under one lock, so of two answers to the same download only
    // the first is stored. The block ends before settle is called, so this lock is not held while
    // it runs.
    auto pending = downloads->pending.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return err(kUnknownDownload);
    if (it->second.decision != Decision::Undecided) return err(kAlreadyAnswered);
    it->second.decision = decision;
  }
  settle(ctx.app(), downloads, id);
  return Json(nullptr);
}

CommandResult forget_records(CommandContext& ctx) {
  const auto ids = ZTRY(ctx.arg<std::vector<std::string>>("ids"));
  ZTRY_STATUS(require_main_window(ctx));
  forget(*ctx.state<BrowserDownloads>(), ids);
  return Json(nullptr);
}

CommandResult exists(CommandContext& ctx) {
  const auto ids = ZTRY(ctx.arg<std::vector<std::string>>("ids"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto paths = record_paths(*ctx.state<BrowserDownloads>(), ids);
  Json answer = Json::array();
  // The answers follow the order of the paths; an id without a record and a file that is gone both
  // give false.
  for (const auto& path : paths) answer.push_back(path && names_regular_file(*path));
  return answer;
}

CommandResult open(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto path = ZTRY(recorded_file(*ctx.state<BrowserDownloads>(), id));
  // Must stay ahead of open_path: a file that runs_code reports is turned away before the opener
  // sees it.
  if (runs_code(path)) return err(kRunsCode);
  ZTRY_STATUS(ctx.app().opener().open_path(path));
  return Json(nullptr);
}

CommandResult reveal(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  ZTRY_STATUS(require_main_window(ctx));
  // Unlike open, this makes no runs_code check, so a file turned away there can still be shown in
  // its folder.
  const auto path = ZTRY(recorded_file(*ctx.state<BrowserDownloads>(), id));
  ZTRY_STATUS(native_intents::reveal_in_file_manager(ctx.app().opener(), path));
  return Json(nullptr);
}

CommandResult folder(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  return ZTRY(folder_info(*ctx.state<BrowserDownloads>()));
}

CommandResult folder_reset(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  auto downloads = ctx.state<BrowserDownloads>();
  // An empty value clears the chosen folder; the info is read again afterwards, so the page gets
  // the state after the reset.
  ZTRY_STATUS(set_folder(*downloads, std::nullopt));
  return ZTRY(folder_info(*downloads));
}

CommandResult folder_pick(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  auto downloads = ctx.state<BrowserDownloads>();
  framework::ChooserRequest dialog;
  dialog.action = framework::ChooserAction::PickFolder;
  dialog.title = "Choose download location";
  // The default folder must exist before the dialog can start in it.
  dialog.start_folder = ZTRY(download_folder(*downloads));
  auto answer = ctx.app().chooser().choose(dialog);
  using Outcome = framework::ChooserAnswer::Outcome;
  switch (answer.outcome) {
    case Outcome::Cancelled:
      // Cancelling is not an error: the page gets null and the folder setting stays as it was.
      return Json(nullptr);
    case Outcome::Closed:
      return err("Dialog closed");
    case Outcome::NotLocal:
      return err("Only local folders are supported.");
    case Outcome::Chosen:
      break;
  }
  // front() below needs at least one path, so a Chosen answer without any is treated like a closed
  // dialog.
  if (answer.paths.empty()) return err("Dialog closed");
  ZTRY_STATUS(set_folder(*downloads, answer.paths.front()));
  return ZTRY(folder_info(*downloads));
}

// Writes the request's bytes into the download folder under a free name;
// the placement lock keeps a delivered download from taking the same name.
// Like a delivered download, it never replaces what is there: a dangling
// link at the name stays and the file takes the next free name.
Result<fs::path> save_into_folder(CommandContext& ctx, BrowserDownloads& downloads, const fs::path& folder) {
  // Taken before the name is chosen and held until the file is in place; releasing it in between
  // would let another placement settle on the same name.
  std::lock_guard placement(downloads.placement_lock);
  auto file = ZTRY(native_file_dialogs::request_file(ctx));
  const std::string name = delivered_name(file.name);
  const auto destination = ZTRY(native_file_dialogs::unique_destination(folder, name));
  auto staged = ZTRY(native_file_dialogs::staged_temp_file(destination));
  ZTRY_STATUS(staged.write(file.bytes.span()));
  // Takes the folder and name rather than the destination, so the file can end up under a later
  // name than the one chosen above; callers must use the returned path.
  return native_file_dialogs::persist_under_free_name(staged, folder, name);
}

CommandResult save_page_file(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  // Only the exact value "1" asks for a place; a missing header or another value saves straight
  // into the download folder.
  const bool ask = ctx.header("x-zelvo-ask") == std::optional<std::string>("1");
  auto downloads = ctx.state<BrowserDownloads>();
  // Needed on both paths: it is the folder handed to the dialog, or the one the file is written
  // into.
  const auto folder = ZTRY(download_folder(*downloads));
  fs::path saved;
  if (ask) {
    auto chosen = ZTRY(native_file_dialogs::save_request_with_dialog(ctx.app(), folder, ctx));
    // A cancelled dialog answers null, and no record is made.
    if (!chosen) return Json(nullptr);
    saved = std::move(*chosen);
  } else {
    saved = ZTRY(save_into_folder(ctx, *downloads, folder));
  }
  Json answer = Json::object();
  // Recorded only once the save has succeeded, so a failed one leaves no id behind.
  answer["id"] = record(*downloads, saved);
  // File names are raw bytes on this platform and may not be valid UTF-8, which JSON text needs.
  // The name is taken from the saved path, so it shows any numbering or choice made in the dialog.
  answer["name"] = util::lossy_utf8(saved.filename().native());
  answer["marked"] = nullptr;
  return answer;
}

}  // namespace

void register_commands(framework::CommandTable& table) {
  table.add("browser_download_decide", CommandMode::Sync, decide);
  table.add("browser_download_forget", CommandMode::Sync, forget_records);
  table.add("browser_download_exists", CommandMode::Sync, exists);
  table.add("browser_download_open", CommandMode::Sync, open);
  table.add("browser_download_reveal", CommandMode::Sync, reveal);
  table.add("browser_download_folder", CommandMode::Sync, folder);
  table.add("browser_download_folder_reset", CommandMode::Sync, folder_reset);
  // Both Async handlers can sit waiting for the user to answer a dialog, the save only when the
  // page asks for one.
  table.add("browser_download_folder_pick", CommandMode::Async, folder_pick);
  table.add("browser_download_save", CommandMode::Async, save_page_file);
}

}  // namespace zelvo::browser_downloads
