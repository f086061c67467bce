#pragma once
// The tray icon's picture: a 32 x 32 rendering of the product icon kept in
// the program as raw RGBA, and the PNG file the indicator protocol needs
// (indicators name their icon by file, not by pixels).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace zelvo::tray {

inline constexpr int kIconSize = 32;
// Straight (not premultiplied) RGBA rows, top to bottom.
extern const std::array<std::uint8_t, kIconSize * kIconSize * 4> kTrayIconRgba;

// Writes the icon as "<dir>/<name>.png" (a private file; `dir` is created
// private when missing) and returns the file's path.
Result<std::filesystem::path> write_tray_icon_png(const std::filesystem::path& dir, const std::string& name);

}  // namespace zelvo::tray
