// Copied local files: which are read, in which order, under which caps and
// within the reply's budget.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "native_clipboard/clipboard_files.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_clipboard;
namespace fs = std::filesystem;

namespace {

// Writes the head and then stretches the file to the given size. The added part reads as zeros and
// takes little disk space where sparse files are supported, so caps of many megabytes can be
// tested cheaply.
void sparse_file(const fs::path& path, const std::string& head, std::uint64_t size) {
  zt::write_file(path, head);
  fs::resize_file(path, size);
}

// Gives one "name type" string for each loaded file, in the order of the result. An error gives an
// empty list, which then differs from the expected names.
std::vector<std::string> names_of(const Result<std::vector<NativeClipboardFile>>& r) {
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& f : *r) out.push_back(f.name + " " + f.mime_type);
  return out;
}

// Builds the head of a 3GP file whose one track is sound: moov holds trak, trak holds mdia, mdia
// holds hdlr. The closing mdat header has size 0, meaning "up to the end of the file", so the
// zeros that sparse_file adds belong to that box.
std::string audio_only_3gp_head() {
  auto box = [](const std::string& type, const std::string& payload) {
    // The size field is big-endian and counts its own eight-byte header. For hdlr the payload is 8
    // + 4 + 12 = 24 bytes, so the size is 32; the boxes around it are 40, 48 and 56.
    const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
    std::string out = {char(size >> 24), char((size >> 16) & 0xFF), char((size >> 8) & 0xFF), char(size & 0xFF)};
    return out + type + payload;
  };
  const std::string hdlr = box("hdlr", std::string(8, '\0') + "soun" + std::string(12, '\0'));
  // The length is given because the literal starts with zero bytes; without it the string would
  // end up empty.
  return box("moov", box("trak", box("mdia", hdlr))) + std::string("\0\0\0\0mdat", 8);
}

}  // namespace

TEST(ClipboardFiles, ReadsUsableFilesInOrderAndSkipsTheRest) {
  zt::TempDir tmp;
  zt::write_file(tmp / "a.svg", "<svg/>");
  zt::write_file(tmp / "table.tsv", "a\tb\n");
  zt::write_file(tmp / "notes.md", "# n\n");
  zt::write_file(tmp / "empty.txt", "");
  zt::write_file(tmp / "archive.rar", "rar");
  zt::write_file(tmp / "Info.plist", "bplist00\x01");
  zt::write_file(tmp / "sound.pot", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  // A lone 0xE9 is not valid UTF-8. The file is still read, and its name in the reply carries the
  // replacement character instead of that byte.
  zt::write_file(tmp / "caf\xE9.txt", "x");
  // The cap for a PDF is 20,971,520 bytes, so this one is too big by 28,480.
  sparse_file(tmp / "big.pdf", "%PDF", 21000000);
  fs::create_directory(tmp / "folder.txt");
  fs::create_symlink(tmp / "notes.md", tmp / "link.md");
  // A plain open of a pipe for reading waits for a writer, so a loader that did this would hang
  // here.
  ASSERT_EQ(::mkfifo((tmp / "pipe.txt").c_str(), 0600), 0);

  // The unusable paths come before, between and after the good ones, so skipping must neither stop
  // the loop nor change the order. The link is skipped although its target, notes.md, is read when
  // named directly.
  const auto files = load_clipboard_files({tmp / "big.pdf", tmp / "empty.txt", tmp / "folder.txt", tmp / "link.md",
                                           tmp / "pipe.txt", tmp / "archive.rar", tmp / "Info.plist", tmp / "missing.txt",
                                           tmp / "a.svg", tmp / "table.tsv", tmp / "notes.md", tmp / "sound.pot",
                                           tmp / "caf\xE9.txt", "/"});
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.svg image/svg+xml", "table.tsv text/plain",
                                                       "notes.md text/markdown", "sound.pot application/vnd.ms-powerpoint",
                                                       "caf\xEF\xBF\xBD.txt text/plain"}));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(clipboard_files_json({files->at(0)}).dump(),
            R"([{"name":"a.svg","mimeType":"image/svg+xml","base64":"PHN2Zy8+"}])");

  // If nothing usable is left, the load is an error, the same one as for an empty list.
  EXPECT_EQ(load_clipboard_files({tmp / "empty.txt", tmp / "big.pdf"}).error(), kClipboardNoFiles);
  EXPECT_EQ(load_clipboard_files({}).error(), kClipboardNoFiles);
}

TEST(ClipboardFiles, AtMostEightFilesFromThirtyTwoPaths) {
  zt::TempDir tmp;
  std::vector<fs::path> nine;
  for (int i = 0; i < 9; ++i) {
    nine.push_back(tmp / ("file" + std::to_string(i) + ".txt"));
    zt::write_file(nine.back(), "x");
  }
  // All nine files are usable; the ninth is left out without an error.
  const auto eight = load_clipboard_files(nine);
  ASSERT_TRUE(eight.ok());
  ASSERT_EQ(eight->size(), 8u);
  EXPECT_EQ(eight->back().name, "file7.txt");

  // Skipped paths count towards the 32. At index 32 the good file is never reached; moved to index
  // 31 it is the last path looked at.
  std::vector<fs::path> late(32, tmp / "missing.txt");
  late.push_back(nine[0]);
  EXPECT_EQ(load_clipboard_files(late).error(), kClipboardNoFiles);
  late[31] = nine[0];
  EXPECT_EQ(load_clipboard_files(late)->size(), 1u);
}

TEST(ClipboardFiles, CapsByTypeWithinOneBudget) {
  zt::TempDir tmp;
  // 40,000,000 bytes is below the video cap of 75,497,280, so only the shared budget can keep the
  // second and third out. The small file after them still fits, so loading goes on past a file
  // that does not.
  for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) sparse_file(tmp / name, "", 40000000);
  zt::write_file(tmp / "small.mp4", "tiny");
  // The second and third videos no longer fit into what the first one left.
  const auto videos = load_clipboard_files({tmp / "one.mp4", tmp / "two.mp4", tmp / "three.mp4", tmp / "small.mp4"});
  EXPECT_EQ(names_of(videos), (std::vector<std::string>{"one.mp4 video/mp4", "small.mp4 video/mp4"}));

  // One byte over the audio cap of 26,214,400. As a video it would have passed, so its refusal
  // shows that the content of a .3gp decides which cap applies.
  sparse_file(tmp / "long.3gp", audio_only_3gp_head(), 26214401);
  sparse_file(tmp / "short.3gp", audio_only_3gp_head(), 4096);
  sparse_file(tmp / "song.mp3", "", 26214400);
  sparse_file(tmp / "longer.mp3", "", 26214401);
  // Transport streams repeat the sync byte 0x47 every 188 bytes, and 377 bytes is the shortest
  // text that reaches the third one. That tells the video clip.ts from the source file code.ts.
  std::string ts(377, 'x');
  ts[0] = ts[188] = ts[376] = 0x47;
  zt::write_file(tmp / "clip.ts", ts);
  zt::write_file(tmp / "code.ts", "export const x = 1;\n");
  EXPECT_EQ(names_of(load_clipboard_files({tmp / "long.3gp", tmp / "short.3gp", tmp / "longer.mp3", tmp / "song.mp3",
                                           tmp / "clip.ts", tmp / "code.ts"})),
            (std::vector<std::string>{"short.3gp audio/3gpp", "song.mp3 audio/mpeg", "clip.ts video/mp2t",
                                      "code.ts text/plain"}));
}

TEST(ClipboardFiles, TypesAndCaps) {
  // Types are found from the name alone, so no files are made. The copy number in "Makefile (2)"
  // does not hide the known name.
  const struct {
    const char* name;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"a.svg", "image/svg+xml"},      {"a.tsv", "text/plain"},   {"a.jsonc", "text/plain"},
      {"a.eml", "text/plain"},         {"a.csproj", "text/plain"}, {"a.json", "application/json"},
      {"a.md", "text/markdown"},       {"Makefile (2)", "text/plain"}, {"a.pdf", "application/pdf"},
      {"a.rar", std::nullopt},         {"noext", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_mime_type(c.name), c.mime) << c.name;
  EXPECT_EQ(clipboard_file_max_bytes("audio/mpeg"), 26214400u);
  EXPECT_EQ(clipboard_file_max_bytes("video/mp4"), 75497280u);
  EXPECT_EQ(clipboard_file_max_bytes("application/pdf"), 20971520u);
  // The word without a slash is not an audio type and gets the general cap.
  EXPECT_EQ(clipboard_file_max_bytes("audio"), 20971520u);
}
