/*
 * Checks the arithmetic behind page screenshots and the origin whose microphone permission is
 * reset. A crop is validated in CSS pixels first, then scaled by view width over viewport width
 * and by the device scale to whole pixels. Unusable numbers must end in an error or a neutral
 * value, not reach the pixel conversion.
 */
#include "browser_webview/capture_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browser_webview/microphone_origin.hpp"

namespace {

namespace bw = zelvo::browser_webview;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CaptureCrop, RefusesTooSmallOrNanAndRaisesNegativePositions) {
  // Each row breaks one of width, height and viewport width, by falling below the limit or by
  // being NaN, which slips through a plain less-than test.
  for (auto [w, h, v] : {std::tuple{0.5, 10.0, 800.0}, {10.0, 0.0, 800.0}, {10.0, 10.0, 0.9}, {kNaN, 10.0, 800.0},
                         {10.0, kNaN, 800.0}, {10.0, 10.0, kNaN}}) {
    auto crop = bw::capture_crop(0, 0, w, h, v);
    ASSERT_FALSE(crop.ok()) << w << "x" << h << " in " << v;
    EXPECT_EQ(crop.error(), "nothing to capture");
  }
  // Position is more lenient than size: -20 and NaN both become 0, and a 1 x 1 crop is still
  // accepted.
  auto crop = bw::capture_crop(-20, kNaN, 1, 1, 1);
  ASSERT_TRUE(crop.ok());
  EXPECT_EQ(crop->x, 0);
  EXPECT_EQ(crop->y, 0);
}

TEST(CaptureCrop, ScalesByViewWidthOverViewportAndByDeviceScale) {
  // A page 800 CSS pixels wide in a view 1000 logical pixels wide on a
  // display of device scale 2: 100 x 40 CSS pixels are 250 x 100 pixels.
  const double scale = bw::crop_scale(1000, 800);
  EXPECT_DOUBLE_EQ(scale, 1.25);
  const auto crop = *bw::capture_crop(10, 20, 100, 40, 800);
  const auto size = bw::crop_pixel_size(crop, scale, bw::usable_device_scale(2));
  EXPECT_EQ(size.width, 250);
  EXPECT_EQ(size.height, 100);
  EXPECT_DOUBLE_EQ(crop.x * scale, 12.5);
  EXPECT_DOUBLE_EQ(crop.y * scale, 25);

  // Halves away from zero and at least one pixel.
  const auto thin = bw::crop_pixel_size({0, 0, 100.4, 0.3, 1}, 1, 2);
  // 100.4 * 2 = 200.8 gives 201, and 0.3 * 2 = 0.6 gives 1.
  EXPECT_EQ(thin.width, 201);
  EXPECT_EQ(thin.height, 1);
  // Converting a double beyond int's range is undefined, so the width is capped first.
  EXPECT_EQ(bw::crop_pixel_size({0, 0, 1e300, 1, 1}, 1, 1).width, std::numeric_limits<int>::max());

  // Unusable scales fall back to 1.
  EXPECT_EQ(bw::crop_scale(0, 800), 1);
  EXPECT_EQ(bw::usable_device_scale(0), 1);
  EXPECT_EQ(bw::usable_device_scale(kNaN), 1);
}

TEST(CaptureOffscreen, StandsLeftOfTheWindowWithAGap) {
  // -1088 is the width 1024 plus a gap of 64, negated.
  const auto fallback = bw::offscreen_capture_rect(bw::kFallbackCaptureSize);
  EXPECT_EQ(fallback.x, -1088);
  EXPECT_EQ(fallback.y, 0);
  EXPECT_EQ(fallback.width, 1024);
  EXPECT_EQ(fallback.height, 768);

}

TEST(MicrophoneOrigin, KeepsOnlyANonDefaultPort) {
  struct Row {
    const char* url;
    const char* want;
  } rows[] = {
      {"https://example.com/call?x=1", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"zelvo-app://localhost/index.html", "no origin to reset in window URL zelvo-app://localhost/index.html"},
      {"about:blank", "no origin to reset in window URL about:blank"},
      {"file:///tmp/x.html", "no origin to reset in window URL file:///tmp/x.html"},
  };
  for (const auto& row : rows) {
    auto origin = bw::microphone_origin(row.url);
    // Origin and error text share the want column, so refusals are checked word for word.
    EXPECT_EQ(origin ? *origin : origin.error(), row.want) << row.url;
  }
}

}  // namespace
