// The health watchdog with shortened timings: a `sleep` process group
// stands in for a spawned backend and the fake backend answers on its
// port; adopted backends are held records of a fake that reports (or does
// not report) their owner.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lifecycle/health_watchdog.hpp"
#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "lifecycle_env.hpp"
#include "process/backend_stop.hpp"
#include "spawn/child.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/clock.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
namespace fs = std::filesystem;
using nlohmann::json;
using log::Level;

namespace {

// One test's world: a home, the fake on an ephemeral port (optional), and
// in the forked child the shell's record, flag, diagnostics and log.
class WatchdogWorld {
 public:
  // The install id written under the quarno root is the same one that owner() puts into its
  // metadata, so the record and the directory name the same install. home_ is declared first
  // because the path written here depends on it.
  WatchdogWorld() : root_id_(dbo::new_owner_token()), token_(dbo::new_owner_token()) {
    zt::write_file(quarno_root() / "share" / "quarno_install_id", root_id_);
  }

  fs::path quarno_root() const { return home_.path() / ".zelvo-ai" / "quarno"; }
  fs::path record_path() const { return quarno_root() / "run" / "desktop_backend.json"; }
  const std::string& token() const { return token_; }

  // A fake of this install reporting `owner_token` as its owner (none: no owner).
  std::unique_ptr<zt::FakeBackend> start_fake(const json& control, const std::string& owner_token = "") {
    // Tests start the fake before world.run forks. The child inherits the object, steers it with
    // set_control and counts its requests, and the parent can still read the same counts after the
    // child has exited.
    zt::FakeBackendOptions o;
    o.home = home_.path();
    o.control = control;
    if (!owner_token.empty())
      o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", owner_token}, {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"}};
    return std::make_unique<zt::FakeBackend>(o);
  }

  dbo::BackendOwnerState owner(std::optional<std::uint16_t> port, std::uint32_t backend_pid) const {
    // build_metadata needs a number, so 8888 fills in for a missing port and the next statement
    // puts the real, possibly empty, value back. getpid() is evaluated in the caller, so inside
    // run() the forked child is recorded as the owning desktop process.
    auto metadata = dbo::build_metadata(token_, root_id_, port.value_or(8888), 1, backend_pid,
                                        static_cast<std::uint32_t>(::getpid()), util::unix_ms());
    metadata.port = port;
    return {record_path(), metadata};
  }

  int run(const std::function<void()>& body) const {
    return zt::run_in_child([&] {
      ::setenv("HOME", home_.path().c_str(), 1);
      ::unsetenv("ZELVO_QUARNO_HOME");
      // The lookup gives nothing, so the user database cannot supply a home other than the HOME
      // set above. This and the environment changes stay in the forked child and do not reach
      // later tests.
      quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
      body();
    });
  }

 private:
  zt::TempDir home_;
  std::string root_id_;
  std::string token_;
};

// Bundles the state that one watchdog works on. The hold_ functions fill `backend` and
// `diagnostics`, watch() hands the same objects to the watchdog, and the tests read the outcome
// from them. It is created inside the forked child, so its log capture sees that child's messages.
struct Shell {
  zt::FakeApp app;
  log::Capture capture;
  process::BackendProcessHandle backend = process::BackendProcess::create();
  std::shared_ptr<process::ShutdownFlag> shutdown = std::make_shared<process::ShutdownFlag>();
  diagnostics::SnapshotHandle diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();

  // Returns only when the watchdog has given its verdict or has left the watch, so a test can
  // check the results right after it.
  void watch(std::uint64_t generation, bool grace_already_over, const lifecycle::WatchdogSettings& settings) {
    lifecycle::health_watchdog(app, backend, shutdown, diagnostics, generation, grace_already_over, settings);
  }
  std::future<void> watch_async(std::uint64_t generation, bool grace_already_over,
                                const lifecycle::WatchdogSettings& settings) {
    // The settings are copied, but the Shell is used through `this`. A future from std::async
    // waits in its destructor, and the tests declare it after the Shell, so even a test that ends
    // early lets the watchdog return before its state is destroyed.
    return std::async(std::launch::async, [=, this] { watch(generation, grace_already_over, settings); });
  }

  std::size_t count(Level level, std::string_view message) const { return capture.count(level, message); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // Filtering by level and target lets the tests compare the whole list exactly, without
    // warnings from other parts getting into it.
    for (const auto& r : capture.records())
      if (r.level == Level::Warn && r.target == "zelvo_desktop::commands") out.push_back(r.message);
    return out;
  }
  std::optional<std::string> verdict() const {
    const auto history = diagnostics->copy();
    // Empty both when no backend session was recorded and when the session has no terminal reason
    // yet.
    return history.backend ? history.backend->terminal_reason : std::nullopt;
  }
  std::size_t crashes() const {
    std::size_t n = 0;
    for (const auto& e : app.events_named("server-crashed")) {
      EXPECT_TRUE(e.payload.is_null());
      ++n;
    }
    return n;
  }
};

// A `sleep` leading its own process group, standing in for a spawned backend.
std::shared_ptr<spawn::Child> spawn_sleep_group() {
  spawn::ChildCommand command("sleep");
  // In a new group the child is its leader, so its pid is also the group id; tests use
  // child->pid() as the pgid for this reason. The 600 s sleep outlasts the waits in these tests,
  // so the process does not end by itself before a verdict.
  command.arg("600").new_process_group().stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Null);
  auto child = spawn::spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::make_shared<spawn::Child>(std::move(child).value());
}

std::uint64_t hold_spawned(Shell& shell, const WatchdogWorld& world, std::shared_ptr<spawn::Child> child,
                           std::optional<std::uint16_t> port) {
  // The pid is read before the child is moved into the record, after which this pointer is empty.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  std::uint64_t generation = 0;
  {
    // The new generation and its handle are set under one lock, so a watchdog cannot see the
    // generation without the backend that belongs to it. The diagnostics session is opened after
    // the lock is released.
    auto g = shell.backend->lock();
    g->begin_generation();
    generation = g->generation;
    g->handle.emplace(process::SpawnedBackend{world.owner(port, pid), std::move(child), generation, port, pid});
    g->reported_port = port;
  }
  // The session needs a port number, so 8888 is given when the backend has not reported one;
  // reported_port in the record stays empty.
  diagnostics::begin_backend_session(*shell.diagnostics, port.value_or(8888), generation);
  return generation;
}

std::uint64_t hold_adopted(Shell& shell, const WatchdogWorld& world, std::uint16_t port, std::uint32_t pid,
                           bool keep_port) {
  std::uint64_t generation = 0;
  {
    auto g = shell.backend->lock();
    g->begin_generation();
    generation = g->generation;
    g->handle.emplace(process::AdoptedBackend{world.owner(port, pid), 1, pid, port});
    // With keep_port false the backend's own record still names the port while reported_port is
    // left unset, which is the state of an adopted backend that has lost its port.
    if (keep_port) g->reported_port = port;
    // Marks a watchdog as attached to this generation, so that tests can see whether the mark is
    // cleared or left alone.
    g->watchdog_generation = generation;
  }
  diagnostics::begin_adopted_backend_session(*shell.diagnostics, port, generation);
  return generation;
}

// Looks once and does not wait; callers poll it through eventually. Only ESRCH counts, since other
// errors do not prove the group gone.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Answers that come get a limit a loaded machine meets; cases that wait out
// timed-out probes pass their own short one.
lifecycle::WatchdogSettings quick(std::chrono::milliseconds probe = 10000ms) {
  // The last-chance limit follows the probe limit: 10000 ms gives 10500 ms, 1000 ms gives 1500 ms.
  // The 20 ms interval keeps the cycles short, so the time a test takes comes mostly from probes
  // that hang.
  lifecycle::WatchdogSettings s;
  s.interval = 20ms;
  s.start_grace = 60s;
  s.probe_limit = probe;
  s.last_chance_limit = probe + 500ms;
  return s;
}

// Builds the exact warning text: (2, 3, 8080) gives "Health watchdog: failure 2/3 on port 8080",
// and `generating` adds the remark in parentheses.
std::string failure_line(unsigned n, unsigned of, std::uint16_t port, bool generating = false) {
  return "Health watchdog: failure " + std::to_string(n) + "/" + std::to_string(of) + " on port " +
         std::to_string(port) + (generating ? " (backend last seen generating, probe timed out)" : "");
}

// An empty control leaves the fake at its default answers, which these tests count on as healthy.
const json kHealthy = json::object();
// The fake still answers, only with an error status, so each failure is known at once instead of
// after the probe limit.
const json kFailing = {{"liveness", {{"status", 503}}}};

}  // namespace

TEST(HealthWatchdog, AHealthyAnswerEndsTheGraceAndThreeFailuresKillTheSpawnedGroup) {
  WatchdogWorld world;
  auto fake = world.start_fake(kHealthy);
  const std::uint16_t port = fake->port();
  EXPECT_EQ(world.run([&] {
              Shell shell;
              auto child = spawn_sleep_group();
              const pid_t pgid = child->pid();
              const auto generation = hold_spawned(shell, world, child, port);
              // The record now holds the only reference to the child. The pid was copied
              // beforehand because this pointer is empty from here on.
              child.reset();
              // The grace of 60 s is longer than the two waits below together (15 s and 30 s), so
              // failures can be counted in time only if a healthy answer has ended it early.
              auto done = shell.watch_async(generation, /*grace_already_over=*/false, quick());
              // Two answered probes: the first one has ended the grace by now.
              ASSERT_TRUE(zt::eventually([&] { return fake->count_events("request GET /api/liveness auth=none") >= 2; }, 15000));
              fake->set_control(kFailing);
              ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

              EXPECT_EQ(shell.warnings(), (std::vector<std::string>{failure_line(1, 3, port), failure_line(2, 3, port),
                                                                      failure_line(3, 3, port)}));
              EXPECT_EQ(shell.count(Level::Error, "Health watchdog: backend unresponsive, killing and declaring dead"), 1u);
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("unresponsive_health_check"));
              // Polled rather than checked once, because a killed process keeps its group in
              // existence until it is reaped.
              EXPECT_TRUE(zt::eventually([&] { return group_gone(pgid); }, 30000)) << "the group was stopped";
              EXPECT_FALSE(shell.backend->lock()->handle);
              EXPECT_TRUE(shell.shutdown->is_set()) << "stopped with the flag raised first";
              EXPECT_EQ(shell.crashes(), 1u);
            }),
            0);
}

TEST(HealthWatchdog, ABackendLastSeenGeneratingGetsTwelveTimedOutProbesAndALastChance) {
  WatchdogWorld world;
  // The answers are healthy and also say that inference is active. That is what raises the
  // allowance from 3 failures to 12 once probes begin to time out.
  auto fake = world.start_fake({{"liveness", {{"merge", {{"inference_active", true}}}}}});
  const std::uint16_t port = fake->port();
  EXPECT_EQ(world.run([&] {
              Shell shell;
              auto child = spawn_sleep_group();
              const auto generation = hold_spawned(shell, world, child, port);
              child.reset();
              // Twelve hanging probes of 1 s take about 12 s, well inside the 90 s allowed below.
              // The last-chance limit is set to 3 s, away from the 1.5 s that quick() would give,
              // so its length can be told from an ordinary probe's.
              auto settings = quick(1000ms);
              settings.last_chance_limit = 3000ms;
              auto done = shell.watch_async(generation, false, settings);
              // A second request shows that the first answer, with its inference flag, has been
              // taken in before the fake starts to hang.
              ASSERT_TRUE(zt::eventually([&] { return fake->count_events("request GET /api/liveness auth=none") >= 2; }, 15000));
              fake->set_control({{"liveness", {{"hang", true}}}});
              const std::string twelfth = failure_line(12, 12, port, /*generating=*/true);
              ASSERT_TRUE(zt::eventually([&] { return shell.count(Level::Warn, twelfth) == 1; }, 90000));
              // Taken when the poll notices the twelfth warning, a little after it was logged. The
              // 2500 ms bound below leaves half a second for that delay and is still far above the
              // 1 s of a normal probe.
              const auto after_twelfth = std::chrono::steady_clock::now();
              ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

              std::vector<std::string> expected;
              for (unsigned n = 1; n <= 12; ++n) expected.push_back(failure_line(n, 12, port, /*generating=*/true));
              EXPECT_EQ(shell.warnings(), expected);
              // Only a last-chance probe with its longer limit takes this long.
              EXPECT_GE(std::chrono::steady_clock::now() - after_twelfth, 2500ms);
              EXPECT_EQ(shell.count(Level::Error, "Health watchdog: backend unresponsive, killing and declaring dead"), 1u);
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("unresponsive_health_check"));
              EXPECT_EQ(shell.crashes(), 1u);
            }),
            0);
}

TEST(HealthWatchdog, ASpawnedBackendThatNeverReportsAPortDiesThreeCyclesAfterTheGrace) {
  WatchdogWorld world;
  EXPECT_EQ(world.run([&] {
              Shell shell;
              auto child = spawn_sleep_group();
              const pid_t pgid = child->pid();
              // No fake is started: without a reported port there is no address to probe, and the
              // watchdog counts cycles instead.
              const auto generation = hold_spawned(shell, world, child, std::nullopt);
              child.reset();
              auto settings = quick();
              // At 50 ms a cycle, about six cycles fit into the 300 ms grace and three more bring
              // the verdict, so the whole watch lasts roughly half a second.
              settings.interval = 50ms;
              settings.start_grace = 300ms;
              shell.watch(generation, false, settings);

              // Inside the grace a missing port is only logged as information and does not count
              // as a failure. The number of such lines depends on timing, so just one is required.
              EXPECT_GE(shell.count(Level::Info, "Health watchdog: backend has not reported a validated port yet"), 1u);
              EXPECT_EQ(shell.warnings(), (std::vector<std::string>{"Health watchdog: missing validated port failure 1/3",
                                                                      "Health watchdog: missing validated port failure 2/3",
                                                                      "Health watchdog: missing validated port failure 3/3"}));
              EXPECT_EQ(shell.count(Level::Error,
                                    "Health watchdog: backend never reported a validated port, killing and declaring dead"),
                        1u);
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("missing_validated_port"));
              EXPECT_TRUE(zt::eventually([&] { return group_gone(pgid); }, 30000));
              EXPECT_EQ(shell.crashes(), 1u);
            }),
            0);
}

TEST(HealthWatchdog, AnAdoptedBackendWithoutPortIsForgottenAtOnceEvenInTheGrace) {
  WatchdogWorld world;
  EXPECT_EQ(world.run([&] {
              Shell shell;
              auto stand_in = spawn_sleep_group();  // the adopted backend's process: never signalled
              const auto generation =
                  hold_adopted(shell, world, lc::free_port(), static_cast<std::uint32_t>(stand_in->pid()), false);
              // quick() sets a grace of 60 s that has not ended here, so the immediate verdict
              // shows that the grace does not cover an adopted backend without a port.
              shell.watch(generation, /*grace_already_over=*/false, quick());

              EXPECT_EQ(shell.count(Level::Error, "Health watchdog: adopted backend lost its port, declaring dead"), 1u);
              EXPECT_TRUE(shell.capture.contains(Level::Warn, "Clearing adopted backend state after watchdog adopted port missing"));
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("adopted_port_missing"));
              EXPECT_FALSE(shell.backend->lock()->handle);
              EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
              EXPECT_EQ(shell.crashes(), 1u);
              EXPECT_FALSE(shell.shutdown->is_set()) << "no stop was attempted";
              EXPECT_TRUE(stand_in->try_wait(spawn::Reap::No).value() == std::nullopt);
              (void)stand_in->signal_group(SIGKILL);
              (void)stand_in->wait();
            }),
            0);
}

TEST(HealthWatchdog, AnAdoptedBackendAnsweringForAnotherOwnerIsClearedAfterThreeFailuresWithoutLastChance) {
  WatchdogWorld world;
  // The fake answers every probe in good health but reports a token different from the one in the
  // record, so the failures below come from the owner check alone.
  auto fake = world.start_fake(kHealthy, dbo::new_owner_token());  // not the record's owner
  const std::uint16_t port = fake->port();
  EXPECT_EQ(world.run([&] {
              Shell shell;
              const auto generation = hold_adopted(shell, world, port, static_cast<std::uint32_t>(fake->pid()), true);
              // With the grace already over, the first mismatching answer counts as failure 1 of
              // 3.
              shell.watch(generation, /*grace_already_over=*/true, quick());

              EXPECT_EQ(shell.warnings(), (std::vector<std::string>{failure_line(1, 3, port), failure_line(2, 3, port),
                                                                      failure_line(3, 3, port)}));
              EXPECT_TRUE(shell.capture.contains(Level::Warn, "Clearing adopted backend state after watchdog health check failures"));
              EXPECT_EQ(shell.count(Level::Error,
                                    "Health watchdog: adopted backend unresponsive, clearing state and declaring dead"),
                        1u);
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("unresponsive_health_check"));
              // For an adopted backend the verdict only empties the record: the handle and the
              // watchdog mark go, and the log speaks of clearing state rather than killing.
              EXPECT_FALSE(shell.backend->lock()->handle);
              EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
              EXPECT_EQ(shell.crashes(), 1u);
            }),
            0);
  // Read in the parent after the child has exited, so the count covers the whole watch.
  EXPECT_EQ(fake->count_events("request POST /api/auth/desktop-login auth=none"), 0u)
      << "another owner's backend is never asked to sign in";
}

TEST(HealthWatchdog, AStopDuringAFailingProbeEndsTheWatchWithoutAVerdict) {
  WatchdogWorld world;
  auto fake = world.start_fake({{"liveness", {{"hang", true}}}});
  const std::uint16_t port = fake->port();
  EXPECT_EQ(world.run([&] {
              Shell shell;
              auto child = spawn_sleep_group();
              const auto generation = hold_spawned(shell, world, child, port);
              child.reset();
              // The fake hangs, so the probe stays open for up to 2 s, which gives the stop below
              // time to land while it is in flight.
              auto done = shell.watch_async(generation, true, quick(2000ms));
              // One request received means that a probe is now waiting for its answer; a stop
              // before this point would not meet a probe in flight.
              ASSERT_TRUE(zt::eventually([&] { return fake->count_events("request GET /api/liveness auth=none") >= 1; }, 15000));
              // As stop_server does it: the flag goes up before the backend goes down.
              ASSERT_TRUE(process::stop_backend_record(*shell.backend, *shell.shutdown, shell.diagnostics.get(),
                                                      process::AnnounceStop::Yes)
                              .ok());
              ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

              // When the probe fails, the watchdog looks at the record again before it counts the
              // failure, finds the backend changed and leaves.
              EXPECT_EQ(shell.count(Level::Info,
                                    "Health watchdog: backend changed while the health probe was in flight, exiting "
                                    "without declaring it dead"),
                        1u);
              EXPECT_EQ(shell.crashes(), 0u);
              // This reason comes from stop_backend_record, which was given the diagnostics; the
              // watchdog must not replace it with a verdict of its own.
              EXPECT_EQ(shell.verdict(), std::optional<std::string>("intentional_stop"));
            }),
            0);
}

TEST(HealthWatchdog, AWatchdogOfAnOlderGenerationLeavesTheNewOneAlone) {
  WatchdogWorld world;
  // The fake reports the token that the records hold, so both generations look healthy and only
  // the generation number can make the old watchdog leave.
  auto fake = world.start_fake(kHealthy, world.token());
  const std::uint16_t port = fake->port();
  EXPECT_EQ(world.run([&] {
              Shell shell;
              // Both records name the same process and port, so nothing but the generation tells
              // them apart.
              const auto old_generation = hold_adopted(shell, world, port, static_cast<std::uint32_t>(fake->pid()), true);
              auto done = shell.watch_async(old_generation, true, quick());
              // A new backend replaces it, with a watchdog of its own.
              const auto new_generation = hold_adopted(shell, world, port, static_cast<std::uint32_t>(fake->pid()), true);
              ASSERT_EQ(done.wait_for(30s), std::future_status::ready);

              EXPECT_EQ(shell.count(Level::Info, "Health watchdog: backend generation changed, exiting"), 1u);
              // The old watchdog must leave without clearing the mark, the handle or anything else
              // that now belongs to the new generation.
              EXPECT_EQ(shell.backend->lock()->watchdog_generation, std::optional<std::uint64_t>(new_generation));
              EXPECT_TRUE(shell.backend->lock()->handle);
              EXPECT_EQ(shell.crashes(), 0u);
            }),
            0);
}
