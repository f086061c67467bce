// The framework's window commands, through which an application page sizes,
// places and shows its own window (it draws its own title bar). Each takes
// an optional `label` naming the window, by default the caller's own.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "framework/app.hpp"

namespace zelvo::framework {

namespace {

// The label is not looked up here: the App method that receives it finds the window or returns the
// "not found" error.
Result<std::string> target(CommandContext& ctx) {
  auto label = ZTRY(ctx.optional_arg<std::string>("label"));
  return label.value_or(ctx.window_label());
}

// The cast is unchecked, so it holds only while the handle a command runs with is the App object
// itself.
App& app_of(CommandContext& ctx) { return static_cast<App&>(ctx.app()); }

using WindowOp = Status (App::*)(std::string_view);

// Wraps an App method that needs only a label as a command answering null. Apart from
// start_window_drag, which waits for its result, the methods passed here post their work when
// called off the main thread; null then means "posted", and a missing window goes unreported.
CommandFn simple(WindowOp op) {
  return [op](CommandContext& ctx) -> CommandResult {
    auto label = ZTRY(target(ctx));
    ZTRY_STATUS((app_of(ctx).*op)(label));
    return Json(nullptr);
  };
}

// Each call takes a fresh window_info snapshot on the main thread, waiting up to two seconds, and
// `answer` picks what the page asked for. Two queries in a row may therefore describe different
// moments.
template <class F>
CommandFn query(F answer) {
  return [answer](CommandContext& ctx) -> CommandResult {
    auto label = ZTRY(target(ctx));
    auto info = ZTRY(app_of(ctx).window_info(label));
    return answer(info);
  };
}

// The same shape as query(), but over window_monitors, which also waits up to two seconds for the
// main thread.
template <class F>
CommandFn monitors(F answer) {
  return [answer](CommandContext& ctx) -> CommandResult {
    auto label = ZTRY(target(ctx));
    auto layout = ZTRY(app_of(ctx).window_monitors(label));
    return answer(layout);
  };
}

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// A monitor as the page reads it: physical pixels.
Json monitor_json(const MonitorInfo& m) {
  // GDK reports geometry in logical pixels, so positions and sizes are multiplied by this
  // monitor's own scale: a 1920 x 1080 area at scale 2 is told as 3840 x 2160.
  const int s = m.scale_factor;
  return Json{{"name", m.name},
              {"position", position_json(m.x * s, m.y * s)},
              {"size", size_json(m.width * s, m.height * s)},
              {"workArea",
               {{"position", position_json(m.work_x * s, m.work_y * s)},
                {"size", size_json(m.work_width * s, m.work_height * s)}}},
              {"scaleFactor", s}};
}

// The match is exact and case-sensitive: "north" or an empty string gives nullopt, which the
// caller turns into an error.
std::optional<WindowEdge> window_edge(std::string_view direction) {
  static constexpr std::pair<std::string_view, WindowEdge> kEdges[] = {
      {"North", WindowEdge::North}, {"NorthEast", WindowEdge::NorthEast}, {"East", WindowEdge::East},
      {"SouthEast", WindowEdge::SouthEast}, {"South", WindowEdge::South}, {"SouthWest", WindowEdge::SouthWest},
      {"West", WindowEdge::West}, {"NorthWest", WindowEdge::NorthWest}};
  for (const auto& [name, edge] : kEdges)
    if (name == direction) return edge;
  return std::nullopt;
}

// {minWidth, minHeight, maxWidth, maxHeight}, each a size in logical pixels
// or absent.
Result<SizeConstraints> size_constraints(const Json& value) {
  // The command handles null itself before calling, so here anything but an object is an error.
  if (!value.is_object()) return Error("invalid size constraints: expected an object or null");
  SizeConstraints out;
  // The slots point into `out`, so writing through them in the loop fills the result directly.
  const std::pair<const char*, std::optional<int>*> fields[] = {{"minWidth", &out.min_width},
                                                                {"minHeight", &out.min_height},
                                                                {"maxWidth", &out.max_width},
                                                                {"maxHeight", &out.max_height}};
  for (const auto& [key, slot] : fields) {
    auto it = value.find(key);
    // A missing or null key leaves its limit unset. If only one side of a pair is given,
    // set_window_size_constraints fills the other with 1 for a minimum or G_MAXSHORT for a
    // maximum.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_number()) return Error(fmt::format("invalid size constraint {}: expected a number", key));
    const double v = it->get<double>();
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // value is then rounded to the nearest whole pixel: 300.4 becomes 300 and 300.5 becomes 301.
    if (!(v >= 1 && v <= 100000)) return Error(fmt::format("invalid size constraint {}: {}", key, v));
    *slot = static_cast<int>(v + 0.5);
  }
  return out;
}

struct Entry {
  const char* key;
  CommandFn body;
};

// The one list behind both registration and the command names, so the two cannot drift apart. It
// is built anew on each call, which lets a caller move the bodies out.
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
         // The upper bound keeps the casts to int in range. Zero passes here and is refused by
         // set_window_size.
         if (width > 100000 || height > 100000) return Error(fmt::format("invalid window size {} x {}", width, height));
         ZTRY_STATUS(app_of(ctx).set_window_size(label, static_cast<int>(width), static_cast<int>(height)));
         return Json(nullptr);
       }},
      {"plugin:window|set_resizable",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto value = ZTRY(ctx.arg<bool>("value"));
         // The window keeps its present size: set_window_resizable reads it first, then pins it or
         // releases the pin.
         ZTRY_STATUS(app_of(ctx).set_window_resizable(label, value));
         return Json(nullptr);
       }},
      {"plugin:window|inner_size",
       query([](const WindowInfo& i) { return size_json(i.width * i.scale_factor, i.height * i.scale_factor); })},
      {"plugin:window|scale_factor", query([](const WindowInfo& i) { return Json(i.scale_factor); })},
      {"plugin:window|is_visible", query([](const WindowInfo& i) { return Json(i.visible); })},
      {"plugin:window|is_maximized", query([](const WindowInfo& i) { return Json(i.maximized); })},
      {"plugin:window|is_minimized", query([](const WindowInfo& i) { return Json(i.minimized); })},
      {"plugin:window|is_fullscreen", query([](const WindowInfo& i) { return Json(i.fullscreen); })},
      {"plugin:window|is_resizable", query([](const WindowInfo& i) { return Json(i.resizable); })},
      {"plugin:window|is_decorated", query([](const WindowInfo& i) { return Json(i.decorated); })},
      {"plugin:window|is_focused", query([](const WindowInfo& i) { return Json(i.focused); })},
      {"plugin:window|title", query([](const WindowInfo& i) { return Json(i.title); })},
      {"plugin:window|outer_size", query([](const WindowInfo& i) {
         // Without a native window, window_info copies the inner size here, so both answers agree.
         return size_json(i.outer_width * i.scale_factor, i.outer_height * i.scale_factor);
       })},
      {"plugin:window|inner_position",
       query([](const WindowInfo& i) { return position_json(i.x * i.scale_factor, i.y * i.scale_factor); })},
      {"plugin:window|outer_position", query([](const WindowInfo& i) {
         return position_json(i.outer_x * i.scale_factor, i.outer_y * i.scale_factor);
       })},
      {"plugin:window|toggle_maximize", simple(&App::toggle_maximize_window)},
      {"plugin:window|internal_toggle_maximize", simple(&App::toggle_maximize_window)},
      {"plugin:window|close", simple(&App::close_window)},
      {"plugin:window|start_dragging", simple(&App::start_window_drag)},
      {"plugin:window|start_resize_dragging",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto direction = ZTRY(ctx.arg<std::string>("direction"));
         auto edge = window_edge(direction);
         // Checked before the window is touched, and it makes the dereference below valid. The
         // drag itself also fails when no button press is on record for the window.
         if (!edge) return Error(fmt::format("unknown resize direction {}", direction));
         ZTRY_STATUS(app_of(ctx).start_window_resize_drag(label, *edge));
         return Json(nullptr);
       }},
      {"plugin:window|set_position",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         // Physical pixels, as the page reads monitors and positions.
         auto x = ZTRY(ctx.arg<std::int64_t>("x"));
         auto y = ZTRY(ctx.arg<std::int64_t>("y"));
         if (std::abs(x) > 1000000 || std::abs(y) > 1000000)
           return Error(fmt::format("invalid window position {}, {}", x, y));
         // Needed for the scale, and because window_info waits for its answer, an unknown label is
         // reported here even off the main thread.
         auto info = ZTRY(app_of(ctx).window_info(label));
         // Keeps the divisor at one or more.
         const int scale = std::max(1, info.scale_factor);
         // GTK moves windows in logical pixels. The division drops the remainder towards zero: at
         // scale 2, 301 becomes 150 and -301 becomes -150.
         ZTRY_STATUS(app_of(ctx).set_window_position(label, static_cast<int>(x / scale), static_cast<int>(y / scale)));
         return Json(nullptr);
       }},
      {"plugin:window|set_size_constraints",
       [](CommandContext& ctx) -> CommandResult {
         auto label = ZTRY(target(ctx));
         auto constraints = ZTRY(ctx.optional_arg<Json>("constraints"));
         std::optional<SizeConstraints> limits;
         // Absent or null constraints leave `limits` empty, which clears both the smallest and the
         // largest size. A malformed object fails before the window's present limits change.
         if (constraints && !constraints->is_null()) limits = ZTRY(size_constraints(*constraints));
         ZTRY_STATUS(app_of(ctx).set_window_size_constraints(label, limits));
         return Json(nullptr);
       }},
      {"plugin:window|current_monitor", monitors([](const MonitorLayout& m) {
         // Null when the window has no native window yet or GDK finds no monitor for it.
         return m.current ? monitor_json(*m.current) : Json(nullptr);
       })},
      {"plugin:window|primary_monitor", monitors([](const MonitorLayout& m) {
         // The layout already falls back to the first monitor when the desktop names no primary
         // one.
         return m.primary ? monitor_json(*m.primary) : Json(nullptr);
       })},
      {"plugin:window|available_monitors", monitors([](const MonitorLayout& m) {
         // Starts as an array so that a desktop without monitors answers [] and not null.
         Json out = Json::array();
         for (const auto& monitor : m.all) out.push_back(monitor_json(monitor));
         return out;
       })},
  };
}
}  // namespace

// The temporary vector lives until the loop ends, so moving each body out of it is fine.
void register_window_plugin(CommandTable& table) {
  for (auto& e : entries()) table.add(e.key, CommandMode::Sync, std::move(e.body));
}

std::vector<std::string> window_plugin_commands() {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.emplace_back(e.key);
  return out;
}

}  // namespace zelvo::framework
