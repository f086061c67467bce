// The clipboard commands against a real X clipboard: the content is offered
// by an owner in a process of its own (tests/gui/native_intake's
// clipboard_owner) and read through the commands from a worker thread while
// this process's main loop runs, as in the shell.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "native_clipboard/clipboard_commands.hpp"
#include "native_clipboard/clipboard_files.hpp"
#include "native_clipboard/clipboard_image.hpp"
#include "native_clipboard/gtk_clipboard.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = zelvo::framework;
namespace clip = zelvo::native_clipboard;

// Owns the clipboard from another process for the lifetime of this object.
class ClipboardOwner {
 public:
  // Returns once the helper process has printed "ready", so a test can read the clipboard directly
  // after building this object. A helper that cannot start or stays silent is recorded as a
  // failure, and the test goes on.
  explicit ClipboardOwner(const std::vector<std::pair<std::string, fs::path>>& offers) {
    zelvo::spawn::ChildCommand command(CLIPBOARD_OWNER);
    // Each offer becomes one argument, the target and the file holding its content, such as
    // image/png=/some/dir/shot.png.
    for (const auto& [target, file] : offers) command.arg(target + "=" + file.string());
    command.stdout_to(zelvo::spawn::Stdio::Pipe);
    auto spawned = zelvo::spawn::spawn(command);
    if (!spawned.ok()) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    child_.emplace(std::move(spawned).value());
    const auto out = child_->take_stdout();
    std::string said;
    char buffer[64];
    pollfd pfd{out.get(), POLLIN, 0};
    // Output is collected because "ready" may arrive split over two reads. The loop also ends when
    // 30 seconds pass without output, on an error, or when the helper closes its end.
    while (said.find("ready\n") == std::string::npos && ::poll(&pfd, 1, 30000) == 1) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(said.find("ready\n"), std::string::npos) << "the clipboard owner did not take the clipboard";
  }
  // Waits for the helper to exit, so the owner of one block is gone before the next block starts
  // its own. There is no child if the start failed.
  ~ClipboardOwner() {
    if (!child_) return;
    (void)child_->kill(SIGTERM);
    (void)child_->wait();
  }

 private:
  std::optional<zelvo::spawn::Child> child_;
};

class ClipboardGui : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  ClipboardGui() {
    app.state().manage<clip::ClipboardReader>(clip::make_gtk_clipboard_reader());
    clip::register_commands(table);
  }

  // Calls the command from a worker, as the runtime does, while this
  // thread runs the main loop that the clipboard reads are queued on.
  zt::CommandReply call(const std::string& command) {
    // Atomic because the worker sets it while this thread polls it. The reply itself needs no
    // lock: it is read after the join.
    std::atomic<bool> done{false};
    zt::CommandReply reply;
    // The order inside matters: reply, flag, wakeup. The loop below may be asleep in a blocking
    // iteration, and without the wakeup after the flag it could sleep on with the work already
    // done.
    std::thread worker([&] {
      reply = zt::call_command(table, app, command);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return reply;
  }

  fs::path image_file(const std::string& name, int width, int height, const char* type) {
    g_autoptr(GdkPixbuf) image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(image, 0x3366ccff);
    const fs::path path = tmp / name;
    g_autoptr(GError) error = nullptr;
    // A PNG carries a text chunk that a decoded and encoded copy loses.
    const bool png = std::string(type) == "png";
    // For a JPEG the option key is null, which ends the argument list early, so the text chunk is
    // written for a PNG alone.
    EXPECT_TRUE(gdk_pixbuf_save(image, path.c_str(), type, &error, png ? "tEXt::Source" : nullptr, "camera", nullptr))
        << (error ? error->message : "");
    return path;
  }

  fs::path text_file(const std::string& name, const std::string& content) {
    zt::write_file(tmp / name, content);
    return tmp / name;
  }

  // Growing an empty file gives the wanted length, reading as zeros, without writing tens of
  // megabytes.
  fs::path sparse_file(const std::string& name, off_t size) {
    zt::write_file(tmp / name, "");
    fs::resize_file(tmp / name, static_cast<std::uintmax_t>(size));
    return tmp / name;
  }

  // g_filename_to_uri needs an absolute path and escapes special characters. Its string is copied
  // into the result before it is freed.
  static std::string uri(const fs::path& path) {
    g_autofree gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    return text;
  }

  zt::TempDir tmp;
  zt::FakeApp app;
  fw::CommandTable table;
};

// Gives -1, -1 for data that lacks the PNG signature or does not decode. Closing the loader is
// part of the check, since that is where data cut short is noticed. The pixbuf belongs to the
// loader and is used before the loader is released.
std::pair<int, int> png_size(const fw::Bytes& bytes) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) return {-1, -1};
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader, nullptr))
    return {-1, -1};
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  return {gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
}

// The number is the length of the base64 text, not of the file: the 6 bytes of "<svg/>" give 8.
std::string file_list(const zt::CommandReply& reply) {
  if (!reply.ok) return "error: " + reply.error;
  std::string out;
  for (const auto& file : reply.value)
    out += file["name"].get<std::string>() + " " + file["mimeType"].get<std::string>() + " " +
           std::to_string(file["base64"].get<std::string>().size()) + "; ";
  return out;
}

}  // namespace

TEST_F(ClipboardGui, OfferedPngIsTheReplyUnchangedAndABrokenOneIsFinal) {
  const fs::path png = image_file("shot.png", 7, 5, "png");
  const fs::path jpeg = image_file("shot.jpg", 7, 5, "jpeg");
  const std::string original = zt::read_file(png);
  {
    ClipboardOwner owner({{"image/png", png}});
    const auto reply = call("read_native_clipboard_png");
    ASSERT_TRUE(reply.ok && reply.bytes) << reply.line();
    EXPECT_EQ(std::string(reply.bytes->begin(), reply.bytes->end()), original);
  }
  std::string broken = original;
  // Byte 12 follows the 8-byte signature and the 4-byte chunk length, so this spoils the type of
  // the first chunk.
  std::memcpy(broken.data() + 12, "IHDX", 4);
  const fs::path broken_png = text_file("broken.png", broken);
  {
    // A JPEG offered beside it is not tried: the PNG offer was the answer.
    ClipboardOwner owner({{"image/png", broken_png}, {"image/jpeg", jpeg}, {"text/uri-list", text_file("u", uri(png))}});
    EXPECT_EQ(call("read_native_clipboard_png").error, clip::kPngHeaderInvalid);
  }
  // Only the header is read before the size is refused.
  const std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x20\0\0\0\x08\x01", 24);
  {
    // The 24 bytes end after a width of 8192 and a height of 2049, together 16785408 pixels. No
    // image data follows, so an answer about the size shows that no decoding was tried.
    ClipboardOwner owner({{"image/png", text_file("huge.png", header)}});
    EXPECT_EQ(call("read_native_clipboard_png").error, clip::kImagePixelsTooLarge);
  }
}

TEST_F(ClipboardGui, OtherImagesAndCopiedImageFilesAreReencoded) {
  {
    ClipboardOwner owner({{"image/jpeg", image_file("photo.jpg", 9, 4, "jpeg")}});
    const auto reply = call("read_native_clipboard_png");
    ASSERT_TRUE(reply.ok && reply.bytes) << reply.line();
    // The size survives while the format changes from JPEG to PNG.
    EXPECT_EQ(png_size(*reply.bytes), std::make_pair(9, 4));
  }
  const fs::path photo = image_file("photo.png", 6, 3, "png");
  const fs::path too_big = sparse_file("big.png", 30 * 1000 * 1000);
  {
    // A file manager's copy: no image target, only the files' addresses.
    ClipboardOwner owner({{"text/uri-list", text_file("list", uri(too_big) + "\r\n" + uri(photo) + "\r\n")}});
    const auto reply = call("read_native_clipboard_png");
    ASSERT_TRUE(reply.ok && reply.bytes) << reply.line();
    // 6 x 3 is the second file's size: the oversized first one is passed over and does not end the
    // search.
    EXPECT_EQ(png_size(*reply.bytes), std::make_pair(6, 3));
    // Makes sure the source does carry the text, or its absence from the reply would prove
    // nothing.
    ASSERT_NE(zt::read_file(photo).find("camera"), std::string::npos);
    EXPECT_EQ(std::string(reply.bytes->begin(), reply.bytes->end()).find("camera"), std::string::npos)
        << "decoded and encoded again, not passed through";
  }
  {
    // This format starts with a line naming the action, followed by one address per line. Neither
    // file yields an image, so the reply is an error.
    ClipboardOwner owner({{"x-special/gnome-copied-files",
                           text_file("copied", "copy\n" + uri(too_big) + "\n" + uri(text_file("n.txt", "x")))}});
    EXPECT_EQ(call("read_native_clipboard_png").error, clip::kNoClipboardImage);
  }
}

TEST_F(ClipboardGui, CopiedFilesAreReadOnceWithinTheirCaps) {
  const fs::path svg = text_file("a.svg", "<svg/>");
  const fs::path pdf = sparse_file("big.pdf", 21000000);
  std::vector<fs::path> videos;
  for (const char* name : {"v1.mp4", "v2.mp4", "v3.mp4"}) videos.push_back(sparse_file(name, 40000000));
  {
    // The same file is named three times, twice alike and once on another host, and appears once
    // in the reply. The PDF of 21000000 bytes is left out, and the first video gives 53333336
    // base64 characters.
    const std::string copied = "copy\n" + uri(svg) + "\n" + uri(svg) + "\nfile://elsewhere" + svg.string() + "\n" +
                               uri(pdf) + "\n" + uri(videos[0]) + "\n" + uri(videos[1]) + "\n" + uri(videos[2]) + "\n";
    ClipboardOwner owner({{"text/plain", text_file("t", "hello")},
                          {"x-special/gnome-copied-files", text_file("copied", copied)}});
    // The second video no longer fits what is left of the reply's budget.
    EXPECT_EQ(file_list(call("read_native_clipboard_files")),
              "a.svg image/svg+xml 8; v1.mp4 video/mp4 53333336; ");
  }
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += uri(text_file("f" + std::to_string(i) + ".txt", "x")) + "\r\n";
  {
    ClipboardOwner owner({{"text/uri-list", text_file("nine", nine)}});
    const auto reply = call("read_native_clipboard_files");
    ASSERT_TRUE(reply.ok) << reply.error;
    // Nine files are offered and eight returned, in the order of the list. The size is asserted
    // before the eighth entry is read.
    ASSERT_EQ(reply.value.size(), 8u);
    EXPECT_EQ(reply.value[7]["name"], "f7.txt");
  }
  {
    ClipboardOwner owner({{"text/plain", text_file("plain", "just text")}});
    EXPECT_EQ(call("read_native_clipboard_files").error, clip::kClipboardNoFiles);
    EXPECT_EQ(call("read_native_clipboard_png").error, clip::kNoClipboardImage);
  }
}

// Here this process owns the clipboard, so the callback supplying the data depends on the same
// main loop that serves the read. A read that held the loop while waiting would keep its own
// answer from coming.
TEST_F(ClipboardGui, TheShellsOwnSelectionIsReadWithoutBlockingItsLoop) {
  const fs::path png = image_file("own.png", 2, 2, "png");
  // Static because the callback is passed as a plain C function pointer and so cannot capture a
  // local.
  static std::string bytes;
  bytes = zt::read_file(png);
  static const GtkTargetEntry target = {const_cast<gchar*>("image/png"), 0, 0};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  ASSERT_TRUE(gtk_clipboard_set_with_data(
      clipboard, &target, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
      },
      nullptr, nullptr));
  const auto reply = call("read_native_clipboard_png");
  ASSERT_TRUE(reply.ok && reply.bytes) << reply.line();
  EXPECT_EQ(std::string(reply.bytes->begin(), reply.bytes->end()), bytes);
  // Gives the clipboard up, so the callback is not asked for data after the test.
  gtk_clipboard_clear(clipboard);
}
