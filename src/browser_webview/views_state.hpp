#pragma once
// The shared state of the embedded browser views: one record behind one
// lock, registered empty at start-up and lent to the browser commands, the
// page handlers and the URL poll; and the poll's gate beside it.
//
// The views lock is held only for short map operations: never while a
// browser event is sent, work is posted to the GTK main thread or a wait
// runs. A poisoned lock is used as it is: every operation on the record is
// a single map insert, lookup or removal, which an exception cannot leave
// half done. Lock order: the views lock, then the gate's own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser_proxy/proxy.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_webview {

// A rectangle inside the main window, in logical pixels.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// What a tab showing a granted loopback origin owns: its own egress proxy,
// which may reach that origin only, and a private profile folder. Dropping
// it stops the proxy and deletes the folder.
class LocalPage {
 public:
  LocalPage(web_url::Origin origin, browser_proxy::LocalProxy proxy, std::filesystem::path profile);
  LocalPage(LocalPage&& other) noexcept;
  LocalPage& operator=(LocalPage&& other) noexcept;
  ~LocalPage();

  const web_url::Origin& origin() const { return origin_; }
  const browser_proxy::LocalProxy& proxy() const { return proxy_; }
  const std::filesystem::path& profile() const { return profile_; }

 private:
  web_url::Origin origin_;
  browser_proxy::LocalProxy proxy_;
  std::filesystem::path profile_;  // empty once moved from
};

struct ViewsState {
  // The tab whose view is presented (visible, or parked off-screen).
  // Changed only through `set_shown`.
  std::optional<std::string> shown_tab;
  // The logical rectangle last applied to each tab's view.
  std::map<std::string, LogicalRect, std::less<>> view_rects;
  // Per tab id, the one loopback origin (http or https, host and port) that
  // the user typed into that tab's address bar. The tab may show pages of
  // exactly that origin; a later grant replaces it, and sending the tab to a
  // public address removes it.
  std::map<std::string, web_url::Origin, std::less<>> granted;
  // The live local page of each tab whose view was made for its grant.
  std::map<std::string, LocalPage, std::less<>> local_pages;
  // The last page address reported for each tab (load events and the poll).
  std::map<std::string, std::string, std::less<>> last_urls;
  // Tabs whose page has started loading since the mark was last cleared.
  std::set<std::string, std::less<>> load_marks;
  // When each tab's recent download requests were accepted.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> download_times;
  // Per request address (normalised text), the staged files of downloads
  // that WebKit started and has not reported as ended, in start order; all
  // lists together are the downloads in flight.
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> download_paths;
  // Per request address, end reports that matched none of its staged files.
  std::map<std::string, std::size_t, std::less<>> unmatched_finishes;
  // Tabs whose sound is off; kept across the tab's views.
  std::set<std::string, std::less<>> muted_tabs;
  // Tabs whose view stays visible while a capture of it runs.
  std::set<std::string, std::less<>> capture_held;
  // The URL poll has been started (once, with the first view).
  bool poll_started = false;
  // The tabs whose history refresh is in flight: its serial, and whether
  // another request came meanwhile. A tab's entry goes with its view.
  struct HistoryRefresh {
    std::uint64_t serial = 0;
    bool again = false;
  };
  std::map<std::string, HistoryRefresh, std::less<>> history_refreshes;
  std::uint64_t history_serial = 0;
};

// The value of the URL poll's gate.
struct PollGate {
  std::uint64_t changes = 0;
  bool tab_shown = false;
  bool window_active = false;
  friend bool operator==(const PollGate&, const PollGate&) = default;
};

// A single-value broadcast: the last published value is kept, and every
// publication wakes the waiters. Closing it ends their waits.
class GateChannel {
 public:
  PollGate value() const;
  std::uint64_t version() const;
  // Applies `change` to the value under the gate's lock and wakes the
  // waiters when `change` answers true.
  void update(const std::function<bool(PollGate&)>& change);
  enum class Wake { Published, TimedOut, Closed };
  // Waits until the version differs from `seen`, the channel closes, or
  // `timeout` (none: forever) passes.
  Wake wait(std::uint64_t seen, std::optional<std::chrono::milliseconds> timeout) const;
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  PollGate value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

// What the browser views take from the rest of the shell; tests replace it.
struct ViewsSettings {
  // The global egress proxy of every tab without a local page; started on
  // its first use.
  std::function<Result<browser_proxy::ListenAddress>()> global_proxy = [] { return browser_proxy::address(); };
  // The loopback ports that are the shell's own (the backend's port, when
  // known); a page on one of them is refused.
  std::function<std::vector<std::uint16_t>()> own_ports = [] { return std::vector<std::uint16_t>{}; };
  // Starts a local page's proxy for its granted origin.
  std::function<Result<browser_proxy::LocalProxy>(const web_url::Origin&)> local_proxy =
      [](const web_url::Origin& origin) { return browser_proxy::LocalProxy::start(origin); };
  // Where local pages' profile folders are made; empty: the system's
  // temporary folder.
  std::filesystem::path temp_root;
  std::chrono::milliseconds poll_period{800};
};

class BrowserViews {
 public:
  BrowserViews() = default;
  explicit BrowserViews(ViewsSettings settings) : settings_(std::move(settings)) {}

  using Guard = util::PoisonMutex<ViewsState>::Guard;
  Guard lock() { return views_.lock(); }
  void poison_for_tests() { views_.poison_for_tests(); }

  GateChannel& gate() { return gate_; }
  const ViewsSettings& settings() const { return settings_; }

  // Runs `reach` (the URL poll's post to the main thread) unless the poll
  // has ended; false when it has. Holds its own lock while `reach` runs.
  bool reach_app(const std::function<void()>& reach);
  // The poll has ended: a step that reaches the main thread after that
  // leaves the application alone. Read without the lock: the step may run
  // inside `reach`.
  bool poll_ended() const;
  // Ends the URL poll before the application goes: once this returns, the
  // poll never reaches the application again, and its gate is closed.
  void end_poll();

  // Tells `listener` of every tab the web interface closes (after its view
  // is closed), on the thread that closed it. Downloads listen: a closed
  // tab's prompts go unanswered.
  void on_tab_closed(std::function<void(const std::string& tab)> listener);
  void tab_closed(const std::string& tab);

  // Held for a whole clearing of site data. Two at once (an account switch
  // while the panel clears, or two runs of the page's sign-in) would both
  // make the hidden clearing view, and the second would fail on its label.
  std::mutex& clearing() { return clearing_mutex_; }

 private:
  ViewsSettings settings_;
  util::PoisonMutex<ViewsState> views_;
  GateChannel gate_;
  std::mutex poll_reach_mutex_;
  std::atomic<bool> poll_ended_{false};
  std::mutex listeners_mutex_;
  std::mutex clearing_mutex_;
  std::vector<std::function<void(const std::string&)>> tab_closed_listeners_;
};

}  // namespace zelvo::browser_webview
