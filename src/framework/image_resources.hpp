#pragma once
// Images the page holds by number, the framework's image form: a command
// that produces an image (the clipboard's image read) files it here and
// answers its resource id; the page asks for the size
// ("plugin:image|size" {rid} -> {width, height}) and the pixels
// ("plugin:image|rgba" {rid} -> the RGBA bytes), then lets it go
// ("plugin:resources|close" {rid}). An image the page never closes lives
// until the application ends.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "framework/command.hpp"

namespace zelvo::framework {

// Four bytes a pixel (red, green, blue, alpha), rows top to bottom, no
// padding: `rgba` holds width x height x 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

// Registered as shared state by the application. Any thread.
class ImageResources {
 public:
  // Files the image under a fresh id (never 0).
  std::uint32_t add(RgbaImage image);
  // Null when no open image has that id.
  std::shared_ptr<const RgbaImage> find(std::uint32_t rid) const;
  // False when no open resource has that id.
  bool close(std::uint32_t rid);
  std::size_t open_count() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t last_id_ = 0;
  std::map<std::uint32_t, std::shared_ptr<const RgbaImage>> images_;
};

// "plugin:image|size", "plugin:image|rgba" and "plugin:resources|close",
// reading ImageResources from the application's state.
void register_image_plugin(CommandTable& table);

}  // namespace zelvo::framework
