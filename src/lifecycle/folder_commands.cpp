/*
 * Both commands turn away callers outside the "main" window, settle on a directory and hand it to
 * one shared helper that checks it before opening. A failure at any step becomes the command's
 * error text, and success replies with JSON null.
 */
#include "lifecycle/folder_commands.hpp"

#include <fmt/format.h>

#include "quarno_home/quarno_home.hpp"
#include "util/text.hpp"

namespace zelvo::lifecycle {

namespace fs = std::filesystem;

Status open_existing_dir(framework::Opener& opener, const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined gets the same
  // message as a missing one. Links are followed: a symlink to a directory passes.
  if (!fs::is_directory(path, ec)) return err(fmt::format("Directory does not exist: {}", util::lossy_utf8(path.native())));
  auto opened = opener.open_path(path);
  if (!opened.ok()) return err(fmt::format("Failed to open directory: {}", opened.error()));
  return ok();
}

fs::path backend_logs_dir() { return quarno_home::quarno_dir() / "logs"; }

void register_folder_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;
  using framework::Json;

  table.add("open_models_dir", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    if (ctx.webview_label() != "main") return err(kNativePathMainWindowOnly);
    const std::string path = ZTRY(ctx.arg<std::string>("path"));
    ZTRY_STATUS(open_existing_dir(ctx.app().opener(), path));
    return Json(nullptr);
  });
  table.add("open_logs_dir", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    if (ctx.webview_label() != "main") return err(kNativePathMainWindowOnly);
    ZTRY_STATUS(open_existing_dir(ctx.app().opener(), backend_logs_dir()));
    return Json(nullptr);
  });
}

}  // namespace zelvo::lifecycle
