// The record commands, page saves and local copies as the page calls them.

#include <gtest/gtest.h>

#include <future>

#include "browser_downloads/records.hpp"
#include "downloads_fixture.hpp"
#include "quarno_home/commands.hpp"

namespace {

using namespace zt;
namespace bd = zelvo::browser_downloads;
using zelvo::framework::Json;

// An empty subclass, so these tests get their own suite name on the shared fixture.
class RecordCommandsTest : public DownloadsTest {};

TEST_F(RecordCommandsTest, OpenRefusesScriptsWhileRevealWorks) {
  const fs::path script = tmp / "files" / "run.sh";
  const fs::path text = tmp / "files" / "notes.txt";
  write_file(script, "echo");
  write_file(text, "hi");
  // The record is written straight to the store, without a download, because open and reveal need
  // just an id and a path.
  const std::string script_id = bd::record(*downloads, script);
  const std::string text_id = bd::record(*downloads, text);

  EXPECT_EQ(call("browser_download_open", {{"id", script_id}}).error, "Programs and scripts open from their folder.");
  EXPECT_EQ(call("browser_download_reveal", {{"id", script_id}}).line(), "null");
  EXPECT_EQ(call("browser_download_open", {{"id", text_id}}).line(), "null");
  // Reveal hands the opener the containing folder and open hands it the file itself. The refused
  // script leaves no entry, so two paths in call order are the whole log.
  EXPECT_EQ(app->opener().opened(), (std::vector<fs::path>{tmp / "files", text}));

  // The opener's failure text reaches the page unchanged from open, but behind a prefix from
  // reveal.
  app->opener().fail_next("no handler");
  EXPECT_EQ(call("browser_download_open", {{"id", text_id}}).error, "no handler");
  app->opener().fail_next("no file manager");
  EXPECT_EQ(call("browser_download_reveal", {{"id", text_id}}).error, "Failed to reveal path: no file manager");
}

TEST_F(RecordCommandsTest, MovedFilesKeepTheirRecordAndUnknownIdsAreNamed) {
  const fs::path file = tmp / "f.txt";
  write_file(file, "x");
  const std::string id = bd::record(*downloads, file);
  fs::remove(file);
  // The path exists again after this, so a bare existence check would pass. The expected error
  // shows that a directory doesn't count as the downloaded file.
  fs::create_directories(file);  // a folder in its place
  EXPECT_EQ(call("browser_download_open", {{"id", id}}).error, "The file was moved or deleted.");
  EXPECT_EQ(call("browser_download_reveal", {{"id", id}}).error, "The file was moved or deleted.");
  EXPECT_EQ(call("browser_download_open", {{"id", "nope"}}).error, "Unknown download.");
  EXPECT_EQ(call("browser_download_reveal", {{"id", "nope"}}).error, "Unknown download.");
  // A failed open or reveal doesn't prune the record: the one entry is still there after four
  // errors.
  EXPECT_EQ(bd::load(data_dir() / "browser-downloads.json").size(), 1u);
}

TEST_F(RecordCommandsTest, ExistsAnswersPerIdAndForgetNeverDeletesFiles) {
  const fs::path file = tmp / "f.txt";
  write_file(file, "x");
  const std::string id = bd::record(*downloads, file);
  // Recorded but never written to disk, which gives an id that is known and yet has no file.
  const std::string gone = bd::record(*downloads, tmp / "gone.txt");
  // One answer per requested id, in request order and with repeats kept: the present file, the
  // missing one, the present one again, then an id with no record.
  EXPECT_EQ(call("browser_download_exists", {{"ids", {id, gone, id, "never"}}}).line(), "[true,false,true,false]");
  EXPECT_EQ(call("browser_download_exists", {{"ids", Json::array()}}).line(), "[]");
  // Forgetting can be repeated: a duplicate within one list and an id forgotten by an earlier call
  // both answer null instead of an error.
  EXPECT_EQ(call("browser_download_forget", {{"ids", {id, id}}}).line(), "null");
  EXPECT_EQ(call("browser_download_forget", {{"ids", {id}}}).line(), "null");
  EXPECT_TRUE(fs::exists(file));
  // The file is still on disk, so this false comes from the missing record alone.
  EXPECT_EQ(call("browser_download_exists", {{"ids", {id}}}).line(), "[false]");
}

TEST_F(RecordCommandsTest, OnlyTheMainWindowIsAnsweredAfterThePayloadIsRead) {
  // These payloads are complete, so the label of the calling webview is what gets the call
  // refused.
  for (const auto& [command, payload] : std::vector<std::pair<std::string, Json>>{
           {"browser_download_decide", {{"id", "x"}, {"allow", true}, {"ask", false}}},
           {"browser_download_exists", {{"ids", Json::array()}}},
           {"browser_download_folder", Json::object()},
           {"browser_download_folder_pick", Json::object()},
           {"browser_file_path", {{"id", "x"}}},
       })
    EXPECT_EQ(call(command, payload, "zelvo-browser-tab").error, zelvo::quarno_home::kOnlyMainWindow) << command;
  // Here "allow" is missing as well as the window being wrong, and the error names the field. That
  // fixes the order: the payload is parsed first, then the window is checked.
  EXPECT_TRUE(call("browser_download_decide", {{"id", "x"}}, "zelvo-browser-tab").error.find("allow") !=
              std::string::npos);
  // The refused folder pick must stop before it opens a dialog.
  EXPECT_TRUE(app->chooser().requests().empty());
}

class PageSaveTest : public DownloadsTest {};

TEST_F(PageSaveTest, TwoSavesAtOnceTakeTwoNamesAndAreRecorded) {
  use_downloads_dir();
  // Both calls run on their own threads against the same app and ask for the same name, so
  // choosing a free name and creating the file must not let one save overwrite the other.
  auto first = std::async(std::launch::async, [&] { return call_bytes("browser_download_save", "x.txt", "one"); });
  auto second = std::async(std::launch::async, [&] { return call_bytes("browser_download_save", "x.txt", "two"); });
  std::set<std::string> names;
  for (auto* reply : {&first, &second}) {
    auto r = reply->get();
    ASSERT_TRUE(r.ok) << r.error;
    // The reply has exactly three keys: id, name and marked.
    EXPECT_EQ(r.value.size(), 3u);
    EXPECT_EQ(r.value["id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(r.value["marked"].is_null());
    names.insert(r.value["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"x.txt", "x (2).txt"}));
  // Either thread may win the plain name, so both orders are accepted. Lost or mixed bytes would
  // match neither.
  EXPECT_EQ(read_text(downloads_dir() / "x.txt") + read_text(downloads_dir() / "x (2).txt") == "onetwo" ||
                read_text(downloads_dir() / "x.txt") + read_text(downloads_dir() / "x (2).txt") == "twoone",
            true);
  // Each save adds its own record. If the two updates of the record file overlapped, one entry
  // could be lost and the count would be 1.
  EXPECT_EQ(bd::load(data_dir() / "browser-downloads.json").size(), 2u);
}

TEST_F(PageSaveTest, NamesAreReducedToOneSafeFileName) {
  use_downloads_dir();
  // The rows share one folder, so their order matters: the third falls back to the same name as
  // the second, finds it taken and gets " (2)". Path parts and a leading dot are dropped, as in
  // "a/b/c.txt" to "c.txt".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c.txt", "c.txt"}, {"..", "zelvo-export.json"}, {"", "zelvo-export (2).json"}, {".profile", "profile"}};
  for (const auto& [proposed, saved] : cases) {
    auto reply = call_bytes("browser_download_save", proposed, "");
    ASSERT_TRUE(reply.ok) << proposed << ": " << reply.error;
    EXPECT_EQ(reply.value["name"], saved) << proposed;
    EXPECT_TRUE(fs::exists(downloads_dir() / saved));
  }
}

// As with a delivered download, a dangling link at the name is left alone
// and the page takes the next free name.
TEST_F(PageSaveTest, ADanglingLinkAtTheNameIsPassedOverNotReplaced) {
  use_downloads_dir();
  fs::create_directories(downloads_dir());
  // The target doesn't exist, and fs::exists follows links, so such a check would report this name
  // as free.
  fs::create_symlink(tmp / "nowhere", downloads_dir() / "page.html");
  auto reply = call_bytes("browser_download_save", "page.html", "<p>");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["name"], "page (2).html");
  EXPECT_EQ(read_text(downloads_dir() / "page (2).html"), "<p>");
  EXPECT_TRUE(fs::is_symlink(downloads_dir() / "page.html"));
  // Nothing was written through the link either, which would have created its target.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  const auto records = bd::load(data_dir() / "browser-downloads.json");
  ASSERT_EQ(records.size(), 1u);
}

TEST_F(PageSaveTest, AskOnlyForTheValueOneAndACancelledDialogSavesNothing) {
  use_downloads_dir();
  // The value "0" is the same as not asking: the file goes to the download folder without a
  // dialog.
  auto folder_save = call_bytes("browser_download_save", "r.csv", "1,2", {{"x-zelvo-ask", "0"}});
  ASSERT_TRUE(folder_save.ok) << folder_save.error;
  EXPECT_TRUE(app->chooser().requests().empty());

  app->chooser().cancel_next();
  // Cancelling is a normal outcome, answered with null and not with an error.
  EXPECT_EQ(call_bytes("browser_download_save", "r.csv", "1,2", {{"x-zelvo-ask", "1"}}).line(), "null");
  ASSERT_EQ(app->chooser().requests().size(), 1u);
  EXPECT_EQ(app->chooser().requests()[0].start_folder, downloads_dir());
  // The one record is from the first save; the cancelled one added none.
  EXPECT_EQ(bd::load(data_dir() / "browser-downloads.json").size(), 1u);

  const fs::path chosen = tmp / "picked.csv";
  app->chooser().choose_next({chosen});
  auto asked = call_bytes("browser_download_save", "r.csv", "3,4", {{"x-zelvo-ask", "1"}});
  ASSERT_TRUE(asked.ok) << asked.error;
  EXPECT_EQ(asked.value["name"], "picked.csv");
  EXPECT_EQ(read_text(chosen), "3,4");

  // Built by hand because call_bytes always adds the name header, and this request has to lack it.
  CommandRequest missing;
  missing.command = "browser_download_save";
  missing.payload = zelvo::framework::Bytes{1};
  EXPECT_EQ(call_command(table, *app, missing).error, "Native export filename is missing.");
}

class LocalCopyTest : public DownloadsTest {
 protected:
  std::string copy(const std::string& name, const std::string& bytes) {
    auto reply = call_bytes("browser_file_local_copy", name, bytes);
    // EXPECT and not ASSERT, since ASSERT returns without a value and so can't be used in a
    // function that returns a string.
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value["id"].get<std::string>();
  }
};

TEST_F(LocalCopyTest, TheSameNameAndBytesGiveTheSameCopyWrittenOnce) {
  auto first = call_bytes("browser_file_local_copy", "a.txt", "hello");
  ASSERT_TRUE(first.ok) << first.error;
  const fs::path path = first.value["path"].get<std::string>();
  const std::string id = first.value["id"];
  // Each copy has a folder named after its id, so the file can keep its real name without clashing
  // with other copies.
  EXPECT_EQ(path, cache_dir() / "open-with" / id / "a.txt");
  EXPECT_EQ(first.value.dump(), Json({{"id", id}, {"path", path.string()}}).dump());
  const auto written = fs::last_write_time(path);
  // The time is set back an hour so that a rewrite by the second call would show clearly, even
  // where file times are coarse.
  fs::last_write_time(path, written - std::chrono::hours(1));
  auto second = call_bytes("browser_file_local_copy", "a.txt", "hello");
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(fs::last_write_time(path), written - std::chrono::hours(1));
  // The same bytes under another name give another id, so the name is part of what identifies a
  // copy.
  EXPECT_NE(copy("b.txt", "hello"), id);
  EXPECT_EQ(call("browser_file_path", {{"id", id}}).value, path.string());
}

TEST_F(LocalCopyTest, CommandsOnACopyAndOnOneThatIsGone) {
  const std::string text = copy("notes.txt", "n");
  const std::string script = copy("tool.sh", "echo");
  // The same "with" value gives different errors for the text and the script, so the script rule
  // is checked before the choice of an app. A null "with" opens the file in the default way.
  EXPECT_EQ(call("browser_file_open", {{"id", text}, {"with", "gedit"}}).error, "Choosing an app isn't supported here.");
  EXPECT_EQ(call("browser_file_open", {{"id", script}, {"with", "gedit"}}).error,
            "Programs and scripts open from their folder.");
  EXPECT_EQ(call("browser_file_open", {{"id", text}, {"with", nullptr}}).line(), "null");
  // Asking for apps for a script isn't an error; the list is just empty.
  EXPECT_EQ(call("browser_file_apps", {{"id", script}}).line(), "[]");
  EXPECT_EQ(call("browser_file_reveal", {{"id", text}}).line(), "null");

  fs::remove(fs::path(call("browser_file_path", {{"id", text}}).value.get<std::string>()));
  for (const char* command : {"browser_file_path", "browser_file_open", "browser_file_reveal", "browser_file_apps"})
    EXPECT_EQ(call(command, {{"id", text}}).error, "The file is no longer there.") << command;
  // An id that was never issued gets the same answer as a copy whose file was removed.
  EXPECT_EQ(call("browser_file_path", {{"id", "unknown"}}).error, "The file is no longer there.");
}

TEST_F(LocalCopyTest, ANewRunEmptiesTheFolderAtItsFirstCopy) {
  const std::string old_id = copy("old.txt", "o");
  // A loose file beside the id folders, to show that the whole folder is emptied and not just the
  // known copies.
  write_file(cache_dir() / "open-with" / "stray.partial", "x");
  // install resets the local-copy state but keeps the temporary folder, so the old files are still
  // on disk when the next copy is made.
  install({});  // a new run
  copy("new.txt", "n");
  EXPECT_FALSE(fs::exists(cache_dir() / "open-with" / old_id));
  EXPECT_FALSE(fs::exists(cache_dir() / "open-with" / "stray.partial"));
  EXPECT_EQ(call("browser_file_path", {{"id", old_id}}).error, "The file is no longer there.");
}

}  // namespace
