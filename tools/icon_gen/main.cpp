// zelvo-icon-gen <out-dir> <size>...
// Writes <out-dir>/<size>x<size>.png for every size: the window icon drawn
// once at full size, scaled down for each.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "icon.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zelvo-icon-gen <out-dir> <size>...\n");
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  std::filesystem::create_directories(out_dir);
  std::vector<std::uint8_t> rgba = zelvo::asset_gen::draw_default_icon();
  const int full = static_cast<int>(zelvo::asset_gen::kIconSize);
  // The pixbuf borrows the pixels of rgba and has no destroy callback, so the vector must outlive
  // it and must not be resized. Each row is full * 4 bytes, one byte per RGBA channel.
  g_autoptr(GdkPixbuf) icon =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, full, full, full * 4, nullptr, nullptr);
  for (int i = 2; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    // The full size itself is allowed, larger ones are not. Sizes are handled in argument order,
    // so files written before a rejected one stay on disk.
    if (size <= 0 || size > full) {
      std::fprintf(stderr, "zelvo-icon-gen: no icon of size %s\n", argv[i]);
      return 2;
    }
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
    const std::string path = (out_dir / (std::to_string(size) + "x" + std::to_string(size) + ".png")).string();
    g_autoptr(GError) error = nullptr;
    // A failed scaling skips the save and leaves error null, hence the fallback message.
    if (!scaled || !gdk_pixbuf_save(scaled, path.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "zelvo-icon-gen: %s: %s\n", path.c_str(), error ? error->message : "could not scale");
      return 1;
    }
  }
  return 0;
}
