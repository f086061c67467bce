// Attachment reads on real (sparse where large) files: the caps by kind of
// file, the content refusals, the final MIME type, and the file that is
// read being the one that was classified.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "native_intents/attachment_read.hpp"
#include "native_intents/entry_check.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_intents;
namespace fs = std::filesystem;

namespace {

// Classifies the path as it stands on disk now and wraps the result in an entry the way a
// registered token would hold it. Changes made to the file after this call are what the read has
// to notice.
NativePathEntry attachment_entry(const fs::path& path) {
  auto classified = native_path_policy::classify_native_attachment_path(path);
  // The expectation records a failure without stopping, so a path that fails to classify yields an
  // entry with an empty ClassifiedPath instead of calling value() on an error.
  EXPECT_TRUE(classified.ok()) << path << ": " << (classified.ok() ? "" : classified.error());
  NativePathEntry entry;
  // Assigns just the ClassifiedPath base of the entry; the token and the path class belong to the
  // derived part and are filled in below.
  static_cast<ClassifiedPath&>(entry) = classified.ok() ? classified.value() : ClassifiedPath{};
  entry.token = "path_test";
  entry.path_class = NativePathClass::attachment();
  return entry;
}

// A file of `size` bytes that begins with `head` and is sparse after it.
void sparse_file(const fs::path& path, const std::string& head, std::uint64_t size) {
  // The head has to be on disk first, because resize_file keeps the leading bytes and extends the
  // file with zeros. A size below the head's length would cut the head off.
  zt::write_file(path, head);
  fs::resize_file(path, size);
}

// Folds success and failure into one string, so a table row can expect either a MIME type or a
// refusal text with the same comparison.
std::string outcome(const Result<NativeAttachmentFile>& r) { return r.ok() ? r->mime_type : r.error(); }

// Builds the smallest nested box layout that declares a sound track: ftyp, then moov holding trak,
// mdia and hdlr. The sizes add up from the inside: hdlr is 32 bytes, mdia 40, trak 48 and moov 56,
// so the header takes 76 bytes with ftyp (12) and the mdat header (8).
std::string iso_audio_header() {
  auto box = [](const std::string& type, const std::string& payload) {
    // A box size counts its own eight header bytes (four of size, four of type) and is stored
    // big-endian, so the "3gp4" payload gives 12.
    const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
    std::string out = {char(size >> 24), char((size >> 16) & 0xFF), char((size >> 8) & 0xFF), char(size & 0xFF)};
    return out + type + payload;
  };
  // The handler type "soun" must sit after eight bytes of the payload. The zero runs are built by
  // count because a plain literal would end at its first NUL.
  const std::string hdlr = box("hdlr", std::string(8, '\0') + "soun" + std::string(12, '\0'));
  // The media data box runs to the end of the file (size 0).
  return box("ftyp", "3gp4") + box("moov", box("trak", box("mdia", hdlr))) + std::string("\0\0\0\0mdat", 8);
}

}  // namespace

TEST(AttachmentRead, RepliesNameTypeAndContent) {
  zt::TempDir tmp;
  zt::write_file(tmp / "hello.md", "# Hello\nworld\n");
  zt::write_file(tmp / "empty.txt", "");
  zt::write_file(tmp / "caf\xE9 notes.txt", "x");
  const auto hello = read_attachment_payload(attachment_entry(tmp / "hello.md"));
  ASSERT_TRUE(hello.ok()) << hello.error();
  // Comparing the dumped text also fixes the order of the keys, which a comparison field by field
  // would miss.
  EXPECT_EQ(attachment_file_json(*hello).dump(),
            R"({"name":"hello.md","mimeType":"text/markdown","base64":"IyBIZWxsbwp3b3JsZAo="})");

  const auto empty = read_attachment_payload(attachment_entry(tmp / "empty.txt"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->base64, "");
  EXPECT_EQ(empty->mime_type, "text/plain");

  const auto latin = read_attachment_payload(attachment_entry(tmp / "caf\xE9 notes.txt"));
  ASSERT_TRUE(latin.ok()) << latin.error();
  // The lone 0xE9 byte is not valid UTF-8, so the reported name carries U+FFFD (EF BF BD) in its
  // place and keeps the rest. The file itself is still opened by its raw name.
  EXPECT_EQ(latin->name, "caf\xEF\xBF\xBD notes.txt");
  // The same token reads again.
  EXPECT_TRUE(read_attachment_payload(attachment_entry(tmp / "hello.md")).ok());
}

// The reply text the page receives is the JSON value's own text, whatever the
// name holds.
TEST(AttachmentRead, TheReplyTextIsTheValuesText) {
  // The second name mixes a quote, a backslash, a closing tag, U+2028 and a control byte, where a
  // hand-built JSON text could escape differently from dump(). The last row adds a long base64
  // body.
  const NativeAttachmentFile files[] = {
      {"hello.md", "text/markdown", "IyBIZWxsbwp3b3JsZAo="},
      {"quote \" back\\slash </script> \u2028 \x01.txt", "text/plain", ""},
      {"caf\xEF\xBF\xBD.png", "image/png", std::string(10000, 'A')},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(attachment_file_json_text(file), attachment_file_json(file).dump());
  }
}

TEST(AttachmentRead, CapsFollowTheNameThenTheContent) {
  zt::TempDir tmp;
  const std::string ole2 = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  std::string ts192(389, 'x');
  // Sync bytes 192 apart, the first after a four-byte prefix: 4, 196 and 388. The last offset is
  // why the buffer is 389 bytes long.
  ts192[4] = ts192[196] = ts192[388] = 0x47;
  // Limits are probed one byte apart, as with 20971520 and 20971521 for .txt. Other rows share an
  // extension but not content: slides.pot passes at 20971530 bytes because it opens with the OLE2
  // signature, while the plain text messages.pot is already refused at 20971521.
  const struct {
    const char* name;
    std::string head;
    std::uint64_t size;
    std::string outcome;
  } cases[] = {
      {"exact.txt", "", 20971520, "text/plain"},
      {"over.txt", "", 20971521, kAttachmentTooLarge},
      {"page.svg", "<svg/>", 20971521, kAttachmentTooLarge},
      // Read under the transport-stream cap, then found to be text.
      {"clip.ts", "const x = 1;\n", 20971521, kAttachmentTooLarge},
      {"small.ts", "const x = 1;\n", 100, "text/plain"},
      {"movie.m2ts", ts192, 389, "video/mp2t"},
      {"other.m2ts", std::string(389, 'x'), 389, "video/mp2t"},
      {"big.mp4", "", 75497280, "video/mp4"},
      {"bigger.mp4", "", 75497281, kAttachmentTooLarge},
      {"voice.3gp", iso_audio_header(), 4096, "audio/3gpp"},
      {"long-voice.3gp", iso_audio_header(), 26214401, kAttachmentTooLarge},
      {"song.mp3", "", 26214401, kAttachmentTooLarge},
      {"slides.pot", ole2, 20971530, "application/vnd.ms-powerpoint"},
      {"huge-slides.pot", ole2, 52428801, kAttachmentTooLarge},
      {"template.dot", ole2, 64, "application/msword"},
      {"messages.pot", "msgid \"\"\n", 20971521, kAttachmentTooLarge},
      {"manual.pdf", "%PDF-1.7", 20971521, "application/pdf"},
      {"weights.safetensors", "", 26214401, kAttachmentTooLarge},
  };
  for (const auto& c : cases) {
    sparse_file(tmp / c.name, c.head, c.size);
    const auto r = read_attachment_payload(attachment_entry(tmp / c.name));
    EXPECT_EQ(outcome(r), c.outcome) << c.name;
    if (r.ok()) {
      // Padded base64 emits four characters for each started group of three bytes, so 100 bytes
      // give 102 / 3 * 4 = 136. A read that stopped short would show up here.
      EXPECT_EQ(r->base64.size(), (c.size + 2) / 3 * 4) << c.name;
      fs::remove(tmp / c.name);
    }
  }
}

TEST(AttachmentRead, RefusesBinaryLookalikesOfTextNames) {
  zt::TempDir tmp;
  // The tag is looked for at offset 1080, and 1084 bytes is the shortest file that holds all four
  // of its characters.
  std::string tracker(1084, '\0');
  tracker.replace(1080, 4, "M.K.");
  const struct {
    const char* name;
    std::string content;
    const char* refusal;
  } cases[] = {
      {"Info.plist", "bplist00\xD1\x01\x02", kBinaryPropertyList},
      {"movie.sub", std::string("\0\0\x01\xBA\x44", 5), kVobSubRefused},
      {"song.mod", tracker, kTrackerModRefused},
      {"m.mod", "\x1F\x8B\x08", kFortranModRefused},
  };
  for (const auto& c : cases) {
    zt::write_file(tmp / c.name, c.content);
    EXPECT_EQ(outcome(read_attachment_payload(attachment_entry(tmp / c.name))), c.refusal) << c.name;
  }
  // Counterpart to the two .mod refusals above: the extension alone must not refuse a file whose
  // content is text.
  zt::write_file(tmp / "go.mod", "module example.com/zelvo\n\ngo 1.22\n");
  EXPECT_EQ(outcome(read_attachment_payload(attachment_entry(tmp / "go.mod"))), "text/plain");
}

TEST(AttachmentRead, ReadsOnlyTheFileThatWasClassified) {
  zt::TempDir tmp;
  zt::write_file(tmp / "a.txt", "first");
  zt::write_file(tmp / "b.txt", "other");
  const auto entry = attachment_entry(tmp / "a.txt");

  // A new modification time, same size: caught by the check before the read.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a.txt").c_str(), &st), 0);
  // Ten seconds is far beyond any timestamp granularity, so the new time is certain to differ from
  // the classified one.
  const struct timespec later[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.txt").c_str(), later, 0), 0);
  EXPECT_EQ(outcome(read_attachment_payload(entry)), kPathChanged);

  // Changes after the check, found at the open file itself.
  const auto fresh = attachment_entry(tmp / "a.txt");
  // The time is read again because the utimensat call above moved it; the stale value would make
  // b.txt differ by more than its inode.
  ASSERT_EQ(::stat((tmp / "a.txt").c_str(), &st), 0);
  const struct timespec same[2] = {st.st_mtim, st.st_mtim};
  // "first" and "other" are both five bytes long. With the time copied down to the nanosecond,
  // identity is the one difference left to find.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "b.txt").c_str(), same, 0), 0);
  fs::rename(tmp / "b.txt", tmp / "a.txt");  // same size and time, another inode
  // Calling read_checked_attachment directly skips the check made before the read, which stands in
  // for a swap that happens between the two.
  EXPECT_EQ(outcome(read_checked_attachment(fresh)), kPathChanged);

  fs::remove(tmp / "a.txt");
  // The link leads to a regular file with the original text, so following it would find plausible
  // content. The read must refuse the link itself.
  fs::create_symlink(tmp / "elsewhere.txt", tmp / "a.txt");
  zt::write_file(tmp / "elsewhere.txt", "first");
  EXPECT_EQ(outcome(read_checked_attachment(fresh)), kAttachmentGone);

  // A pipe put in its place is refused at once, never waited on.
  fs::remove(tmp / "a.txt");
  // Opening a pipe for reading blocks until a writer appears unless the open is non-blocking, so a
  // regression here would hang the test and not merely fail it.
  ASSERT_EQ(::mkfifo((tmp / "a.txt").c_str(), 0600), 0);
  EXPECT_EQ(outcome(read_checked_attachment(fresh)), kAttachmentGone);
  fs::remove(tmp / "a.txt");
  EXPECT_EQ(outcome(read_checked_attachment(fresh)), kAttachmentGone);
}
