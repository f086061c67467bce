/*
 * Checks the silence, spacing and run-time limits of an install's ProgressWatch without a real
 * clock. The tests build a watch at t0, feed it output lines with note_progress_at and ask check
 * for its findings at chosen later times. Lines update the current step, the download list and the
 * time of last output, and check turns that state into a heartbeat, a timeout or a poisoned
 * report. A heartbeat once given delays the next one, so the calls on a watch run forward in time.
 */
#include <gtest/gtest.h>

#include "install/watchdog.hpp"

using namespace zelvo::install;
using namespace std::chrono_literals;

namespace {

const WatchClock::time_point t0 = WatchClock::time_point(1000h);

// Runs the runner's check once per second of run time from 1 s to `until`
// and returns (second, text) of every heartbeat.
std::vector<std::pair<int, std::string>> heartbeats(ProgressWatch& watch, int until) {
  std::vector<std::pair<int, std::string>> out;
  for (int s = 1; s <= until; ++s) {
    // check changes the watch when it gives a heartbeat, so skipping seconds here could move the
    // later beats.
    auto check = watch.check(t0 + std::chrono::seconds(s));
    if (check.heartbeat) out.emplace_back(s, *check.heartbeat);
  }
  return out;
}

}  // namespace

TEST(InstallWatchdog, SilentScriptGetsAHeartbeatEveryFiveMinutes) {
  ProgressWatch watch(t0);
  const auto beats = heartbeats(watch, 600);
  // From 300 s on, the silence alone would allow a beat each second; the 300 s spacing since the
  // last beat holds the count to two.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0], std::make_pair(300, std::string("still working -- 5 min so far")));
  EXPECT_EQ(beats[1], std::make_pair(600, std::string("still working -- 10 min so far")));
}

TEST(InstallWatchdog, OutputEveryFourMinutesNeverGetsAHeartbeat) {
  ProgressWatch watch(t0);
  for (int s = 1; s <= 3600; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    // Noted before the check of the same second, so the longest silence a check sees is 239 s.
    if (s % 240 == 0) watch.note_progress_at("still busy", now);
    EXPECT_FALSE(watch.check(now).heartbeat) << "at " << s << " s";
  }
}

TEST(InstallWatchdog, OutputResetsTheSilenceButNotTheSpacing) {
  ProgressWatch watch(t0);
  EXPECT_TRUE(watch.check(t0 + 300s).heartbeat);
  watch.note_progress_at("line", t0 + 310s);
  // Silent for 300 s again only at 610 s; the spacing since 300 s is met earlier.
  EXPECT_FALSE(watch.check(t0 + 609s).heartbeat);
  EXPECT_TRUE(watch.check(t0 + 610s).heartbeat);
}

TEST(InstallWatchdog, HeartbeatNamesTheStepAndTheFirstActiveDownload) {
  ProgressWatch watch(t0);
  // A step marker sets the step but returns false, since true is kept for download lines.
  EXPECT_FALSE(watch.note_progress_at("[TAURI:STEP] Installing torch", t0));
  auto check = watch.check(t0 + 300s);
  ASSERT_TRUE(check.heartbeat);
  EXPECT_EQ(*check.heartbeat, "still working during \"Installing torch\" -- 5 min so far");

  EXPECT_TRUE(watch.note_progress_at("[TAURI:DL] torch.whl 2.1 GB", t0 + 301s));
  EXPECT_TRUE(watch.note_progress_at("[TAURI:DL] cuda.tar 900 MB", t0 + 302s));
  // The last output came at 302 s, so 602 s is the first moment with 300 s of silence; 602 s
  // rounds down to 10 min.
  check = watch.check(t0 + 602s);
  ASSERT_TRUE(check.heartbeat);
  EXPECT_EQ(*check.heartbeat, "downloading torch.whl (2.1 GB) during \"Installing torch\" -- 10 min so far");

  // Removing torch.whl makes cuda.tar the first entry, which the next heartbeat then names.
  EXPECT_TRUE(watch.note_progress_at("[TAURI:DL_DONE] torch.whl", t0 + 603s));
  check = watch.check(t0 + 903s);
  ASSERT_TRUE(check.heartbeat);
  EXPECT_EQ(*check.heartbeat, "downloading cuda.tar (900 MB) during \"Installing torch\" -- 15 min so far");
}

TEST(InstallWatchdog, DownloadMarkers) {
  ProgressWatch watch(t0);
  struct Case {
    const char* line;
    bool consumed;
  };
  const Case cases[] = {
      {"[TAURI:DL] a.whl 1 GB", true},
      {"[TAURI:DL] b.whl 2 MB", true},
      // The same name again: one entry, newer size, moved to the end.
      {"[TAURI:DL] a.whl 3 GB", true},
      // No blank, or nothing after it: an ordinary line.
      {"[TAURI:DL] nosize", false},
      {"[TAURI:DL] trailing ", false},
      {"[TAURI:DL] ", false},
      // Finishing an unknown download is still a download line.
      {"[TAURI:DL_DONE] never-started", true},
      {"[TAURI:DL_DONE]   ", false},
      {"[TAURI:STEP] x", false},
  };
  // The rows share one watch, so their order matters: the list checked below is what remains after
  // all of them.
  for (const auto& c : cases) EXPECT_EQ(watch.note_progress_at(c.line, t0), c.consumed) << c.line;
  const std::vector<Download> expected = {{"b.whl", "2 MB"}, {"a.whl", "3 GB"}};
  EXPECT_EQ(watch.downloads(), expected);
  EXPECT_EQ(watch.current_step(), "x");
}

TEST(InstallWatchdog, TimeOutAfterTwelveHours) {
  ProgressWatch watch(t0);
  // 12 h is 43'200 s, and the limit itself already counts as timed out.
  EXPECT_FALSE(watch.check(t0 + 43'199s).timeout);
  auto check = watch.check(t0 + 43'200s);
  ASSERT_TRUE(check.timeout);
  EXPECT_EQ(*check.timeout, "Installation timed out after 12 h.");

  ProgressWatch stepped(t0);
  stepped.note_progress_at("[TAURI:STEP] Building llama.cpp", t0);
  // 50'000 s is nearly 13 h 54 min, yet the text says 12 h: it names the limit, not the time run.
  check = stepped.check(t0 + 50'000s);
  ASSERT_TRUE(check.timeout);
  EXPECT_EQ(*check.timeout, "Installation timed out after 12 h during \"Building llama.cpp\".");
}

TEST(InstallWatchdog, LongRunsReadInHoursAndMinutes) {
  ProgressWatch two_hours(t0);
  two_hours.note_progress_at("x", t0 + 6900s);
  auto check = two_hours.check(t0 + 7200s);
  ASSERT_TRUE(check.heartbeat);
  EXPECT_EQ(*check.heartbeat, "still working -- 2 h so far");

  ProgressWatch later(t0);
  later.note_progress_at("x", t0 + 7000s);
  check = later.check(t0 + 7620s);
  ASSERT_TRUE(check.heartbeat);
  EXPECT_EQ(*check.heartbeat, "still working -- 2 h 7 min so far");
}

TEST(InstallWatchdog, DurationFormat) {
  // Leftover seconds are dropped, and zero minutes are shown only when there are no hours: 7259 s
  // is 2 h 0 min 59 s and reads "2 h".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 min"}, {59, "0 min"}, {330, "5 min"}, {3599, "59 min"}, {3600, "1 h"},
      {5400, "1 h 30 min"}, {7259, "2 h"}, {43'200, "12 h"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_install_duration(secs), text) << secs;
}

TEST(InstallWatchdog, PoisonedWatchRecordsNothingAndReportsThePoison) {
  ProgressWatch watch(t0);
  watch.poison_for_tests();
  EXPECT_FALSE(watch.note_progress_at("[TAURI:DL] a.whl 1 GB", t0));
  // Late enough that both a heartbeat and a timeout would be due on a working watch.
  const auto check = watch.check(t0 + 50'000s);
  EXPECT_TRUE(check.poisoned);
  EXPECT_FALSE(check.heartbeat);
  EXPECT_FALSE(check.timeout);
}
