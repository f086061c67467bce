// The framework's window commands, through which an application page sizes,
// places and shows its own window (it draws its own title bar). Each takes
// an optional `label` naming the window, by default the caller's own.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace zelvo::framework {

namespace {

Result<std::string> target(CommandContext& ctx) {
  auto label = ZTRY(ctx.optional_arg<std::string>("label"));
  return label.value_or(ctx.window_label());
}

App& app_of(CommandContext& ctx) { return static_cast<App&>(ctx.app()); }

using WindowOp = Status (App::*)(std::string_view);

CommandFn simple(WindowOp op) {
  return [op](CommandContext& ctx) -> CommandResult {
    auto label = ZTRY(target(ctx));
    ZTRY_STATUS((app_of(ctx).*op)(label));
    return Json(nullptr);
  };
}

struct Entry {
  const char* key;
  CommandFn body;
};

std::vector<Entry> entries() {
  return {
      {"plugin:window|show", simple(&App::show_window)},
      {"plugin:window|hide", simple(&App::hide_window)},
      {"plugin:window|set_focus", simple(&App::focus_window)},
      {"plugin:window|minimize", simple(&App::minimize_window)},
      {"plugin:window|unminimize", simple(&App::unminimize_window)},
      {"plugin:window|unmaximize", simple(&App::unmaximize_window)},
      {"plugin:window|center", simple(&App::center_window)},
      {"plugin:window|set_size",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto width = ZTRY(ctx.arg<std::uint32_t>("width"));
         auto height = ZTRY(ctx.arg<std::uint32_t>("height"));
         if (width > 100000 || height > 100000) return Error(fmt::format("invalid window size {} x {}", width, height));
         ZTRY_STATUS(app_of(ctx).set_window_size(label, static_cast<int>(width), static_cast<int>(height)));
         return Json(nullptr);
       }},
      {"plugin:window|set_resizable",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto value = ZTRY(ctx.arg<bool>("value"));
         ZTRY_STATUS(app_of(ctx).set_window_resizable(label, value));
         return Json(nullptr);
       }},
      {"plugin:window|inner_size",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto info = ZTRY(app_of(ctx).window_info(label));
         return Json{{"width", info.width * info.scale_factor}, {"height", info.height * info.scale_factor}};
       }},
      {"plugin:window|scale_factor",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto info = ZTRY(app_of(ctx).window_info(label));
         return Json(info.scale_factor);
       }},
      {"plugin:window|is_visible",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto info = ZTRY(app_of(ctx).window_info(label));
         return Json(info.visible);
       }},
  };
}
}  // namespace

void register_window_plugin(CommandTable& table) {
  for (auto& e : entries()) table.add(e.key, CommandMode::Sync, std::move(e.body));
}

std::vector<std::string> window_plugin_commands() {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.emplace_back(e.key);
  return out;
}

}  // namespace zelvo::framework
