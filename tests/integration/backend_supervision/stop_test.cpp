// Stopping a spawned backend: through its process group, grandchildren
// included, and what the stop does to the record, the ownership file, the
// diagnostics session and the shutdown flag.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <regex>
#include <thread>

#include "process/backend_launch.hpp"
#include "process/backend_stop.hpp"
#include "supervision_env.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace zelvo::spawn;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_waited(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The grandchildren the fake started, from its event log.
std::vector<pid_t> grandchildren(const st::LaunchHome& home, pid_t pid) {
  // Only lines that match as a whole count, so signal entries in the same log are passed over. The
  // log is read once without waiting; callers first wait for the port announcement and then assert
  // the number found.
  std::vector<pid_t> out;
  for (const auto& line : home.events(pid)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(grandchild (\d+))"))) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// Orphans of the stopped group come to this process; reap them so none stays a zombie.
void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
// Collects only children that have already ended: waitpid gives 0 while the rest still run and -1
// when none are left, and both end the loop. It takes the status of any child, the backend's too,
// so it must run after the stop has finished with the backend.
void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Whether the process has set SIGTERM to be ignored (its start-up is done).
bool ignores_sigterm(pid_t pid) {
  const std::string status = zt::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so its bit is 0x4000: a
  // value of 0000000000004000 gives true. The offset 7 skips "SigIgn:", and stoull passes over the
  // tab after it and ends at the newline.
  const auto mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask & (1ull << (SIGTERM - 1))) != 0;
}

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

// Runs with the default timings instead of the quick ones: the limit of 4 s tells a prompt exit
// from a waited-out grace only while that grace is 5 s.
TEST(GroupStop, GracefulExitOnSigterm) {
  st::LaunchHome home;
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    const pid_t pid = *s.backend_pid();
    const auto generation = s.record->lock()->generation;
    // Kept for the comparison after the stop, which must not throw away output already collected.
    // The later check allows more lines, since the backend may still print while it ends.
    const auto lines_before = s.record->lock()->output_lines.size();

    const auto started = Clock::now();
    ASSERT_TRUE(s.stop().ok());
    EXPECT_LT(seconds_waited(started), 4.0) << "no waiting out the 5 s grace period";
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "Backend exited with status: exit status: 0"));
    EXPECT_FALSE(s.logged(log::Level::Warn, "force killing"));
    EXPECT_FALSE(fs::exists(home.metadata_path()));
    EXPECT_EQ(count(home.events(pid), "signal SIGTERM"), 1u);
    EXPECT_TRUE(st::process_ended(pid));
    {
      // The inner scope gives the record back before the pause further down, so supervision
      // threads that need it are not held up while the test waits for a late crash event.
      auto g = s.record->lock();
      EXPECT_FALSE(g->handle);
      EXPECT_FALSE(g->reported_port);
      EXPECT_FALSE(g->backend_log);
      EXPECT_TRUE(g->stop_requested);
      EXPECT_EQ(g->generation, generation);
      EXPECT_GE(g->output_lines.size(), lines_before);
    }
    EXPECT_TRUE(s.shutdown->is_set());
    const auto backend = s.diagnostics->copy().backend;
    EXPECT_EQ(backend->terminal_reason, std::optional<std::string>("intentional_stop"));
    EXPECT_TRUE(backend->intentional_stop);
    // The end of its output is no crash.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.app.count("server-crashed"), 0u);
  },
                     SupervisionTimings{}),
            0);
}

TEST(GroupStop, AGroupIgnoringSigtermIsKilledWithItsGrandchildren) {
  st::LaunchHome home(json{{"sigterm", "ignore"}, {"grandchildren", 2}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    // Set inside the forked child, because fork does not pass this attribute on. With it,
    // grandchildren whose parent has died become children of this process, where reap_orphans can
    // collect them.
    become_subreaper();
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    const pid_t pid = *s.backend_pid();
    const auto kids = grandchildren(home, pid);
    // Without this check an empty list would let the loop over the grandchildren pass without
    // testing anything.
    ASSERT_EQ(kids.size(), 2u);

    const auto started = Clock::now();
    ASSERT_TRUE(s.stop().ok());
    const double took = seconds_waited(started);
    EXPECT_GE(took, 4.9) << "the grace period was cut short";
    EXPECT_LT(took, 30.0) << "the forced kill hung";
    EXPECT_TRUE(s.capture.contains(log::Level::Warn,
                                   "Backend did not exit gracefully, force killing group (pid " + std::to_string(pid) + ")"));
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "Backend process group forcefully stopped"));
    EXPECT_TRUE(st::process_ended(pid));
    // The kill takes effect on each member in its own time, so the end is polled for. A zombie
    // already counts as ended, which is why reaping can wait until after the checks.
    for (pid_t kid : kids) EXPECT_TRUE(zt::eventually([&] { return st::process_ended(kid); })) << kid;
    EXPECT_FALSE(fs::exists(home.metadata_path()));
    reap_orphans();
  },
                     SupervisionTimings{}),
            0);
}

// The leader ends on SIGTERM, but two of its children ignore it: they are
// not left behind.
TEST(GroupStop, MembersOutlivingTheLeaderAreKilledToo) {
  st::LaunchHome home(json{{"grandchildren", 2}, {"grandchild_sigterm", "ignore"}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    become_subreaper();
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    const pid_t pid = *s.backend_pid();
    const auto kids = grandchildren(home, pid);
    ASSERT_EQ(kids.size(), 2u);
    // A grandchild that has not yet set SIGTERM to be ignored would die from the first signal, and
    // the stop would then have no survivor to force out.
    for (pid_t kid : kids) ASSERT_TRUE(zt::eventually([&] { return ignores_sigterm(kid); })) << kid;
    ASSERT_TRUE(s.stop().ok());
    // With the quick timings the grace is about 10 x 50 ms, so this forced kill comes after
    // roughly half a second.
    EXPECT_TRUE(s.logged(log::Level::Warn, "force killing group"));
    for (pid_t kid : kids) EXPECT_TRUE(zt::eventually([&] { return st::process_ended(kid); })) << kid;
    EXPECT_TRUE(st::process_ended(pid));
    reap_orphans();
  }),
            0);
}

TEST(GroupStop, WithoutAnOwnerRecordNoFileIsTouched) {
  zt::TempDir dir;
  const int status = zt::run_in_child([&] {
    log::Capture capture;
    const fs::path path = dir / "run" / "desktop_backend.json";
    // An ownership record that does not belong to the sleeper started below. The stop gets no
    // owner state, so this file has to survive it.
    const dbo::BackendOwnerState someone{path, dbo::build_metadata(dbo::new_owner_token(), std::string(64, 'e'), 8888, 1,
                                                                   1, 1, 1)};
    ASSERT_TRUE(someone.write().ok());
    ChildCommand sleeper("/bin/sleep");
    // As leader of a new group the sleeper has a group id equal to its pid, so stopping that group
    // reaches neither this process nor the test runner.
    sleeper.arg("30").new_process_group();
    auto child = spawn::spawn(sleeper);
    ASSERT_TRUE(child.ok());
    auto shared = std::make_shared<Child>(std::move(child).value());
    const auto pid = static_cast<std::uint32_t>(shared->pid());
    stop_spawned_backend(shared, std::nullopt, pid);
    EXPECT_TRUE(capture.contains(log::Level::Info, "Stopping spawned backend process group (pid " + std::to_string(pid) + ")"));
    EXPECT_TRUE(capture.contains(log::Level::Info, "Backend exited with status: signal: 15 (SIGTERM)"));
    // sleep has no handler for SIGTERM, so it ends by the signal and not with an exit code as the
    // fake does. The status stays readable from the shared child after the stop has reaped it.
    EXPECT_EQ(shared->reaped_status().value().signal(), std::optional<int>(SIGTERM));
    EXPECT_TRUE(fs::exists(path));
  });
  EXPECT_EQ(status, 0);
}

// With no backend in the record the stop still succeeds, accepts a null diagnostics pointer and
// leaves both marks behind, whichever way it is announced.
TEST(StopBackend, NothingHeld) {
  for (const AnnounceStop announce : {AnnounceStop::Yes, AnnounceStop::No}) {
    auto record = BackendProcess::create();
    ShutdownFlag flag;
    EXPECT_TRUE(stop_backend_record(*record, flag, nullptr, announce).ok());
    EXPECT_TRUE(record->lock()->stop_requested);
    EXPECT_TRUE(flag.is_set());
  }
}

// When the flag goes up: before the stop when announced, only after it otherwise.
TEST(StopBackend, ShutdownFlagDuringAndAfterTheStop) {
  st::LaunchHome home;
  // The backend holds its exit after SIGTERM until the check has read the
  // flag, so the read falls inside the stop however late a busy machine
  // runs the checking thread; the grace before the kill leaves it time.
  auto timings = st::quick_timings();
  // 600 polls of 50 ms make a grace of about 30 s, in place of the half second of the quick
  // timings.
  timings.group_stop.polls = 600;
  ASSERT_EQ(home.run(
                [&](st::Supervisor& s) {
                  // The second round starts with the flag still up from the first round's stop, so
                  // the check that a launch clears it has its force there.
                  for (const AnnounceStop announce : {AnnounceStop::No, AnnounceStop::Yes}) {
                    // Each round needs its own file: the one left by the first round would release
                    // the second backend at once.
                    const fs::path release =
                        home.home() / (announce == AnnounceStop::Yes ? "release-announced" : "release-quiet");
                    home.set_control({{"port_mode", "requested"}, {"sigterm", "hold:" + release.string()}});
                    ASSERT_TRUE(s.start(home.port()).ok());
                    ASSERT_TRUE(s.app.wait_for("server-port", s.app.count("server-port") + 1, 30s));
                    EXPECT_FALSE(s.shutdown->is_set()) << "a launch clears it";
                    const pid_t pid = *s.backend_pid();
                    // Stays empty when no SIGTERM was seen, which keeps that failure apart from a
                    // flag that was read as down. The checker thread writes both variables, and
                    // they are read only after the join.
                    std::optional<bool> up_during_stop;
                    bool backend_still_held = false;
                    std::thread checker([&] {
                      if (home.wait_for_event(pid, "signal SIGTERM", 60s)) {
                        up_during_stop = s.shutdown->is_set();
                        // Asked after the flag was read: a backend still alive now was alive at
                        // the read too, so the read fell inside the stop.
                        backend_still_held = !st::process_ended(pid);
                      }
                      // Written even when the event never came, so that the backend is not left
                      // waiting for its release.
                      zt::write_file(release, "");
                    });
                    // The status is kept and asserted only after the join. An assertion that
                    // returned earlier would destroy a joinable std::thread, which terminates the
                    // process.
                    const Status stopped = s.stop(announce);
                    checker.join();
                    ASSERT_TRUE(stopped.ok());
                    ASSERT_TRUE(up_during_stop.has_value()) << "the backend got no SIGTERM";
                    ASSERT_TRUE(backend_still_held) << "the flag was read after the stop";
                    EXPECT_EQ(*up_during_stop, announce == AnnounceStop::Yes)
                        << (announce == AnnounceStop::Yes ? "up during the stop" : "down during the stop");
                    EXPECT_TRUE(s.shutdown->is_set());
                  }
                },
                timings),
            0);
}

TEST(StopBackend, DiagnosticsMarkKeepsTheHealthWatchdogsVerdict) {
  struct Case {
    std::optional<std::string> reason_before;
    std::optional<std::string> reason_after;
    bool intentional_after;
  };
  // An empty reason is filled in, and an existing one is never replaced. The intentional mark is
  // withheld only after a failed health check: "process_exit" keeps its reason but is still
  // marked.
  const Case cases[] = {
      {std::nullopt, "intentional_stop", true},
      {"unresponsive_health_check", "unresponsive_health_check", false},
      {"process_exit", "process_exit", true},
  };
  for (const auto& c : cases) {
    auto diagnostics = diagnostics::DiagnosticsSnapshot::create({});
    diagnostics->lock()->backend = diagnostics::BackendSummary{.session_id = "backend-1-1", .backend_kind = "managed",
                                                               .terminal_reason = c.reason_before};
    // The record holds no process, so the change in the summary comes from the stop request alone.
    auto record = BackendProcess::create();
    ShutdownFlag flag;
    ASSERT_TRUE(stop_backend_record(*record, flag, diagnostics.get(), AnnounceStop::Yes).ok());
    const auto backend = diagnostics->copy().backend;
    EXPECT_EQ(backend->terminal_reason, c.reason_after);
    EXPECT_EQ(backend->intentional_stop, c.intentional_after);
  }
}
