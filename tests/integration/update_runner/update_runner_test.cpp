/*
 * Runs backend updates against a fake command-line tool whose output, exit code and delays come
 * from world.conf, set before the run it is meant for. Each run goes through an UpdateHarness,
 * whose events, diagnostics and returned status are compared, along with the state of the runtime
 * lock. Tests that stop an update put the run on a second thread with BackgroundUpdate, poll the
 * shared UpdateProcess record until the child is up or its leader has exited, and then act on it.
 * The last test checks the repair guard on such a record without starting a command.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "logging/log.hpp"
#include "managed_install.hpp"
#include "process/managed_cli.hpp"
#include "update_world.hpp"

using namespace zelvo;
using namespace zelvo::update;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

namespace {

using Clock = std::chrono::steady_clock;

// Children start slowly on a loaded machine (the fake CLI is a Python program).
constexpr int kSlowStart = 30'000;

// A run on its own thread; a test that ends early stops the update rather
// than wait for it.
struct BackgroundUpdate {
  // The thread keeps a reference to the harness, so the harness must be declared before this
  // object and outlive it. The group is copied.
  explicit BackgroundUpdate(zt::UpdateHarness& h, std::optional<std::string> group = std::nullopt)
      : update(*h.update), thread([this, &h, group] { done.set_value(h.run(group)); }) {}
  ~BackgroundUpdate() {
    // A test that has called get() leaves the future invalid, and its run is over by then.
    // Otherwise a run that is still going is stopped first, since joining could mean sitting out a
    // command that sleeps for an hour.
    if (result.valid() && !finished_within(0ms)) (void)stop_update(update);
    // Destroying a thread that is still joinable would terminate the process.
    if (thread.joinable()) thread.join();
  }
  // Does not consume the result, but must not be called after get(), when the future no longer has
  // a state.
  bool finished_within(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }

  UpdateProcess& update;
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  // Has to stay the last member: members are initialised in this order, and the new thread uses
  // the promise at once, while `result` must already be tied to it.
  std::thread thread;
};

// Gives the number of records when the message is missing, so callers check the index against the
// size before they compare positions.
std::size_t index_of(const std::vector<log::Capture::Record>& records, std::string_view message) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].message == message) return i;
  return records.size();
}

}  // namespace

TEST(UpdateRunner, SuccessfulUpdateUnderTheRuntimeLock) {
  zt::UpdateWorld world;
  world.make_managed_install();
  // The "ERR:" prefix makes the fake print that line on stderr, and CHECK_LOCK makes it record how
  // it found the runtime lock.
  world.conf({R"c(UPDATE_LINES='["[TAURI:STEP] Fetching", "[TAURI:PROGRESS] 50%", "ERR:warning x"]')c", "CHECK_LOCK=1"});
  EXPECT_EQ(world.run([&] {
    // Neither an interpreter override nor another home may reach the command.
    ::setenv("PYTHONHOME", "/nonexistent-python-home", 1);
    ::setenv("PYTHONPATH", "/nonexistent-python-path", 1);
    ::setenv("ZELVO_QUARNO_HOME", "/elsewhere", 1);
    ::setenv("QUARNO_HOME", "/elsewhere", 1);
    zt::UpdateHarness h;
    auto result = h.run();
    ASSERT_TRUE(result.ok()) << result.error();

    // The two output streams are separate pipes, so the place of the stderr line among the others
    // is not fixed. It is counted on its own, and the order is checked for the rest only.
    Events stdout_side;
    int warnings = 0;
    for (const auto& e : h.events()) {
      if (e == std::pair<std::string, nlohmann::json>{"update-progress", "warning x"})
        ++warnings;
      else
        stdout_side.push_back(e);
    }
    EXPECT_EQ(warnings, 1);
    const Events expected = {{"update-progress", "Starting backend update..."},
                             {"update-progress", "[TAURI:STEP] Fetching"},
                             {"update-progress", "[TAURI:PROGRESS] 50%"},
                             {"update-complete", nullptr}};
    EXPECT_EQ(stdout_side, expected);

    const auto calls = world.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], nlohmann::json({"quarno", "update"}));
    EXPECT_EQ(call["cwd"], world.root().string());
    EXPECT_EQ(call["pgid"], call["pid"]) << "the command leads its own process group";
    EXPECT_EQ(call["lock_free"], 99) << "the shell holds the runtime lock during the update";
    const auto& env = call["env"];
    EXPECT_EQ(env["ZELVO_TAURI_UPDATE"], "1");
    EXPECT_EQ(env["ZELVO_PROGRESS_PERCENT_STEP"], "5");
    EXPECT_EQ(env["SKIP_QUARNO_FRONTEND"], "1");
    EXPECT_EQ(env["ZELVO_DESKTOP_BACKEND_VERSION"], "2026.10.11+202612110121.yarv");
    EXPECT_EQ(env["_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF"], "1");
    EXPECT_EQ(env["ZELVO_DESKTOP_MANAGED"], "1");
    EXPECT_FALSE(env.contains("PYTHONHOME"));
    EXPECT_FALSE(env.contains("PYTHONPATH"));
    EXPECT_FALSE(env.contains("ZELVO_QUARNO_HOME"));
    EXPECT_FALSE(env.contains("QUARNO_HOME"));
    EXPECT_TRUE(zt::lock_free(world.lock_file())) << "released after the run";

    // The attempt is copied out, because the object that copy() returns ends with this statement.
    const auto attempt = *h.diagnostics->copy().update;
    EXPECT_EQ(attempt.flow, "update");
    EXPECT_EQ(attempt.exit_status, "exit status: 0");
    EXPECT_EQ(attempt.last_error, std::nullopt);
    // In the diagnostics the tags are cut off and the texts sorted into steps and progress
    // details, whereas the events above carry the whole line.
    EXPECT_EQ(attempt.steps.items, std::vector<std::string>{"Fetching"});
    EXPECT_EQ(attempt.progress_details.items, std::vector<std::string>{"50%"});
    std::string log;
    // The log is spread over several files, so they are joined before the search.
    for (const auto& segment : attempt.log_segments) log += zt::read_file(segment);
    EXPECT_NE(log.find("[meta] Starting backend update via \"" + world.tool().string() + "\"\n"), std::string::npos)
        << log;
    EXPECT_FALSE(h.update->lock()->current_attempt);
    EXPECT_FALSE(is_update_running(*h.update));
  }), 0);
}

TEST(UpdateRunner, TheChosenRootIsNamed) {
  zt::UpdateWorld world;
  const fs::path chosen = world.root() / "chosen";
  // This file in the home names the root to use in place of the default one.
  zt::write_file(world.home() / ".zelvo-ai" / "desktop_quarno_home", chosen.string());
  // The tool of the chosen root; the fake records into that root.
  fs::create_directories(chosen);
  EXPECT_EQ(world.run([&] {
    zt::copy_fake_quarno(chosen / "zelvo_quarno" / "bin");
    zt::UpdateHarness h;
    ASSERT_TRUE(h.run().ok());
    // Parsing the file as a whole works because it holds exactly one recorded call.
    const auto call = nlohmann::json::parse(zt::read_file(chosen / "fake-cli.calls"));
    // With the default root this variable is kept away from the command; with a chosen root it has
    // to be there and name that root.
    EXPECT_EQ(call["env"]["ZELVO_QUARNO_HOME"], chosen.string());
  }), 0);
}

TEST(UpdateRunner, FailureTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> conf;
    std::string error;
    std::optional<std::string> status;
  };
  // The last error marker on stdout that is not blank gives the text. Without one the text is
  // built from the exit code, and a command killed by a signal has none, so it reads -1 while the
  // diagnostics name the signal.
  const Case cases[] = {
      {"first error marker wins over a blank one",
       {R"c(UPDATE_LINES='["[TAURI:ERROR] first failure", "[TAURI:ERROR]    "]')c", "UPDATE_EXIT=3"}, "first failure",
       "exit status: 3"},
      {"a later error marker replaces an earlier one",
       {R"c(UPDATE_LINES='["[TAURI:ERROR] first", "[TAURI:ERROR] second (token=abc123456789)"]')c", "UPDATE_EXIT=1"},
       "second (token=abc123456789)", "exit status: 1"},
      {"no marker", {"UPDATE_EXIT=3"}, "Update exited with code 3", "exit status: 3"},
      {"markers on stderr mean nothing", {R"c(UPDATE_LINES='["ERR:[TAURI:ERROR] on stderr"]')c", "UPDATE_EXIT=4"},
       "Update exited with code 4", "exit status: 4"},
      {"killed", {"UPDATE_MODE=signal"}, "Update exited with code -1", "signal: 9 (SIGKILL)"},
  };
  zt::UpdateWorld world;
  world.make_managed_install();
  EXPECT_EQ(world.run([&] {
    for (const auto& c : cases) {
      world.conf(c.conf);
      // A fresh harness for each case keeps events and attempts of earlier cases out of the
      // counts.
      zt::UpdateHarness h;
      auto result = h.run();
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      // The caller, the single event and the diagnostics must all carry the same text, and no
      // completion may be announced.
      const auto failed = h.app.events_named("update-failed");
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0].payload, c.error) << c.name;
      EXPECT_EQ(h.app.count("update-complete"), 0u) << c.name;
      const auto attempt = *h.diagnostics->copy().update;
      EXPECT_EQ(attempt.last_error, c.error) << c.name;
      EXPECT_EQ(attempt.exit_status, c.status) << c.name;
    }
  }), 0);
}

TEST(UpdateRunner, RefusalsBeforeTheCommandRuns) {
  zt::UpdateWorld world;
  EXPECT_EQ(world.run([&] {
    {
      // No tool: nothing is emitted or logged, only the attempt records it.
      log::Capture logs;
      zt::UpdateHarness h;
      auto result = h.run();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Yarv Bot binary not found. Cannot run update.");
      EXPECT_TRUE(h.events().empty());
      // Other parts may log during the run; only the update's own target has to stay silent.
      for (const auto& r : logs.records()) EXPECT_NE(r.target, "zelvo_desktop::update") << r.message;
      EXPECT_EQ(h.diagnostics->copy().update->last_error, "Yarv Bot binary not found. Cannot run update.");
    }
    // From here on the tool exists, so the refusals below have a different cause.
    world.make_managed_install();
    {
      // The runtime lock is held elsewhere.
      zt::LockHolder holder(world.lock_file());
      zt::UpdateHarness h;
      auto result = h.run();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), process::kRuntimeLockBusy);
      EXPECT_EQ(h.app.events_named("update-failed").size(), 1u);
      // The fake writes this file when it runs, and nothing in this world has run it so far, so
      // its absence proves that the command was never started.
      EXPECT_FALSE(fs::exists(world.quarno() / "fake-cli.calls"));
    }
    {
      // A background update waits on a process of the runtime tree.
      const fs::path q = world.quarno();
      // Journal and backup describe an unfinished update, and the marker below shows a live
      // process of the tree. Together they mean that the rollback has to wait, and the update is
      // refused instead of running over it.
      zt::write_file(q / ".update-prev" / "PENDING.json", R"({"previous_entries":["zelvo_quarno"]})");
      zt::write_file(q / ".update-prev" / "zelvo_quarno" / "which", "old");
      zt::TreeSleeper sleeper(q / "zelvo_quarno" / "bin" / "sleep");
      zt::write_file(q / ("quarno-starting-" + std::to_string(sleeper.pid()) + ".marker"),
                     sleeper.record(sleeper.identity()));
      zt::UpdateHarness h;
      auto result = h.run();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(),
                "An unfinished background update from an earlier release is still waiting on a running backend. Quit "
                "Yarv Bot, reopen it, and update again.");
      EXPECT_EQ(h.app.events_named("update-failed").at(0).payload, result.error());
      EXPECT_FALSE(fs::exists(q / "fake-cli.calls"));
      EXPECT_TRUE(fs::exists(q / ".update-prev" / "PENDING.json")) << "nothing was touched";
      EXPECT_TRUE(zt::lock_free(world.lock_file()));
    }
  }), 0);
}

TEST(UpdateRunner, StagedLeftoversAreSettledFirst) {
  zt::UpdateWorld world;
  world.make_managed_install();
  const fs::path q = world.quarno();
  EXPECT_EQ(world.run([&] {
    // A lone stage (no backup) is discarded before the update starts.
    fs::create_directories(q / ".update-stage" / "venv");
    world.conf({"CHECK_LOCK=1"});
    zt::UpdateHarness h;
    ASSERT_TRUE(h.run().ok());
    EXPECT_FALSE(fs::exists(q / ".update-stage"));
    // Calls add up over all the runs in this world: one here, three at the end.
    EXPECT_EQ(world.calls().size(), 1u);

    // A backup left by an update nobody confirmed is restored first.
    fs::create_directories(q / ".update-prev");
    // The backup has to be a complete copy of the runtime, since after the restore the update
    // starts its command from that tree.
    fs::copy(q / "zelvo_quarno", q / ".update-prev" / "zelvo_quarno", fs::copy_options::recursive);
    // Only the backup holds this file, so finding it in the live tree proves that the restore took
    // place.
    zt::write_file(q / ".update-prev" / "zelvo_quarno" / "marker", "old");
    zt::UpdateHarness again;
    ASSERT_TRUE(again.run().ok());
    EXPECT_EQ(zt::read_file(q / "zelvo_quarno" / "marker"), "old");
    EXPECT_FALSE(fs::exists(q / ".update-prev"));

    // A ".update-prev" that is a plain file and no stage: no check at all.
    zt::write_file(q / ".update-prev", "not a folder");
    zt::UpdateHarness third;
    ASSERT_TRUE(third.run().ok());
    EXPECT_TRUE(fs::is_regular_file(q / ".update-prev"));
    EXPECT_EQ(world.calls().size(), 3u);
  }), 0);
}

TEST(UpdateRunner, RepairModeEmitsOnlyRepairProgress) {
  zt::UpdateWorld world;
  world.make_managed_install();
  world.conf({R"c(UPDATE_LINES='["[TAURI:STEP] Fetching", "ERR:careful"]')c"});
  EXPECT_EQ(world.run([&] {
    zt::UpdateHarness h;
    const std::string group = diagnostics::begin_repair_group(*h.diagnostics);
    ASSERT_TRUE(h.run(group).ok());
    for (const auto& e : h.app.events()) EXPECT_EQ(e.name, "repair-progress") << e.payload;
    // Three fits the opening text, the step and the stderr line, with no extra event for the end
    // of the run.
    EXPECT_EQ(h.app.count("repair-progress"), 3u);

    world.conf({"UPDATE_EXIT=5"});
    zt::UpdateHarness failing;
    const std::string group2 = diagnostics::begin_repair_group(*failing.diagnostics);
    EXPECT_EQ(failing.run(group2).error(), "Update exited with code 5");
    // In a repair the failure reaches the caller through the returned status and the diagnostics
    // through the group's child entry, not through an event of its own.
    EXPECT_EQ(failing.app.count("update-failed"), 0u);
    const auto history = failing.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    ASSERT_EQ(history.repair_groups[0].children.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].children[0].child_type, "update");
    EXPECT_EQ(history.repair_groups[0].children[0].last_error, "Update exited with code 5");
  }), 0);
}

TEST(UpdateStop, StopEndsTheUpdate) {
  zt::UpdateWorld world;
  world.make_managed_install();
  // The command would sleep for an hour, so a run that ends within seconds was ended by the stop.
  world.conf({"UPDATE_SLEEP=3600"});
  EXPECT_EQ(world.run([&] {
    log::Capture logs;
    zt::UpdateHarness h;
    BackgroundUpdate run(h);
    // The update counts as running once the child is spawned, but its group can be read only after
    // the fake has written its call record, so both are waited for.
    ASSERT_TRUE(zt::eventually([&] { return is_update_running(*h.update) && world.calls().size() == 1; }, kSlowStart));
    const pid_t pgid = world.calls()[0]["pgid"].get<pid_t>();

    // A second update while one runs is refused and leaves the first alone.
    zt::UpdateHarness second;
    // Sharing one record is what lets the second harness see the first one's update.
    second.update = h.update;
    auto refused = second.run();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "spawn_update: Update is already running.");
    EXPECT_EQ(world.calls().size(), 1u);
    // Signal 0 sends nothing and only asks whether the group still exists; the negative number
    // addresses the whole group.
    EXPECT_EQ(::kill(-pgid, 0), 0);

    const auto asked = Clock::now();
    EXPECT_TRUE(stop_update(*h.update).ok());
    ASSERT_TRUE(run.finished_within(10s));
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_EQ(run.result.get().error(), "Update stopped.");
    EXPECT_EQ(h.app.events_named("update-failed").at(0).payload, "Update stopped.");
    EXPECT_TRUE(logs.contains(log::Level::Info, "Update process group stopped gracefully"));
    EXPECT_TRUE(zt::group_gone(pgid));
    EXPECT_TRUE(zt::lock_free(world.lock_file()));

    // Nothing running: success, and the mark is cleared by the next spawn.
    EXPECT_TRUE(stop_update(*h.update).ok());
    EXPECT_TRUE(h.update->lock()->stop_requested);
    world.conf({});
    ASSERT_TRUE(h.run().ok());
    EXPECT_FALSE(h.update->lock()->stop_requested);
  }), 0);
}

TEST(UpdateStop, CommandIgnoringTermIsKilled) {
  zt::UpdateWorld world;
  world.make_managed_install();
  world.conf({"UPDATE_MODE=trap-term", "UPDATE_SLEEP=3600"});
  EXPECT_EQ(world.run([&] {
    log::Capture logs;
    UpdateSettings settings;
    // Ten polls 50 ms apart leave the command about half a second to end by itself before it is
    // killed, which keeps the test short.
    settings.stop_polls = 10;
    settings.stop_poll_interval = 50ms;
    zt::UpdateHarness h(settings);
    BackgroundUpdate run(h);
    ASSERT_TRUE(zt::eventually([&] { return is_update_running(*h.update) && world.calls().size() == 1; }, kSlowStart));
    const pid_t pgid = world.calls()[0]["pgid"].get<pid_t>();
    // Let the command install its handler before the stop.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stop_update(*h.update).ok());
    ASSERT_TRUE(run.finished_within(10s));
    EXPECT_EQ(run.result.get().error(), "Update stopped.");
    const auto records = logs.records();
    const auto force = index_of(records, "Update process group did not exit gracefully, force killing");
    const auto stopped = index_of(records, "Update process group force stopped");
    ASSERT_LT(force, records.size());
    ASSERT_LT(stopped, records.size());
    EXPECT_LT(force, stopped);
    EXPECT_TRUE(zt::group_gone(pgid));
  }), 0);
}

TEST(UpdateStop, TickLimitEndsTheUpdate) {
  zt::UpdateWorld world;
  world.make_managed_install();
  world.conf({"UPDATE_SLEEP=3600"});
  EXPECT_EQ(world.run([&] {
    UpdateSettings settings;
    // The elapsed-time check below fits ticks of about 100 ms: 20 of them make 2 s, and the bound
    // of 1900 ms leaves a little room. The error text speaks of 2 hours whatever limit is set.
    settings.tick_limit = 20;
    zt::UpdateHarness h(settings);
    const auto started = Clock::now();
    BackgroundUpdate run(h);
    pid_t pgid = 0;
    ASSERT_TRUE(zt::eventually([&] {
      // The record is locked only for the length of one poll, so the update thread can go on in
      // between. The child leads its own group, so its pid is also the group id.
      auto rec = h.update->lock();
      if (rec->child) pgid = rec->child->pid();
      return pgid != 0;
    }, kSlowStart));
    ASSERT_TRUE(run.finished_within(30s));
    auto result = run.result.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Update timed out after 2 hours");
    EXPECT_GE(Clock::now() - started, 1900ms);
    EXPECT_EQ(h.app.events_named("update-failed").at(0).payload, "Update timed out after 2 hours");
    EXPECT_TRUE(zt::group_gone(pgid));
  }), 0);
}

TEST(UpdateStop, LeftoverKeepsTheLockUntilItsPipeCloses) {
  zt::UpdateWorld world;
  world.make_managed_install();
  world.conf({"UPDATE_MODE=leak-pipe"});
  EXPECT_EQ(world.run([&] {
    zt::UpdateHarness h;
    const auto started = Clock::now();
    BackgroundUpdate run(h);
    // The leader has exited here, but a process it left behind still holds the output pipe open,
    // so the run has not returned yet.
    ASSERT_TRUE(zt::eventually([&] { return h.update->lock()->exited_leader.has_value(); }, kSlowStart));
    // Not running and lock released are two different moments: the first comes with the leader's
    // end, the second only with the end of the run.
    EXPECT_FALSE(is_update_running(*h.update));
    EXPECT_FALSE(zt::lock_free(world.lock_file())) << "backend launches stay out while the leftover runs";
    ASSERT_TRUE(run.finished_within(20s));
    // The lower bound shows that the run waited for the leftover and not just for the leader.
    EXPECT_GE(Clock::now() - started, 2500ms);
    // The leader's exit decides the result; the leftover does not turn a success into a failure.
    EXPECT_TRUE(run.result.get().ok());
    EXPECT_TRUE(zt::lock_free(world.lock_file()));

    // A stop reaches the leftover too.
    zt::UpdateHarness again;
    BackgroundUpdate second(again);
    ASSERT_TRUE(zt::eventually([&] { return again.update->lock()->exited_leader.has_value(); }, kSlowStart));
    // The world now holds the calls of both runs, and the last one belongs to this run.
    const pid_t pgid = world.calls().back()["pgid"].get<pid_t>();
    // With the leader gone only the group id still leads to the leftover; it stays valid as long
    // as one member lives.
    EXPECT_TRUE(stop_update(*again.update).ok());
    ASSERT_TRUE(second.finished_within(10s));
    EXPECT_TRUE(zt::group_gone(pgid));
  }), 0);
}

TEST(UpdateProcessState, RepairInFlightGuard) {
  auto update = std::make_shared<UpdateProcess>();
  {
    auto guard = RepairInFlight::try_begin(update);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(is_repair_running(*update));
    EXPECT_FALSE(RepairInFlight::try_begin(update)) << "one repair at a time";
    // Moving out of the optional leaves it holding an emptied guard. The reset below destroys that
    // one, which must not end the repair that `moved` now stands for.
    auto moved = std::move(*guard);
    guard.reset();
    EXPECT_TRUE(is_repair_running(*update)) << "a moved-from guard clears nothing";
  }
  EXPECT_FALSE(is_repair_running(*update));
  {
    auto guard = RepairInFlight::try_begin(update);
    // The guard is still alive when the record is poisoned. Its destructor has to clear the flag
    // all the same, or no later repair could begin on this record.
    update->poison_for_tests();
    EXPECT_FALSE(is_repair_running(*update)) << "a poisoned record reads as no repair";
  }
  EXPECT_FALSE(update->lock()->repair_in_flight) << "cleared even under a poisoned lock";
  // To kill(2) a group of 0 means the caller's own group, so this id has to come back as an error.
  EXPECT_TRUE(signal_process_group(0, 0).error().starts_with("Could not signal update process group 0"));
}
