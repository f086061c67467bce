// The clipboard commands through the dispatcher, with the clipboard faked:
// who may call, what a main-thread step that never answered becomes, and
// how the replies travel (the image as bytes, the files as JSON).
#include <gtest/gtest.h>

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

  std::optional<std::vector<fs::path>> paths;
  std::optional<Result<std::vector<std::uint8_t>>> png;
  std::atomic<int> asked{0};
};

struct ClipboardWorld {
  ClipboardWorld() {
    app.state().manage<ClipboardReader>(clipboard);
    register_commands(table);
  }
  zt::CommandReply call(const std::string& command, const std::string& webview = "main") {
    zt::CommandRequest request;
    request.command = command;
    request.webview_label = webview;
    return zt::call_command(table, app, std::move(request));
  }

  zt::FakeApp app;
  std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
  framework::CommandTable table;
};

}  // namespace

TEST(ClipboardCommands, OnlyTheMainWindowReadsTheClipboard) {
  ClipboardWorld w;
  w.clipboard->paths = std::vector<fs::path>{};
  w.clipboard->png = std::vector<std::uint8_t>{1};
  for (const char* command : {"read_native_clipboard_png", "read_native_clipboard_files"})
    EXPECT_EQ(w.call(command, "zelvo-browser-tab").error, quarno_home::kOnlyMainWindow) << command;
  EXPECT_EQ(w.clipboard->asked, 0);
}

TEST(ClipboardCommands, MainThreadStepWithoutAnAnswer) {
  ClipboardWorld w;
  EXPECT_EQ(w.call("read_native_clipboard_png").error, kClipboardImageReaderStopped);
  EXPECT_EQ(w.call("read_native_clipboard_files").error, kClipboardFileReaderStopped);
}

TEST(ClipboardCommands, ImageAsBytesFilesAsJson) {
  ClipboardWorld w;
  zt::TempDir tmp;
  zt::write_file(tmp / "a.svg", "<svg/>");
  zt::write_file(tmp / "empty.txt", "");

  w.clipboard->png = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  const auto image = w.call("read_native_clipboard_png");
  ASSERT_TRUE(image.ok && image.bytes) << image.line();
  EXPECT_EQ(*image.bytes, (framework::Bytes{0x89, 'P', 'N', 'G'}));
  w.clipboard->png = Result<std::vector<std::uint8_t>>(err(kPngHeaderInvalid));
  EXPECT_EQ(w.call("read_native_clipboard_png").error, kPngHeaderInvalid);

  w.clipboard->paths = std::vector<fs::path>{tmp / "empty.txt", tmp / "a.svg"};
  EXPECT_EQ(w.call("read_native_clipboard_files").line(),
            R"([{"name":"a.svg","mimeType":"image/svg+xml","base64":"PHN2Zy8+"}])");
  // An empty path list is not refused before the loader: it finds nothing.
  w.clipboard->paths = std::vector<fs::path>{};
  EXPECT_EQ(w.call("read_native_clipboard_files").error, kClipboardNoFiles);
}
