#pragma once
// The default window icon, drawn at build time by tools/asset_gen and kept
// as one brotli stream of raw RGBA pixels (generated default_icon.cpp).

#include <cstdint>
#include <string_view>

namespace zelvo::context::generated {

extern const std::uint32_t kDefaultIconWidth;
extern const std::uint32_t kDefaultIconHeight;
extern const std::string_view kDefaultIconRgbaBrotli;

}  // namespace zelvo::context::generated
