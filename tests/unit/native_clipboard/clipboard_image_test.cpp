// Clipboard image checks: side and area limits, and the header of an
// offered PNG.
#include <gtest/gtest.h>

#include "native_clipboard/clipboard_image.hpp"

using namespace zelvo;
using namespace zelvo::native_clipboard;

namespace {

// Gives the first 29 bytes of a PNG: the signature (8), the chunk length 13 (4), the chunk name
// (4), width and height (8) and five more header bytes. The chunk's checksum is not included.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG numbers are big-endian, highest byte first: 640 becomes 0, 0, 2, 128.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

// Puts success and failure into one string, so a table can list either as the expected outcome.
std::string outcome(const Status& s) { return s.ok() ? "<ok>" : s.error(); }

}  // namespace

// The area limit is reached exactly by 8192 x 2048 = 16,777,216 pixels, and one more row is too
// many. 8193 x 1 has a tiny area and fails on its side alone. The parameters are signed, so a
// negative side can be passed and must be refused.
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

  // Offset 12 is the first letter of the chunk name and offset 1 the P of the signature; the two
  // faults have different messages.
  auto no_ihdr = good;
  no_ihdr[12] = 'X';
  auto bad_signature = good;
  bad_signature[1] = 'Q';
  // Both values are above 2,147,483,647, the largest signed 32-bit number, and get a message of
  // their own. 9000 is below that and fails later, on the side limit.
  const auto wide = png_header(0x80000001u, 1);
  const auto tall = png_header(1, 0x80000000u);
  const auto huge = png_header(9000, 10);
  const auto large_area = png_header(8192, 2049);
  // The height takes offsets 20 to 23, so 23 bytes end one short of it.
  const std::vector<std::uint8_t> short_data(good.begin(), good.begin() + 23);
  // The announced length is separate from the bytes at hand and is judged first: 20,971,521 is
  // refused although the header with it is good. The spans do not own their bytes, so the vectors
  // above must outlive this table.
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

TEST(ClipboardImage, DecodedRowsBecomePackedRgba) {
  // Two by two, rows padded to eight bytes; the toolkit may end the buffer
  // right after the last row's pixels.
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 0xee, 0xee,  //
                                         7, 8, 9, 10, 11, 12};
  // The values are width, height, bytes per row, channels and data. Two full rows would take 16
  // bytes, but the last needs only its 2 * 3 = 6, so 8 + 6 = 14 is enough. The 0xee padding must
  // not reach the output, and each pixel gets alpha 255.
  auto opaque = rgba_image({2, 2, 8, 3, rgb});
  ASSERT_TRUE(opaque.ok()) << opaque.error();
  EXPECT_EQ(opaque.value().width, 2u);
  EXPECT_EQ(opaque.value().height, 2u);
  EXPECT_EQ(opaque.value().rgba,
            (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));

  // With four channels the alpha is kept as it is, and a fully clear pixel keeps its colour: 1, 2,
  // 3, 0.
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 0, 0xee, 0xee, 0xee, 0xee, 4, 5, 6, 7};
  auto clear = rgba_image({1, 2, 8, 4, rgba});
  ASSERT_TRUE(clear.ok()) << clear.error();
  EXPECT_EQ(clear.value().rgba, (std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 7}));

  struct Case {
    DecodedPixels pixels;
    const char* error;
  };
  const std::vector<std::uint8_t> few(10);
  // The last case has far too few bytes for its rows and is still refused for its area, so the
  // limits come before the buffer length.
  const Case refused[] = {
      {{2, 2, 8, 3, few}, kImageDimensionsInvalid},          // buffer shorter than the rows
      {{2, 2, 5, 3, rgb}, kImageDimensionsInvalid},          // rows overlap
      {{2, 2, 8, 2, rgb}, kImageDimensionsInvalid},          // neither RGB nor RGBA
      {{0, 2, 8, 3, rgb}, kImageDimensionsInvalid},          // no width
      {{8193, 1, 8193 * 3, 3, rgb}, kImageDimensionsInvalid},  // wider than the limit, checked first
      {{8192, 8192, 8192 * 4, 4, rgb}, kImagePixelsTooLarge},
  };
  for (const auto& c : refused) {
    auto out = rgba_image(c.pixels);
    // No error has this text, so a case that is wrongly accepted shows up as a mismatch.
    const std::string got = out.ok() ? std::string("<accepted>") : std::string(out.error());
    EXPECT_EQ(got, c.error) << c.pixels.width << "x" << c.pixels.height;
  }
}
