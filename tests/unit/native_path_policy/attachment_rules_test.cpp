// Chat attachment names: which files may be attached, the refusal text that
// lists every extension, the copy-suffix rule of text-file names, and the
// MIME types chosen from names and content.
#include <gtest/gtest.h>

#include <set>

#include "native_path_policy/attachment_mime.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "test_env.hpp"
#include "util/text.hpp"

using namespace zelvo;
using namespace zelvo::native_path_policy;
namespace fs = std::filesystem;

namespace {

// Gives one piece more than there are separators, empty ones included: "a, b" split at ", " finds
// the separator at 1, keeps "a", moves the start to 3 and keeps "b". The separator must not be
// empty, or the start would never move on.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

// Hands over the string's own buffer, so the string must outlive the use. A temporary passed
// inside a call lives until that full expression ends, which is enough for the calls below.
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

TEST(AttachmentRule, AcceptsKnownNamesAndExtensionsOnly) {
  zt::TempDir tmp;
  // Extensions are compared without regard to case, and names without one are accepted when they
  // are on the list, also behind a copy suffix.
  const char* accepted[] = {"Photo.JPG", "report.PDF", "data.Parquet", "movie.ts", "Makefile (2)",
                            "settings.env", "README copy (1)", "LICENSE - copy 3", ".gitignore", "clip.M2TS"};
  // These are near misses: "makefile 2" has neither "copy" nor parentheses around its number,
  // "notes." has an empty extension, and ".env" is a whole name, unlike "settings.env", where env
  // is the extension.
  const char* refused[] = {"archive.rar", "makefile.bak", ".env.local", ".env", "makefile 2", "notes.", "binary"};
  // Each file holds the same single byte, so the name alone decides.
  for (const char* name : accepted) zt::write_file(tmp / name, "x");
  for (const char* name : refused) zt::write_file(tmp / name, "x");
  // The name would pass as a text file, which shows that being a folder is enough to be refused
  // and has its own message.
  fs::create_directory(tmp / "notes.txt");

  for (const char* name : accepted) {
    auto r = classify_native_attachment_path(tmp / name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r->kind, native_backend_lease::NativePathKind::Attachment);
    EXPECT_EQ(r->allowed_operations, (std::vector<native_backend_lease::NativePathOperation>{
                                         native_backend_lease::NativePathOperation::Attach,
                                         native_backend_lease::NativePathOperation::Reveal}));
  }
  for (const char* name : refused) {
    auto r = classify_native_attachment_path(tmp / name);
    ASSERT_FALSE(r.ok()) << name;
    // Only the start of the text is compared here; the list behind it has a test of its own.
    EXPECT_TRUE(util::starts_with(r.error(), "Unsupported attachment type. Supported: ")) << name << ": " << r.error();
  }
  EXPECT_EQ(classify_native_attachment_path(tmp / "notes.txt").error(), kAttachmentFolderRefused);
}

TEST(AttachmentRule, RefusalListsAll429ExtensionsInGroupOrder) {
  zt::TempDir tmp;
  zt::write_file(tmp / "archive.rar", "x");
  const std::string text = classify_native_attachment_path(tmp / "archive.rar").error();
  const std::string prefix = "Unsupported attachment type. Supported: ";
  ASSERT_TRUE(util::starts_with(text, prefix));
  const auto listed = split(text.substr(prefix.size()), ", ");
  // The count must stop the test on a mismatch, since fixed positions up to 415 are read below.
  // The set of the same size then rules out duplicates.
  ASSERT_EQ(listed.size(), 429u);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 429u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 3), (std::vector<std::string>{".pdf", ".txt", ".md"}));
  EXPECT_EQ(std::vector<std::string>(listed.end() - 3, listed.end()), (std::vector<std::string>{".3g2", ".ogv", ".m2ts"}));
  // Group boundaries: documents, office, open documents, binary documents, text, images, audio, video.
  EXPECT_EQ(listed[7], ".doc");
  // Each position is the first of a group, so an added extension shifts every later one. Office
  // runs from 7 to 26, open documents from 27 to 29, and video from 415 to 428.
  EXPECT_EQ(listed[27], ".ods");
  EXPECT_EQ(listed[30], ".parquet");
  EXPECT_EQ(listed[102], ".text");
  EXPECT_EQ(listed[386], ".jpg");
  EXPECT_EQ(listed[397], ".wav");
  EXPECT_EQ(listed[415], ".mp4");
}

TEST(TextAttachmentName, StripsCopySuffixesBeforeComparing) {
  // Suffixes can be stacked: "README copy 2 (3)" loses "(3)", then "copy 2", and README is left.
  // Parentheses must hold a number, and something must remain before "copy". Only the last path
  // component counts, with a trailing slash ignored. The literal with \xFF is split because the
  // following f would be read as part of the escape.
  const struct {
    const char* name;
    bool text;
  } cases[] = {
      {"Makefile", true},          {"Makefile (2)", true},         {"Dockerfile copy", true},
      {"LICENSE - copy 3", true},  {"README copy (1)", true},      {"README copy 2 (3)", true},
      {".bashrc", true},           {".clang-format", true},        {"GNUmakefile", true},
      {"README.md", false},        {"makefile 2", false},          {"Makefile (x)", false},
      {"Makefile ()", false},      {"copy", false},                {" copy", false},
      {"Makefile-copy", false},    {"make\xFF" "file", false},     {"/", false},
      {"dir/Justfile", true},      {"dir/Justfile/", true},        {"dir/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_attachment_name(c.name), c.text) << c.name;
}

TEST(AttachmentNameRules, TemplatesDocumentsAndStreams) {
  EXPECT_TRUE(has_office_template_extension("slides.POT"));
  EXPECT_TRUE(has_office_template_extension("letter.dot"));
  EXPECT_FALSE(has_office_template_extension("letter.dotx"));
  EXPECT_EQ(office_template_mime_type("slides.pot"), "application/vnd.ms-powerpoint");
  EXPECT_EQ(office_template_mime_type("letter.dot"), "application/msword");
  // A name without either extension falls back to the Word type, so callers should check for a
  // template extension first.
  EXPECT_EQ(office_template_mime_type("noextension"), "application/msword");
  EXPECT_TRUE(is_server_document_attachment("book.EPUB"));
  EXPECT_FALSE(is_server_document_attachment("book.pdf"));
  EXPECT_TRUE(has_transport_stream_extension("a.mts"));
  // m2ts is left out because that name alone already means video; mts still needs a look at the
  // content.
  EXPECT_FALSE(has_transport_stream_extension("a.m2ts"));
}

TEST(AttachmentMimeType, FromTheName) {
  // There are three kinds of result: a specific type, application/octet-stream for a known
  // extension without one, and no value for a name that is not known. Ambiguous names such as
  // clip.ts and messages.pot count as text until the content says otherwise.
  const struct {
    const char* name;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"notes.MD", "text/markdown"},
      {"Makefile", "text/plain"},
      {".bashrc", "text/plain"},
      {"page.svg", "text/plain"},
      {"messages.pot", "text/plain"},
      {"template.dot", "text/plain"},
      {"a.tsv", "text/tab-separated-values"},
      {"config.jsonc", "application/json"},
      {"proj.csproj", "application/xml"},
      {"subs.srt", "application/x-subrip"},
      {"sheet.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"photo.JPEG", "image/jpeg"},
      {"song.mp2", "audio/mpeg"},
      {"voice.3gp", "video/3gpp"},
      {"movie.m2ts", "video/mp2t"},
      {"clip.ts", "text/plain"},
      {"book.epub", "application/octet-stream"},
      {"weights.safetensors", "application/octet-stream"},
      {"old.doc", "application/octet-stream"},
      {"archive.rar", std::nullopt},
      {"noextension", std::nullopt},
      {"notes.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mime_type(c.name), c.mime) << c.name;
}

TEST(AttachmentMimeType, FromNameAndContent) {
  // The length is the smallest that holds three sync bytes at a stride of 192 after a 4-byte
  // prefix: 4, 196 and 388, so 389 bytes.
  std::string ts192(389, 'x');
  ts192[4] = ts192[196] = ts192[388] = 0x47;
  EXPECT_EQ(attachment_payload_mime_type("movie.m2ts", bytes_of(ts192)), "video/mp2t");  // by name alone
  EXPECT_EQ(attachment_payload_mime_type("clip.ts", bytes_of(ts192)), "video/mp2t");
  EXPECT_EQ(attachment_payload_mime_type("clip.ts", bytes_of("const x = 1;\n")), "text/plain");
  // Without content there is nothing to overrule the name, so the answer is the one the name
  // gives.
  EXPECT_EQ(attachment_payload_mime_type("clip.ts", {}), "text/plain");
}
