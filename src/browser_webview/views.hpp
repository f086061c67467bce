#pragma once
// The browser tabs' view manager, without a display: tab ids and view
// labels, the web interface's rectangles, making and closing a tab's view,
// the browser event and the URL poll, and the page handlers' decisions.
// Everything that touches GTK goes through `ViewHost`, shared state that the
// GTK application implements (browser_linux) and tests fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_webview/views_state.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_webview {

inline constexpr std::string_view kLabelPrefix = "zelvo-browser-";
inline constexpr std::string_view kBrowserEvent = "zelvo-browser";
inline constexpr std::string_view kInvalidTabId = "invalid tab id";
inline constexpr std::string_view kNoSuchTab = "no such tab";
inline constexpr std::size_t kMaxAddressBytes = 8192;
inline constexpr std::size_t kMaxIconBytes = 2048;
inline constexpr std::size_t kMaxTitleChars = 1024;

// What a new tab view is made with.
struct NewView {
  std::string label;
  std::string tab_id;
  // The view's data: the shared browser profile, or a local page's folder.
  std::optional<std::filesystem::path> private_folder;
  std::string proxy_url;
  LogicalRect rect;
  // The granted origin of the view's local page, when it has one; the page
  // handlers keep a local page on it.
  std::optional<web_url::Origin> local_origin;
};

// Facts about the main window; a fact that could not be read is none.
struct WindowFacts {
  bool exists = true;
  std::optional<bool> focused;
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// The GTK side of the browser views. Every call may come from any thread but
// the GTK thread; each waits for the GTK thread at most 5 seconds.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // Makes sure the overlay host exists on the main window.
  virtual Status install() = 0;
  // Makes the tab's view hidden, with its profile, proxy and page handlers,
  // showing "about:blank", and attaches it to the host at `rect`. On a failure
  // nothing of it is left.
  virtual Status create(const NewView& view) = 0;
  // Takes the view out of the host and closes it.
  virtual Status close(std::string_view label) = 0;
  virtual Status set_bounds(std::string_view label, const LogicalRect& rect) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, const std::string& url) = 0;
  virtual Status set_zoom(std::string_view label, double zoom) = 0;
  // "back", "forward", "stop": posted without waiting; "reload", "focus";
  // "blur" gives the focus back to the main web view.
  virtual Status action(std::string_view label, std::string_view action) = 0;
  // Posted without waiting.
  virtual Status apply_mute(std::string_view label, bool muted) = 0;
  // Every web view's label, in creation order.
  virtual std::vector<std::string> labels() = 0;
  // The view's current address; an error when it has none.
  virtual Result<std::string> uri(std::string_view label) = 0;
  // The main web view's rectangle inside the main window, logical pixels.
  virtual Result<LogicalRect> main_view_rect() = 0;
  virtual WindowFacts window_facts() = 0;
  // Evaluates `script` in the view, in the shell's own script world with an
  // answer of at most `answer_limit` characters, then reads the engine's
  // back and forward state, and calls `done` once with the script's answer
  // (its JSON text, or the error) and the two flags, on the GTK thread.
  // Returns at once. A view that is gone answers an error.
  virtual void history_state(std::string_view label, std::string script, std::size_t answer_limit,
                             std::function<void(Result<std::string> answer, bool back, bool forward)> done) = 0;
};

// ---- tab ids and labels ----

// "zelvo-browser-" + the tab id; "invalid tab id" unless the id is 1 to 64
// ASCII letters, digits, "-" or "_".
Result<std::string> label_for(std::string_view tab_id);
// The tab id of a browser view's label; none for other labels.
std::optional<std::string> tab_of_label(std::string_view label);

// ---- rectangles ----

// The web interface's rectangle of a tab, in its own CSS pixels, with its
// viewport's width.
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
};
// An object with the five number keys (others ignored, none twice) or an
// array of the five numbers.
Result<ViewBounds> read_view_bounds(const framework::Json& value);

struct ScaledRect {
  LogicalRect rect;
  bool scaled = false;
};
// The tab's rectangle in the main window: the bounds scaled by the main web
// view's width over the viewport's width, offset by the main web view's
// position; each size at least 1. Without the main web view's rectangle,
// the bounds as they are.
ScaledRect logical_rect(const std::optional<LogicalRect>& main_view, const ViewBounds& bounds);

// ---- the shared state ----

// Records the shown tab and, when it changed, bumps the gate and wakes the
// poll. The caller holds the views lock (`state` is its record).
void set_shown(BrowserViews& views, ViewsState& state, std::optional<std::string> tab);
// Re-reads whether the main window is active (focused, visible, not
// minimized; a fact that could not be read counts in favour) and publishes
// the gate only when that changed.
void window_changed(BrowserViews& views, ViewHost& host, std::optional<bool> focused);
// The same for the application's registered views and host; nothing before
// both are registered. Called when the main window's focus, size or
// visibility changes.
void window_changed(framework::AppHandle& app, std::optional<bool> focused);
// Detaches and closes the view, then drops the tab's local page.
Status close_view(BrowserViews& views, ViewHost& host, std::string_view label);
// Closes every browser view at exit, logging the ones that fail, and ends
// the URL poll.
void close_all_at_exit(BrowserViews& views, ViewHost& host);
void close_all_at_exit(framework::AppHandle& app);
// The labels of every browser view, in creation order.
std::vector<std::string> browser_views(ViewHost& host);
// The tab's view label, when the tab has a view.
Result<std::string> view(ViewHost& host, std::string_view tab_id);

// ---- making a view ----

// Makes the tab's view for `address` at the tab's rectangle: a local page
// (own proxy, private profile folder) for a loopback origin, else the shared
// profile and the global proxy. Starts the URL poll with the first view.
Status create_view(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab_id,
                   const web_url::Url& address, const ViewBounds& bounds);

// ---- the browser event ----

// The compact JSON text of one "zelvo-browser" payload.
std::string load_event(std::string_view tab, std::string_view url, bool loading);
std::string title_event(std::string_view tab, std::string_view title);
std::string url_event(std::string_view kind, std::string_view tab, std::string_view url);  // url, newTab, refused, external
std::string history_event(std::string_view tab, bool back, bool forward, const std::optional<std::string>& icon);
std::string failed_event(std::string_view tab, std::string_view error);
void emit_browser_event(framework::AppHandle& app, std::string payload);

// The history script and what its answer gives: the page's icon address
// when it is a public http(s) address of at most 2048 bytes; none for an
// answer over `kMaxHistoryAnswerChars`, which the script cuts in the page
// and the shell refuses. An error for a malformed answer (no "history"
// then).
inline constexpr std::size_t kMaxHistoryAnswerChars = 64 * 1024;
extern const std::string_view kHistoryScript;
Result<std::optional<std::string>> history_icon(const Result<std::string>& answer);

// Asks the view for its history state and emits "history" later. At most
// one refresh per tab is in flight; requests meanwhile leave one more to
// run when it ends.
void refresh_history(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string tab);

// One step of the URL poll (on the main thread), and the poll itself: a
// task that posts a step every period while a tab is shown in an active
// window, never waits for one, and ends when the gate closes or the
// application goes (`BrowserViews::end_poll`), never reaching it after.
void poll_url(framework::AppHandle& app, BrowserViews& views, ViewHost& host);
void run_url_poll(framework::AppHandle& app, std::shared_ptr<BrowserViews> views, std::shared_ptr<ViewHost> host);

// ---- page handlers (GTK thread) ----

enum class LoadEvent { Started, Finished };
void on_page_load(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab,
                  std::string_view uri, LoadEvent event);
void on_title(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab,
              std::string_view title);
// Whether the view may go to `uri` and, when not, the "external" or
// "refused" event due. The event is for a navigation of the top frame only:
// a frame's load is refused without one (`frame_shows_script` tells them
// apart, since the engine does not).
struct NavigationVerdict {
  bool allowed = false;
  std::optional<std::string> event;
};
NavigationVerdict decide_navigation(std::string_view tab, const std::optional<web_url::Origin>& local_origin,
                                    std::string_view uri);
// A script for the shell's world in the view's top frame that answers true
// when a frame of the page (or of its same-origin frames) is there to show
// `uri`, so that its load was the frame's, not the top frame's navigation.
std::string frame_shows_script(std::string_view uri);
// A page's request for a window: sends "newTab" or "external" as due; the
// window itself is always refused.
void on_new_window(framework::AppHandle& app, std::string_view tab, bool local_page, std::string_view uri);

// The first `max_chars` Unicode characters of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// ---- commands ----

inline constexpr std::string_view kNotAllowedFromWebview = "not allowed from this webview";
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::browser_webview
