// The quit flow with a scripted user and fake stops: the six warnings in
// order, one pending quit at a time, the hide, the clean-up that stops each
// child once, and the completions.
#include <gtest/gtest.h>

#include "command_call.hpp"

#include "logging/log.hpp"
#include "quit_world.hpp"

using namespace zelvo;
using namespace zelvo::startup;
using namespace std::chrono_literals;

using zt::DialogApp;
using zt::QuitWorld;
using zt::StopLog;
using zt::fake_stoppers;

// All six conditions hold at once and the user accepts each question, so the run reaches the end
// of the table. set_all_activity raises downloads before the shell update and the unsaved
// transcript, while downloads are asked about last: the order comes from the table, not from the
// reports. Calling run_quit_confirmations directly keeps everything on the test's thread, without
// a pending quit to wait for.
TEST(QuitConfirmations, SixWarningsInTableOrderWithTheirTexts) {
  QuitWorld w;
  w.start_install();
  w.start_update();
  w.set_all_activity();
  w.app.dialogs().answer = [](const framework::MessageDialog&) { return true; };
  EXPECT_TRUE(run_quit_confirmations(w.app));

  // Two entries share the title "Update in progress" but have different sources: the first comes
  // from the child held by the update record, the second from the "shell_update" activity. Only
  // the message tells them apart, so the messages are compared as well.
  const std::vector<framework::MessageDialog> expected = {
      {"Installation in progress",
       "Yarv Bot is still installing. Quitting now stops it part-way and leaves the installation incomplete, so it "
       "will need to be repaired before it can start.",
       "Quit anyway", "Keep installing"},
      {"Update in progress",
       "Yarv Bot is still updating. Quitting now stops it part-way and leaves the installation incomplete, so it will "
       "need to be repaired before it can start.",
       "Quit anyway", "Keep updating"},
      {"Update in progress",
       "The app update is still installing. Quitting now interrupts the installer part-way and can leave the app "
       "half-updated.",
       "Quit anyway", "Keep updating"},
      {"Training in progress",
       "Training is starting or still running. Quitting now can stop the run and lose progress since the last "
       "checkpoint.",
       "Quit anyway", "Keep training"},
      {"Unsaved transcript", "A transcript could not be saved. Download a copy before quitting to keep it.",
       "Quit anyway", "Keep open"},
      {"Downloads in progress",
       "Downloads are still running. Quitting now stops the backend and cancels the downloads in progress.",
       "Quit anyway", "Keep downloading"},
  };
  const auto asked = w.app.dialogs().asked();
  // This has to stop the test on a mismatch, because the loop below indexes `asked` by the length
  // of `expected` and would read past the end of a shorter list.
  ASSERT_EQ(asked.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].title, expected[i].title);
    EXPECT_EQ(asked[i].message, expected[i].message);
    EXPECT_EQ(asked[i].accept_label, expected[i].accept_label);
    EXPECT_EQ(asked[i].keep_label, expected[i].keep_label);
  }
}

// The user accepts whatever is asked, so a warning raised without its condition would appear in
// the titles instead of being cut off by a keep.
TEST(QuitConfirmations, EachConditionAloneAsksOnlyItsWarning) {
  struct Case {
    const char* name;
    std::function<void(QuitWorld&)> arrange;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"nothing running", [](QuitWorld&) {}, {}},
      {"install", [](QuitWorld& w) { w.start_install(); }, {"Installation in progress"}},
      {"update", [](QuitWorld& w) { w.start_update(); }, {"Update in progress"}},
      {"training", [](QuitWorld& w) { startup::set_training_active(*w.training, true); }, {"Training in progress"}},
      {"downloads",
       [](QuitWorld& w) { startup::set_renderer_activity(*w.activity, "downloads", true); },
       {"Downloads in progress"}},
      {"shell update reported and then cleared",
       [](QuitWorld& w) {
         // The report is raised first and then cleared, which shows that a later false withdraws
         // an earlier true rather than leaving the warning stuck.
         startup::set_renderer_activity(*w.activity, "shell_update", true);
         startup::set_renderer_activity(*w.activity, "shell_update", false);
       },
       {}},
      {"poisoned activity reads as nothing",
       [](QuitWorld& w) {
         // Downloads are set before the poisoning, so an empty list can only mean that the
         // poisoned value was disregarded, not that there was nothing to report.
         startup::set_renderer_activity(*w.activity, "downloads", true);
         w.activity->poison_for_tests();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per row keeps one row's children and flags out of the next; its constructor
    // also resets the process-wide clean-up state.
    QuitWorld w;
    c.arrange(w);
    w.app.dialogs().answer = [](const framework::MessageDialog&) { return true; };
    EXPECT_TRUE(run_quit_confirmations(w.app));
    EXPECT_EQ(w.app.dialogs().titles(), c.titles);
  }
}

// Conditions must be read again between questions. Had the flow taken one snapshot before the
// first dialog, the downloads that start during the install question would be cancelled without a
// warning.
TEST(QuitConfirmations, WorkThatStartsWhileAWarningIsOpenIsAskedAboutToo) {
  QuitWorld w;
  w.start_install();
  // This runs inside the dialog call, so the downloads begin after the install question was raised
  // and before it is answered.
  w.app.dialogs().answer = [&](const framework::MessageDialog& d) {
    if (d.title == "Installation in progress") startup::set_renderer_activity(*w.activity, "downloads", true);
    return true;
  };
  EXPECT_TRUE(run_quit_confirmations(w.app));
  EXPECT_EQ(w.app.dialogs().titles(), (std::vector<std::string>{"Installation in progress", "Downloads in progress"}));
}

// The two quits differ in their answers: the first keeps at the install question, so training is
// not reached; the second accepts the install and keeps at training. Asking about the install
// again shows that an earlier answer is not remembered.
TEST(QuitFlow, KeepEndsTheQuestionsAndTheNextQuitAsksAgainFromTheFirst) {
  QuitWorld w;
  w.start_install();
  startup::set_training_active(*w.training, true);
  request_quit(w.app);  // answered with keep
  ASSERT_TRUE(w.app.dialogs().wait_asked(1));
  // The release must be seen before `answer` is replaced and a new quit is requested: a quit still
  // pending would make the second request an ignored repeat, and `answer` would be changed while
  // the flow may still use it.
  ASSERT_TRUE(w.quit_released());
  EXPECT_EQ(w.app.dialogs().titles(), (std::vector<std::string>{"Installation in progress"}));

  w.app.dialogs().answer = [](const framework::MessageDialog& d) { return d.title != "Training in progress"; };
  request_quit(w.app);
  // The recorded questions are not cleared between quits, so three means one from the first quit
  // and two from the second.
  ASSERT_TRUE(w.app.dialogs().wait_asked(3));
  ASSERT_TRUE(w.quit_released());
  EXPECT_EQ(w.app.dialogs().titles(), (std::vector<std::string>{"Installation in progress", "Installation in progress",
                                                                "Training in progress"}));
  // Cancelled: nothing hidden, nothing stopped, no exit.
  EXPECT_TRUE(w.shell->calls().empty());
  EXPECT_TRUE(w.stops->seen().empty());
  EXPECT_FALSE(w.app.exit_code());
}

// A blocked answer keeps the first quit pending for as long as the test needs. The repeat quit and
// the relaunch share the same pending mark, so both are turned away with the same log line, which
// gives the count of two.
TEST(QuitFlow, ASecondRequestWhileTheFirstIsOpenOnlyLogs) {
  QuitWorld w;
  startup::set_renderer_activity(*w.activity, "downloads", true);
  std::mutex gate;
  // Taken before the quit is requested, so the answer blocks on the gate from the moment the
  // dialog opens until the unlock below.
  std::unique_lock hold(gate);
  w.app.dialogs().answer = [&](const framework::MessageDialog&) {
    std::lock_guard wait_for_release(gate);
    return false;
  };
  log::Capture logs;
  request_quit(w.app);
  // Once the question is recorded the first quit certainly owns the pending mark, so the next
  // request cannot win by timing.
  ASSERT_TRUE(w.app.dialogs().wait_asked(1));
  request_quit(w.app);
  EXPECT_FALSE(relaunch_to_apply_gpu_rendering(w.app)) << "a relaunch started while a quit was pending";
  EXPECT_EQ(logs.count(log::Level::Info, "Quit already awaiting confirmation, ignoring the repeat request"), 2u);
  hold.unlock();
  // The answer refers to `gate` by reference, so the quit has to end before this scope does. One
  // recorded question then shows that the repeats were dropped, not queued.
  ASSERT_TRUE(w.quit_released());
  EXPECT_EQ(w.app.dialogs().asked().size(), 1u);
}

TEST(QuitFlow, ConfirmedQuitHidesStopsOnceAndExitsWithZero) {
  struct Case {
    const char* name;
    // Three states matter: true is a visible window, false a hidden one, and no value means there
    // is no window.
    std::optional<bool> visible;
    // When set, the visibility could not be determined. The flow then hides the window anyway and
    // logs why, since a needless hide costs less than a window left open during the clean-up.
    std::optional<std::string> visibility_error;
    std::vector<std::string> shell_calls;
    std::string warning;
  };
  const Case cases[] = {
      {"visible window", true, std::nullopt, {"hide"}, ""},
      {"already hidden (close-to-tray earlier)", false, std::nullopt, {}, ""},
      {"no window", std::nullopt, std::nullopt, {}, ""},
      {"visibility unknown", true, "the main window did not answer in time", {"hide"},
       "Could not read the main window visibility (the main window did not answer in time); hiding it anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w;
    w.shell->visible = c.visible;
    w.shell->visibility_error = c.visibility_error;
    log::Capture logs;
    request_quit(w.app);  // nothing running: no question
    // The quit may finish after request_quit has returned, so the exit code is polled for. It
    // comes last, which makes the hide, the stops and the shutdown flag readable right after it.
    ASSERT_TRUE(zt::eventually([&] { return w.app.exit_code().has_value(); }, 10000));
    EXPECT_EQ(w.app.exit_code(), 0);
    EXPECT_TRUE(w.app.dialogs().asked().empty());
    EXPECT_EQ(w.shell->calls(), c.shell_calls);
    EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
    EXPECT_TRUE(w.shutdown->is_set());
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, c.warning));
    }
    // The exit event's own clean-up then has nothing left to do.
    cleanup_child_processes(w.app);
    // Still three entries, one per child: the finished clean-up is remembered across callers, so
    // this second call stops nothing.
    EXPECT_EQ(w.stops->seen().size(), 3u);
  }
}

// A fault part-way must not leave the user with a hidden window and a running application. The
// quit undoes its hide, gives up the exit and releases the pending mark, while the clean-up stays
// unfinished so that a later call can run it.
TEST(QuitFlow, FaultInTheCleanUpShowsTheWindowAgainAndTheNextCleanUpRetries) {
  QuitWorld w;
  w.stops->faults_left = 1;  // the install's stop faults once
  log::Capture logs;
  request_quit(w.app);
  ASSERT_TRUE(w.quit_released());
  EXPECT_EQ(w.shell->calls(), (std::vector<std::string>{"hide", "show"}));
  EXPECT_FALSE(w.app.exit_code()) << "a faulted quit asked to exit";
  // The fault struck in the first stop, before it was recorded, and the update and backend stops
  // behind it were not reached.
  EXPECT_TRUE(w.stops->seen().empty());

  cleanup_child_processes(w.app);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Previous termination cleanup panicked, retrying it"));
  // The retry starts again from the first stop. `faults_left` was used up by the fault, so all
  // three now succeed.
  EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
  // Done now: later calls stop nothing and warn no more.
  logs.clear();
  cleanup_child_processes(w.app);
  EXPECT_EQ(w.stops->seen().size(), 3u);
  EXPECT_FALSE(logs.any_contains("retrying"));
}

// Three stops of 150 ms make the clean-up last at least 450 ms. The second caller starts once the
// install stop is recorded, with about 300 ms still to go, so it sees three entries on return only
// if it waited.
TEST(ChildCleanup, RunsOnceAcrossThreadsAndTheLateCallerWaitsForTheFirst) {
  QuitWorld w;
  w.stops->each = 150ms;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};
  std::thread quit([&] {
    cleanup_child_processes(w.app);
    first_done = true;
  });
  ASSERT_TRUE(zt::eventually([&] { return !w.stops->seen().empty(); }, 10000));
  std::thread signal([&] {
    cleanup_child_processes(w.app);
    // Reads the stop log rather than `first_done`, which the first thread sets only after its call
    // returns and which could still be false when a correctly waiting second caller comes back.
    second_saw_first_done = w.stops->seen().size() == 3;
  });
  quit.join();
  signal.join();
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_saw_first_done) << "the second caller returned before the first clean-up had finished";
  EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));

  // Re-armed after a failed shell update: the next clean-up stops again.
  rearm_child_cleanup();
  cleanup_child_processes(w.app);
  // Three stops from the single shared run plus three from the re-armed one.
  EXPECT_EQ(w.stops->seen().size(), 6u);
}

// The stop count tells how often the clean-up really ran: 3 after the first, 6 after the re-armed
// one, still 6 after the faulted one, since its first stop throws before recording, and 9 after
// the retry.
TEST(ChildCleanup, TheShellUpdateCommandsReArmTheCleanUpAlsoBehindAFaultedOne) {
  QuitWorld w;
  framework::CommandTable table;
  register_quit_commands(table);
  // Before any clean-up has run the command answers true, so there is still one to come.
  EXPECT_EQ(zt::call_command(table, w.app, "desktop_update_cleanup_armed").result()->dump(), "true");

  // Done once: re-armed, the next clean-up stops everything again.
  cleanup_child_processes(w.app);
  EXPECT_EQ(zt::call_command(table, w.app, "resume_desktop_update_cleanup").result()->dump(), "null");
  cleanup_child_processes(w.app);
  EXPECT_EQ(w.stops->seen().size(), 6u);

  // A clean-up that faulted leaves its mark poisoned: re-arming still works,
  // and the next clean-up still knows it retries.
  EXPECT_EQ(zt::call_command(table, w.app, "resume_desktop_update_cleanup").result()->dump(), "null");
  w.stops->faults_left = 1;
  EXPECT_ANY_THROW(cleanup_child_processes(w.app));
  EXPECT_EQ(zt::call_command(table, w.app, "resume_desktop_update_cleanup").result()->dump(), "null");
  log::Capture logs;
  cleanup_child_processes(w.app);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Previous termination cleanup panicked, retrying it"));
  EXPECT_EQ(w.stops->seen().size(), 9u);
}

// Each attempt is begun in the snapshot and stored in its record, which is how the clean-up finds
// it. Closing it as intentional keeps a stop caused by quitting apart from a failure.
TEST(ChildCleanup, RunningAttemptsAreClosedAsIntentionalStops) {
  QuitWorld w;
  w.install->lock()->current_attempt = diagnostics::begin_attempt(*w.snapshot, "install", std::nullopt, std::nullopt);
  w.update->lock()->current_attempt = diagnostics::begin_attempt(*w.snapshot, "update", std::nullopt, std::nullopt);
  cleanup_child_processes(w.app);
  // Taken after the clean-up, because a copy does not follow later changes to the snapshot.
  const auto history = w.snapshot->copy();
  for (const auto* attempt : {&history.install, &history.update}) {
    ASSERT_TRUE(attempt->has_value());
    EXPECT_TRUE((*attempt)->intentional_stop);
    EXPECT_EQ((*attempt)->last_error, "intentional_stop");
  }
}

// The attempt can only be reached through the poisoned record, so it stays open in the history.
// Stopping the children matters more than the bookkeeping, and all three stops still run.
TEST(ChildCleanup, PoisonedRecordSkipsTheDiagnosticsButNotTheStop) {
  QuitWorld w;
  w.install->lock()->current_attempt = diagnostics::begin_attempt(*w.snapshot, "install", std::nullopt, std::nullopt);
  // Poisoned last, because the attempt has to be stored while the record can still be locked
  // normally.
  w.install->poison_for_tests();
  cleanup_child_processes(w.app);
  EXPECT_FALSE(w.snapshot->copy().install->intentional_stop);
  EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
}

TEST(ChildCleanup, RealStopsWithNothingRunningFinishAndRaiseTheShutdownFlag) {
  QuitWorld w;
  // An empty set of stoppers selects the real ones. This must follow the world's construction,
  // which installs the fakes.
  set_child_stoppers_for_tests({});
  cleanup_child_processes(w.app);
  EXPECT_TRUE(w.shutdown->is_set());
}

// Only the update record is registered, so the install and backend steps have no object to work on
// and are passed over without a fault.
TEST(ChildCleanup, MissingStateObjectsSkipTheirSteps) {
  // No QuitWorld is built here, so the test does its set-up itself: the clean-up state is
  // process-wide and an earlier test may have left it marked as done.
  reset_child_cleanup_for_tests();
  auto stops = std::make_shared<StopLog>();
  set_child_stoppers_for_tests(fake_stoppers(stops));
  zt::FakeApp bare;
  bare.state().manage(std::make_shared<update::UpdateProcess>());
  cleanup_child_processes(bare);
  EXPECT_EQ(stops->seen(), (std::vector<std::string>{"update"}));
  set_child_stoppers_for_tests({});
}

// The true result says that the relaunch was started, not that it will happen: the second block
// gets true as well and is then cancelled at the training question. Each block has its own world,
// so the clean-up state is fresh for both.
TEST(RelaunchFlow, ConfirmedRelaunchRestartsCancelledOnlyLogs) {
  {
    QuitWorld w;
    log::Capture logs;
    EXPECT_TRUE(relaunch_to_apply_gpu_rendering(w.app));
    ASSERT_TRUE(w.quit_released());
    // Polled because the restart is not assumed to be recorded by the time the pending mark is
    // free.
    ASSERT_TRUE(zt::eventually([&] { return w.shell->calls() == std::vector<std::string>{"hide", "restart"}; }, 10000))
        << w.shell->calls().size();
    EXPECT_TRUE(logs.contains(log::Level::Info, "Relaunching to apply the GPU rendering setting"));
    EXPECT_EQ(w.stops->seen().size(), 3u);
    EXPECT_FALSE(w.app.exit_code());
  }
  {
    QuitWorld w;
    startup::set_training_active(*w.training, true);
    log::Capture logs;
    EXPECT_TRUE(relaunch_to_apply_gpu_rendering(w.app));
    ASSERT_TRUE(w.quit_released());
    ASSERT_TRUE(zt::eventually([&] { return logs.contains(log::Level::Info, "GPU rendering relaunch cancelled"); }, 10000));
    EXPECT_TRUE(w.shell->calls().empty());
    EXPECT_TRUE(w.stops->seen().empty());
  }
}
