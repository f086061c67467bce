/*
 * Answers the page's clipboard requests by asking the shared ClipboardReader and wrapping what it
 * returns. Each read can fail in two ways: an empty optional means the reader gave no answer,
 * while a failed result inside it carries a refusal text to pass on. The optional must therefore
 * be tested before the result is looked at.
 */
#include "native_clipboard/clipboard_commands.hpp"

#include "native_clipboard/clipboard_files.hpp"
#include "native_clipboard/clipboard_image.hpp"
#include "native_intents/commands.hpp"
#include "util/panic.hpp"

namespace zelvo::native_clipboard {

using framework::CommandContext;
using framework::CommandResult;
using framework::ReplyValue;

CommandResult read_native_clipboard_png(CommandContext& ctx) {
  // The window check comes first, so a refused caller causes no clipboard read.
  ZTRY_STATUS(native_intents::require_main_window(ctx));
  auto png = ctx.state<ClipboardReader>()->read_png();
  if (!png) return err(kClipboardImageReaderStopped);
  if (!png->ok()) return std::move(*png).take_error();
  return ReplyValue(framework::RawBody{std::move(*png).value()});
}

CommandResult read_native_clipboard_files(CommandContext& ctx) {
  ZTRY_STATUS(native_intents::require_main_window(ctx));
  auto paths = ctx.state<ClipboardReader>()->read_paths();
  if (!paths) return err(kClipboardFileReaderStopped);
  // The files are read on this task's own thread; a fault inside the
  // loader is reported to the page as the loader's.
  std::optional<Result<std::vector<NativeClipboardFile>>> files;
  // The optional outside the try block lets the result outlive it; an exception is logged and
  // becomes a fixed error text.
  try {
    files.emplace(load_clipboard_files(*paths));
  } catch (...) {
    panic_log::report_current_exception("clipboard file loader");
    return err(kClipboardFileLoaderStopped);
  }
  if (!files->ok()) return std::move(*files).take_error();
  return ReplyValue(clipboard_files_json(std::move(*files).value()));
}

CommandResult read_clipboard_image(CommandContext& ctx) {
  auto image = ctx.state<ClipboardReader>()->read_image();
  if (!image) return err(kClipboardImageReaderStopped);
  if (!image->ok()) return std::move(*image).take_error();
  return framework::Json(ctx.state<framework::ImageResources>()->add(std::move(*image).value()));
}

// Both run as Async because the reader blocks its caller until the main thread answers. The PNG
// command is declared with a byte reply to match the RawBody it returns.
void register_commands(framework::CommandTable& table) {
  using framework::CommandMode;
  table.add("read_native_clipboard_png", CommandMode::Async, read_native_clipboard_png, framework::ReplyForm::Bytes);
  table.add("read_native_clipboard_files", CommandMode::Async, read_native_clipboard_files);
}

}  // namespace zelvo::native_clipboard
