/*
 * Reports the install location to the web interface and turns down requests to change it. The
 * query works the location out from the home directory on each call and keeps no state here, while
 * both changing commands end in the same refusal, worded according to the calling web view.
 */
#include "quarno_home/commands.hpp"

#include "quarno_home/quarno_home.hpp"

namespace zelvo::quarno_home {

namespace {

// Changing the location is refused everywhere; a caller other than the main
// web view learns only that it may not ask.
framework::CommandResult refuse_change(const framework::CommandContext& ctx) {
  // The label must match exactly; both branches return an error, so only the text differs.
  if (ctx.webview_label() == "main") return err(kChoosingOnlyOnWindows);
  return err(kOnlyMainWindow);
}

}  // namespace

framework::CommandResult quarno_install_location(framework::CommandContext&) {
  const auto home = ZTRY(home_dir());
  const auto location = location_for_home(home);
  // The key names are read by the caller, so renaming one changes the reply's format.
  framework::Json reply = framework::Json::object();
  reply["path"] = location.path;
  reply["is_default"] = location.is_default;
  reply["can_change"] = location.can_change;
  return framework::ReplyValue(std::move(reply));
}

framework::CommandResult reset_quarno_install_location(framework::CommandContext& ctx) { return refuse_change(ctx); }

framework::CommandResult choose_quarno_install_location(framework::CommandContext& ctx) { return refuse_change(ctx); }

void register_commands(framework::CommandTable& table) {
  table.add("quarno_install_location", framework::CommandMode::Sync, quarno_install_location);
  table.add("reset_quarno_install_location", framework::CommandMode::Sync, reset_quarno_install_location);
  // This command alone is registered as Async; its handler still returns the refusal directly.
  table.add("choose_quarno_install_location", framework::CommandMode::Async, choose_quarno_install_location);
}

}  // namespace zelvo::quarno_home
