#pragma once
// The clipboard commands of the web interface and the clipboard as they
// reach it. The toolkit's clipboard is only touched on the GTK main thread;
// the commands run on the runtime and wait for what the main thread read
// (the GTK side is native_clipboard/gtk_clipboard.hpp; tests fake it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "framework/command.hpp"
#include "framework/image_resources.hpp"
#include "util/result.hpp"

namespace zelvo::native_clipboard {

namespace fs = std::filesystem;

// The desktop clipboard, held as shared state under this type. Both reads
// block the calling worker until the main thread has answered; none means
// the main-thread step ended without an answer. Never call them on the main
// thread.
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;

  // The clipboard path list: up to 32 local paths, copied-files repeats
  // left out.
  virtual std::optional<std::vector<fs::path>> read_paths() = 0;

  // The clipboard's one image as PNG bytes: an offered "image/png" as it
  // is, else an image target or the first copied local image file,
  // re-encoded; or the refusal's text.
  virtual std::optional<Result<std::vector<std::uint8_t>>> read_png() = 0;

  // The image the clipboard holds, decoded to RGBA pixels within the image
  // limits; copied files are not looked at. The refusal's text when it
  // holds none ("Clipboard does not contain an image.") or it is too large.
  virtual std::optional<Result<framework::RgbaImage>> read_image() = 0;
};

// Asynchronous: read_native_clipboard_png (a byte reply, not JSON) and
// read_native_clipboard_files (a JSON array of {name, mimeType, base64}).
void register_commands(framework::CommandTable& table);

framework::CommandResult read_native_clipboard_png(framework::CommandContext& ctx);
framework::CommandResult read_native_clipboard_files(framework::CommandContext& ctx);

// The clipboard plugin's image read, "plugin:clipboard-manager|read_image"
// (asynchronous: it waits for the main thread): the image is filed in the
// application's ImageResources and the reply is its resource id.
framework::CommandResult read_clipboard_image(framework::CommandContext& ctx);

}  // namespace zelvo::native_clipboard
