#pragma once
// Draws the default window icon: the Zelvo "Z" in white on a rounded square
// with an indigo gradient, anti-aliased, as straight (not premultiplied)
// RGBA rows from top to bottom.

#include <cstdint>
#include <vector>

namespace zelvo::asset_gen {

constexpr std::uint32_t kIconSize = 512;

std::vector<std::uint8_t> draw_default_icon();

}  // namespace zelvo::asset_gen
