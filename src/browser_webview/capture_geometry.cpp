/*
 * Works out the rectangle, scale and pixel size of a browser capture, and where a hidden view is
 * placed for one. Unusable input is either refused with an error or replaced by a harmless value,
 * so NaN does not reach the integer conversion.
 */
#include "browser_webview/capture_geometry.hpp"

#include <cmath>
#include <limits>

namespace zelvo::browser_webview {
namespace {

// Halves away from zero, at least 1, within the 32-bit range.
int pixel_count(double value) {
  if (std::isnan(value)) return 1;
  const double rounded = std::max(std::round(value), 1.0);
  // Converting a double beyond the int range is undefined, so large values and infinity stop here.
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(rounded);
}

bool at_least_one(double v) { return v >= 1; }  // false for NaN

}  // namespace

Result<CropRect> capture_crop(double x, double y, double width, double height, double viewport_width) {
  if (!at_least_one(width) || !at_least_one(height) || !at_least_one(viewport_width))
    return Error(std::string(kNothingToCapture));
  // `x > 0` is false for NaN, which therefore becomes 0 as well.
  return CropRect{x > 0 ? x : 0, y > 0 ? y : 0, width, height, viewport_width};
}

double crop_scale(double allocated_width, double viewport_width) {
  // Written as negated tests so that NaN also gives 1.
  if (!(allocated_width > 0) || !(viewport_width > 0)) return 1;
  return allocated_width / viewport_width;
}

double usable_device_scale(double device_scale_x) { return device_scale_x > 0 ? device_scale_x : 1; }

PixelSize crop_pixel_size(const CropRect& crop, double scale, double device_scale) {
  // A crop 300 wide at scale 1.25 and device scale 2 gives 750 pixels.
  return {pixel_count(crop.width * scale * device_scale), pixel_count(crop.height * scale * device_scale)};
}

LogicalRect offscreen_capture_rect(LogicalSize size) {
  // A view 1024 wide stands at x = -1088.
  return {-(size.width + kOffscreenCaptureGap), 0, size.width, size.height};
}

}  // namespace zelvo::browser_webview
