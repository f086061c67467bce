/*
 * Fills a command table with handlers the page can call: reports of ongoing activity, window and
 * menu calls that change nothing here, and settings around relaunch, tray and window state.
 * register_app_commands adds them in two groups. The handlers take shared state or the app from
 * their context, read their arguments by name and answer in JSON; an argument that cannot be read
 * ends the call with an error before anything is changed.
 */
#include "main/app_commands.hpp"

#include "main/app_shell.hpp"
#include "main/preferences.hpp"

namespace zelvo::startup {

namespace {
using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

// A map of text to text or null, as the page sends its menu accelerators.
Status check_accelerators(CommandContext& ctx, const Json& value) {
  // An empty map passes, and so does {"undo": "Ctrl+Z", "redo": null}; a list or {"undo": 5} is
  // answered as an invalid `accelerators` argument.
  if (!value.is_object()) return err(ctx.invalid_args("accelerators", framework::json_type_mismatch(value, "a map")));
  for (const auto& [name, accelerator] : value.items()) {
    if (!accelerator.is_null() && !accelerator.is_string())
      return err(ctx.invalid_args("accelerators", framework::json_type_mismatch(accelerator, "a string")));
  }
  return ok();
}

}  // namespace

void set_training_active(app_state::TrainingActiveFlag& flag, bool active) {
  auto guard = flag.lock();
  // With a poisoned lock the flag keeps its old value and the caller is not told.
  if (!guard.poisoned()) *guard = active;
}

void set_renderer_activity(app_state::RendererActivity& activity, std::string_view kind, bool active) {
  auto guard = activity.lock();
  if (guard.poisoned()) return;
  // An unknown kind changes nothing and raises no error, so a new kind needs a branch here as well
  // as its field.
  if (kind == "downloads")
    guard->downloads = active;
  else if (kind == "shell_update")
    guard->shell_update = active;
  else if (kind == "unsaved_transcript")
    guard->unsaved_transcript = active;
}

namespace {

void add_activity_commands(framework::CommandTable& table) {
  table.add("set_training_active", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    auto flag = ctx.state<app_state::TrainingActiveFlag>();
    const bool active = ZTRY(ctx.arg<bool>("active"));
    set_training_active(*flag, active);
    return Json(nullptr);
  });
  table.add("set_renderer_activity", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    auto activity = ctx.state<app_state::RendererActivity>();
    const auto kind = ZTRY(ctx.arg<std::string>("kind"));
    const bool active = ZTRY(ctx.arg<bool>("active"));
    set_renderer_activity(*activity, kind, active);
    return Json(nullptr);
  });
  // Window vibrancy and the application menu exist only on other platforms:
  // the arguments are read so that a wrong call still fails as one.
  table.add("set_native_vibrancy", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    (void)ZTRY(ctx.arg<bool>("enabled"));
    // False whatever `enabled` was, since nothing was applied.
    return Json(false);
  });
  table.add("set_app_menu_actions", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    (void)ZTRY(ctx.arg<std::vector<std::string>>("enabled"));
    const Json accelerators = ZTRY(ctx.arg<Json>("accelerators"));
    // Null in place of the whole map is refused here; only the values inside it may be null.
    ZTRY_STATUS(check_accelerators(ctx, accelerators));
    return Json(nullptr);
  });
}

void add_preference_commands(framework::CommandTable& table) {
  table.add("was_launched_hidden", CommandMode::Sync,
            [](CommandContext& ctx) -> CommandResult { return Json(was_launched_hidden(ctx.app())); });
  table.add("mark_in_app_relaunch", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(mark_in_app_relaunch(ctx.app()));
    return Json(nullptr);
  });
  table.add("clear_in_app_relaunch", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    // Failing to get the folder fails the command, but the result of taking the marker is dropped,
    // so the page gets null whatever it was.
    const auto folder = ZTRY(in_app_relaunch_config_dir(ctx.app()));
    (void)take_in_app_relaunch_marker(folder);
    return Json(nullptr);
  });
  table.add("get_close_to_tray", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    return Json(ctx.state<CloseToTrayState>()->get());
  });
  table.add("set_close_to_tray", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    const bool enabled = ZTRY(ctx.arg<bool>("enabled"));
    // Answers with the value set_close_to_tray gives back, not with `enabled` itself.
    return Json(ZTRY(set_close_to_tray(ctx.app(), enabled)));
  });
  table.add("has_saved_window_state", CommandMode::Sync,
            [](CommandContext& ctx) -> CommandResult { return Json(has_saved_window_state(ctx.app())); });
}
}  // namespace

void register_app_commands(framework::CommandTable& table) {
  add_activity_commands(table);
  add_preference_commands(table);
}

}  // namespace zelvo::startup
