// The clipboard commands through the dispatcher, with the clipboard faked:
// who may call, what a main-thread step that never answered becomes, and
// how the replies travel (the image as bytes, the files as JSON).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "native_clipboard/clipboard_commands.hpp"
#include "native_clipboard/clipboard_files.hpp"
#include "native_clipboard/clipboard_image.hpp"
#include "quarno_home/commands.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_clipboard;

namespace {

// Answers each read from a field that the test fills in, and counts the reads. An unset field
// means the main-thread step gave no answer; a field set to an error Result means the step ran and
// failed. The commands report the two differently.
class ScriptedClipboard : public ClipboardReader {
 public:
  std::optional<std::vector<fs::path>> read_paths() override {
    ++asked;
    return paths;
  }
  std::optional<Result<std::vector<std::uint8_t>>> read_png() override {
    ++asked;
    return png;
  }
  std::optional<Result<framework::RgbaImage>> read_image() override {
    ++asked;
    return image;
  }

  std::optional<std::vector<fs::path>> paths;
  std::optional<Result<std::vector<std::uint8_t>>> png;
  std::optional<Result<framework::RgbaImage>> image;
  // Atomic, so that a read made on another thread than the test's is counted without a data race.
  std::atomic<int> asked{0};
};

// One app with the commands, the scripted clipboard and the image store. The test and the app's
// state share the last two, so a test can change an answer between calls and count the images
// still open.
struct ClipboardWorld {
  ClipboardWorld() {
    // The explicit type files the fake under the interface and not under ScriptedClipboard, the
    // type of the pointer.
    app.state().manage<ClipboardReader>(clipboard);
    app.state().manage(images);
    register_commands(table);
    // The clipboard plugin's image read and the framework's image form.
    table.add("plugin:clipboard-manager|read_image", framework::CommandMode::Async, read_clipboard_image);
    framework::register_image_plugin(table);
  }
  zt::CommandReply call(const std::string& command, const std::string& webview = "main",
                        framework::Json args = framework::Json::object()) {
    zt::CommandRequest request;
    request.command = command;
    request.webview_label = webview;
    request.payload = std::move(args);
    return zt::call_command(table, app, std::move(request));
  }

  zt::FakeApp app;
  std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
  std::shared_ptr<framework::ImageResources> images = std::make_shared<framework::ImageResources>();
  framework::CommandTable table;
};

}  // namespace

TEST(ClipboardCommands, OnlyTheMainWindowReadsTheClipboard) {
  ClipboardWorld w;
  // Both reads have a good answer waiting, so a refusal can only come from the label of the
  // caller.
  w.clipboard->paths = std::vector<fs::path>{};
  w.clipboard->png = std::vector<std::uint8_t>{1};
  for (const char* command : {"read_native_clipboard_png", "read_native_clipboard_files"})
    EXPECT_EQ(w.call(command, "zelvo-browser-tab").error, quarno_home::kOnlyMainWindow) << command;
  // The caller is checked before the clipboard is touched: two refused calls, no read.
  EXPECT_EQ(w.clipboard->asked, 0);
}

TEST(ClipboardCommands, MainThreadStepWithoutAnAnswer) {
  ClipboardWorld w;
  // Neither field was set, so both readers return an empty optional, and each command has its own
  // message for that.
  EXPECT_EQ(w.call("read_native_clipboard_png").error, kClipboardImageReaderStopped);
  EXPECT_EQ(w.call("read_native_clipboard_files").error, kClipboardFileReaderStopped);
}

TEST(ClipboardCommands, ImageAsBytesFilesAsJson) {
  ClipboardWorld w;
  zt::TempDir tmp;
  zt::write_file(tmp / "a.svg", "<svg/>");
  zt::write_file(tmp / "empty.txt", "");

  // These four bytes are no complete PNG, and the command still hands them on: it does not check
  // again what the reader returned.
  w.clipboard->png = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  const auto image = w.call("read_native_clipboard_png");
  ASSERT_TRUE(image.ok && image.bytes) << image.line();
  EXPECT_EQ(*image.bytes, (framework::Bytes{0x89, 'P', 'N', 'G'}));
  w.clipboard->png = Result<std::vector<std::uint8_t>>(err(kPngHeaderInvalid));
  EXPECT_EQ(w.call("read_native_clipboard_png").error, kPngHeaderInvalid);

  // The empty file comes first and is skipped without failing the call, so the reply holds just
  // the second one.
  w.clipboard->paths = std::vector<fs::path>{tmp / "empty.txt", tmp / "a.svg"};
  EXPECT_EQ(w.call("read_native_clipboard_files").line(),
            R"([{"name":"a.svg","mimeType":"image/svg+xml","base64":"PHN2Zy8+"}])");
  // An empty path list is not refused before the loader: it finds nothing.
  w.clipboard->paths = std::vector<fs::path>{};
  EXPECT_EQ(w.call("read_native_clipboard_files").error, kClipboardNoFiles);
}

TEST(ClipboardCommands, ImageReadHandsThePageAnImageBySizeAndPixelsUntilItIsClosed) {
  ClipboardWorld w;
  // No image is set yet, so this is the step without an answer; the next call gets an error from a
  // step that did run. Neither may leave an image open.
  EXPECT_EQ(w.call("plugin:clipboard-manager|read_image").error, kClipboardImageReaderStopped);
  w.clipboard->image = Result<framework::RgbaImage>(err(kClipboardHoldsNoImage));
  EXPECT_EQ(w.call("plugin:clipboard-manager|read_image").error, "Clipboard does not contain an image.");
  EXPECT_EQ(w.images->open_count(), 0u);

  // Two pixels in one row at four bytes each, the second with alpha 128, so a lost or reordered
  // channel would show in the bytes read back.
  w.clipboard->image = framework::RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 128}};
  const auto first = w.call("plugin:clipboard-manager|read_image");
  ASSERT_TRUE(first.ok && first.value.is_number_unsigned()) << first.line();
  const auto rid = first.value.get<std::uint32_t>();
  // A second read is a second image: the page closes each one it got.
  const auto second = w.call("plugin:clipboard-manager|read_image");
  ASSERT_TRUE(second.ok) << second.line();
  EXPECT_NE(second.value, first.value);

  // The page holds only this number; size, pixels and closing all look the image up by it.
  const framework::Json by_id{{"rid", rid}};
  EXPECT_EQ(w.call("plugin:image|size", "main", by_id).line(), R"({"width":2,"height":1})");
  const auto pixels = w.call("plugin:image|rgba", "main", by_id);
  ASSERT_TRUE(pixels.ok && pixels.bytes) << pixels.line();
  EXPECT_EQ(*pixels.bytes, (framework::Bytes{1, 2, 3, 255, 4, 5, 6, 128}));

  EXPECT_EQ(w.call("plugin:resources|close", "main", by_id).line(), "null");
  // Two images were opened and one closed, so the second is still held.
  EXPECT_EQ(w.images->open_count(), 1u);
  const std::string gone = fmt::format("Image resource {} not found", rid);
  EXPECT_EQ(w.call("plugin:image|size", "main", by_id).error, gone);
  EXPECT_EQ(w.call("plugin:image|rgba", "main", by_id).error, gone);
  EXPECT_EQ(w.call("plugin:resources|close", "main", by_id).error, fmt::format("Resource {} not found", rid));
  // The default payload is an empty object, so the call fails on the missing key before any image
  // is looked up.
  EXPECT_EQ(w.call("plugin:image|size").error,
            "invalid args `rid` for command `plugin:image|size`: command plugin:image|size missing required key rid");
}
