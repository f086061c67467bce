/*
 * Checks clipboard images against the size limits and repacks decoded pixels. An offered PNG is
 * judged from its first 24 bytes without decoding, while decoded pixels are checked for layout and
 * then copied row by row. Both routes share validate_dimensions.
 */
#include "native_clipboard/clipboard_image.hpp"

#include <cstring>

namespace zelvo::native_clipboard {

namespace {
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// 8 signature bytes, 4 of chunk length, 4 of chunk type, then 4 each for width and height.
constexpr std::size_t kPngHeaderBytes = 24;

// PNG stores integers high byte first: 00 00 04 00 is 1024. The caller must ensure that four bytes
// exist at the offset.
std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
}  // namespace

Status validate_dimensions(std::int64_t width, std::int64_t height) {
  if (width < 1 || width > kClipboardImageMaxSide || height < 1 || height > kClipboardImageMaxSide)
    return err(kImageDimensionsInvalid);
  // With both sides already bounded, the product cannot overflow. 8192 by 2048 is exactly the
  // limit; 8192 by 2049 is refused.
  if (width * height > kClipboardImageMaxPixels) return err(kImagePixelsTooLarge);
  return ok();
}

Status check_clipboard_png_offer(std::int64_t length, std::span<const std::uint8_t> data) {
  if (length < 1 || static_cast<std::uint64_t>(length) > kClipboardPngMaxBytes) return err(kPngEmptyOrTooLarge);
  if (data.size() < kPngHeaderBytes || data.size() > kClipboardPngMaxBytes ||
      std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) != 0)
    return err(kPngInvalid);
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) return err(kPngHeaderInvalid);
  const std::uint32_t width = be32_at(data, 16);
  // PNG dimensions must fit in 31 bits, so a set top bit gets its own error.
  if (width & 0x80000000u) return err(kPngWidthInvalid);
  const std::uint32_t height = be32_at(data, 20);
  if (height & 0x80000000u) return err(kPngHeightInvalid);
  return validate_dimensions(width, height);
}

Result<framework::RgbaImage> rgba_image(const DecodedPixels& pixels) {
  ZTRY_STATUS(validate_dimensions(pixels.width, pixels.height));
  const auto channels = static_cast<std::int64_t>(pixels.channels);
  if ((channels != 3 && channels != 4) || pixels.rowstride < pixels.width * channels)
    return err(kImageDimensionsInvalid);
  // The last row needs no padding: 3 by 2 RGB pixels with a rowstride of 12 need 12 + 9 = 21
  // bytes, not 24.
  const std::int64_t needed = (pixels.height - 1) * pixels.rowstride + pixels.width * channels;
  if (static_cast<std::int64_t>(pixels.data.size()) < needed) return err(kImageDimensionsInvalid);
  framework::RgbaImage out;
  out.width = static_cast<std::uint32_t>(pixels.width);
  out.height = static_cast<std::uint32_t>(pixels.height);
  out.rgba.resize(static_cast<std::size_t>(pixels.width * pixels.height * 4));
  std::uint8_t* to = out.rgba.data();
  for (std::int64_t y = 0; y < pixels.height; ++y) {
    // Each row starts from its rowstride offset, which skips any padding; the output has none.
    const std::uint8_t* from = pixels.data.data() + y * pixels.rowstride;
    if (channels == 4) {
      std::memcpy(to, from, static_cast<std::size_t>(pixels.width * 4));
      to += pixels.width * 4;
      continue;
    }
    for (std::int64_t x = 0; x < pixels.width; ++x, from += 3) {
      *to++ = from[0];
      *to++ = from[1];
      *to++ = from[2];
      *to++ = 0xff;
    }
  }
  return out;
}

}  // namespace zelvo::native_clipboard
