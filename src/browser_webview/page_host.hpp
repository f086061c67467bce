#pragma once
// What the page commands need of the GTK side beyond the view host: running
// the page scripts, taking snapshots, the print dialog, clearing the shared
// browser profile and the microphone step. Shared state that the GTK
// application implements (browser_linux) and tests replace.
//
// Every call comes from a task of the shared async runtime, never from the
// GTK thread. Each posts its step to the GTK thread and waits for the one
// answer at most as long as `waits()` says; the posted step is not
// cancelled when the wait runs out, and its late answer is dropped.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_webview/capture_geometry.hpp"
#include "browser_webview/page_command_waits.hpp"
#include "util/result.hpp"

namespace zelvo::browser_webview {

class PageHost {
 public:
  explicit PageHost(PageCommandWaits waits = {}) : waits_(waits) {}
  virtual ~PageHost() = default;
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  const PageCommandWaits& waits() const { return waits_; }

  // Evaluates a script whose value is a JSON text, in the page's own script
  // world, and answers that JSON value, its keys in the page's order: "page
  // did not answer", "channel closed", the view's absence, "the page's
  // answer is too large" (no text of at most `waits().answer_limit`
  // characters) or the JSON reader's text otherwise (also for a script that
  // threw).
  virtual Result<nlohmann::ordered_json> eval_json(std::string_view label, std::string script) = 0;
  // Runs the find script: true only for the answer "true". No answer in
  // time, a closed channel or a failing script are false; only a view that
  // is gone is an error.
  virtual Result<bool> find(std::string_view label, std::string script) = 0;
  // A PNG of the view's visible region, or of `crop` cut out of it. No
  // answer in time: "The screenshot didn't finish".
  virtual Result<std::vector<std::uint8_t>> capture(std::string_view label, std::optional<CropRect> crop) = 0;
  // The view's current size in logical pixels; none when it cannot be read.
  virtual std::optional<LogicalSize> view_size(std::string_view label) = 0;
  // Schedules the print dialog of the view and answers before it opens.
  // No answer in time: "The print dialog didn't open".
  virtual Status print(std::string_view label) = 0;
  // Makes the hidden clearing view on the shared browser profile, whose
  // traffic would go to `proxy_url`, and makes sure the overlay host exists.
  virtual Status make_clearing_view(std::string_view label, std::string proxy_url) = 0;
  // Deletes every kind of website data of the view's profile, whatever its
  // age. No answer in time: "Clearing browsing data didn't finish".
  virtual Status clear_profile(std::string_view label) = 0;
  // Asks the view to forget the microphone decision of `origin`.
  virtual Status reset_microphone(std::string_view label, std::string origin) = 0;

 private:
  PageCommandWaits waits_;
};

}  // namespace zelvo::browser_webview
