#pragma once
// The arithmetic of browser captures: which rectangle of the main view a
// capture by bounds cuts out, how many pixels the cut picture has, and where
// a hidden tab's view stands while it is captured.

#include <optional>
#include <string_view>

#include "browser_webview/views_state.hpp"
#include "util/result.hpp"

namespace zelvo::browser_webview {

inline constexpr std::string_view kNothingToCapture = "nothing to capture";

// A rectangle of the web interface's own page in its CSS pixels, with the
// page's inner width in the same pixels.
struct CropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
};

// Checks the rectangle a capture by bounds asks for: width, height and
// viewport width must each be at least 1 (NaN fails), else "nothing to
// capture". A negative or NaN position is raised to 0.
Result<CropRect> capture_crop(double x, double y, double width, double height, double viewport_width);

// Logical pixels of the captured view per CSS pixel of its page: the view's
// allocated width over the page's inner width; 1 when the width is not
// above 0.
double crop_scale(double allocated_width, double viewport_width);

// A snapshot's horizontal device scale, or 1 unless it is above 0.
double usable_device_scale(double device_scale_x);

struct PixelSize {
  int width = 0;
  int height = 0;
};

// The cut picture's size in device pixels: width x scale x device scale and
// height x scale x device scale, halves rounded away from zero, at least 1,
// held to the 32-bit range (NaN gives 1).
PixelSize crop_pixel_size(const CropRect& crop, double scale, double device_scale);

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// The size a hidden tab's view is shown at for a capture when neither its
// recorded rectangle nor its platform bounds can be read.
inline constexpr LogicalSize kFallbackCaptureSize{1024, 768};
// The gap between the window's left edge and a view shown there for a capture.
inline constexpr double kOffscreenCaptureGap = 64;

// Left of the window's area, a gap away from it, so the view can paint
// without covering anything the user sees.
LogicalRect offscreen_capture_rect(LogicalSize size);

}  // namespace zelvo::browser_webview
