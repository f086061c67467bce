/*
 * Shows browser views as children of the main window's overlay and keeps one record per view
 * label. Installing finds the overlay and must come first; attaching moves a view into it, and
 * detaching takes it out again. Bounds and fullscreen state sit in cells shared with the signal
 * handlers: a change is written there and a resize queued, upon which GTK asks the placement
 * handler for the new rectangle. The record has no lock, so the step functions and detach belong
 * on the GTK thread, and the functions taking an application carry them there.
 */
#include "browser_linux/host.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "browser_webview/page_json.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/native.hpp"

namespace zelvo::browser_linux {

namespace {

constexpr std::string_view kLabelPrefix = "zelvo-browser-";

// Shared by a page's record, its placement handler and its fullscreen
// handlers; all on the GTK thread.
struct PageCells {
  // Kept unchanged during fullscreen, so leaving it brings back the latest bounds, including those
  // set meanwhile.
  Bounds bounds;
  bool fullscreen = false;
};

struct AllocationData {
  GtkWidget* view = nullptr;  // not held: the page record holds it
  std::shared_ptr<PageCells> cells;
};

// One per connected signal, owned by that connection. It stays at one heap address because GLib
// tracks a weak reference by its location.
struct FullscreenData {
  std::shared_ptr<PageCells> cells;
  GWeakRef overlay;
  bool value = false;
};

struct Page {
  framework::GObjectPtr<GtkWidget> view;
  std::shared_ptr<PageCells> cells;
  // The handler sits on the overlay and not on the view, so it would outlive the view's removal;
  // detach needs this id to disconnect it.
  gulong placement_handler = 0;
};

struct Host {
  GtkOverlay* overlay = nullptr;  // the main window's, which outlives its views
  // The transparent comparison allows lookups by string view without building a string.
  std::map<std::string, Page, std::less<>> pages;
};

// Only ever touched on the GTK thread.
std::optional<Host>& host() {
  static std::optional<Host> instance;
  return instance;
}

// Converting a double outside the range of int is undefined, so the limits are tested before the
// cast. 10.5 gives 11, -10.5 gives -11, and 1e12 gives the largest int.
int clamp_pixels(double v, int nan_value) {
  if (std::isnan(v)) return nan_value;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

// Each attached page has its own handler on the same overlay, so this is also asked about other
// children. FALSE passes the question on to the next handler, while TRUE ends it with the
// rectangle filled in.
gboolean position_child(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
  auto* d = static_cast<AllocationData*>(data);
  if (!allocation || child != d->view) return FALSE;
  *allocation = placement(d->cells->bounds, d->cells->fullscreen, gtk_widget_get_allocated_width(GTK_WIDGET(overlay)),
                          gtk_widget_get_allocated_height(GTK_WIDGET(overlay)));
  return TRUE;
}

void free_allocation_data(gpointer data, GClosure*) { delete static_cast<AllocationData*>(data); }

gboolean on_fullscreen(WebKitWebView*, gpointer data) {
  auto* d = static_cast<FullscreenData*>(data);
  d->cells->fullscreen = d->value;
  // Gives a strong reference, or null when the overlay is gone, so the overlay cannot vanish
  // during the call and must be released afterwards.
  if (GtkWidget* overlay = GTK_WIDGET(g_weak_ref_get(&d->overlay))) {
    gtk_widget_queue_resize(overlay);
    g_object_unref(overlay);
  }
  // Not handled: WebKit goes on with its own fullscreen handling.
  return FALSE;
}

void free_fullscreen_data(gpointer data, GClosure*) {
  auto* d = static_cast<FullscreenData*>(data);
  g_weak_ref_clear(&d->overlay);
  delete d;
}

// Both fullscreen signals use the same handler and differ only in the value they store. The
// connection owns the data and frees it when it ends.
void connect_fullscreen(GtkWidget* view, GtkOverlay* overlay, const std::shared_ptr<PageCells>& cells, bool value,
                        const char* signal) {
  auto* d = new FullscreenData{cells, {}, value};
  g_weak_ref_init(&d->overlay, overlay);
  g_signal_connect_data(view, signal, G_CALLBACK(on_fullscreen), d, free_fullscreen_data, GConnectFlags(0));
}

}  // namespace

// Fullscreen ignores the bounds and fills the overlay. Width and height are at least 1 in both
// cases: 0, a negative number or NaN gives 1, while NaN as a position gives 0.
GdkRectangle placement(const Bounds& b, bool fullscreen, int overlay_width, int overlay_height) {
  if (fullscreen) return GdkRectangle{0, 0, std::max(overlay_width, 1), std::max(overlay_height, 1)};
  return GdkRectangle{clamp_pixels(b.x, 0), clamp_pixels(b.y, 0), std::max(clamp_pixels(b.width, 1), 1),
                      std::max(clamp_pixels(b.height, 1), 1)};
}

Status install_step(WebKitWebView* main_view) {
  // A repeated install succeeds and keeps the first overlay with its pages.
  if (host()) return ok();
  GtkWidget* parent = main_view ? gtk_widget_get_parent(GTK_WIDGET(main_view)) : nullptr;
  if (!parent || !GTK_IS_OVERLAY(parent)) return Error(std::string(kNoOverlay));
  host().emplace(Host{GTK_OVERLAY(parent), {}});
  return ok();
}

bool host_installed() { return host().has_value(); }

// All checks come before the first change, so an error leaves the view where it was. On success
// the view is in the overlay but still hidden, as it is not shown again here.
Status attach_step(WebKitWebView* view, std::string_view label, Bounds bounds) {
  auto& h = host();
  if (!h) return Error(std::string(kNotInitialized));
  if (h->pages.count(label)) return Error(std::string(kAlreadyAttached));
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (!parent || !GTK_IS_CONTAINER(parent)) return Error(std::string(kNoParent));

  Page page;
  // Removing a widget drops its container's reference, which may be the last one, so the record
  // takes its own first.
  page.view = framework::hold_ref(widget);
  gtk_widget_hide(widget);
  gtk_container_remove(GTK_CONTAINER(parent), widget);

  page.cells = std::make_shared<PageCells>();
  page.cells->bounds = bounds;
  connect_fullscreen(widget, h->overlay, page.cells, true, "enter-fullscreen");
  connect_fullscreen(widget, h->overlay, page.cells, false, "leave-fullscreen");
  // Connected before the view joins the overlay, so that its first placement already follows the
  // bounds.
  page.placement_handler =
      g_signal_connect_data(h->overlay, "get-child-position", G_CALLBACK(position_child),
                            new AllocationData{widget, page.cells}, free_allocation_data, GConnectFlags(0));

  gtk_widget_set_hexpand(widget, FALSE);
  gtk_widget_set_vexpand(widget, FALSE);
  gtk_overlay_add_overlay(h->overlay, widget);
  // Keeps pointer input over the view with the view, instead of letting it fall through to the
  // content below.
  gtk_overlay_set_overlay_pass_through(h->overlay, widget, FALSE);
  h->pages.insert_or_assign(std::string(label), std::move(page));
  gtk_widget_queue_resize(GTK_WIDGET(h->overlay));
  return ok();
}

Status set_bounds_step(WebKitWebView* view, std::string_view label, Bounds bounds) {
  auto& h = host();
  if (!h) return Error(std::string(kNotInitialized));
  auto it = h->pages.find(label);
  // The label alone is not enough: a record that belongs to another widget under the same label
  // counts as not attached.
  if (it == h->pages.end() || it->second.view.get() != GTK_WIDGET(view)) return Error(std::string(kNotAttached));
  it->second.cells->bounds = bounds;
  gtk_widget_queue_resize(GTK_WIDGET(h->overlay));
  return ok();
}

void detach(std::string_view label) {
  auto& h = host();
  if (!h) return;
  auto it = h->pages.find(label);
  if (it == h->pages.end()) return;
  // The record is moved out before the erase, so its reference keeps the widget alive until the
  // function returns. The fullscreen handlers stay connected to the view and remain valid, because
  // they share ownership of the cells.
  Page page = std::move(it->second);
  h->pages.erase(it);
  g_signal_handler_disconnect(h->overlay, page.placement_handler);
  GtkWidget* widget = page.view.get();
  gtk_widget_hide(widget);
  // The view may have been moved or removed already, and only an actual child may be taken out of
  // the overlay.
  if (gtk_widget_get_parent(widget) == GTK_WIDGET(h->overlay)) gtk_container_remove(GTK_CONTAINER(h->overlay), widget);
}

bool is_fullscreen(std::string_view label) {
  auto& h = host();
  if (!h) return false;
  auto it = h->pages.find(label);
  return it != h->pages.end() && it->second.cells->fullscreen;
}

WebKitWebView* tab_webview(framework::App& app, std::string_view tab_id) {
  std::string label(kLabelPrefix);
  label += tab_id;
  return framework::native_webview(app, label);
}

// Adapts a step without a value to the waiting template, which carries a result: success becomes a
// placeholder true, and an error passes through unchanged.
Status run_on_gtk(framework::AppHandle& app, std::function<Status()> step, std::chrono::milliseconds wait) {
  auto r = run_on_gtk<bool>(
      app,
      [step = std::move(step)]() -> Result<bool> {
        auto s = step();
        if (!s) return std::move(s).take_error();
        return true;
      },
      wait);
  if (!r) return std::move(r).take_error();
  return ok();
}

Status install(framework::App& app) {
  return run_on_gtk(app, [&app]() -> Status { return install_step(framework::native_webview(app, "main")); });
}

Status attach(framework::App& app, std::string label, Bounds bounds) {
  // The view is looked up inside the step, on the GTK thread, because it may close between the
  // request and its turn.
  return run_on_gtk(app, [&app, label = std::move(label), bounds]() -> Status {
    WebKitWebView* view = framework::native_webview(app, label);
    if (!view) return Error(std::string(kViewClosed));
    return attach_step(view, label, bounds);
  });
}

Status set_bounds(framework::App& app, std::string label, Bounds bounds) {
  return run_on_gtk(app, [&app, label = std::move(label), bounds]() -> Status {
    WebKitWebView* view = framework::native_webview(app, label);
    if (!view) return Error(std::string(kNotAttached));
    return set_bounds_step(view, label, bounds);
  });
}

// Returns without waiting, so the view can still be attached for a moment afterwards.
void post_detach(framework::App& app, std::string label) {
  app.post_to_main([label = std::move(label)] { detach(label); });
}

framework::App::ScriptRun shell_script_run(std::size_t answer_limit) {
  return framework::App::ScriptRun{std::string(browser_webview::kShellScriptWorld), answer_limit};
}

framework::App::ScriptRun page_script_run(std::size_t answer_limit) {
  return framework::App::ScriptRun{std::string(), answer_limit};
}

// Blocks the caller until the script answers or the wait ends. It must not run on the GTK thread,
// where the evaluation has to start while this function waits.
Result<nlohmann::ordered_json> eval_json(framework::App& app, std::string label, std::string script,
                                         std::chrono::milliseconds wait, std::size_t answer_limit) {
  using Answer = std::optional<std::string>;
  OneShot<Result<Answer>> answer;
  // The closure owns its strings and a sender, since it may still run after a time-out has ended
  // this call.
  app.post_to_main([&app, label = std::move(label), script = std::move(script), sender = answer.sender(),
                    answer_limit]() mutable {
    // On the GTK thread the evaluation starts at once: a view that is there
    // now is the one the engine runs the script in, so a failure it reports
    // later is the script's, and the script ended without an answer. A view
    // that is gone keeps the framework's own text, and an answer over the
    // limit is refused as such.
    const bool view_present = framework::native_webview(app, label) != nullptr;
    app.evaluate(label, std::move(script), page_script_run(answer_limit), [sender, view_present](Result<std::string> r) {
      if (r) {
        sender.send(Answer(std::move(r).value()));
      } else if (view_present && r.failure().kind != ErrorKind::TooLarge) {
        // An empty answer is a success without text, so it goes on to the decoder and not to the
        // error return below.
        sender.send(Answer());
      } else {
        sender.send(std::move(r).take_error());
      }
    });
  });
  switch (answer.wait_for(wait)) {
    case OneShot<Result<Answer>>::Outcome::Answered:
      break;
    case OneShot<Result<Answer>>::Outcome::Closed:
      return Error(std::string(kChannelClosed));
    case OneShot<Result<Answer>>::Outcome::TimedOut:
      return Error(std::string(kPageDidNotAnswer));
  }
  auto text = answer.take();
  if (!text) return std::move(text).take_error();
  return browser_webview::decode_eval_answer(text.value());
}

void on_browser_context(framework::App& app, std::function<void(WebKitWebContext*)> hook) {
  framework::on_profile_context(app, std::move(hook));
}

}  // namespace zelvo::browser_linux
