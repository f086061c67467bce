// The download records file, the download folder choice and the runnable
// file types.

#include <gtest/gtest.h>

#include "browser_downloads/folder.hpp"
#include "browser_downloads/records.hpp"
#include "browser_downloads/runnable.hpp"
#include "downloads_fixture.hpp"

namespace {

using namespace zt;
namespace bd = zelvo::browser_downloads;
using zelvo::framework::Json;

// Both ids have the 32 hex digits a record needs; kIdB mixes capitals and small letters, so it
// also shows that either case is accepted.
const std::string kIdA(32, 'a');
const std::string kIdB = "0123456789ABCDEF0123456789abcdef";

class RecordsTest : public DownloadsTest {
 protected:
  fs::path store() const { return data_dir() / "browser-downloads.json"; }
};

TEST_F(RecordsTest, MalformedFilesLoadAsEmptyAndBadIdsAreDropped) {
  struct Case {
    std::string content;
    std::vector<std::string> ids;
  };
  const std::string good = "{\"id\":\"" + kIdA + "\",\"path\":\"/x\"}";
  // Text after the closing bracket voids the whole file, even the good entry before it. A bad id
  // costs only its own entry: in the last case the ids of 31 digits, 33 digits and 31 digits plus
  // a g go, while kIdA and kIdB stay, the unknown "extra" key doing no harm.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"  \n [] \n", {}},
      {"{}", {}},
      {"[]x", {}},
      {"[1]", {}},
      {("[" + good + "]x"), {}},
      {("[{\"id\":\"" + kIdA + "\",\"id\":\"" + kIdA + "\",\"path\":\"/x\"}]"), {}},
      {("[{\"id\":\"" + kIdA + "\"}]"), {}},
      {("[{\"id\":\"" + kIdA + "\",\"path\":1}]"), {}},
      {("[" + good + ",{\"id\":\"" + std::string(31, 'a') + "\",\"path\":\"/y\"},{\"id\":\"" + std::string(33, 'a') +
        "\",\"path\":\"/y\"},{\"id\":\"" + std::string(31, 'a') + "g\",\"path\":\"/y\"},{\"id\":\"" + kIdB +
        "\",\"path\":\"/z\",\"extra\":true}]"),
       {kIdA, kIdB}},
  };
  for (const auto& c : cases) {
    write_file(store(), c.content);
    std::vector<std::string> ids;
    for (const auto& entry : bd::load(store())) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << c.content;
  }
  // Having no store path and naming a file that does not exist both count as an empty list, not as
  // an error.
  EXPECT_TRUE(bd::load(std::nullopt).empty());
  EXPECT_TRUE(bd::load(tmp / "missing.json").empty());
}

TEST_F(RecordsTest, FirstRecordCreatesTheFileAndAMalformedOneIsReplaced) {
  const std::string id = bd::record(*downloads, "/home/u/a.pdf");
  // The text is compared exactly, so key order and the absence of spaces are part of the file
  // format.
  EXPECT_EQ(read_text(store()), "[{\"id\":\"" + id + "\",\"path\":\"/home/u/a.pdf\"}]");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Records are cached for the length of a run, so a new run is started here; otherwise the record
  // of /home/u/a.pdf could turn up beside /b.
  install({});
  write_file(store(), "[]x");
  const std::string next = bd::record(*downloads, "/b");
  EXPECT_EQ(read_text(store()), "[{\"id\":\"" + next + "\",\"path\":\"/b\"}]");
}

TEST_F(RecordsTest, UpperCaseIdsSurviveAndBadOnesVanishAtTheNextWrite) {
  // The file is seeded before the first call to record, which loads it, appends the new entry and
  // writes the whole list back. That rewrite is what removes the "short" entry from disk.
  write_file(store(), "[{\"id\":\"" + kIdB + "\",\"path\":\"/k\"},{\"id\":\"short\",\"path\":\"/s\"}]");
  const std::string id = bd::record(*downloads, "/n");
  EXPECT_EQ(read_text(store()), "[{\"id\":\"" + kIdB + "\",\"path\":\"/k\"},{\"id\":\"" + id + "\",\"path\":\"/n\"}]");
}

TEST_F(RecordsTest, TheThousandAndFirstRecordDropsTheOldest) {
  std::vector<bd::Entry> entries;
  // The padded format gives valid, distinct ids: 0 becomes 32 zeros, 999 becomes 29 zeros and 3e7.
  // The list is then exactly full, so one more record pushes out /f0 and leaves /f1 in front, with
  // the newest at the back.
  for (int i = 0; i < 1000; ++i) entries.push_back({fmt::format("{:032x}", i), fs::path(fmt::format("/f{}", i))});
  bd::save(store(), entries);
  const std::string id = bd::record(*downloads, "/newest");
  const auto loaded = bd::load(store());
  ASSERT_EQ(loaded.size(), 1000u);
  EXPECT_EQ(loaded.front().path, "/f1");
  EXPECT_EQ(loaded.back().id, id);
}

TEST_F(RecordsTest, ANonTextPathMakesLaterWritesFailSilently) {
  const std::string first = bd::record(*downloads, "/ok");
  const std::string before = read_text(store());
  // The byte 0xff is never valid UTF-8, so this path cannot be written as JSON text. The caller
  // still gets a normal id, and because the list is written as a whole, the entry also keeps
  // /later off the disk.
  const std::string bad = bd::record(*downloads, fs::path("/bad\xff"));
  EXPECT_EQ(bad.size(), 32u);
  bd::record(*downloads, "/later");
  EXPECT_EQ(read_text(store()), before);
  // The cache still knows all three for this run.
  const auto paths = bd::record_paths(*downloads, {first, bad});
  // Paths come back in the order of the ids asked for, so index 1 belongs to the bad entry.
  EXPECT_EQ(paths[1], fs::path("/bad\xff"));
}

TEST_F(RecordsTest, ForgetWritesOnlyWhenARecordWent) {
  const std::string id = bd::record(*downloads, "/a");
  bd::forget(*downloads, {id});
  EXPECT_EQ(read_text(store()), "[]");
  // With the file gone, any write would bring it back. Neither id matches a record now, one being
  // forgotten already and the other unknown, so the file must stay missing.
  fs::remove(store());
  bd::forget(*downloads, {id, "never"});
  EXPECT_FALSE(fs::exists(store()));
}

class FolderTest : public DownloadsTest {};

TEST_F(FolderTest, WithoutAUserDirsEntryTheHomeFolderItselfIsUsed) {
  fs::create_directories(tmp / "config");
  // The entry for music shows that a user-dirs file without a download line is treated like having
  // no setting.
  write_file(tmp / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  auto info = bd::folder_info(*downloads);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), Json({{"path", home().string()}, {"custom", false}}).dump());
}

TEST_F(FolderTest, AMissingXdgDownloadFolderIsCreated) {
  use_downloads_dir();
  auto folder = bd::download_folder(*downloads);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, downloads_dir());
  EXPECT_TRUE(fs::is_directory(downloads_dir()));
}

TEST_F(FolderTest, ADeletedChoiceFallsBackAndComesBackByItself) {
  use_downloads_dir();
  const fs::path chosen = tmp / "chosen";
  fs::create_directories(chosen);
  ASSERT_TRUE(bd::set_folder(*downloads, chosen));
  EXPECT_EQ(read_text(data_dir() / "browser-download-folder.json"), "{\"path\":\"" + chosen.string() + "\"}");
  EXPECT_EQ(bd::folder_info(*downloads)->dump(), Json({{"path", chosen.string()}, {"custom", true}}).dump());

  // Only the folder goes, not the stored choice. The choice is passed over while its path is not a
  // directory, which is also why a plain file of the same name does not count, and it holds again
  // once the directory is back, without another set_folder.
  fs::remove(chosen);
  EXPECT_EQ(bd::folder_info(*downloads)->dump(), Json({{"path", downloads_dir().string()}, {"custom", false}}).dump());
  write_file(chosen, "a file now");
  EXPECT_FALSE(bd::custom_folder(*downloads));
  fs::remove(chosen);
  fs::create_directories(chosen);
  EXPECT_EQ(bd::custom_folder(*downloads), chosen);

  // A new run reads the choice from the file.
  install({});
  EXPECT_EQ(bd::custom_folder(*downloads), chosen);
}

TEST_F(FolderTest, ResetWithoutAChoiceAndMalformedChoiceFiles) {
  EXPECT_TRUE(bd::set_folder(*downloads, std::nullopt));
  // Rejected in turn: a path that is not text, a repeated key, text after the object, and an array
  // in place of an object.
  for (const char* content : {"{\"path\":1}", "{\"path\":\"/a\",\"path\":\"/b\"}", "{\"path\":\"/tmp\"}x", "[]"}) {
    install({});
    write_file(data_dir() / "browser-download-folder.json", content);
    EXPECT_FALSE(bd::custom_folder(*downloads)) << content;
  }
}

TEST_F(FolderTest, PickCancelAnswersNullAndAFolderThatCannotBePreparedFailsBeforeTheDialog) {
  app->chooser().cancel_next();
  // Cancelling is a normal answer of null, not an error reply.
  EXPECT_EQ(call("browser_download_folder_pick").line(), "null");
  EXPECT_EQ(app->chooser().requests().size(), 1u);
  EXPECT_EQ(app->chooser().requests()[0].title, "Choose download location");

  const fs::path chosen = tmp / "picked";
  fs::create_directories(chosen);
  app->chooser().choose_next({chosen});
  EXPECT_EQ(call("browser_download_folder_pick").line(),
            Json({{"path", chosen.string()}, {"custom", true}}).dump());
  EXPECT_EQ(call("browser_download_folder_reset").line(), Json({{"path", home().string()}, {"custom", false}}).dump());

  // The XDG download folder lies under a file: it cannot be made.
  write_file(home() / "blocker", "x");
  fs::create_directories(tmp / "config");
  write_file(tmp / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocker/Downloads\"\n");
  const auto reply = call("browser_download_folder_pick");
  EXPECT_TRUE(reply.error.starts_with("Failed to prepare " + (home() / "blocker" / "Downloads").string() + ": "))
      << reply.error;
  // Still the two requests from the cancelled and the successful pick, so the failing call never
  // opened a dialog.
  EXPECT_EQ(app->chooser().requests().size(), 2u);
}

TEST(RunnableTypes, TheSharedListDecidesByTheLastExtension) {
  EXPECT_EQ(zelvo::browser_downloads::runnable_extensions().size(), 154u);
  // Trailing dots and spaces are ignored, so "setup.exe. . " counts as exe, and so are a trailing
  // slash or "/.". A leading dot is enough to make an extension, as in ".bash". The bytes c5 bf
  // are the long s, U+017F, which folds to a plain s: "x.\xc5\xbfh" therefore reads as sh. An
  // invalid byte after sh prevents the match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"setup.EXE", true},       {"setup.exe.", true},        {"setup.exe. . ", true},
      {"photo.jpg.exe", true},   {"setup.exe.txt", false},    {".bash", true},
      {"bash", false},           {"archive.tar.gz", false},   {"report.pdf", false},
      {"noextension", false},    {"x.\xc5\xbfh", true},       {"\xc5\xbfh", false},
      {"/dir/..", false},        {"/", false},                {"", false},
      {"/dir/run.sh/", true},    {"/dir/run.sh/.", true},     {"/dir/doc.DocM", true},
      {"/dir/a.search-ms", true}, {"/dir/a.ps1xml", true},     {"/dir/a.sh\xff", false},
  };
  for (const auto& [path, runs] : cases) EXPECT_EQ(zelvo::browser_downloads::runs_code(path), runs) << path;
}

}  // namespace
