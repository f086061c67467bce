#pragma once
// Checks of a clipboard image before it is handed to the page as PNG: an
// offered "image/png" target is taken as it is when its header is sound and
// its size within limits; a decoded image must fit the side and area limits
// before it is encoded.

#include <cstdint>
#include <span>

#include "framework/image_resources.hpp"
#include "util/result.hpp"

namespace zelvo::native_clipboard {

inline constexpr std::uint64_t kClipboardPngMaxBytes = 20971520;
inline constexpr std::int64_t kClipboardImageMaxSide = 8192;
inline constexpr std::int64_t kClipboardImageMaxPixels = 16777216;

inline constexpr const char* kPngEmptyOrTooLarge = "Clipboard PNG data is empty or too large.";
inline constexpr const char* kPngInvalid = "Clipboard PNG data is invalid or too large.";
inline constexpr const char* kPngHeaderInvalid = "Clipboard PNG header is invalid.";
inline constexpr const char* kPngWidthInvalid = "Clipboard PNG width is invalid.";
inline constexpr const char* kPngHeightInvalid = "Clipboard PNG height is invalid.";
inline constexpr const char* kImageDimensionsInvalid = "Clipboard image dimensions are invalid or too large.";
inline constexpr const char* kImagePixelsTooLarge = "Clipboard image pixel data is too large.";
inline constexpr const char* kClipboardHoldsNoImage = "Clipboard does not contain an image.";
inline constexpr const char* kNoClipboardImage = "Clipboard does not contain a readable image or local image file.";
inline constexpr const char* kImageEncodeFailed = "Could not encode clipboard image: {}";
inline constexpr const char* kImageEncodingEmptyOrTooLarge = "Clipboard image encoding is empty or too large.";
inline constexpr const char* kClipboardImageReaderStopped = "Clipboard image reader stopped unexpectedly.";

// Each side 1 to 8,192 pixels, at most 16,777,216 pixels in all.
Status validate_dimensions(std::int64_t width, std::int64_t height);

// The checks of an offered "image/png" target: `length` as the toolkit
// reports it (negative when there is none), `data` its bytes. Success means
// the bytes are the reply, unchanged; a failure is final (no other target
// or file is tried).
Status check_clipboard_png_offer(std::int64_t length, std::span<const std::uint8_t> data);

// Decoded pixels as the toolkit holds them: 8 bits a sample, 3 (RGB) or 4
// (RGBA) samples a pixel, rows `rowstride` bytes apart (the last row may
// stop after its pixels).
struct DecodedPixels {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t rowstride = 0;
  int channels = 0;
  std::span<const std::uint8_t> data;
};

// The pixels as tightly packed RGBA (an image without alpha is opaque),
// after the side and area limits.
Result<framework::RgbaImage> rgba_image(const DecodedPixels& pixels);

}  // namespace zelvo::native_clipboard
