// Making a tab's view: its local page when it opens a granted loopback
// origin, its profile and proxy, its place, and the URL poll with the first
// view.

#include <stdlib.h>

#include "browser_webview/page_address_policy.hpp"
#include "browser_webview/views.hpp"
#include "framework/runtime.hpp"
#include "util/os_error.hpp"

namespace zelvo::browser_webview {

namespace {

// A private folder (mode 0700) with a random name for a local page's data.
Result<std::filesystem::path> make_profile_folder(const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path(ec) : root;
  if (ec) return util::system_error(ec);
  std::string pattern = (base / "zelvo-page-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return util::last_system_error();
  return std::filesystem::path(pattern);
}

Result<LocalPage> make_local_page(const ViewsSettings& settings, const web_url::Origin& origin) {
  auto proxy = ZTRY(settings.local_proxy(origin));
  // A failed folder drops the proxy made just before, which stops it.
  auto folder = ZTRY(make_profile_folder(settings.temp_root));
  return LocalPage(origin, std::move(proxy), std::move(folder));
}

}  // namespace

Status create_view(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab_id,
                   const web_url::Url& address, const ViewBounds& bounds) {
  const std::string label = ZTRY(label_for(tab_id));
  const std::string tab(tab_id);

  std::optional<LocalPage> local;
  if (auto origin = loopback_origin(address)) local.emplace(ZTRY(make_local_page(views.settings(), *origin)));

  NewView spec;
  spec.label = label;
  spec.tab_id = tab;
  if (local) {
    spec.proxy_url = browser_proxy::proxy_url(local->proxy().address());
    spec.private_folder = local->profile();
    spec.local_origin = local->origin();
  } else {
    auto global = ZTRY(views.settings().global_proxy());
    spec.proxy_url = browser_proxy::proxy_url(global);
  }
  std::optional<LogicalRect> main_rect;
  if (auto r = host.main_view_rect()) main_rect = r.value();
  spec.rect = logical_rect(main_rect, bounds).rect;

  // On a failure the host leaves nothing of the view behind, and the local
  // page goes with this scope.
  ZTRY_STATUS(host.create(spec));

  bool muted = false;
  {
    auto guard = views.lock();
    muted = guard->muted_tabs.count(tab) > 0;
  }
  if (muted) (void)host.apply_mute(label, true);
  if (local) {
    std::optional<LocalPage> replaced;
    auto guard = views.lock();
    auto it = guard->local_pages.find(tab);
    if (it != guard->local_pages.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(*local);
    } else {
      guard->local_pages.emplace(tab, std::move(*local));
    }
  }
  // A page that cannot be opened reports itself through the page handlers.
  (void)host.navigate(label, address.href());

  bool start_poll = false;
  {
    auto guard = views.lock();
    guard->view_rects.insert_or_assign(tab, spec.rect);
    start_poll = !guard->poll_started;
    guard->poll_started = true;
  }
  if (start_poll) {
    window_changed(views, host, std::nullopt);
    auto shared_views = app.state().get<BrowserViews>();
    auto shared_host = app.state().get<ViewHost>();
    if (shared_views && shared_host) {
      // The poll holds the application: it ends before the application goes.
      app.on_teardown([shared_views] { shared_views->end_poll(); });
      framework::Runtime::instance().spawn([&app, shared_views, shared_host] {
        run_url_poll(app, shared_views, shared_host);
      });
    }
  }
  return ok();
}

}  // namespace zelvo::browser_webview
