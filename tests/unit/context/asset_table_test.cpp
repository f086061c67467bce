/*
 * Checks the compiled-in asset table against the fixture folder it stands for: each file on disk
 * must come back byte for byte under its absolute path, and near-miss paths must give nothing.
 * Script hashes are compared with fixed digests, and a page's hash list has to be the shared
 * script list followed by its own inline ones. The damage tests copy the fixture's records and
 * blob, alter one record, and expect a lookup to give no file rather than part of one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "context/assets.hpp"
#include "fixture_assets.hpp"
#include "test_env.hpp"

namespace zelvo::context {
namespace {

namespace fs = std::filesystem;

// Builds the expected contents straight from disk. A file at fonts/inter.woff2 below the root gets
// the key "/fonts/inter.woff2"; generic_string() keeps the separators as "/" on every platform,
// which is how the table spells its paths.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const fs::path root = ZELVO_FIXTURE_BUNDLE;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files["/" + fs::relative(entry.path(), root).generic_string()] = zt::read_file(entry.path());
  return files;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

AssetTable fixture() { return AssetTable(&testing::fixture_web_assets()); }

TEST(AssetTable, HoldsEveryFileUnderItsAbsolutePathByteForByte) {
  const auto files = fixture_files();
  // The floor keeps the loop below from passing on an empty or nearly empty fixture folder.
  ASSERT_GE(files.size(), 10u);
  // Together with the loop, equal counts show that the table has no records beyond the files on
  // disk.
  EXPECT_EQ(fixture().records().size(), files.size());
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    const auto body = fixture().get(path);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(text(*body), content);
  }
}

// A size the caller expects only sizes the buffer: too small, exact or too
// large, the stream decodes to exactly its own bytes.
TEST(AssetTable, ExpectedSizeNeverChangesWhatAStreamDecodesTo) {
  const auto files = fixture_files();
  // The largest file is taken so that the expected sizes 0 and 1 are far too small for it and size
  // - 1 cannot wrap below zero.
  const auto largest = std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.second.size() < b.second.size();
  });
  // The pointer is used after the temporary table is gone, so this relies on find() pointing into
  // the generated data and not into the table object.
  const AssetRecord* record = fixture().find(largest->first);
  ASSERT_NE(record, nullptr);
  const std::size_t size = largest->second.size();
  for (const std::size_t expected : {std::size_t{0}, std::size_t{1}, size - 1, size, size + 1, size * 8}) {
    SCOPED_TRACE(expected);
    const auto body = decompress_stream(fixture().compressed(*record), expected);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(text(*body), largest->second);
  }
}

TEST(AssetTable, FindsOnlyExactPaths) {
  const AssetTable table = fixture();
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_NE(table.find("/favicon.png"), nullptr);
  // The table does no routing of its own: "/" has no record here, although serve_asset answers it
  // with the entry page. Case, a missing or doubled leading slash, a trailing slash and a folder
  // name each make a miss.
  for (const std::string_view absent : {"index.html", "/", "", "/INDEX.HTML", "/index.html/", "/assets", "//index.html"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(table.find(absent), nullptr);
    EXPECT_FALSE(table.get(absent).has_value());
  }
}

TEST(AssetTable, ListsOneSortedHashPerScriptFileKeepingDuplicates) {
  // Digests computed independently of the shell (Python's hashlib).
  const std::vector<std::string_view> expected{
      "'sha256-/VDJkPEYGXB4mvn+Lly5dx1GzAWpQmnnWfYMhL/OyIA='",  // app-a1b2c3d4.js
      "'sha256-FsWaRCOW4oJoN07Sc5KBI8WbT70L8JOMuguVzIdoqpo='",  // pdf.worker-9f8e7d6c.mjs
      "'sha256-k6PHMgl5Hh8631/wLr1jWIY1xkSaUwO/Omrs9MRTq9g='",  // diagram-one.js
      "'sha256-k6PHMgl5Hh8631/wLr1jWIY1xkSaUwO/Omrs9MRTq9g='",  // diagram-two.js, same bytes
  };
  std::vector<std::string_view> listed;
  for (const CspHashSource& s : fixture().script_hashes()) {
    EXPECT_EQ(s.directive, CspDirective::ScriptSrc);
    // A SHA-256 digest is 32 bytes, or 44 base64 characters; with the 7 of "sha256-" and two
    // quotes that makes 53.
    EXPECT_EQ(s.source.size(), 53u);
    listed.push_back(s.source);
  }
  EXPECT_EQ(listed, expected);
}

TEST(AssetTable, AddsAPagesOwnInlineScriptHashesAfterTheScriptList) {
  const AssetTable table = fixture();
  const auto scripts = table.script_hashes();

  const auto entry = table.csp_hashes("/index.html");
  EXPECT_EQ(entry.size(), scripts.size());  // the entry page has no inline script

  const auto docs = table.csp_hashes("/docs/index.html");
  ASSERT_EQ(docs.size(), scripts.size() + 1);  // the script inside a comment does not count
  // The shared list must be an unchanged prefix, in the same order, so the one extra hash can only
  // be the last element.
  EXPECT_TRUE(std::equal(scripts.begin(), scripts.end(), docs.begin(),
                         [](const CspHashSource& a, const CspHashSource& b) { return a.source == b.source; }));
  EXPECT_EQ(docs.back().source, "'sha256-hgXXTto9zFoNjI/YGTnBXPYenIdYCVV7pFmpVucK8vM='");

  // A path without a record still gets the shared script hashes, not an empty list.
  EXPECT_EQ(table.csp_hashes("/no-such-page.html").size(), scripts.size());
}

// A copy of the fixture table whose record for `path` is cut to `size`
// bytes, or followed by stray bytes when `extra` is set.
struct DamagedTable {
  // data.blob points into the blob vector of the same object, so a DamagedTable has to outlive any
  // use of its data, and a plain copy would still point at the original's bytes.
  std::vector<AssetRecord> records;
  std::vector<std::uint8_t> blob;
  AssetTableData data;

  DamagedTable(std::string_view path, std::size_t cut, bool extra = false) {
    const AssetTableData& base = testing::fixture_web_assets();
    records.assign(base.records.begin(), base.records.end());
    // The base blob is a bare pointer without a length, so its extent is taken from the record
    // that ends furthest along.
    std::size_t end = 0;
    for (const AssetRecord& r : records) end = std::max(end, r.offset + r.size);
    blob.assign(base.blob, base.blob + end);
    for (AssetRecord& r : records) {
      if (r.path != path) continue;
      if (extra) {
        // Move the record to the end of a fresh blob with a stray byte after it.
        blob.insert(blob.end(), base.blob + r.offset, base.blob + r.offset + r.size);
        // This must run before the stray byte is added. With a 1000-byte blob and a 200-byte
        // record, the insert makes 1200, the offset becomes 1200 - 200 = 1000, and the record then
        // grows to 201 bytes.
        r.offset = blob.size() - r.size;
        blob.push_back(0);
        r.size += 1;
      } else {
        r.size = cut;
      }
    }
    // The copy keeps the remaining fields of the fixture, such as its script hashes. The blob
    // pointer is taken only now because the appends above may have moved the vector's storage.
    data = base;
    data.records = records;
    data.blob = blob.data();
  }
};

TEST(AssetTable, NeverHandsOutPartOfADamagedStream) {
  const std::string_view path = "/fonts/inter.woff2";
  const AssetRecord* record = fixture().find(path);
  ASSERT_NE(record, nullptr);
  ASSERT_GT(record->size, 100u);
  // Every shorter prefix of the stream, down to nothing, gives no file.
  for (std::size_t cut = 0; cut < record->size; ++cut) {
    DamagedTable damaged(path, cut);
    ASSERT_FALSE(AssetTable(&damaged.data).get(path).has_value()) << "cut to " << cut << " bytes";
  }
  // The cut argument is ignored when extra is set; the record holds its full stream plus one zero
  // byte.
  DamagedTable trailing(path, 0, true);
  EXPECT_FALSE(AssetTable(&trailing.data).get(path).has_value());
  // Damage to one record must leave the others readable.
  EXPECT_TRUE(AssetTable(&trailing.data).get("/index.html").has_value());
}

TEST(AssetTable, AnEmptyTableHoldsNothing) {
  const AssetTableData empty{};
  // A table over zeroed data and a default-constructed one must behave alike.
  for (const AssetTable& table : {AssetTable(&empty), AssetTable()}) {
    EXPECT_EQ(table.find("/index.html"), nullptr);
    EXPECT_FALSE(table.get("/index.html").has_value());
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
  }
}

}  // namespace
}  // namespace zelvo::context
