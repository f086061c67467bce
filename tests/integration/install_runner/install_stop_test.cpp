/*
 * Exercises how a running installer is stopped, how a second run is refused and how a run ends at
 * its time limit. Each test picks a scenario in an InstallWorld and does its work inside the child
 * process that world.run forks; the child's exit status must be 0. Where a run has to be
 * interrupted or observed, a BackgroundRun drives it on a second thread while the test thread
 * polls the script's records, the shared InstallProcess and /proc. The stop is sent only once that
 * polling shows the script in the wanted state, since an earlier stop would exercise a different
 * path.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "install_world.hpp"
#include "logging/log.hpp"

using namespace zelvo;
using namespace zelvo::install;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Children start slowly on a loaded machine (the fake CLI is a Python program).
constexpr int kSlowStart = 30'000;

// A run on its own thread, as the install command runs it on a blocking
// worker. A test that ends early stops the script rather than wait for it.
struct BackgroundRun {
  // The lambda keeps a reference to the harness until the run returns, so the harness must be
  // declared before this object. The destructor then joins the thread while the harness still
  // exists.
  explicit BackgroundRun(zt::InstallHarness& h, InstallEventMode mode = InstallEventMode::Install)
      : install(*h.install), thread([this, &h, mode] { done.set_value(h.run(mode)); }) {}
  ~BackgroundRun() {
    // A result already taken with get() is no longer valid, and waiting on it would be undefined,
    // so valid() is asked first. The zero wait only polls: a run that is still going is stopped, a
    // finished one is left as it is.
    if (result.valid() && !finished_within(std::chrono::milliseconds(0))) (void)stop_install(install);
    // Destroying a joinable std::thread terminates the process, so the join happens on every path,
    // after the stop that lets the run return.
    if (thread.joinable()) thread.join();
  }
  bool finished_within(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }

  // Members are initialised in this order. The thread must stay last because its lambda sets
  // `done`, and `result` must already have taken its future from it.
  InstallProcess& install;
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  std::thread thread;
};

// Whether a process named `comm` belongs to process group `pgid`.
bool group_runs(pid_t pgid, const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = zt::read_file(entry.path() / "stat");
    // The command name may itself hold spaces or parentheses, so it is taken from the first '(' to
    // the last ')'. In "1234 (sleep) S 1 1230" these are at 5 and 11: the name is the 5 characters
    // from 6, and the fields from 13 on read state S, parent 1, group 1230.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // Processes can end during the scan, so an entry whose text is empty or cut short is passed
    // over rather than parsed.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie stays listed in its group until it is reaped but runs nothing, so it does not
    // count.
    if (pgrp == pgid && state != "Z" && stat.substr(open + 1, close - open - 1) == comm) return true;
  }
  return false;
}

// Gives the position of the first match, or records.size() when there is none, so callers compare
// with the size before they index.
std::size_t index_of(const std::vector<log::Capture::Record>& records, std::string_view message) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].message == message) return i;
  return records.size();
}

}  // namespace

TEST(InstallStop, StopEndsASilentScriptQuickly) {
  zt::InstallWorld world;
  world.scenario("silent");
  EXPECT_EQ(world.run([&] {
    log::Capture logs;
    zt::InstallHarness h(world);
    BackgroundRun run(h);
    // A record shows up only after the script has written its closing "end" line, so one record
    // means that its pgid can be read.
    ASSERT_TRUE(zt::eventually([&] { return world.records().size() == 1 && is_install_running(*h.install); }, kSlowStart));
    const pid_t pgid = world.records()[0].pgid;
    ASSERT_TRUE(zt::eventually([&] { return group_runs(pgid, "sleep"); }, kSlowStart));

    const auto asked = Clock::now();
    // The stop has a thread of its own so that `took` measures how soon the run returns, whichever
    // of the two calls finishes first.
    std::thread stopper([&] { EXPECT_TRUE(stop_install(*h.install).ok()); });
    ASSERT_TRUE(run.finished_within(10s));
    const auto took = Clock::now() - asked;
    stopper.join();

    auto result = run.result.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Installation stopped.");
    // Nominally one pass of the wait loop (about 100 ms); wrong would be
    // waiting out the 5 s grace period before the forced kill.
    EXPECT_LT(took, 4000ms);
    // A stop that was asked for emits neither closing event; it shows only in the returned error,
    // the diagnostics and the log.
    EXPECT_EQ(h.app.count("install-failed"), 0u);
    EXPECT_EQ(h.app.count("install-complete"), 0u);
    const auto attempt = *h.diagnostics->copy().install;
    EXPECT_TRUE(attempt.intentional_stop);
    EXPECT_EQ(attempt.last_error, "Installation stopped.");
    EXPECT_EQ(attempt.exit_status, std::nullopt);
    EXPECT_TRUE(logs.contains(log::Level::Info, "Stopping installer process group (pid " + std::to_string(pgid) + ")"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Installer exited gracefully with status: signal: 15 (SIGTERM)"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "[install] Installation stopped intentionally"));
    EXPECT_TRUE(zt::group_gone(pgid));

    // With nothing running a stop only marks the install as stopped; the next spawn clears it.
    EXPECT_TRUE(stop_install(*h.install).ok());
    EXPECT_TRUE(h.install->lock()->stop_requested);
    // The first run has finished, so the same harness can run again, this time on the test thread.
    world.scenario("ok");
    ASSERT_TRUE(h.run().ok());
    EXPECT_FALSE(h.install->lock()->stop_requested);
  }), 0);
}

TEST(InstallStop, ScriptIgnoringTermIsKilled) {
  zt::InstallWorld world;
  world.scenario("trap-term");
  EXPECT_EQ(world.run([&] {
    log::Capture logs;
    zt::InstallHarness h(world);  // the product's 50 polls of 100 ms
    BackgroundRun run(h);
    ASSERT_TRUE(zt::eventually([&] { return world.records().size() == 1; }, kSlowStart));
    const pid_t pgid = world.records()[0].pgid;
    // The trap is set before the sleep starts.
    ASSERT_TRUE(zt::eventually([&] { return group_runs(pgid, "sleep"); }, kSlowStart));

    const auto asked = Clock::now();
    EXPECT_TRUE(stop_install(*h.install).ok());
    const auto took = Clock::now() - asked;
    // Here the stop is called directly, so `took` is the length of the stop itself. 50 polls of
    // 100 ms make 5 s; the lower bound leaves half a second of slack and the upper one allows for
    // a loaded machine.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 20s);
    ASSERT_TRUE(run.finished_within(10s));
    EXPECT_EQ(run.result.get().error(), "Installation stopped.");

    const auto records = logs.records();
    const auto force = index_of(records, "Installer did not exit gracefully, force killing");
    const auto stopped = index_of(records, "Installer process group force stopped");
    // Both messages must have been found before the order is compared and records[force] is read.
    ASSERT_LT(force, records.size());
    ASSERT_LT(stopped, records.size());
    EXPECT_LT(force, stopped);
    EXPECT_EQ(records[force].level, log::Level::Warn);
    EXPECT_TRUE(zt::group_gone(pgid));
  }), 0);
}

TEST(InstallStop, LeftoverProcessKeepsTheRunUntilItsPipeClosesAndStopEndsIt) {
  zt::InstallWorld world;
  world.scenario("leak-pipe");
  EXPECT_EQ(world.run([&] {
    {
      zt::InstallHarness h(world);
      const auto started = Clock::now();
      BackgroundRun run(h);
      ASSERT_TRUE(zt::eventually([&] { return h.install->lock()->exited_leader.has_value(); }, kSlowStart));
      // The script has exited: it no longer counts as running, yet the run goes on.
      EXPECT_FALSE(is_install_running(*h.install));
      EXPECT_FALSE(run.finished_within(500ms));
      ASSERT_TRUE(run.finished_within(30s));
      // The clock started before the run did, so this bound covers the script's own time as well
      // as the leftover's.
      EXPECT_GE(Clock::now() - started, 5500ms) << "the run ended before the leftover closed the pipe";
      EXPECT_TRUE(run.result.get().ok());
      EXPECT_FALSE(h.install->lock()->exited_leader.has_value());
    }
    {
      world.scenario("leak-pipe-long");
      zt::InstallHarness h(world);
      BackgroundRun run(h);
      ASSERT_TRUE(zt::eventually([&] { return h.install->lock()->exited_leader.has_value(); }, kSlowStart));
      // Both scopes use one world and its record file keeps growing, so the last record belongs to
      // this second script.
      const pid_t pgid = world.records().back().pgid;
      // The leader has exited, but a process group lasts as long as it has a member, so the
      // recorded pgid still reaches the leftover sleep.
      ASSERT_TRUE(group_runs(pgid, "sleep"));
      const auto asked = Clock::now();
      EXPECT_TRUE(stop_install(*h.install).ok());
      ASSERT_TRUE(run.finished_within(30s));
      // Well before the leftover's own minute was up.
      EXPECT_LT(Clock::now() - asked, 30s);
      // The script itself had finished well; only its leftover was stopped.
      EXPECT_TRUE(run.result.get().ok());
      EXPECT_TRUE(zt::group_gone(pgid));
    }
  }), 0);
}

TEST(InstallStop, SecondRunIsRefusedWhileOneRuns) {
  zt::InstallWorld world;
  world.scenario("silent");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness first(world);
    BackgroundRun run(first);
    ASSERT_TRUE(zt::eventually([&] { return is_install_running(*first.install) && world.records().size() == 1; }, kSlowStart));
    const pid_t pgid = world.records()[0].pgid;

    // Same record and history, another page.
    zt::FakeApp other;
    other.set_resource_dir(world.resources());
    // The second run shares the first one's InstallProcess and diagnostics but has its own
    // FakeApp, so its events can be told apart. The refusal comes after the two progress events
    // and adds no install-failed event.
    auto second = run_install_with_event_mode(other, *first.install, *first.diagnostics, InstallEventMode::Install,
                                              std::nullopt, {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Installation is already running.");
    std::vector<std::pair<std::string, nlohmann::json>> events;
    for (const auto& e : other.events()) events.emplace_back(e.name, e.payload);
    const decltype(events) expected = {{"install-progress", "Starting installation..."},
                                       {"install-progress", "Using script: " + world.script().string()}};
    EXPECT_EQ(events, expected);
    const auto history = first.diagnostics->copy();
    // The refused attempt is what the shared history now shows, although the first script is still
    // running.
    EXPECT_EQ(history.install->last_error, "spawn_install_script: Installation is already running.");
    EXPECT_FALSE(first.install->lock()->current_attempt);
    EXPECT_TRUE(is_install_running(*first.install)) << "the running script is untouched";
    // Signal 0 delivers nothing and only asks whether the group exists.
    EXPECT_EQ(::kill(-pgid, 0), 0);
    EXPECT_EQ(world.records().size(), 1u);

    EXPECT_TRUE(stop_install(*first.install).ok());
    ASSERT_TRUE(run.finished_within(10s));
    EXPECT_EQ(run.result.get().error(), "Installation stopped.");
  }), 0);
}

TEST(InstallStop, WatchdogHeartbeatAndTimeOut) {
  zt::InstallWorld world;
  world.scenario("silent");
  EXPECT_EQ(world.run([&] {
    InstallSettings settings;
    settings.heartbeat_after = 1s;
    settings.time_limit = 3s;
    settings.stop_polls = 20;
    zt::InstallHarness h(world, settings);
    // The run can block the test thread because the 3 s limit ends it without a stop from outside.
    // The texts give whole minutes, so 3 s reads as 0 min.
    auto result = h.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Installation timed out after 0 min.");
    const auto failed = h.app.events_named("install-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload, (nlohmann::json{{"message", "Installation timed out after 0 min."}, {"diskFull", false}}));
    std::size_t heartbeats = 0;
    for (const auto& e : h.app.events_named("install-progress"))
      if (e.payload == "still working -- 0 min so far") ++heartbeats;
    // With a line after each silent second at most three fit into the 3 s limit; a slow machine
    // may show fewer, but one must appear.
    EXPECT_GE(heartbeats, 1u);
    EXPECT_LE(heartbeats, 3u);
    const auto attempt = *h.diagnostics->copy().install;
    EXPECT_EQ(attempt.last_error, "Installation timed out after 0 min.");
    EXPECT_FALSE(attempt.intentional_stop);
    EXPECT_TRUE(zt::group_gone(world.records().at(0).pgid));
  }), 0);
}
