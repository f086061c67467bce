/*
 * Makes the browser tabs' WebKit views, drives them and reports what their pages do. Calls on the
 * host mostly become steps on the GTK thread that look the view up by label, act on it and answer
 * a status. In the other direction, signal handlers connected while a view is made pass its
 * navigations, loads and titles to the shared `bw` functions. `install` comes before `create`,
 * because a new view is attached to the overlay that `install` records. `create` leaves the view
 * hidden and without a page, so `navigate` and `show` follow it.
 */
#include "browser_linux/view_host.hpp"

#include <utility>

#include "browser_linux/host.hpp"
#include "framework/native.hpp"

namespace zelvo::browser_linux {

namespace bw = browser_webview;

namespace {

// The frame check answers a boolean.
constexpr std::size_t kFrameAnswerLimit = 16;

// What a view's page handlers know, fixed when the view is made.
struct PageHandlers {
  framework::App* app = nullptr;
  std::shared_ptr<bw::BrowserViews> views;
  // Borrowed like `app`: the handlers keep neither alive, so both must outlast the view's signals.
  // `views` is shared and does stay alive.
  bw::ViewHost* host = nullptr;
  std::string tab;
  // Set only for a tab that shows a local page. Navigation verdicts are made against it, and its
  // mere presence is passed along with new-window requests.
  std::optional<web_url::Origin> local_origin;
  // A load has started whose address is not reported yet: the engine names
  // the new address only after the start, with the "uri" notification or at
  // the latest at the commit.
  std::shared_ptr<bool> start_pending = std::make_shared<bool>(false);
};

// GLib calls this when a handler's closure goes away, for instance with the view. Each connection
// owns its own `PageHandlers`, so each delete frees a separate object.
void free_handlers(gpointer data, GClosure*) { delete static_cast<PageHandlers*>(data); }

// The engine asks the same question for the top frame's navigations and
// for every frame's load, and does not say which it is. Both are refused
// alike; only a navigation of the top frame tells the web interface (which
// asks the user about it), so the page is asked, in the shell's own world,
// whether one of its frames is there to show the address.
void report_if_top_frame(PageHandlers& h, std::string target, std::string event) {
  const std::string label = std::string(bw::kLabelPrefix) + h.tab;
  framework::App& app = *h.app;
  // The answer comes later, when the view and its handlers may be gone. The callback therefore
  // holds the application and the event text, never `h`.
  app.evaluate(label, bw::frame_shows_script(target), shell_script_run(kFrameAnswerLimit),
               [&app, event = std::move(event)](Result<std::string> answer) {
                 // Only a plain "false" (no frame shows the address) counts as a top-frame
                 // navigation. A failed evaluation or any other answer drops the event; the
                 // navigation stays refused either way.
                 if (answer && answer.value() == "false") bw::emit_browser_event(app, event);
               });
}

// Returning TRUE tells the engine that the decision was made here; FALSE leaves it to the engine's
// default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& h = *static_cast<PageHandlers*>(data);
  // This must come before the cast below: a response decision is a different type from a
  // navigation decision and has no navigation action to read.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The engine never opens a window of its own; the web interface decides.
    bw::on_new_window(*h.app, h.tab, h.local_origin.has_value(), target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto verdict = bw::decide_navigation(h.tab, h.local_origin, target);
  if (verdict.allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A refusal without an event stays silent. `target` points into the engine's request, so it is
  // copied before the asynchronous question is asked.
  if (verdict.event) report_if_top_frame(h, std::string(target), std::move(*verdict.event));
  return TRUE;
}

void report_load(PageHandlers& h, WebKitWebView* view, bw::LoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  bw::on_page_load(*h.app, *h.views, *h.host, h.tab, uri, event);
}

// Reports one start per load, as soon as the address is known. Typically the start sets the mark,
// the "uri" notification takes it and reports Started, the commit finds it cleared and adds
// nothing, and the end reports Finished. If the address does not change, no notification comes and
// the commit reports the start instead.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& h = *static_cast<PageHandlers*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      *h.start_pending = true;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (std::exchange(*h.start_pending, false)) report_load(h, view, bw::LoadEvent::Started);
      break;
    case WEBKIT_LOAD_FINISHED:
      // A load can end without a commit, for example when it fails early. Reporting the pending
      // start here keeps Started ahead of Finished.
      if (std::exchange(*h.start_pending, false)) report_load(h, view, bw::LoadEvent::Started);
      report_load(h, view, bw::LoadEvent::Finished);
      break;
  }
}

// The address also changes without a load, as when a page's script rewrites its history entry. The
// mark is then not set and nothing is reported.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& h = *static_cast<PageHandlers*>(data);
  if (std::exchange(*h.start_pending, false)) report_load(h, view, bw::LoadEvent::Started);
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& h = *static_cast<PageHandlers*>(data);
  const char* title = webkit_web_view_get_title(view);
  bw::on_title(*h.app, *h.views, *h.host, h.tab, title ? title : "");
}

// A window the page opens by script: a tab request at most, never a window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& h = *static_cast<PageHandlers*>(data);
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  if (uri) bw::on_new_window(*h.app, h.tab, h.local_origin.has_value(), uri);
  // Null tells the engine that no new view was made, so the page's request opens nothing.
  return nullptr;
}

// Permission requests get no decision: the engine's default applies.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer) { return FALSE; }

// Must run before the view's first load, or the early load signals and the guard script would miss
// that page.
void connect_page(WebKitWebView* view, PageHandlers handlers) {
  auto connect = [&](const char* signal, GCallback callback) {
    // Every signal gets its own heap copy, but the copies share `start_pending` through its
    // pointer. That is how a mark set in "load-changed" is seen in "notify::uri"; a plain bool
    // would be separate in each copy.
    g_signal_connect_data(view, signal, callback, new PageHandlers(handlers), free_handlers, GConnectFlags(0));
  };
  connect("decide-policy", G_CALLBACK(on_decide_policy));
  connect("load-changed", G_CALLBACK(on_load_changed));
  connect("notify::uri", G_CALLBACK(on_uri_changed));
  connect("notify::title", G_CALLBACK(on_title_changed));
  connect("create", G_CALLBACK(on_create));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_autoptr(WebKitUserScript) guard =
      webkit_user_script_new(std::string(kPageGuardScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference, so `guard` may release ours at the end of the scope.
  webkit_user_content_manager_add_script(content, guard);
}

Status missing_view(std::string_view label) { return Error("web view " + std::string(label) + " not found"); }

class GtkViewHost final : public bw::ViewHost {
 public:
  GtkViewHost(framework::App& app, std::shared_ptr<bw::BrowserViews> views) : app_(app), views_(std::move(views)) {}

  Status install() override { return browser_linux::install(app_); }

  Status create(const bw::NewView& spec) override {
    // `spec` is captured by copy because the step can still run after the wait timed out and the
    // caller's object is gone.
    return run_on_gtk(app_, [this, spec]() -> Status {
      framework::WebviewConfig config;
      config.window_label = "main";
      config.label = spec.label;
      config.kind = framework::WebviewKind::Isolated;
      // No first page: the tab's own address is the view's first load. A
      // blank page loaded first could commit after that address was asked
      // for, on a profile whose engine processes were still starting, and
      // the tab stayed blank.
      config.url.clear();
      config.visible = false;
      framework::PageProfile profile;
      profile.proxy_url = spec.proxy_url;
      if (spec.private_folder) {
        profile.kind = framework::PageProfile::Kind::Private;
        profile.folder = *spec.private_folder;
      }
      config.profile = profile;
      ZTRY_STATUS(app_.create_webview(config));
      WebKitWebView* view = framework::native_webview(app_, spec.label);
      if (!view) return missing_view(spec.label);
      // Connected before the view is attached and before any address is loaded, so no page event
      // goes unheard.
      connect_page(view, PageHandlers{&app_, views_, this, spec.tab_id, spec.local_origin});
      auto attached = attach_step(view, spec.label, Bounds{spec.rect.x, spec.rect.y, spec.rect.width, spec.rect.height});
      // Closes the view again so that a failed `create` leaves no unattached view under this
      // label. The caller gets the attach error, whatever the closing answers.
      if (!attached) {
        (void)app_.close_webview(spec.label);
        return attached;
      }
      return ok();
    });
  }

  Status close(std::string_view label) override {
    return run_on_gtk(app_, [this, label = std::string(label)]() -> Status {
      // Out of the overlay first, then closed, so the host's record does not keep a view the
      // framework has already let go.
      detach(label);
      return app_.close_webview(label);
    });
  }

  Status set_bounds(std::string_view label, const bw::LogicalRect& r) override {
    return browser_linux::set_bounds(app_, std::string(label), Bounds{r.x, r.y, r.width, r.height});
  }

  Status show(std::string_view label) override {
    return on_view(label, [](WebKitWebView* view) { gtk_widget_show(GTK_WIDGET(view)); });
  }
  Status hide(std::string_view label) override {
    return on_view(label, [](WebKitWebView* view) { gtk_widget_hide(GTK_WIDGET(view)); });
  }
  Status navigate(std::string_view label, const std::string& url) override {
    // Success means that the load was requested, not that the page arrived; the outcome shows up
    // through the load signals.
    return on_view(label, [url](WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
  }
  Status set_zoom(std::string_view label, double zoom) override {
    return on_view(label, [zoom](WebKitWebView* view) { webkit_web_view_set_zoom_level(view, zoom); });
  }

  // "back", "forward" and "stop" answer success at once, even if the view turns out to be missing.
  // "reload" and "focus" wait and report a missing view. Any other text moves the keyboard focus
  // to the main web view and ignores `label`.
  Status action(std::string_view label, std::string_view action) override {
    if (action == "back" || action == "forward" || action == "stop") {
      app_.post_to_main([this, label = std::string(label), action = std::string(action)] {
        WebKitWebView* view = framework::native_webview(app_, label);
        if (!view) return;
        if (action == "back")
          webkit_web_view_go_back(view);
        else if (action == "forward")
          webkit_web_view_go_forward(view);
        else
          webkit_web_view_stop_loading(view);
      });
      return ok();
    }
    if (action == "reload") return on_view(label, [](WebKitWebView* view) { webkit_web_view_reload(view); });
    if (action == "focus") return on_view(label, [](WebKitWebView* view) { gtk_widget_grab_focus(GTK_WIDGET(view)); });
    return on_view("main", [](WebKitWebView* view) { gtk_widget_grab_focus(GTK_WIDGET(view)); });
  }

  Status apply_mute(std::string_view label, bool muted) override {
    app_.post_to_main([this, label = std::string(label), muted] {
      if (WebKitWebView* view = framework::native_webview(app_, label)) webkit_web_view_set_is_muted(view, muted);
    });
    return ok();
  }

  std::vector<std::string> labels() override {
    auto r = run_on_gtk<std::vector<std::string>>(
        app_, [this]() -> Result<std::vector<std::string>> { return app_.webview_labels(); });
    // A timeout or closed channel also gives an empty list, so callers cannot tell it from having
    // no views.
    return r ? std::move(r).value() : std::vector<std::string>{};
  }

  Result<std::string> uri(std::string_view label) override {
    return run_on_gtk<std::string>(app_, [this, label = std::string(label)]() -> Result<std::string> {
      WebKitWebView* view = framework::native_webview(app_, label);
      if (!view) return missing_view(label).take_error();
      const char* uri = webkit_web_view_get_uri(view);
      if (!uri) return Error("the page has no address");
      return std::string(uri);
    });
  }

  Result<bw::LogicalRect> main_view_rect() override {
    return run_on_gtk<bw::LogicalRect>(app_, [this]() -> Result<bw::LogicalRect> {
      WebKitWebView* view = framework::native_webview(app_, "main");
      GtkWindow* window = framework::native_window(app_, "main");
      if (!view || !window) return Error("window main not found");
      int x = 0, y = 0;
      // Maps the view's top left corner into window coordinates. A 1200 x 760 view below a 40
      // pixel bar gives x 0, y 40, width 1200, height 760. The call fails while either widget is
      // unrealized.
      if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &x, &y))
        return Error("the main web view is not placed yet");
      return bw::LogicalRect{double(x), double(y), double(gtk_widget_get_allocated_width(GTK_WIDGET(view))),
                             double(gtk_widget_get_allocated_height(GTK_WIDGET(view)))};
    });
  }

  bw::WindowFacts window_facts() override {
    bw::WindowFacts facts;
    auto info = app_.window_info("main");
    if (!info) {
      // The error text is the only sign of a missing window, so it must match the framework's
      // wording exactly. After any other failure the window counts as existing and the remaining
      // facts keep their defaults.
      facts.exists = info.error() != "window main not found";
      return facts;
    }
    facts.focused = info.value().focused;
    facts.visible = info.value().visible;
    facts.minimized = info.value().minimized;
    return facts;
  }

  void history_state(std::string_view label, std::string script, std::size_t answer_limit,
                     std::function<void(Result<std::string>, bool, bool)> done) override {
    app_.evaluate(label, std::move(script), shell_script_run(answer_limit),
                  [this, label = std::string(label), done](Result<std::string> answer) {
                    // Looked up again because the view may have been closed while the script ran.
                    // The two history flags come from the engine, so they are valid even when
                    // `answer` is an error.
                    WebKitWebView* view = framework::native_webview(app_, label);
                    if (!view) {
                      done(missing_view(label).take_error(), false, false);
                      return;
                    }
                    done(std::move(answer), webkit_web_view_can_go_back(view), webkit_web_view_can_go_forward(view));
                  });
  }

 private:
  template <class F>
  Status on_view(std::string_view label, F&& op) {
    // `op` runs only when the view exists. It must own what it captures, since the step may run
    // after this call has timed out.
    return run_on_gtk(app_, [this, label = std::string(label), op = std::forward<F>(op)]() -> Status {
      WebKitWebView* view = framework::native_webview(app_, label);
      if (!view) return missing_view(label);
      op(view);
      return ok();
    });
  }

  framework::App& app_;
  std::shared_ptr<bw::BrowserViews> views_;
};

}  // namespace

std::shared_ptr<bw::ViewHost> make_view_host(framework::App& app, std::shared_ptr<bw::BrowserViews> views) {
  return std::make_shared<GtkViewHost>(app, std::move(views));
}

}  // namespace zelvo::browser_linux
