#include "browser_webview/page_commands.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser_proxy/proxy.hpp"
#include "browser_webview/capture_geometry.hpp"
#include "browser_webview/microphone_origin.hpp"
#include "browser_webview/page_host.hpp"
#include "browser_webview/page_scripts.hpp"
#include "browser_webview/views.hpp"

namespace zelvo::browser_webview {

Status require_main_caller(const framework::CommandContext& ctx) {
  if (ctx.webview_label() != "main") return Error(std::string(kNotAllowedFromWebview));
  return ok();
}

namespace {

using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

struct Hosts {
  std::shared_ptr<BrowserViews> views;
  std::shared_ptr<ViewHost> views_host;
  std::shared_ptr<PageHost> pages;
};
Hosts hosts(const CommandContext& ctx) {
  return {ctx.state<BrowserViews>(), ctx.state<ViewHost>(), ctx.state<PageHost>()};
}

// ---- page scripts ----

CommandResult eval_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto id = ZTRY(ctx.arg<std::string>("id"));
  auto doc = ZTRY(ctx.arg<std::string>("doc"));
  auto code = ZTRY(ctx.arg<std::string>("code"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);
  auto label = ZTRY(view(*h.views_host, tab));
  auto script = ZTRY(build_eval_script(doc, id, code, h.pages->waits().answer_limit));
  auto answer = ZTRY(h.pages->eval_json(label, std::move(script)));
  return Json(std::move(answer));
}

struct AgentCommand {
  Json op;
  std::optional<std::string> code;
};

Result<AgentCommand> agent_command_arg(const CommandContext& ctx) {
  auto raw = ZTRY(ctx.arg<Json>("command"));
  auto refuse = [&](std::string detail) { return Error(ctx.invalid_args("command", detail)); };
  if (!raw.is_object()) return refuse(framework::json_type_mismatch(raw, "struct AgentCommand"));
  AgentCommand command;
  const auto op = raw.find("op");
  if (op == raw.end()) return refuse("missing field `op`");
  if (!op->is_object()) return refuse(framework::json_type_mismatch(*op, "a map"));
  command.op = *op;
  if (const auto code = raw.find("code"); code != raw.end()) {
    auto text = framework::JsonArg<std::optional<std::string>>::read(*code);
    if (!text) return refuse(text.error());
    command.code = std::move(text).value();
  }
  return command;
}

CommandResult agent_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto command = ZTRY(agent_command_arg(ctx));
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);
  auto label = ZTRY(view(*h.views_host, tab));
  auto script = ZTRY(build_agent_script(command.op, command.code, h.pages->waits().answer_limit));
  auto answer = ZTRY(h.pages->eval_json(label, std::move(script)));
  return Json(std::move(answer));
}

CommandResult annotate_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto raw = ZTRY(ctx.arg<Json>("command"));
  auto command = AnnotateCommand::from_json(raw);
  if (!command) return Error(ctx.invalid_args("command", command.error()));
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);
  auto label = ZTRY(view(*h.views_host, tab));
  auto script = ZTRY(build_annotate_script(command.value(), h.pages->waits().answer_limit));
  auto answer = ZTRY(h.pages->eval_json(label, std::move(script)));
  return Json(std::move(answer));
}

CommandResult find_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto query = ZTRY(ctx.arg<std::string>("query"));
  auto backwards = ZTRY(ctx.arg<bool>("backwards"));
  ZTRY_STATUS(require_main_caller(ctx));
  if (query.empty() || query.size() > kMaxFindQueryBytes) return Json(false);
  auto h = hosts(ctx);
  auto label = ZTRY(view(*h.views_host, tab));
  auto found = ZTRY(h.pages->find(label, build_find_script(query, backwards)));
  return Json(found);
}

// ---- capture and print ----

// Shows a tab's hidden view left of the window's area so that it paints for
// its snapshot. True when this capture moved and showed the view and so owes
// `end_capture`: the tab is not the shown one and no other capture of it
// is running (that one shows and hides the view).
bool show_for_capture(const Hosts& h, const std::string& tab, const std::string& label) {
  std::optional<LogicalRect> recorded;
  {
    auto guard = h.views->lock();
    if (guard->shown_tab == tab) return false;
    if (!guard->capture_held.insert(tab).second) return false;
    if (auto it = guard->view_rects.find(tab); it != guard->view_rects.end()) recorded = it->second;
  }
  const LogicalSize size = recorded ? LogicalSize{recorded->width, recorded->height}
                                    : h.pages->view_size(label).value_or(kFallbackCaptureSize);
  const LogicalRect offscreen = offscreen_capture_rect(size);
  (void)h.views_host->set_bounds(label, LogicalRect{offscreen.x, offscreen.y, offscreen.width, offscreen.height});
  if (!h.views_host->show(label)) {
    h.views->lock()->capture_held.erase(tab);
    return false;
  }
  std::this_thread::sleep_for(h.pages->waits().capture_settle);
  return true;
}

// Hides the view again, or, when the web interface showed the tab meanwhile,
// puts it back at the tab's rectangle. The views lock is never held across
// the GTK steps, so the tab is checked once more after hiding: a show that
// came in between gets its view back.
void end_capture(const Hosts& h, const std::string& tab, const std::string& label) {
  auto shown_at = [&](bool release_hold) -> std::optional<std::optional<LogicalRect>> {
    auto guard = h.views->lock();
    if (release_hold) guard->capture_held.erase(tab);
    if (guard->shown_tab != tab) return std::nullopt;
    auto it = guard->view_rects.find(tab);
    return it == guard->view_rects.end() ? std::optional<LogicalRect>() : std::optional<LogicalRect>(it->second);
  };
  if (auto rect = shown_at(true)) {
    if (*rect) (void)h.views_host->set_bounds(label, **rect);
    return;
  }
  (void)h.views_host->hide(label);
  if (auto rect = shown_at(false)) {
    if (*rect) (void)h.views_host->set_bounds(label, **rect);
    (void)h.views_host->show(label);
  }
}

CommandResult capture_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.optional_arg<std::string>("tabId"));
  auto raw_bounds = ZTRY(ctx.optional_arg<Json>("bounds"));
  std::optional<ViewBounds> bounds;
  if (raw_bounds) {
    auto read = read_view_bounds(*raw_bounds);
    if (!read) return Error(ctx.invalid_args("bounds", read.error()));
    bounds = read.value();
  }
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);

  Result<std::vector<std::uint8_t>> png = Error(std::string(kScreenshotDidNotFinish));
  if (tab) {
    auto label = ZTRY(view(*h.views_host, *tab));
    const bool owed = show_for_capture(h, *tab, label);
    png = h.pages->capture(label, std::nullopt);
    if (owed) end_capture(h, *tab, label);
  } else {
    if (!bounds) return Error(std::string(kNothingToCapture));
    auto crop = ZTRY(capture_crop(bounds->x, bounds->y, bounds->width, bounds->height, bounds->viewport_width));
    png = h.pages->capture(ctx.webview_label(), crop);
  }
  if (!png) return std::move(png).take_error();
  if (png.value().empty() || png.value().size() > kMaxCapturePngBytes) return Error(std::string(kScreenshotEmpty));
  return framework::RawBody{std::move(png).value()};
}

CommandResult print_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);
  auto label = ZTRY(view(*h.views_host, tab));
  ZTRY_STATUS(h.pages->print(label));
  return Json(nullptr);
}

// ---- mute, browsing data, microphone ----

CommandResult mute_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto muted = ZTRY(ctx.arg<bool>("muted"));
  ZTRY_STATUS(require_main_caller(ctx));
  ZTRY(label_for(tab));
  auto h = hosts(ctx);
  {
    auto guard = h.views->lock();
    if (muted)
      guard->muted_tabs.insert(tab);
    else
      guard->muted_tabs.erase(tab);
  }
  // A tab without a view keeps the choice until its view is made.
  auto label = view(*h.views_host, tab);
  if (!label) return Json(nullptr);
  ZTRY_STATUS(h.views_host->apply_mute(label.value(), muted));
  return Json(nullptr);
}

// Forgets every granted origin and drops every local page (closing the views
// that showed them), with `close_views` closes every browser view, then
// clears the shared profile's website data through a hidden view of its
// own. Views on a private profile are gone by then, so whatever view of the
// shared profile remains can never stand for a private one.
CommandResult clear_data_body(CommandContext& ctx) {
  auto close_views = ZTRY(ctx.optional_arg<bool>("closeViews")).value_or(false);
  ZTRY_STATUS(require_main_caller(ctx));
  auto h = hosts(ctx);
  // A second clearing waits for the one under way, then clears again: what
  // it was asked to forget may have come since.
  std::lock_guard clearing(h.views->clearing());

  std::vector<std::string> local_tabs;
  {
    auto guard = h.views->lock();
    guard->granted.clear();
    for (const auto& [tab, page] : guard->local_pages) local_tabs.push_back(tab);
    guard->local_pages.clear();
  }
  for (const auto& tab : local_tabs) {
    if (auto label = view(*h.views_host, tab)) (void)close_view(*h.views, *h.views_host, label.value());
  }

  if (close_views) {
    {
      auto guard = h.views->lock();
      guard->last_urls.clear();
      guard->load_marks.clear();
      set_shown(*h.views, *guard, std::nullopt);
    }
    for (const auto& label : browser_views(*h.views_host)) (void)close_view(*h.views, *h.views_host, label);
  }

  // A tab whose id is "clear" has the clearing view's label. Its view is on
  // the shared profile (local pages are closed above), so it serves the
  // clearing, and it stays open: it is the user's tab.
  const auto labels = browser_views(*h.views_host);
  const bool made = std::find(labels.begin(), labels.end(), kClearingLabel) == labels.end();
  if (made) {
    auto proxy = h.views->settings().global_proxy();
    if (!proxy) return std::move(proxy).take_error();
    ZTRY_STATUS(h.pages->make_clearing_view(kClearingLabel, browser_proxy::proxy_url(proxy.value())));
  }
  Status cleared = h.pages->clear_profile(kClearingLabel);
  if (made) (void)close_view(*h.views, *h.views_host, kClearingLabel);
  ZTRY_STATUS(cleared);
  return Json(nullptr);
}

CommandResult reset_microphone_body(CommandContext& ctx) {
  auto h = hosts(ctx);
  auto url = ZTRY(h.views_host->uri(ctx.webview_label()));
  auto origin = ZTRY(microphone_origin(url));
  ZTRY_STATUS(h.pages->reset_microphone(ctx.webview_label(), std::move(origin)));
  return Json(nullptr);
}

}  // namespace

void register_page_commands(framework::CommandTable& table) {
  table.add("browser_view_eval", CommandMode::Async, eval_body);
  table.add("browser_view_agent", CommandMode::Async, agent_body);
  table.add("browser_view_annotate", CommandMode::Async, annotate_body);
  table.add("browser_view_find", CommandMode::Async, find_body);
  table.add("browser_capture", CommandMode::Async, capture_body, framework::ReplyForm::Bytes);
  table.add("browser_view_print", CommandMode::Async, print_body);
  table.add("browser_view_mute", CommandMode::Async, mute_body);
  table.add("browser_view_clear_data", CommandMode::Async, clear_data_body);
  table.add("reset_microphone_permission", CommandMode::Async, reset_microphone_body);
}

}  // namespace zelvo::browser_webview
