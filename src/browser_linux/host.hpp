#pragma once
// The GTK host of the browser tabs' web views, shared by every GUI piece
// that acts on a tab's WebKit view (creation, scripting, capture, print,
// mute, browsing data, downloads).
//
// Each browser view is an overlay child of the main window's GtkOverlay,
// above the main web view (the overlay's main child), placed by a
// "get-child-position" handler at the rectangle its tab was given, or over
// the whole overlay while its page is fullscreen.
//
// Two kinds of functions:
//   - GTK-thread steps (`*_step`, `position_child`, `detach`, `tab_webview`):
//     call them on the GTK main thread only. The host's record lives there
//     and is never locked.
//   - Waiting forms (`install`, `attach`, `set_bounds`, `run_on_gtk`,
//     `eval_json`): call them from a task of the shared async runtime, never
//     from the GTK thread. They post a step to the GTK thread and wait for
//     its one answer at most `kGtkWait` (5 s): no answer in time is
//     "GTK browser update timed out" (the step may still run later), a step
//     dropped without answering is "GTK browser view closed".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser_webview/page_scripts.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace zelvo::browser_linux {

inline constexpr std::chrono::milliseconds kGtkWait{5000};

inline constexpr std::string_view kUpdateTimedOut = "GTK browser update timed out";
inline constexpr std::string_view kViewClosed = "GTK browser view closed";
inline constexpr std::string_view kNoOverlay = "main webview has no GTK overlay parent";
inline constexpr std::string_view kNotInitialized = "GTK browser host not initialized";
inline constexpr std::string_view kAlreadyAttached = "GTK browser already attached";
inline constexpr std::string_view kNoParent = "browser has no GTK parent";
inline constexpr std::string_view kNotAttached = "GTK browser not attached";
inline constexpr std::string_view kPageDidNotAnswer = "page did not answer";
inline constexpr std::string_view kChannelClosed = "channel closed";

// A view's rectangle inside the overlay, in logical pixels.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
};

// ---- one-shot answers -----------------------------------------------------

// One answer from one sender to one waiter. The sender may be copied into
// callbacks (all copies share the one slot); the first `send` wins and later
// ones are dropped. When the last copy is destroyed without sending, the
// waiter learns that the channel closed. A waiter that gave up leaves any
// later answer without effect.
template <class T>
class OneShot {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  enum class Outcome { Answered, Closed, TimedOut };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : owner_(std::make_shared<Owner>(std::move(slot))) {}
    // True when this was the first answer.
    bool send(T value) const { return owner_->send(std::move(value)); }

   private:
    struct Owner {
      explicit Owner(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
      ~Owner() {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
        slot->cv.notify_all();
      }
      bool send(T value) {
        std::lock_guard lock(slot->mutex);
        if (slot->value || slot->closed) return false;
        slot->value = std::move(value);
        slot->cv.notify_all();
        return true;
      }
      std::shared_ptr<Slot> slot;
    };
    std::shared_ptr<Owner> owner_;
  };

  OneShot() : slot_(std::make_shared<Slot>()) {}
  Sender sender() const { return Sender(slot_); }

  // Waits at most `timeout` for the answer.
  Outcome wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait_for(lock, timeout, [&] { return slot_->value.has_value() || slot_->closed; });
    if (slot_->value) return Outcome::Answered;
    if (slot_->closed) return Outcome::Closed;
    // Anything sent from now on is dropped.
    slot_->closed = true;
    return Outcome::TimedOut;
  }
  T take() { return std::move(*slot_->value); }

 private:
  std::shared_ptr<Slot> slot_;
};

// Runs `step` on the GTK thread and waits for its answer (see the header
// comment for the two failure texts); on the GTK thread itself, at once.
template <class T>
Result<T> run_on_gtk(framework::AppHandle& app, std::function<Result<T>()> step,
                     std::chrono::milliseconds wait = kGtkWait) {
  // Already on the GTK thread (a synchronous command, a page handler): run
  // the step here, since waiting for this thread would never end.
  if (auto* gtk_app = dynamic_cast<framework::App*>(&app); gtk_app && gtk_app->on_main_thread()) return step();
  OneShot<Result<T>> answer;
  app.post_to_main([sender = answer.sender(), step = std::move(step)] { sender.send(step()); });
  switch (answer.wait_for(wait)) {
    case OneShot<Result<T>>::Outcome::Answered:
      return answer.take();
    case OneShot<Result<T>>::Outcome::Closed:
      return Error(std::string(kViewClosed));
    case OneShot<Result<T>>::Outcome::TimedOut:
      break;
  }
  return Error(std::string(kUpdateTimedOut));
}
Status run_on_gtk(framework::AppHandle& app, std::function<Status()> step, std::chrono::milliseconds wait = kGtkWait);

// ---- GTK-thread steps -------------------------------------------------------

// Finds the overlay that holds the main web view and records it as the host.
// Later calls answer success without changing anything.
Status install_step(WebKitWebView* main_view);
// Takes a freshly made browser view out of the container the framework put
// it in and adds it, hidden, as an overlay child at `bounds` that takes the
// pointer input over its rectangle. Connects the view's fullscreen signals.
Status attach_step(WebKitWebView* view, std::string_view label, Bounds bounds);
Status set_bounds_step(WebKitWebView* view, std::string_view label, Bounds bounds);
// Takes the view out of the overlay; nothing when it is not attached.
void detach(std::string_view label);
bool host_installed();
// Whether the labelled view is in fullscreen mode (false when not attached).
bool is_fullscreen(std::string_view label);

// Where a view goes: its bounds rounded half away from zero, at least 1 x 1,
// clamped to 32-bit pixels (NaN position 0, NaN size 1); or the whole
// overlay (at least 1 x 1) while fullscreen.
GdkRectangle placement(const Bounds& bounds, bool fullscreen, int overlay_width, int overlay_height);

// The tab's web view ("zelvo-browser-<tab>"); null when there is none.
WebKitWebView* tab_webview(framework::App& app, std::string_view tab_id);

// ---- waiting forms ----------------------------------------------------------

Status install(framework::App& app);
Status attach(framework::App& app, std::string label, Bounds bounds);
Status set_bounds(framework::App& app, std::string label, Bounds bounds);
// Posts the detach of the view to the GTK thread without waiting.
void post_detach(framework::App& app, std::string label);

// Evaluates `script` in the labelled view, in the page's own script world
// (`page_script_run`: the evaluation, agent and annotate scripts act beside
// the page's scripts); the script's value must be a JSON text
// (`JSON.stringify(...)`), which is parsed (nesting at most `kMaxJsonDepth`
// deep, keys in the page's order) and answered. Errors: the framework's
// text when the view is gone, "page did not answer" after `wait`, "channel
// closed" when the engine dropped the evaluation, "the page's answer is too
// large" for a value other than a text of at most `answer_limit` characters
// (or the null the shell's scripts give for one), or the JSON reader's
// text, also for a script that threw (it ended without an answer).
inline constexpr int kMaxJsonDepth = 64;  // as browser_webview::kMaxPageJsonDepth
Result<nlohmann::ordered_json> eval_json(framework::App& app, std::string label, std::string script,
                                         std::chrono::milliseconds wait = kGtkWait,
                                         std::size_t answer_limit = browser_webview::kPageAnswerLimit);

// How the shell's bookkeeping scripts (history, find, frame checks) run: in
// its own script world, with an answer of at most `answer_limit` characters.
framework::App::ScriptRun shell_script_run(std::size_t answer_limit);
// How the scripts that act in the page run: in the page's own script world,
// with an answer of at most `answer_limit` characters, checked again here
// before it is converted.
framework::App::ScriptRun page_script_run(std::size_t answer_limit);

// ---- browser contexts -------------------------------------------------------

// Calls `hook` on the GTK thread with every web context of the browser
// views: the shared profile's and each local page's private one, as they are
// made (and at once for one that exists). Downloads connect their
// "download-started" handler here. Call on the GTK thread.
void on_browser_context(framework::App& app, std::function<void(WebKitWebContext*)> hook);

}  // namespace zelvo::browser_linux
