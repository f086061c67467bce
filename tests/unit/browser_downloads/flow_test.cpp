// The road of one download: limits at the request, the prompt, the user's
// answer or the prompt timer, WebKit's end, delivery, record and events.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "browser_downloads/events.hpp"
#include "browser_downloads/interception.hpp"
#include "browser_downloads/records.hpp"
#include "browser_downloads/settlement.hpp"
#include "downloads_fixture.hpp"

namespace {

using namespace zt;
using zelvo::browser_downloads::DownloadStart;
using zelvo::framework::Json;
using namespace std::chrono_literals;

// Plays WebKit's part: request, complete and finish call the shell's download functions directly,
// so a test can put the end of a transfer before or after the user's answer. Results are read from
// the events the fake app recorded, and the prompt itself is the first of them.
class DownloadFlowTest : public DownloadsTest {
 protected:
  DownloadStart request(const std::string& tab, const std::string& url, const std::string& name = "file.bin") {
    auto parsed = zelvo::web_url::Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    // The last part of the proposed path is the suggested name. The first callback supplies the
    // address of the loaded page; the second stands for cancelling the transfer and holds its own
    // share of the list, so a late call from another thread still has somewhere to write.
    return zelvo::browser_downloads::download_requested(
        *app, tab, *parsed, fs::path("/webkit/proposed") / name,
        [] { return std::optional<std::string>("https://example.com/page"); },
        [stopped = stopped, url] { stopped->add(url); });
  }
  // The downloads whose WebKit transfer the shell stopped, by address. The
  // prompt timer stops a transfer on a runtime thread.
  struct Stopped {
    void add(const std::string& url) {
      std::lock_guard lock(mutex);
      list.push_back(url);
    }
    // Returns a copy made under the lock, so a test can compare it while another thread adds to
    // the list.
    std::vector<std::string> urls() const {
      std::lock_guard lock(mutex);
      return list;
    }
    mutable std::mutex mutex;
    std::vector<std::string> list;
  };
  std::shared_ptr<Stopped> stopped = std::make_shared<Stopped>();
  // Without a path in written, the end can be tied to a download just by its address, which
  // several downloads may share.
  void finish(const DownloadStart& start, const std::string& url, std::optional<fs::path> written, bool success) {
    zelvo::browser_downloads::download_finished(*app, start, *zelvo::web_url::Url::parse(url), written, success);
  }
  // WebKit writes the file and reports success with its path.
  void complete(const DownloadStart& start, const std::string& url, const std::string& bytes) {
    write_file(start.staged, bytes);
    finish(start, url, start.staged, true);
  }
  // A staged file lies at staging/<prompt id>/<name>, so the name of its parent folder is the id
  // that decide needs.
  std::string prompt_id(const DownloadStart& start) { return start.staged.parent_path().filename().string(); }
  CommandReply decide(const std::string& id, bool allow, bool ask = false) {
    return call("browser_download_decide", Json{{"id", id}, {"allow", allow}, {"ask", ask}});
  }
  std::vector<FakeApp::Event> browser_events() const { return app->events_named("zelvo-browser"); }
  std::string last_event_text() const {
    auto events = browser_events();
    return events.empty() ? std::string() : events.back().text;
  }
  // Waits for the n-th browser event (prompts included).
  void await_events(std::size_t n) { ASSERT_TRUE(app->wait_for("zelvo-browser", n)) << "no event " << n; }
  // Counts the entries directly under the staging folder, one per staged download. The folder may
  // not exist yet, which counts as none.
  std::size_t staging_folders() const {
    const fs::path staging = cache_dir() / "browser-download-staging";
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }
  // The whole event as text, so that key order is checked too. The prompt is inserted without
  // quotes: pass null, or an id that already has its quotes.
  std::string failed_text(const std::string& tab, const std::string& url, const std::string& name,
                          const std::string& prompt) const {
    return fmt::format(
        R"({{"kind":"download","tabId":"{}","url":"{}","name":"{}","path":null,"size":null,"done":true,"success":false,"downloadId":null,"marked":null,"promptId":{}}})",
        tab, url, name, prompt);
  }
};

TEST_F(DownloadFlowTest, ThreeUndecidedPromptsInATabRefuseTheFourthWithoutPromptId) {
  std::vector<DownloadStart> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(request("a", fmt::format("https://example.com/{}.bin", i), fmt::format("{}.bin", i)));
    ASSERT_TRUE(starts.back().accepted);
    // Finished downloads are no longer in flight, but still undecided.
    complete(starts.back(), fmt::format("https://example.com/{}.bin", i), "x");
  }
  EXPECT_FALSE(request("a", "https://example.com/4.bin", "4.bin").accepted);
  // The refused request never had a prompt, so its failure event carries a null promptId.
  EXPECT_EQ(last_event_text(), failed_text("a", "https://example.com/4.bin", "4.bin", "null"));
  // Three folders for the three undecided files; the refused fourth keeps none.
  EXPECT_EQ(staging_folders(), 3u);
  // Another tab is not held back by this tab's prompts.
  EXPECT_TRUE(request("b", "https://example.com/b.bin").accepted);

  // A decided prompt no longer counts.
  EXPECT_TRUE(decide(prompt_id(starts[0]), false).ok);
  // One answer leaves two undecided prompts in tab a, so there is room for a third. This is also
  // just the fourth accepted request there, below the limit of five a minute.
  EXPECT_TRUE(request("a", "https://example.com/5.bin").accepted);
}

TEST_F(DownloadFlowTest, ThreeInFlightAnywhereRefuseAFourthAndRemoveItsStagingFolder) {
  // One request per tab, so the limit on prompts within a tab can't be the cause of the refusal;
  // what adds up to three is the transfers still running in all tabs together.
  for (const char* tab : {"a", "b", "c"}) ASSERT_TRUE(request(tab, fmt::format("https://example.com/{}", tab)).accepted);
  EXPECT_FALSE(request("d", "https://example.com/d", "d.zip").accepted);
  EXPECT_EQ(last_event_text(), failed_text("d", "https://example.com/d", "d.zip", "null"));
  EXPECT_EQ(staging_folders(), 3u);
}

TEST_F(DownloadFlowTest, FiveRequestsInSixtySecondsRefuseTheSixthUntilTheOldestIsSixtySecondsOld) {
  // Finishes and refuses each accepted download at once, so it is neither in flight nor undecided.
  // What is left to refuse the next request is the count per minute.
  auto accept_and_clear = [&](int i) {
    const std::string url = fmt::format("https://example.com/{}", i);
    auto start = request("a", url);
    if (!start.accepted) return false;
    complete(start, url, "x");
    EXPECT_TRUE(decide(prompt_id(start), false).ok);
    return true;
  };
  ASSERT_TRUE(accept_and_clear(0));
  clock.advance(10s);
  // One request at 0 s and four at 10 s make five, so the sixth below is refused.
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(accept_and_clear(i));
  EXPECT_FALSE(accept_and_clear(5));
  clock.advance(49999ms);  // the oldest is 59.999 s old
  EXPECT_FALSE(accept_and_clear(6));
  // The count is kept per tab: tab b gets through while tab a is still refused.
  EXPECT_TRUE(request("b", "https://example.com/other-tab").accepted);
  clock.advance(1ms);  // exactly 60.0 s: the oldest goes; the refusals added nothing
  EXPECT_TRUE(accept_and_clear(7));
  // After the oldest went, four requests from 10 s and the one just accepted make five again.
  EXPECT_FALSE(accept_and_clear(8));
}

TEST_F(DownloadFlowTest, PromptNamesTheStagedFileAndTheLoadedPageInKeyOrder) {
  auto first = request("a", "https://example.com/r.pdf", "report.pdf");
  ASSERT_TRUE(first.accepted);
  // This layout is what prompt_id relies on.
  EXPECT_EQ(first.staged, cache_dir() / "browser-download-staging" / prompt_id(first) / "report.pdf");
  EXPECT_EQ(last_event_text(),
            fmt::format(R"({{"kind":"downloadPrompt","tabId":"a","url":"https://example.com/r.pdf","site":"","name":"report.pdf","id":"{}","saveAs":false}})",
                        prompt_id(first)));

  // Marks the tab as having loaded a page. The callback gives the same address in both requests,
  // but it is used as the site just in the second, after this mark.
  views->lock()->load_marks.insert("a");
  auto second = request("a", "https://example.com/x", ".bash_profile");
  ASSERT_TRUE(second.accepted);
  auto prompt = browser_events().back().payload;
  EXPECT_EQ(prompt["site"], "https://example.com/page");
  // A page never places a hidden file that the login shell would run.
  EXPECT_EQ(prompt["name"], "bash_profile");
  EXPECT_EQ(prompt["id"].get<std::string>().size(), 32u);
}

TEST_F(DownloadFlowTest, StagingLeftoversOfAnEarlierRunGoWithTheFirstRequestOnly) {
  const fs::path leftover = cache_dir() / "browser-download-staging" / "old" / "x.bin";
  write_file(leftover, "old");
  auto first = request("a", "https://example.com/1");
  EXPECT_FALSE(fs::exists(leftover.parent_path()));
  // Put back after the first request has cleaned up. If cleaning ran on later requests too, it
  // would also delete the staged files of downloads still running.
  write_file(leftover, "old");
  request("a", "https://example.com/2");
  EXPECT_TRUE(fs::exists(leftover));
  // The first download's own folder must outlive the second request.
  EXPECT_TRUE(fs::exists(first.staged.parent_path()));
}

TEST_F(DownloadFlowTest, AllowedBeforeTheEndDeliversBesideAnExistingFileAndRecordsIt) {
  use_downloads_dir();
  write_file(downloads_dir() / "report.pdf", "mine");
  auto start = request("a", "https://example.com/report.pdf", "report.pdf");
  ASSERT_TRUE(decide(prompt_id(start), true).ok);
  EXPECT_EQ(browser_events().size(), 1u);  // nothing happens at the answer
  // The transfer hasn't ended, so the download is still pending and remembers its answer. Once it
  // has been delivered, the same call finds nothing and says "Unknown download." instead.
  EXPECT_EQ(decide(prompt_id(start), true).error, "This download was already answered.");
  complete(start, "https://example.com/report.pdf", "pdf bytes");
  // The prompt was event 1, so the result is event 2. Waiting for it is needed before the files
  // are checked.
  await_events(2);

  EXPECT_EQ(read_text(downloads_dir() / "report.pdf"), "mine");
  EXPECT_EQ(read_text(downloads_dir() / "report (2).pdf"), "pdf bytes");
  EXPECT_FALSE(fs::exists(start.staged.parent_path()));
  const auto records = zelvo::browser_downloads::load(data_dir() / "browser-downloads.json");
  ASSERT_EQ(records.size(), 1u);
  // The record holds the name actually used, with its number, not the one proposed.
  EXPECT_EQ(records[0].path, downloads_dir() / "report (2).pdf");
  // The event gives that final name and a size of 9, the length of "pdf bytes". The path stays
  // null even on success; the page gets the record's id instead.
  EXPECT_EQ(last_event_text(),
            fmt::format(R"({{"kind":"download","tabId":"a","url":"https://example.com/report.pdf","name":"report (2).pdf","path":null,"size":9,"done":true,"success":true,"downloadId":"{}","marked":null,"promptId":"{}"}})",
                        records[0].id, prompt_id(start)));
  EXPECT_EQ(decide(prompt_id(start), true).error, "Unknown download.");
}

TEST_F(DownloadFlowTest, FinishedFirstDeliversAtTheAnswerIntoTheHomeFolderWithoutUserDirs) {
  auto start = request("a", "https://example.com/a.txt", "a.txt");
  complete(start, "https://example.com/a.txt", "text");
  // The transfer has ended, but without an answer nothing is delivered or reported: the prompt is
  // still the one event.
  EXPECT_EQ(browser_events().size(), 1u);
  ASSERT_TRUE(decide(prompt_id(start), true).ok);
  await_events(2);
  // use_downloads_dir wasn't called, so no download folder is configured and the home folder takes
  // its place.
  EXPECT_EQ(read_text(home() / "a.txt"), "text");
  EXPECT_TRUE(browser_events().back().payload["success"].get<bool>());
}

TEST_F(DownloadFlowTest, ARefusalStopsTheTransferAtOnceAndDiscardsItWithoutAnEvent) {
  // Refused while WebKit is still downloading (the page streams without
  // end): the transfer stops at the answer, not when the page's server ends.
  auto start = request("a", "https://example.com/a.txt");
  write_file(start.staged, "the first part");
  // The request to ask for a place has no effect on a refusal, so the chooser must stay unused.
  ASSERT_TRUE(decide(prompt_id(start), false, /*ask=*/true).ok);
  EXPECT_EQ(stopped->urls(), std::vector<std::string>{"https://example.com/a.txt"});
  // The folder may be removed shortly after the answer returns, so the test polls for up to ten
  // seconds.
  ASSERT_TRUE(eventually([&] { return !fs::exists(start.staged.parent_path()); }, 10000));
  EXPECT_EQ(decide(prompt_id(start), true).error, "Unknown download.");
  // WebKit's end of the stopped transfer changes nothing.
  finish(start, "https://example.com/a.txt", start.staged, false);
  // The prompt is still the one event: a refusal by the user isn't reported back as a failure.
  EXPECT_EQ(browser_events().size(), 1u);
  EXPECT_TRUE(app->chooser().requests().empty());
  EXPECT_TRUE(downloads->pending.lock()->empty());

  // Refused after WebKit finished: nothing to stop, the file goes all the same.
  auto done = request("a", "https://example.com/b.txt");
  complete(done, "https://example.com/b.txt", "text");
  ASSERT_TRUE(decide(prompt_id(done), false).ok);
  ASSERT_TRUE(eventually([&] { return !fs::exists(done.staged.parent_path()); }, 10000));
  // Two prompts and no results.
  EXPECT_EQ(browser_events().size(), 2u);
}

TEST_F(DownloadFlowTest, ClosingATabRefusesItsUndecidedDownloadsOnly) {
  // Ties the closing of tabs to the refusals. The fixture doesn't do this, so it has to come
  // before tab_closed.
  zelvo::browser_downloads::refuse_downloads_of_closed_tabs(*app);
  auto undecided = request("a", "https://example.com/u.bin");
  auto allowed = request("a", "https://example.com/k.bin");
  auto other_tab = request("b", "https://example.com/o.bin");
  ASSERT_TRUE(decide(prompt_id(allowed), true).ok);
  views->tab_closed("a");
  // Both downloads of tab a were still running, but the allowed one isn't stopped.
  EXPECT_EQ(stopped->urls(), std::vector<std::string>{"https://example.com/u.bin"});
  ASSERT_TRUE(eventually([&] { return !fs::exists(undecided.staged.parent_path()); }, 10000));
  EXPECT_EQ(decide(prompt_id(undecided), true).error, "Unknown download.");
  // The user's yes stands, and the other tab's question stays open.
  EXPECT_EQ(decide(prompt_id(allowed), true).error, "This download was already answered.");
  EXPECT_TRUE(decide(prompt_id(other_tab), false).ok);
}

TEST_F(DownloadFlowTest, ADownloadStillComingInStopsBeforeTheDiskRunsLow) {
  namespace bd = zelvo::browser_downloads;
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20, GiB = std::uint64_t{1} << 30;
  // The reserve is the smaller of 1 GiB and 5% of the disk: a proportional
  // share on a small disk, never more than 1 GiB on a large one.
  struct Row {
    const char* name;
    std::uint64_t size, free;
    // 5% of 10 GiB is 512 MiB, and exactly that much free is still enough; one byte less is low.
    // For 2048 GiB, 5% would be 102.4 GiB, so the 1 GiB cap applies and 90 GiB free is plenty.
    bool low;
  } rows[] = {
      {"small disk at exactly its 5% free", 10 * GiB, 512 * MiB, false},
      {"small disk, below its 5%", 10 * GiB, 512 * MiB - 1, true},
      {"small disk, below 1 GiB but above its 5%", 10 * GiB, GiB - 1, false},
      {"large disk nearly full", 2048 * GiB, GiB - 1, true},
      {"large disk at exactly 1 GiB free", 2048 * GiB, GiB, false},
      {"large disk with room, far below its 5%", 2048 * GiB, 90 * GiB, false},
  };
  for (const auto& row : rows) {
    bd::DownloadSettings settings;
    settings.disk_space = [row](const fs::path&) {
      return std::optional<bd::DiskSpace>(bd::DiskSpace{row.free, row.size});
    };
    EXPECT_EQ(bd::staging_space_low(settings, cache_dir() / "x" / "y"), row.low) << row.name;
  }
  bd::DownloadSettings unreadable;
  unreadable.disk_space = [](const fs::path&) { return std::optional<bd::DiskSpace>(); };
  EXPECT_FALSE(bd::staging_space_low(unreadable, cache_dir() / "x" / "y")) << "an unreadable disk stops nothing";

  // A 100 GiB disk (reserve 1 GiB) with the free space the test sets.
  auto free_bytes = std::make_shared<std::atomic<std::uint64_t>>(80 * GiB);
  bd::DownloadSettings settings;
  // At least 1000 more bytes must arrive between two looks at the disk.
  settings.space_check_every = 1000;
  settings.disk_space = [free_bytes](const fs::path&) {
    return std::optional<bd::DiskSpace>(bd::DiskSpace{free_bytes->load(), 100 * GiB});
  };
  // Installing makes a new app and new download state, so it has to come before the first request.
  install(settings);
  auto undecided = request("a", "https://example.com/u.bin", "u.bin");
  auto allowed = request("a", "https://example.com/k.bin", "k.bin");
  ASSERT_TRUE(decide(prompt_id(allowed), true).ok);
  std::uint64_t next_undecided = 0, next_allowed = 0;
  // The threshold starts at 0, so the first call looks at once and then sets the next look to 10 +
  // 1000 = 1010 bytes.
  EXPECT_FALSE(bd::download_progress(*app, undecided, 10, next_undecided));
  EXPECT_EQ(next_undecided, 1010u);
  *free_bytes = GiB - 1;
  // Not looked at again before the step has passed.
  EXPECT_FALSE(bd::download_progress(*app, undecided, 500, next_undecided));
  // 1010 bytes reach the threshold, so the disk is read again, and GiB - 1 is below the reserve of
  // 1 GiB.
  EXPECT_TRUE(bd::download_progress(*app, undecided, 1010, next_undecided));
  // This download has its own threshold, still 0, so its first report already looks. The user's
  // yes doesn't protect it from a full disk.
  EXPECT_TRUE(bd::download_progress(*app, allowed, 5000, next_allowed));
  EXPECT_EQ(stopped->urls(), (std::vector<std::string>{"https://example.com/u.bin", "https://example.com/k.bin"}));
  // Two prompts and two failures. Unlike a refusal by the user, this stop is reported to the page,
  // even for the download nobody had answered yet.
  ASSERT_EQ(browser_events().size(), 4u);
  EXPECT_EQ(browser_events()[2].text,
            failed_text("a", "https://example.com/u.bin", "u.bin", "\"" + prompt_id(undecided) + "\""));
  EXPECT_EQ(browser_events()[3].text,
            failed_text("a", "https://example.com/k.bin", "k.bin", "\"" + prompt_id(allowed) + "\""));
  ASSERT_TRUE(eventually([&] { return staging_folders() == 0; }, 10000));
  EXPECT_EQ(decide(prompt_id(undecided), true).error, "Unknown download.");
  // Ended once: WebKit's own end afterwards, and a later look, add nothing.
  finish(allowed, "https://example.com/k.bin", allowed.staged, false);
  // An ended download is no longer looked at: free space is still low, but the answer is false and
  // no event follows.
  EXPECT_FALSE(bd::download_progress(*app, allowed, 9000, next_allowed));
  EXPECT_EQ(browser_events().size(), 4u);
}

TEST_F(DownloadFlowTest, ADanglingLinkAtTheNameInTheDownloadFolderIsPassedOver) {
  use_downloads_dir();
  fs::create_directories(downloads_dir());
  // fs::exists would say false here because it follows the link, so the choice of a free name has
  // to notice the link itself.
  fs::create_symlink(tmp / "nowhere", downloads_dir() / "r.pdf");
  auto start = request("a", "https://example.com/r.pdf", "r.pdf");
  complete(start, "https://example.com/r.pdf", "pdf");
  ASSERT_TRUE(decide(prompt_id(start), true).ok);
  await_events(2);
  EXPECT_TRUE(browser_events().back().payload["success"].get<bool>()) << last_event_text();
  EXPECT_EQ(read_text(downloads_dir() / "r (2).pdf"), "pdf");
  EXPECT_TRUE(fs::is_symlink(downloads_dir() / "r.pdf"));
}

TEST_F(DownloadFlowTest, WebKitFailureThenAllowReportsFailedWithThePromptIdAndNoDialog) {
  auto start = request("a", "https://example.com/a.txt", "a.txt");
  finish(start, "https://example.com/a.txt", std::nullopt, false);
  // The failure was kept until the answer, because no result is sent for an undecided prompt. With
  // nothing to save, the wish to choose a place opens no dialog.
  ASSERT_TRUE(decide(prompt_id(start), true, /*ask=*/true).ok);
  await_events(2);
  EXPECT_EQ(last_event_text(), failed_text("a", "https://example.com/a.txt", "a.txt", "\"" + prompt_id(start) + "\""));
  EXPECT_TRUE(app->chooser().requests().empty());
}

TEST_F(DownloadFlowTest, UnansweredPromptIsRefusedByTheTimer) {
  zelvo::browser_downloads::DownloadSettings settings;
  // The test never moves the manual clock, so this timeout runs on real time; the manual one
  // serves the request limit.
  settings.prompt_timeout = 100ms;
  install(settings);
  auto start = request("a", "https://example.com/a.txt");
  // Refused while WebKit is still downloading: the transfer stops then (just
  // after the download leaves the pending ones).
  ASSERT_TRUE(eventually([&] { return downloads->pending.lock()->empty() && !stopped->urls().empty(); }, 10000));
  EXPECT_EQ(stopped->urls(), std::vector<std::string>{"https://example.com/a.txt"});
  ASSERT_TRUE(eventually([&] { return !fs::exists(start.staged.parent_path()); }, 10000));
  EXPECT_EQ(decide(prompt_id(start), true).error, "Unknown download.");
  // Like a refusal by the user, a timeout sends no result event.
  EXPECT_EQ(browser_events().size(), 1u);
}

TEST_F(DownloadFlowTest, SaveDownloadDialogReplacesTheChosenFile) {
  use_downloads_dir();
  const fs::path chosen = tmp / "elsewhere" / "kept.txt";
  write_file(chosen, "old content");
  // The dialog's answer is queued first, because the chooser may be asked as soon as the download
  // is allowed.
  app->chooser().choose_next({chosen});
  auto start = request("a", "https://example.com/n.txt", "n.txt");
  complete(start, "https://example.com/n.txt", "new");
  ASSERT_TRUE(decide(prompt_id(start), true, true).ok);
  await_events(2);
  // A file chosen in the dialog is replaced, whereas delivery into the download folder takes a
  // numbered name beside an existing file.
  EXPECT_EQ(read_text(chosen), "new");
  ASSERT_EQ(app->chooser().requests().size(), 1u);
  const auto dialog = app->chooser().requests()[0];
  EXPECT_EQ(dialog.title, "Save download");
  EXPECT_EQ(dialog.suggested_name, "n.txt");
  EXPECT_EQ(dialog.start_folder, downloads_dir());
  EXPECT_TRUE(dialog.filters.empty());
  EXPECT_TRUE(browser_events().back().payload["success"].get<bool>());
}

TEST_F(DownloadFlowTest, ClosedSaveDialogCancelsWithoutARecord) {
  app->chooser().cancel_next();
  auto start = request("a", "https://example.com/n.txt", "n.txt");
  complete(start, "https://example.com/n.txt", "new");
  ASSERT_TRUE(decide(prompt_id(start), true, true).ok);
  await_events(2);
  // Closing the dialog has its own event kind, so the page can tell it from a failed download.
  EXPECT_EQ(last_event_text(),
            fmt::format(R"({{"kind":"downloadCancelled","tabId":"a","url":"https://example.com/n.txt","promptId":"{}"}})",
                        prompt_id(start)));
  // With nothing recorded, the record file isn't even created.
  EXPECT_FALSE(fs::exists(data_dir() / "browser-downloads.json"));
  EXPECT_FALSE(fs::exists(start.staged.parent_path()));
}

TEST_F(DownloadFlowTest, ThreeLostRacesForAFreeNameFailTheDelivery) {
  use_downloads_dir();
  zelvo::browser_downloads::DownloadSettings settings;
  int taken = 0;
  // Runs after a free name was chosen and before the file is placed there, and takes that name
  // each time. So every attempt loses the race, as it could to another program.
  settings.before_placement = [&taken](const fs::path& chosen) {
    ++taken;
    write_file(chosen, "another program");
  };
  install(settings);
  auto start = request("a", "https://example.com/r.pdf", "r.pdf");
  complete(start, "https://example.com/r.pdf", "mine");
  ASSERT_TRUE(decide(prompt_id(start), true).ok);
  await_events(2);
  // Delivery stops after the third attempt instead of searching on without end.
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(browser_events().back().payload["success"].get<bool>());
  // None of the other program's files was overwritten, and no part of ours was left beside them.
  for (const auto& entry : fs::directory_iterator(downloads_dir())) EXPECT_EQ(read_text(entry.path()), "another program");
}

TEST_F(DownloadFlowTest, AcrossFileSystemsTheFileIsCopiedWithoutReplacingAnything) {
  // The staging folder on tmpfs, the download folder on the disk.
  std::string shm_template = "/dev/shm/zelvo-dl-XXXXXX";
  // mkdtemp writes the final name into the string itself, so the string must be changeable.
  // Without a usable /dev/shm there is no second file system to test, and the test is skipped.
  if (!fs::is_directory("/dev/shm") || !mkdtemp(shm_template.data())) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path shm = shm_template;
  // Set after the fixture's own value, and still in force at the request, which is when it has to
  // count. The fixture's cache_dir() doesn't follow it, so the test uses the staged path instead.
  ScopedEnv cache_on_tmpfs("XDG_CACHE_HOME", shm.string());
  use_downloads_dir();
  write_file(downloads_dir() / "r.pdf", "mine");
  auto start = request("a", "https://example.com/r.pdf", "r.pdf");
  complete(start, "https://example.com/r.pdf", "copied bytes");
  ASSERT_TRUE(decide(prompt_id(start), true).ok);
  await_events(2);
  EXPECT_TRUE(browser_events().back().payload["success"].get<bool>());
  EXPECT_EQ(read_text(downloads_dir() / "r.pdf"), "mine");
  EXPECT_EQ(read_text(downloads_dir() / "r (2).pdf"), "copied bytes");
  EXPECT_FALSE(fs::exists(start.staged.parent_path()));
  // A move can't cross file systems, so the bytes are copied. No file with the prefix of a
  // half-made copy may stay behind in the user's folder.
  for (const auto& entry : fs::directory_iterator(downloads_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zelvo-export-"));
  // This folder lies outside the fixture's temporary one, so it is removed here. With an error
  // code, a failed removal doesn't throw.
  std::error_code ec;
  fs::remove_all(shm, ec);
}

TEST_F(DownloadFlowTest, TheEndOfARefusedDownloadNeverSettlesAnotherOfTheSameAddress) {
  auto running = request("a", "https://example.com/same");
  request("b", "https://example.com/b");
  request("c", "https://example.com/c");
  // The other three are in flight, so this one is refused, although it shares its address with the
  // first.
  auto refused = request("d", "https://example.com/same");
  ASSERT_FALSE(refused.accepted);
  // WebKit still ends the cancelled download, without a path.
  finish(refused, "https://example.com/same", std::nullopt, false);
  ASSERT_TRUE(decide(prompt_id(running), true).ok);
  // The running download is already allowed, so if the refused one's end had been taken for its
  // own, a fifth event would be here.
  EXPECT_EQ(browser_events().size(), 4u);  // three prompts and the refusal
  complete(running, "https://example.com/same", "ok");
  await_events(5);
  EXPECT_TRUE(browser_events().back().payload["success"].get<bool>());
}

TEST_F(DownloadFlowTest, TwoPathlessEndsForOneAddressFailBothStagedFiles) {
  auto first = request("a", "https://example.com/twice");
  auto second = request("a", "https://example.com/twice");
  ASSERT_TRUE(decide(prompt_id(first), true).ok);
  ASSERT_TRUE(decide(prompt_id(second), true).ok);
  // Two pending downloads share the address and no path says which one ended, so settling either
  // would be a guess.
  finish(first, "https://example.com/twice", std::nullopt, true);  // matches neither: counted
  EXPECT_EQ(browser_events().size(), 2u);
  // The second such end makes as many ends as there are downloads for the address, so now both
  // must be over and both can be settled.
  finish(second, "https://example.com/twice", std::nullopt, true);
  await_events(4);
  std::set<std::string> failed;
  for (const auto& event : browser_events())
    if (event.payload["kind"] == "download") {
      // WebKit reported success, but without a path it isn't known which staged file is good, so
      // both count as failed.
      EXPECT_FALSE(event.payload["success"].get<bool>());
      failed.insert(event.payload["promptId"].get<std::string>());
    }
  EXPECT_EQ(failed, (std::set<std::string>{prompt_id(first), prompt_id(second)}));
}

TEST_F(DownloadFlowTest, NamesOfProposedDestinations) {
  // Characters such as ":" and "?" become "_", while the rest of the name and its ending stay.
  EXPECT_EQ(request("a", "https://example.com/1", "a:b?.txt").staged.filename(), "a_b_.txt");
  // These bytes aren't valid UTF-8, so the whole name is given up, ending included, and not
  // repaired. The ".." below falls back to the same word.
  EXPECT_EQ(request("b", "https://example.com/2", "\xff\xfe.bin").staged.filename(), "download");
  EXPECT_EQ(request("c", "https://example.com/3", "..").staged.filename(), "download");
}

}  // namespace
