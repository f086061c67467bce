/*
 * Maps tab ids to view labels and back, scales the web interface's rectangles into the main
 * window, and closes views along with the records tied to them. Changes of the shown tab or the
 * window's activity pass through `GateChannel::update`, which bumps a version that `wait`
 * compares, so a sleeping waiter wakes when there is news. At exit the views are closed first;
 * then `end_poll` bars further posts to the application and closes the gate.
 */
#include "browser_webview/views.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "logging/log.hpp"

namespace zelvo::browser_webview {

namespace {
constexpr const char* kViewsTarget = "zelvo_desktop::browser_webview";

bool tab_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

// ---- local pages ----

LocalPage::LocalPage(web_url::Origin origin, browser_proxy::LocalProxy proxy, std::filesystem::path profile)
    : origin_(std::move(origin)), proxy_(std::move(proxy)), profile_(std::move(profile)) {}

// Emptying the source's path hands over ownership of the folder: a plain move leaves a path
// unspecified, and the source's destructor could then delete the folder now in use here.
LocalPage::LocalPage(LocalPage&& other) noexcept
    : origin_(std::move(other.origin_)), proxy_(std::move(other.proxy_)), profile_(std::exchange(other.profile_, {})) {}

LocalPage& LocalPage::operator=(LocalPage&& other) noexcept {
  if (this != &other) {
    // Takes the current contents, so the old profile folder is removed when `old` leaves scope;
    // overwriting `profile_` directly would leave that folder on disk.
    LocalPage old(std::move(*this));
    origin_ = std::move(other.origin_);
    proxy_ = std::move(other.proxy_);
    profile_ = std::exchange(other.profile_, {});
  }
  return *this;
}

LocalPage::~LocalPage() {
  if (profile_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

// ---- the gate ----

PollGate GateChannel::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t GateChannel::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void GateChannel::update(const std::function<bool(PollGate&)>& change) {
  std::lock_guard lock(mutex_);
  // `change` runs with the mutex held, so it must not call back into this channel. Answering false
  // skips the wake-up but does not undo anything it wrote.
  if (!change(value_)) return;
  ++version_;
  cv_.notify_all();
}

GateChannel::Wake GateChannel::wait(std::uint64_t seen, std::optional<std::chrono::milliseconds> timeout) const {
  std::unique_lock lock(mutex_);
  // Comparing versions keeps a publication made before the wait from being lost: with `seen` 3 and
  // version 5 the wait returns at once, and both updates count as one wake-up. Closing takes
  // precedence over news.
  auto ready = [&] { return closed_ || version_ != seen; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return Wake::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  return closed_ ? Wake::Closed : Wake::Published;
}

void GateChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bool GateChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- the poll's reach ----

bool BrowserViews::reach_app(const std::function<void()>& reach) {
  // Held across `reach`, so `end_poll` waits for a post under way. `reach` must not call
  // `end_poll` itself, as the mutex is not recursive.
  std::lock_guard lock(poll_reach_mutex_);
  if (poll_ended_) return false;
  reach();
  return true;
}

bool BrowserViews::poll_ended() const { return poll_ended_.load(); }

void BrowserViews::end_poll() {
  {
    std::lock_guard lock(poll_reach_mutex_);
    poll_ended_ = true;
  }
  gate_.close();
}

void BrowserViews::on_tab_closed(std::function<void(const std::string& tab)> listener) {
  std::lock_guard lock(listeners_mutex_);
  tab_closed_listeners_.push_back(std::move(listener));
}

void BrowserViews::tab_closed(const std::string& tab) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // Listeners are called from a copy, outside the lock, so one of them may register another
    // without a deadlock.
    listeners = tab_closed_listeners_;
  }
  for (const auto& listener : listeners) listener(tab);
}

// ---- labels ----

Result<std::string> label_for(std::string_view tab_id) {
  if (tab_id.empty() || tab_id.size() > 64 || !std::all_of(tab_id.begin(), tab_id.end(), tab_char))
    return Error(std::string(kInvalidTabId));
  return std::string(kLabelPrefix) + std::string(tab_id);
}

std::optional<std::string> tab_of_label(std::string_view label) {
  // The `<=` also turns away the bare prefix, which carries no tab id.
  if (label.size() <= kLabelPrefix.size() || label.substr(0, kLabelPrefix.size()) != kLabelPrefix) return std::nullopt;
  return std::string(label.substr(kLabelPrefix.size()));
}

// ---- rectangles ----

Result<ViewBounds> read_view_bounds(const framework::Json& value) {
  constexpr std::string_view kShape = "invalid type: expected bounds with the numbers x, y, width, height and viewportWidth";
  ViewBounds b;
  // This order must match `names` below and the array form, since position alone links a value to
  // its field.
  double* fields[] = {&b.x, &b.y, &b.width, &b.height, &b.viewport_width};
  if (value.is_array()) {
    if (value.size() != 5) return Error(std::string(kShape));
    for (std::size_t i = 0; i < 5; ++i) {
      if (!value[i].is_number()) return Error(std::string(kShape));
      *fields[i] = value[i].get<double>();
    }
    return b;
  }
  if (!value.is_object()) return Error(std::string(kShape));
  constexpr std::string_view names[] = {"x", "y", "width", "height", "viewportWidth"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end()) return Error("missing field `" + std::string(names[i]) + "`");
    if (!it->is_number())
      return Error("invalid type: " + std::string(it->type_name()) + " for `" + std::string(names[i]) +
                   "`, expected a number");
    *fields[i] = it->get<double>();
  }
  // A key given twice never reaches here: the JSON reader keeps the last
  // one, and the bridge's own reader refuses duplicates before.
  return b;
}

ScaledRect logical_rect(const std::optional<LogicalRect>& main_view, const ViewBounds& b) {
  if (!main_view)
    return {LogicalRect{b.x, b.y, std::max(b.width, 1.0), std::max(b.height, 1.0)}, false};
  // Without a positive width on both sides the factor stays 1 and only the offset applies. A main
  // view at x 10, 1200 wide, over a viewport of 800 gives 1.5: x 100 lands at 160 and width 400
  // becomes 600.
  double factor = 1;
  bool scaled = false;
  if (main_view->width > 0 && b.viewport_width > 0) {
    factor = main_view->width / b.viewport_width;
    scaled = true;
  }
  return {LogicalRect{main_view->x + b.x * factor, main_view->y + b.y * factor, std::max(b.width * factor, 1.0),
                      std::max(b.height * factor, 1.0)},
          scaled};
}

// ---- shared state ----

void set_shown(BrowserViews& views, ViewsState& state, std::optional<std::string> tab) {
  if (state.shown_tab == tab) return;
  state.shown_tab = std::move(tab);
  const bool shown = state.shown_tab.has_value();
  views.gate().update([shown](PollGate& gate) {
    gate.tab_shown = shown;
    // Going from one tab straight to another leaves `tab_shown` true, so this counter is what
    // makes the value differ.
    ++gate.changes;
    return true;
  });
}

void window_changed(BrowserViews& views, ViewHost& host, std::optional<bool> focused_hint) {
  const WindowFacts facts = host.window_facts();
  if (!facts.exists) return;
  bool focused = true;
  // A hint of true overrides the host's reading. False or none falls back to that reading, so a
  // reported loss of focus is not enough by itself.
  if (focused_hint == true)
    focused = true;
  else
    focused = facts.focused.value_or(true);
  bool active = focused;
  if (active) active = facts.visible.value_or(true);
  if (active) active = !facts.minimized.value_or(false);
  views.gate().update([active](PollGate& gate) {
    if (gate.window_active == active) return false;
    gate.window_active = active;
    return true;
  });
}

void window_changed(framework::AppHandle& app, std::optional<bool> focused) {
  auto views = app.state().get<BrowserViews>();
  auto host = app.state().get<ViewHost>();
  if (views && host) window_changed(*views, *host, focused);
}

void close_all_at_exit(framework::AppHandle& app) {
  auto views = app.state().get<BrowserViews>();
  auto host = app.state().get<ViewHost>();
  if (views && host) close_all_at_exit(*views, *host);
}

Status close_view(BrowserViews& views, ViewHost& host, std::string_view label) {
  // The host may wait for the GTK thread, so this comes before the views lock is taken. The tab's
  // records are dropped even when closing fails.
  Status closed = host.close(label);
  if (auto tab = tab_of_label(label)) {
    auto guard = views.lock();
    auto it = guard->local_pages.find(*tab);
    if (it != guard->local_pages.end()) guard->local_pages.erase(it);
    // A refresh of the closed view answers for a view that is gone; the
    // tab's next view starts its own.
    guard->history_refreshes.erase(*tab);
  }
  return closed;
}

void close_all_at_exit(BrowserViews& views, ViewHost& host) {
  for (const auto& label : browser_views(host)) {
    auto closed = close_view(views, host, label);
    if (!closed) log::warn(kViewsTarget, "Could not close browser page before exit: {}", closed.error());
  }
  views.end_poll();
}

std::vector<std::string> browser_views(ViewHost& host) {
  std::vector<std::string> out;
  for (auto& label : host.labels())
    if (tab_of_label(label)) out.push_back(std::move(label));
  return out;
}

Result<std::string> view(ViewHost& host, std::string_view tab_id) {
  auto label = ZTRY(label_for(tab_id));
  // The host's current list decides, so a well-formed id whose view is already closed gives
  // `kNoSuchTab`.
  const auto labels = host.labels();
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) return Error(std::string(kNoSuchTab));
  return label;
}

}  // namespace zelvo::browser_webview
