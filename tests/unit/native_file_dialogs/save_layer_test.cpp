// The save file layer: names, filters and free names as tables; staging
// files, modes and the remembered folder on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fake_app.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_file_dialogs;
using framework::Json;

namespace {

// The order counts as well as the content, since filters are compared as a whole with this list as
// the expected fallback.
const std::vector<std::string> kAllExtensions = {"json", "jsonl", "ndjson", "csv",  "md",   "markdown", "html",
                                                 "htm",  "yaml",  "yml",    "py",   "sh",   "js",       "jsx",
                                                 "ts",   "tsx",   "sql",    "zip",  "txt",  "log",      "png",
                                                 "jpg",  "jpeg",  "webp",   "gif",  "svg",  "wav",      "mp3",
                                                 "m4a",  "mp4",   "ogg",    "oga",  "flac", "webm"};

// Sorted because directory iteration has no fixed order. Staging files would be listed too, so an
// exact comparison also proves that none is left.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives mode
// 0, so the caller's comparison fails as well.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Restores the umask it replaced.
struct ScopedUmask {
  // One call both sets the new mask and returns the previous one. The mask belongs to the whole
  // process, so without the destructor later tests would create files under it.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(SaveFilter, KnownTypesPlainExtensionsAndTheFallback) {
  const SaveFilter all{"Export files", kAllExtensions};
  // What follows the last dot is compared without regard to case. A known type offers all its
  // spellings, so "page.HTM" gives html and htm. An unknown extension is offered alone, in lower
  // case, up to 32 characters; 33, a space, a non-ASCII letter, a leading dot or nothing after the
  // dot give the full list.
  const std::vector<std::pair<std::string, SaveFilter>> cases = {
      {"report.JSON", {"JSON", {"json"}}},
      {"page.HTM", {"HTML", {"html", "htm"}}},
      {"a/b/notes.MarkDown", {"Markdown", {"md", "markdown"}}},
      {"archive.tar.gz", {"Export file", {"gz"}}},
      {"x.A-B_1", {"Export file", {"a-b_1"}}},
      {"x." + std::string(32, 'q'), {"Export file", {std::string(32, 'q')}}},
      {"x." + std::string(33, 'q'), all},
      {"noextension", all},
      {".bashrc", all},
      {"ends.", all},
      {"caf\xC3\xA9.\xC3\xA9t\xC3\xA9", all},
      {"bad.a b", all},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(save_filter(name), want) << name;
  // Pins the length of the list, so that adding or losing an extension has to be a deliberate
  // change here too.
  EXPECT_EQ(all.extensions.size(), 34u);
}

TEST(DefaultFileName, LastNormalComponentOrTheExportName) {
  // Empty and "." parts at the end are skipped, so "a/./" gives "a". A backslash is an ordinary
  // character here and stays in the name, unlike in the log archive names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../a/b.csv", "b.csv"}, {"a/", "a"},   {"", kDefaultExportName},          {"/", kDefaultExportName},
      {".", kDefaultExportName}, {"..", kDefaultExportName}, {"a\\b.txt", "a\\b.txt"}, {"a/./", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(default_file_name(in), want) << in;
}

TEST(SafeDownloadName, ReplacesTrimsGuardsDevicesAndCuts) {
  // 300 bytes in all. The cut to 240 keeps the extension and shortens the stem: 240 minus the 5
  // bytes of ".json" leaves 235.
  const std::string json_300 = std::string(295, 'a') + ".json";
  // Also 300 bytes, but the tail of dot and 40 letters is too long to be kept as an extension, so
  // the name is simply cut at 240.
  const std::string long_tail = std::string(259, 'a') + "." + std::string(40, 'b');
  // A three-byte character straddling byte 240: dropped whole.
  const std::string multibyte = std::string(238, 'a') + "\xE2\x82\xAC" + std::string(20, 'z');
  // Reserved and control characters become "_", then dots and spaces are trimmed from the end but
  // not from the start; an empty rest becomes "download". Device names are matched in any case on
  // the part before the dot, ignoring a space there, and get a leading "_". COM10 and CONSOLE are
  // no device names and stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c", "a_b_c"},
      {"x. .", "x"},
      {"name. . ", "name"},
      {". . ", "download"},
      {"", "download"},
      {".hidden", ".hidden"},
      {" lead", " lead"},
      {"con.txt", "_con.txt"},
      {"COM1 .txt", "_COM1 .txt"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE", "CONSOLE"},
      {"lpt9", "_lpt9"},
      {"evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
      {"tab\there", "tab_here"},
      {"q?*<>|\"", "q______"},
      {json_300, std::string(235, 'a') + ".json"},
      {long_tail, long_tail.substr(0, 240)},
      {multibyte, std::string(238, 'a')},
      {std::string(240, 'k'), std::string(240, 'k')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;
}

TEST(UniqueDestination, FreeNamesAroundTakenOnes) {
  zt::TempDir dir;
  for (const char* taken : {"a.txt", "a (2).txt", "README", "archive.tar.gz"}) zt::write_file(dir / taken, "x");
  // The check looks through the link and finds nothing, so the name counts as free. Keeping the
  // link is left to the move that replaces nothing.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  // The number goes in front of the last extension, hence "archive.tar (2).gz", or at the end if
  // there is none. For "a.txt" both the plain name and (2) are taken, which leaves (3).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a (3).txt"},     {"README", "README (2)"}, {"archive.tar.gz", "archive.tar (2).gz"},
      {"dangling.txt", "dangling.txt"}, {"fresh.zip", "fresh.zip"},
  };
  for (const auto& [name, want] : cases) {
    auto got = unique_destination(dir.path(), name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, dir / want) << name;
  }
  zt::write_file(dir / "full.log", "x");
  // With the plain name, this fills the whole series up to 999. The search must then end with an
  // error instead of going on to 1000.
  for (int n = 2; n <= 999; ++n) zt::write_file(dir / ("full (" + std::to_string(n) + ").log"), "");
  auto exhausted = unique_destination(dir.path(), "full.log");
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), "Could not find a free name for full.log in " + dir.path().string() + ".");
}

TEST(UniqueDestination, AfterATakenNameTheSeriesGoesOn) {
  zt::TempDir dir;
  zt::write_file(dir / "b (3).txt", "x");
  fs::create_symlink(dir / "nowhere", dir / "b.txt");
  // Taken at the move though the check called it free, then each next one.
  struct Row {
    std::string name, taken, want;
  } rows[] = {
      {"b.txt", "b.txt", "b (2).txt"},
      {"b.txt", "b (2).txt", "b (4).txt"},  // (3) is there
      {"b.txt", "b (998).txt", "b (999).txt"},
      {"plain", "plain", "plain (2)"},
      // A name outside the series, or in another folder: the series from its
      // second name.
      {"b.txt", "other.txt", "b (2).txt"},
      {"b.txt", "/elsewhere/b.txt", "b (2).txt"},
  };
  // The search starts behind the taken name and still passes over existing files: after "b
  // (2).txt" comes (3), which exists, so the answer is (4). The plain "b.txt" is a dangling link
  // that the check calls free, so starting over from it would offer the same name again.
  for (const auto& row : rows) {
    // A row with a leading slash stands for a path in another folder; the others are names inside
    // the temporary one.
    const fs::path taken = row.taken.front() == '/' ? fs::path(row.taken) : dir / row.taken;
    auto got = unique_destination_after(dir.path(), row.name, taken);
    ASSERT_TRUE(got.ok()) << row.taken << ": " << got.error();
    EXPECT_EQ(*got, dir / row.want) << row.taken;
  }
  // 999 is the last number of the series, so losing it leaves nothing to try.
  auto end = unique_destination_after(dir.path(), "b.txt", dir / "b (999).txt");
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "Could not find a free name for b.txt in " + dir.path().string() + ".");
}

TEST(RequestFile, HeaderThenBodyChecks) {
  zt::FakeApp app;
  // The header carries the file name as base64 of its bytes, so names outside ASCII fit into a
  // header.
  auto name_of = [](std::string_view text) { return util::base64_encode(util::as_bytes(text)); };
  struct Case {
    std::optional<std::string> header;
    std::variant<Json, framework::Bytes> body;
    std::string want;  // the name and byte count, or the error
  };
  // The header is checked before the body: with both wrong, the file name is reported. An empty
  // header is not a missing one and gives the default name. The base64 must be strict: "QUI" lacks
  // its padding, and "QR==" leaves non-zero bits after its one byte, where "QQ==" leaves zeros. A
  // JSON body must be an array of integers from 0 to 255, so even 1.0 is refused.
  const std::vector<Case> cases = {
      {std::nullopt, Json::object(), "error: Native export filename is missing."},
      {"", framework::Bytes{1, 2}, "zelvo-export.json:2"},
      {name_of("dir/report.csv"), framework::Bytes{}, "report.csv:0"},
      {std::string("QQ==\x80"), framework::Bytes{}, "error: Invalid native export filename."},
      {"QUI", framework::Bytes{}, "error: Invalid native export filename."},
      {"QR==", framework::Bytes{}, "error: Invalid native export filename."},
      {name_of("\xFF\xFE"), framework::Bytes{}, "error: Invalid native export filename."},
      {name_of("a.bin"), Json::array(), "a.bin:0"},
      {name_of("a.bin"), Json::array({0, 255}), "a.bin:2"},
      {name_of("a.bin"), Json::array({256}), "error: Native export content must be binary."},
      {name_of("a.bin"), Json::array({-1}), "error: Native export content must be binary."},
      {name_of("a.bin"), Json::parse("[1.5]"), "error: Native export content must be binary."},
      {name_of("a.bin"), Json::parse("[1.0]"), "error: Native export content must be binary."},
      {name_of("a.bin"), Json::object(), "error: Native export content must be binary."},
      {name_of("a.bin"), Json("text"), "error: Native export content must be binary."},
  };
  for (const auto& c : cases) {
    framework::Invocation inv;
    inv.command = "save_native_file";
    inv.payload = c.body;
    // The header is added only when the case has one, which keeps "absent" and "empty" apart.
    if (c.header) inv.headers.emplace_back("X-Zelvo-Default-Name", *c.header);
    framework::CommandContext ctx(app, inv);
    auto got = request_file(ctx);
    const std::string line = got.ok() ? got->name + ":" + std::to_string(got->bytes.size()) : "error: " + got.error();
    EXPECT_EQ(line, c.want) << (c.header ? *c.header : "<none>");
  }
}

TEST(StagedFile, ModesFollowTheReplacedFileOrTheUmask) {
  zt::TempDir dir;
  // Set before any file is created. With this mask, a new file asked for with 0666 ends up as
  // 0644.
  ScopedUmask mask(022);
  const auto fresh = dir / "fresh.txt";
  ASSERT_TRUE(save_selected_file(fresh, util::as_bytes("new")).ok());
  EXPECT_EQ(mode_of(fresh), 0644u);

  const auto secret = dir / "secret.txt";
  zt::write_file(secret, "old");
  // A mode that differs from what the umask would give: if the save did not carry over the old
  // file's mode, the result would be 0644 and readable by others.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_TRUE(save_selected_file(secret, util::as_bytes("replaced")).ok());
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(zt::read_file(secret), "replaced");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"fresh.txt", "secret.txt"}));
}

TEST(StagedFile, BareNameStagesInTheWorkingFolder) {
  // The working folder belongs to the whole process, so it is changed in a child and the other
  // tests keep theirs.
  zt::in_child([] {
    zt::TempDir dir;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto staged = staged_temp_file("bare.txt");
    ASSERT_TRUE(staged.ok()) << staged.error();
    // "bare.txt" has no parent path, so "." stands in for it. Staging beside the destination keeps
    // both on one file system, which a rename needs.
    EXPECT_EQ(staged->staging_path().parent_path(), fs::path("."));
    EXPECT_TRUE(staged->staging_path().filename().string().starts_with(".zelvo-export-"));
    // The prefix ".zelvo-export-" has 14 characters, and 6 more tell one staging file from
    // another.
    EXPECT_EQ(staged->staging_path().filename().string().size(), 14u + 6u);
  });
}

TEST(StagedFile, FailedRenameLeavesNoStagingAndTheOldFile) {
  zt::TempDir dir;
  // A folder at the destination: the rename of a file onto it fails.
  fs::create_directory(dir / "taken");
  zt::write_file(dir / "taken" / "inside", "keep");
  auto saved = save_selected_file(dir / "taken", util::as_bytes("bytes"));
  ASSERT_FALSE(saved.ok());
  // Only the start is compared, as the rest is the system's own text for the error.
  EXPECT_TRUE(saved.error().starts_with("Failed to save " + (dir / "taken").string() + ": ")) << saved.error();
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(zt::read_file(dir / "taken" / "inside"), "keep");

  // No destination is not a failure: the save succeeds and returns no path.
  auto nothing = save_selected_file(std::nullopt, util::as_bytes("x"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  // The missing parent is noticed when the staging file is made, hence "prepare" and not "save" in
  // the message. The folder is not created on the way.
  auto missing_folder = save_selected_file(dir / "no" / "such.txt", util::as_bytes("x"));
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_TRUE(missing_folder.error().starts_with("Failed to prepare " + (dir / "no" / "such.txt").string() + ": "));
}

TEST(StagedFile, NoReplacePersistKeepsAnExistingFile) {
  zt::TempDir dir;
  zt::write_file(dir / "a.zip", "first");
  auto staged = staged_temp_file(dir / "a.zip");
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(staged->write(std::string_view("second")).ok());
  // A clash must leave the staged file usable: the second attempt below moves the same bytes to
  // another name without writing them again.
  auto clash = staged->persist_no_replace(dir / "a.zip");
  ASSERT_FALSE(clash.ok());
  // The exact error lets a caller tell a taken name, where the next one is worth trying, from
  // other failures.
  EXPECT_TRUE(clash.failure().is_errno(EEXIST));
  ASSERT_TRUE(staged->persist_no_replace(dir / "a (2).zip").ok());
  EXPECT_EQ(zt::read_file(dir / "a.zip"), "first");
  EXPECT_EQ(zt::read_file(dir / "a (2).zip"), "second");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a (2).zip", "a.zip"}));
}

TEST(LastSaveDir, ReadsOnlyAnExistingAbsoluteFolder) {
  zt::TempDir dir;
  const auto config = dir / "config";
  fs::create_directories(config);
  const auto file = config / kLastSaveDirFile;
  // The line break after the path is dropped, whether written as "\r\n" or not at all. The path of
  // the file itself exists but is no folder, so existence alone is not enough.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {dir.path().string() + "\r\n", dir.path()},
      {"relative/path", std::nullopt},
      {file.string(), std::nullopt},
      {"", std::nullopt},
      {(dir / "gone").string(), std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    zt::write_file(file, content);
    EXPECT_EQ(last_save_dir(config), want) << content;
  }
  // Without a config folder there is nothing to read, and the answer is empty as well.
  EXPECT_EQ(last_save_dir(std::nullopt), std::nullopt);

  // Removed first, so that the last check can tell whether the call with a relative path wrote
  // anything.
  fs::remove(file);
  // The config folder is created when it is missing. What is stored is the parent of the saved
  // file, with no line break after it.
  remember_save_dir(config / "made", "/tmp/x.json");
  EXPECT_EQ(zt::read_file(config / "made" / kLastSaveDirFile), "/tmp");
  // A relative path is not remembered, in line with the reader above, which would not accept it.
  remember_save_dir(config, "relative/x.json");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
