#pragma once
// How long the browser commands wait for work they post to the GTK main
// thread, and the texts they answer when it does not come back; and how
// long a page's answer may be. Tests shorten them; the product uses the
// defaults.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace zelvo::browser_webview {

inline constexpr std::string_view kScreenshotDidNotFinish = "The screenshot didn't finish";
inline constexpr std::string_view kScreenshotEmpty = "The screenshot came back empty";
inline constexpr std::string_view kPrintDialogDidNotOpen = "The print dialog didn't open";
inline constexpr std::string_view kClearingDidNotFinish = "Clearing browsing data didn't finish";
inline constexpr std::string_view kProfileUnavailable = "Browser profile is unavailable";
inline constexpr std::string_view kMicrophoneResetUnanswered =
    "the WebView did not answer the microphone permission reset";

// A capture larger than this is refused rather than handed to the page.
inline constexpr std::size_t kMaxCapturePngBytes = 64 * 1024 * 1024;

struct PageCommandWaits {
  // From the post of a page script to the page's answer.
  std::chrono::milliseconds page_answer{5'000};
  // From the post of a snapshot to its PNG.
  std::chrono::milliseconds screenshot{10'000};
  // Between showing a hidden tab's view off-screen and asking for its
  // snapshot, so that the view has painted.
  std::chrono::milliseconds capture_settle{150};
  // From the post of the print step to its answer (the dialog opens later).
  std::chrono::milliseconds print_dialog{5'000};
  // From the post of the clearing of the shared profile to WebKit's answer.
  std::chrono::milliseconds clear_data{30'000};
  // From the post of the microphone step to its answer.
  std::chrono::milliseconds microphone{10'000};
  // The longest answer of the evaluation, agent and annotate scripts, in
  // characters; a longer one, or one that is no text, is null in the page
  // and refused in the shell.
  std::size_t answer_limit = 16 * 1024 * 1024;
};

}  // namespace zelvo::browser_webview
