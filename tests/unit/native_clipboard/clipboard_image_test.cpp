// Clipboard image checks: side and area limits, and the header of an
// offered PNG.
#include <gtest/gtest.h>

#include "native_clipboard/clipboard_image.hpp"

using namespace zelvo;
using namespace zelvo::native_clipboard;

namespace {

std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

std::string outcome(const Status& s) { return s.ok() ? "<ok>" : s.error(); }

}  // namespace

TEST(ClipboardImage, SideAndAreaLimits) {
  const struct {
    std::int64_t w, h;
    std::string outcome;
  } cases[] = {
      {1, 1, "<ok>"},
      {8192, 2048, "<ok>"},
      {8192, 2049, kImagePixelsTooLarge},
      {8193, 1, kImageDimensionsInvalid},
      {0, 10, kImageDimensionsInvalid},
      {10, -1, kImageDimensionsInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_dimensions(c.w, c.h)), c.outcome) << c.w << "x" << c.h;
}

TEST(ClipboardImage, OfferedPngHeader) {
  const auto good = png_header(640, 480);
  EXPECT_EQ(outcome(check_clipboard_png_offer(static_cast<std::int64_t>(good.size()), good)), "<ok>");

  auto no_ihdr = good;
  no_ihdr[12] = 'X';
  auto bad_signature = good;
  bad_signature[1] = 'Q';
  const auto wide = png_header(0x80000001u, 1);
  const auto tall = png_header(1, 0x80000000u);
  const auto huge = png_header(9000, 10);
  const auto large_area = png_header(8192, 2049);
  const std::vector<std::uint8_t> short_data(good.begin(), good.begin() + 23);
  const struct {
    std::int64_t length;
    std::span<const std::uint8_t> data;
    std::string outcome;
  } cases[] = {
      {0, good, kPngEmptyOrTooLarge},
      {-1, {}, kPngEmptyOrTooLarge},
      {20971521, good, kPngEmptyOrTooLarge},
      {23, short_data, kPngInvalid},
      {29, {}, kPngInvalid},
      {29, bad_signature, kPngInvalid},
      {29, no_ihdr, kPngHeaderInvalid},
      {29, wide, kPngWidthInvalid},
      {29, tall, kPngHeightInvalid},
      {29, huge, kImageDimensionsInvalid},
      {29, large_area, kImagePixelsTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_clipboard_png_offer(c.length, c.data)), c.outcome);
}
