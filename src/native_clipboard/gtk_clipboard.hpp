#pragma once
// The clipboard as GTK 3 reads it, on the GTK main thread. A request from a
// worker is queued on the default main context at idle priority, so it runs
// between the main loop's other events; the toolkit's waits spin a nested
// loop until the clipboard's owner answers (the shell itself included), so
// the main loop keeps running while an owner is slow.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_clipboard/clipboard_commands.hpp"

namespace zelvo::native_clipboard {

// A URI to a local path through GLib; none for an error or a URI that
// names a host.
std::optional<fs::path> local_clipboard_path(const std::string& uri);

// Main thread only: the clipboard path list.
std::vector<fs::path> read_gtk_clipboard_paths();

// Main thread only: the clipboard's image as PNG, or the refusal's text.
Result<std::vector<std::uint8_t>> read_gtk_clipboard_png();

// The reader registered as shared state by the GTK application.
std::shared_ptr<ClipboardReader> make_gtk_clipboard_reader();

}  // namespace zelvo::native_clipboard
