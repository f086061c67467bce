/*
 * Lets tests run the view manager without a display by keeping each created view as a plain record
 * under its label. Calls change these records and the lists beside them under one mutex, and a
 * test sets the answers in advance by assigning the public fields. History requests can also be
 * parked and answered later, which lets a test choose when the reply arrives.
 */
#pragma once
// An in-memory GTK side for the browser views: records what the view
// manager asks of it and answers as a test sets it up.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser_webview/views.hpp"

namespace zt {

class FakeViewHost : public zelvo::browser_webview::ViewHost {
 public:
  using Status = zelvo::Status;
  template <class T>
  using Result = zelvo::Result<T>;
  using LogicalRect = zelvo::browser_webview::LogicalRect;

  // The state a real view would show on screen, plus the addresses it was sent to. The address it
  // was created with stays in spec and is not counted as a navigation.
  struct View {
    zelvo::browser_webview::NewView spec;
    bool visible = false;
    bool muted = false;
    LogicalRect rect;
    std::vector<std::string> navigations;
  };

  Status install() override {
    std::lock_guard lock(mutex);
    ++installs;
    return zelvo::ok();
  }
  Status create(const zelvo::browser_webview::NewView& spec) override {
    std::lock_guard lock(mutex);
    // A non-empty fail_create refuses the view before anything is recorded, so a failed creation
    // leaves no trace.
    if (!fail_create.empty()) return zelvo::Error(fail_create);
    order.push_back(spec.label);
    // A new view starts hidden and unmuted; show and apply_mute have to change that.
    views[spec.label] = View{spec, false, false, spec.rect, {}};
    return zelvo::ok();
  }
  Status close(std::string_view label) override {
    std::lock_guard lock(mutex);
    auto it = views.find(std::string(label));
    if (it == views.end()) return zelvo::Error("web view not found");
    views.erase(it);
    // The views map and the order list must hold the same labels, since erasing at end() would be
    // undefined.
    order.erase(std::find(order.begin(), order.end(), std::string(label)));
    closed.push_back(std::string(label));
    return zelvo::ok();
  }
  Status set_bounds(std::string_view label, const LogicalRect& rect) override {
    return with(label, [&](View& v) { v.rect = rect; });
  }
  Status show(std::string_view label) override {
    return with(label, [&](View& v) { v.visible = true; });
  }
  Status hide(std::string_view label) override {
    std::lock_guard lock(mutex);
    // Recorded before the lookup, so hiding a missing view still counts as a request.
    hides.push_back(std::string(label));
    auto it = views.find(std::string(label));
    if (it == views.end()) return zelvo::Error("web view not found");
    it->second.visible = false;
    return zelvo::ok();
  }
  Status navigate(std::string_view label, const std::string& url) override {
    return with(label, [&](View& v) {
      v.navigations.push_back(url);
      // Creation does not fill uris: uri answers only for labels that were navigated or that a
      // test entered itself.
      uris[std::string(label)] = url;
    });
  }
  Status set_zoom(std::string_view label, double zoom) override {
    return with(label, [&](View&) { last_zoom = zoom; });
  }
  Status action(std::string_view label, std::string_view action) override {
    return with(label, [&](View&) { actions.push_back(std::string(action)); });
  }
  Status apply_mute(std::string_view label, bool muted) override {
    return with(label, [&](View& v) { v.muted = muted; });
  }
  std::vector<std::string> labels() override {
    std::lock_guard lock(mutex);
    // The main window's view is listed first although it has no entry in views.
    std::vector<std::string> out{"main"};
    out.insert(out.end(), order.begin(), order.end());
    return out;
  }
  Result<std::string> uri(std::string_view label) override {
    ++uri_reads;
    std::lock_guard lock(mutex);
    auto it = uris.find(std::string(label));
    if (it == uris.end()) return zelvo::Error("no address");
    return it->second;
  }
  Result<LogicalRect> main_view_rect() override {
    std::lock_guard lock(mutex);
    if (!main_rect) return zelvo::Error("no main view");
    return *main_rect;
  }
  zelvo::browser_webview::WindowFacts window_facts() override {
    std::lock_guard lock(mutex);
    return facts;
  }
  void history_state(std::string_view, std::string, std::size_t answer_limit,
                     std::function<void(Result<std::string>, bool, bool)> done) override {
    // Result needs a starting value; it is replaced under the lock before use.
    Result<std::string> answer = zelvo::Error("no answer");
    {
      std::lock_guard lock(mutex);
      ++history_asks;
      last_history_limit = answer_limit;
      if (hold_history) {
        // The callback is parked unanswered until answer_held_history takes it.
        held_history.push_back(std::move(done));
        return;
      }
      answer = history_answer;
    }
    // Called after the lock is released, because the callback may call back into this host and the
    // mutex is not recursive.
    done(answer, can_go_back, false);
  }
  // Answers the oldest held history request as `history_answer`.
  void answer_held_history() {
    std::function<void(Result<std::string>, bool, bool)> done;
    Result<std::string> answer = zelvo::Error("no answer");
    {
      std::lock_guard lock(mutex);
      if (held_history.empty()) return;
      done = std::move(held_history.front());
      held_history.erase(held_history.begin());
      // Read now and not when the request was made, so a test can change the answer while the
      // request is held.
      answer = history_answer;
    }
    done(answer, can_go_back, false);
  }

  // Setup and records; `mutex` guards them.
  std::mutex mutex;
  std::map<std::string, View> views;
  std::vector<std::string> order;
  std::vector<std::string> closed;
  std::vector<std::string> hides;
  std::vector<std::string> actions;
  std::map<std::string, std::string> uris;
  std::string fail_create;
  std::optional<LogicalRect> main_rect = LogicalRect{0, 40, 800, 600};
  zelvo::browser_webview::WindowFacts facts{true, true, true, false};
  // JSON within JSON: the value is a quoted string whose content is the object's text, so a reader
  // has to decode it twice.
  Result<std::string> history_answer = std::string(R"("{\"back\":true,\"forward\":false,\"icon\":\"https://example.com/favicon.ico\"}")");
  bool can_go_back = true;
  // History requests are held until answered one by one.
  bool hold_history = false;
  std::vector<std::function<void(Result<std::string>, bool, bool)>> held_history;
  int history_asks = 0;
  std::size_t last_history_limit = 0;
  double last_zoom = 0;
  int installs = 0;
  // Atomic because uri counts before it takes the mutex.
  std::atomic<int> uri_reads{0};

 private:
  // Looks up a view and runs f on it under the lock, or reports it missing without running f. As
  // the mutex is already held, f must not call a method that locks it again.
  template <class F>
  Status with(std::string_view label, F&& f) {
    std::lock_guard lock(mutex);
    auto it = views.find(std::string(label));
    if (it == views.end()) return zelvo::Error("web view not found");
    f(it->second);
    return zelvo::ok();
  }
};

}  // namespace zt
