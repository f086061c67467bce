// The browser tab commands of the web interface: support and layering
// answers, input regions, closing, zoom, history actions, grants, and
// showing, navigating and opening tabs in the background.

#include <algorithm>

#include "browser_webview/page_address_policy.hpp"
#include "browser_webview/page_commands.hpp"
#include "browser_webview/views.hpp"
#include "util/text.hpp"

namespace zelvo::browser_webview {

namespace {

using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

// Reports a malformed rectangle as an argument error that names `key`.
Result<ViewBounds> bounds_arg(const CommandContext& ctx, std::string_view key) {
  auto raw = ZTRY(ctx.arg<Json>(key));
  auto b = read_view_bounds(raw);
  if (!b) return Error(ctx.invalid_args(key, b.error()));
  return b;
}

// A missing argument is fine and gives an empty optional; one that is present but malformed still
// fails.
Result<std::optional<ViewBounds>> optional_bounds_arg(const CommandContext& ctx, std::string_view key) {
  auto raw = ZTRY(ctx.optional_arg<Json>(key));
  if (!raw) return std::optional<ViewBounds>();
  auto b = read_view_bounds(*raw);
  if (!b) return Error(ctx.invalid_args(key, b.error()));
  return std::optional<ViewBounds>(b.value());
}

// Shared pointers, so both objects stay alive until the command that holds them returns.
struct Parts {
  std::shared_ptr<BrowserViews> views;
  std::shared_ptr<ViewHost> host;
};
Parts parts(const CommandContext& ctx) { return {ctx.state<BrowserViews>(), ctx.state<ViewHost>()}; }

Result<web_url::Url> checked_address(BrowserViews& views, std::string_view tab, std::string_view url) {
  const auto own = views.settings().own_ports();
  return parse_page_url(views, tab, url, own);
}

// Turns a failed read into no rectangle, which lets show_body carry on; navigate_body needs the
// real one and asks the host itself.
std::optional<LogicalRect> main_rect(ViewHost& host) {
  auto r = host.main_view_rect();
  if (!r) return std::nullopt;
  return r.value();
}

// ---- synchronous ----

CommandResult close_body(CommandContext& ctx) {
  // As in the other commands, arguments are read before the caller is checked, so a malformed call
  // gets the argument error whoever sent it. Nothing is changed until the check has passed.
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto forget_local = ZTRY(ctx.optional_arg<bool>("forgetLocal"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto [views, host] = parts(ctx);
  // The local page's folder goes only once its view is closed (when this
  // returns): a view still open would write into it again.
  std::optional<LocalPage> dropped;
  {
    auto guard = views->lock();
    guard->last_urls.erase(tab);
    guard->load_marks.erase(tab);
    guard->download_times.erase(tab);
    guard->view_rects.erase(tab);
    if (auto it = guard->local_pages.find(tab); it != guard->local_pages.end()) {
      dropped.emplace(std::move(it->second));
      guard->local_pages.erase(it);
    }
    // The grant goes unless the caller passes forgetLocal as false; leaving it out counts as true.
    if (forget_local.value_or(true)) guard->granted.erase(tab);
    if (guard->shown_tab == tab) set_shown(*views, *guard, std::nullopt);
  }
  // The lock is released by now, before the host is called. A tab without a view is no error: its
  // records are cleared all the same.
  auto label = view(*host, tab);
  Status closed = label ? close_view(*views, *host, label.value()) : ok();
  // Runs even if closing the view failed; that error is returned only afterwards.
  views->tab_closed(tab);
  ZTRY_STATUS(closed);
  return Json(nullptr);
}

CommandResult zoom_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto zoom = ZTRY(ctx.arg<double>("zoom"));
  ZTRY_STATUS(require_main_caller(ctx));
  // Written as a negated range so that NaN is rejected too.
  if (!(zoom >= 0.25 && zoom <= 5.0)) return Error("zoom out of range");
  auto host = ctx.state<ViewHost>();
  auto label = ZTRY(view(*host, tab));
  ZTRY_STATUS(host->set_zoom(label, zoom));
  return Json(nullptr);
}

CommandResult action_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto action = ZTRY(ctx.arg<std::string>("action"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto host = ctx.state<ViewHost>();
  auto label = ZTRY(view(*host, tab));
  static constexpr std::string_view kActions[] = {"back", "forward", "stop", "reload", "focus", "blur"};
  // The list is the whole set the host may be asked for; any other word stops here.
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    return Error("unknown action");
  ZTRY_STATUS(host->action(label, action));
  return Json(nullptr);
}

CommandResult grant_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto text = ZTRY(ctx.arg<std::string>("url"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto views = ctx.state<BrowserViews>();
  const auto own = views->settings().own_ports();
  // Called only for its check: a tab id that can have no label fails here, before a grant is
  // stored under it.
  ZTRY(label_for(tab));
  auto url = web_url::Url::parse(util::trim_unicode_ws(text));
  if (!url) return Error(std::string(kNotAUrl));
  // Two layers: an error leaves the command at once, while an empty result means the address is
  // not local.
  auto origin = ZTRY(local_origin(*url, own));
  if (!origin) return Error("not a local address");
  // A tab has one granted origin at most; a new grant replaces the old.
  views->lock()->granted.insert_or_assign(tab, *origin);
  return Json(nullptr);
}

// ---- asynchronous ----

CommandResult show_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.optional_arg<std::string>("tabId"));
  auto url = ZTRY(ctx.optional_arg<std::string>("url"));
  auto bounds = ZTRY(optional_bounds_arg(ctx, "bounds"));
  auto parked = ZTRY(ctx.optional_arg<bool>("parked"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto [views, host] = parts(ctx);
  const bool park = parked.value_or(false);

  std::optional<std::string> target;  // the target view's label
  std::optional<std::string> wanted;
  // Without both a tab and bounds, `target` and `wanted` stay empty, and the call hides the views
  // and clears the shown tab.
  if (tab && bounds) {
    const std::string label = ZTRY(label_for(*tab));
    const auto labels = host->labels();
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) {
      // An existing view is only moved: `url` is ignored, and changing the address is
      // navigate_body's work.
      LogicalRect rect = logical_rect(main_rect(*host), *bounds).rect;
      // Parking puts the view's right edge 64 left of the window: a width of 800 gives x = -864.
      if (park) rect.x = -64 - rect.width;
      // navigate_body reads this rectangle when it has to rebuild the view.
      views->lock()->view_rects.insert_or_assign(*tab, rect);
      ZTRY_STATUS(host->set_bounds(label, rect));
    } else {
      if (park) return Error("no page to park");
      if (!url) return Error("no address to open");
      auto address = ZTRY(checked_address(*views, *tab, *url));
      ZTRY_STATUS(host->install());
      ZTRY_STATUS(create_view(ctx.app(), *views, *host, *tab, address, *bounds));
    }
    target = label;
    wanted = *tab;
  }
  // The tab is already the shown one, so a repeated call does no more than move its view. It also
  // ends a call to show nothing when nothing is shown.
  if (views->lock()->shown_tab == wanted) return Json(nullptr);
  // The new view is shown before the others are hidden, and a failure here leaves them and the
  // recorded tab as they were.
  if (target) ZTRY_STATUS(host->show(*target));

  // The labels are copied out under the lock so that it is not held during the host calls below.
  std::vector<std::string> held;
  {
    auto guard = views->lock();
    for (const auto& t : guard->capture_held)
      if (auto l = label_for(t)) held.push_back(l.value());
  }
  for (const auto& label : browser_views(*host)) {
    // Views held for a capture stay visible. An empty `target` equals no label, so then the rest
    // are all hidden.
    if (label == target || std::find(held.begin(), held.end(), label) != held.end()) continue;
    (void)host->hide(label);
  }
  auto guard = views->lock();
  // Recorded last, once the host has done its part.
  set_shown(*views, *guard, wanted);
  return Json(nullptr);
}

CommandResult navigate_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto url = ZTRY(ctx.arg<std::string>("url"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto [views, host] = parts(ctx);
  auto address = ZTRY(checked_address(*views, tab, url));
  const std::string label = ZTRY(view(*host, tab));
  const auto new_origin = loopback_origin(address);
  std::optional<web_url::Origin> current;
  {
    auto guard = views->lock();
    if (auto it = guard->local_pages.find(tab); it != guard->local_pages.end()) current = it->second.origin();
    // Dropped on both paths below, whether the view is reused or replaced.
    guard->load_marks.erase(tab);
  }
  // Both are empty when the tab goes from one public page to another, which also keeps the view.
  // Two different local origins do not match, so moving between them needs a new view.
  if (current == new_origin) {
    ZTRY_STATUS(host->navigate(label, address.href()));
    return Json(nullptr);
  }
  // A view's proxy and profile are fixed when it is made: crossing between
  // the granted origin and the public web needs a new view in its place.
  std::optional<LogicalRect> rect;
  {
    auto guard = views->lock();
    if (auto it = guard->view_rects.find(tab); it != guard->view_rects.end()) rect = it->second;
  }
  // Checked before the old view is closed, so a tab whose place is unknown keeps its page.
  if (!rect) return Error("no page bounds");
  const LogicalRect main = ZTRY(host->main_view_rect());
  // The recorded rectangle includes the main view's offset, while create_view takes bounds
  // relative to that view: x = 300 with the main view at 50 gives 250. The main view's width
  // serves as the viewport width because these values are already logical pixels.
  const ViewBounds bounds{rect->x - main.x, rect->y - main.y, rect->width, rect->height, main.width};
  // The new view takes the same label, so the old one has to go first.
  ZTRY_STATUS(close_view(*views, *host, label));
  {
    // Declared before the guard and so destroyed after it: the old local page is cleaned up once
    // the lock is released, and only after its view was closed.
    std::optional<LocalPage> dropped;
    auto guard = views->lock();
    if (auto it = guard->local_pages.find(tab); it != guard->local_pages.end()) {
      dropped.emplace(std::move(it->second));
      guard->local_pages.erase(it);
    }
  }
  ZTRY_STATUS(create_view(ctx.app(), *views, *host, tab, address, bounds));
  // The lock lasts only for this comparison. A tab that was not the shown one is hidden again, so
  // rebuilding it does not bring it to the front.
  if (views->lock()->shown_tab == tab)
    ZTRY_STATUS(host->show(label));
  else
    (void)host->hide(label);
  return Json(nullptr);
}

CommandResult open_background_body(CommandContext& ctx) {
  auto tab = ZTRY(ctx.arg<std::string>("tabId"));
  auto url = ZTRY(ctx.arg<std::string>("url"));
  auto bounds = ZTRY(bounds_arg(ctx, "bounds"));
  ZTRY_STATUS(require_main_caller(ctx));
  auto [views, host] = parts(ctx);
  const std::string label = ZTRY(label_for(tab));
  const auto labels = host->labels();
  // A tab that already has a view is left untouched and counts as success, without its address
  // being checked.
  if (std::find(labels.begin(), labels.end(), label) != labels.end()) return Json(nullptr);
  auto address = ZTRY(checked_address(*views, tab, url));
  ZTRY_STATUS(host->install());
  ZTRY_STATUS(create_view(ctx.app(), *views, *host, tab, address, bounds));
  // A background tab must not be left visible, so a view that cannot be hidden is closed again.
  if (auto hidden = host->hide(label); !hidden) {
    (void)close_view(*views, *host, label);
    // The caller gets the error from hiding; the result of closing is dropped.
    return std::move(hidden).take_error();
  }
  return Json(nullptr);
}

}  // namespace

// Fills the table with the commands above and three short ones written in place, then adds the
// page commands to the same table.
void register_commands(framework::CommandTable& table) {
  table.add("browser_view_supported", CommandMode::Sync, [](CommandContext&) -> CommandResult { return Json(true); });
  table.add("browser_view_layered", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(require_main_caller(ctx));
    return Json(false);
  });
  table.add("browser_view_input", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    // The value is not used; reading it makes a call with a missing or wrong argument fail.
    ZTRY(ctx.arg<bool>("blocked"));
    auto exclude = ZTRY(ctx.arg<std::vector<Json>>("exclude"));
    // The rectangles are checked and then dropped, so a malformed one is still reported.
    for (const auto& item : exclude)
      if (auto b = read_view_bounds(item); !b) return Error(ctx.invalid_args("exclude", b.error()));
    ZTRY_STATUS(require_main_caller(ctx));
    // Nothing of the web interface can be drawn over a view here, so there
    // is no input region to keep.
    return Json(nullptr);
  });
  table.add("browser_view_close", CommandMode::Sync, close_body);
  table.add("browser_view_zoom", CommandMode::Sync, zoom_body);
  table.add("browser_view_action", CommandMode::Sync, action_body);
  table.add("browser_view_grant", CommandMode::Sync, grant_body);
  table.add("browser_view_show", CommandMode::Async, show_body);
  table.add("browser_view_navigate", CommandMode::Async, navigate_body);
  table.add("browser_view_open_background", CommandMode::Async, open_background_body);
  register_page_commands(table);
}

}  // namespace zelvo::browser_webview
