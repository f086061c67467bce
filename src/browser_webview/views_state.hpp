#pragma once
// The shared state of the embedded browser views: one record behind one
// lock, registered empty at start-up and lent to the browser commands.
//
// The views lock is held only for short map operations: never while a
// browser event is sent, work is posted to the GTK main thread or a wait
// runs. A poisoned lock is used as it is: every operation on the record is
// a single map insert, lookup or removal, which an exception cannot leave
// half done.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/poison.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_webview {

struct ViewsState {
  // Per tab id, the one loopback origin (http or https, host and port) that
  // the user typed into that tab's address bar. The tab may show pages of
  // exactly that origin; a later grant replaces it, and sending the tab to a
  // public address removes it.
  std::map<std::string, web_url::Origin, std::less<>> granted;
  // Tabs in which a page load has started; a download prompt names the
  // page's address only for these.
  std::set<std::string, std::less<>> load_marks;

  // The download bookkeeping. Per tab, the instants of the download requests
  // that passed the limits, oldest first.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> download_times;
  // Per request address (normalised text), the staged files of downloads
  // that WebKit started and has not reported as ended, in start order; all
  // lists together are the downloads in flight.
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> download_paths;
  // Per request address, end reports that matched none of its staged files.
  std::map<std::string, std::size_t, std::less<>> unmatched_finishes;
};

class BrowserViews {
 public:
  using Guard = util::PoisonMutex<ViewsState>::Guard;
  Guard lock() { return views_.lock(); }
  void poison_for_tests() { views_.poison_for_tests(); }

 private:
  util::PoisonMutex<ViewsState> views_;
};

}  // namespace zelvo::browser_webview
