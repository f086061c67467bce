// Port validation and the start watchdog with shortened deadlines.

#include <gtest/gtest.h>

#include "process/backend_launch.hpp"
#include "scripted_server.hpp"
#include "supervision_env.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts records, not occurrences: a record that holds the fragment twice still adds one. Callers
// put the port number into the fragment, so probes of a different port stay out of the tally.
std::size_t count_logged(const st::Supervisor& s, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& r : s.capture.records())
    if (r.message.find(fragment) != std::string::npos) ++n;
  return n;
}

// Builds on the quick timings, so the short SIGTERM grace still applies when a test ends with the
// backend running. The 50 ms tick stays the same for every caller and is small beside the shortest
// deadline used here, 1 s.
SupervisionTimings watchdog_timings(std::chrono::milliseconds watchdog, std::chrono::milliseconds validation) {
  SupervisionTimings t = st::quick_timings();
  t.start_watchdog_deadline = watchdog;
  t.start_watchdog_tick = 50ms;
  t.port_validation_deadline = validation;
  return t;
}

}  // namespace

// The backend prints its port four seconds before it listens; refused probes
// return at once, so the sixth attempt, 7.75 s after the marker, is the one.
// Four seconds leave room for a busy machine that starts the probes late.
TEST(PortValidation, RetriesWithAGrowingPauseUntilTheBackendServes) {
  st::LaunchHome home(json{{"serve_delay_s", 4}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    // Taken before the launch, so a slow process start can only lengthen the measured time and
    // never breaks the 4 s lower bound.
    const auto launched = Clock::now();
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    const double took = seconds_since(launched);
    EXPECT_GE(took, 4.0) << "not before the backend serves";
    EXPECT_LT(took, 30.0) << "the retries stopped";
    const std::string refused = "Desktop-owned backend probe skipped port " + std::to_string(home.port());
    // Attempts at 0, 0.25, 0.75, 1.75 and 3.75 s find nothing listening (one
    // more when the machine is slow to start the backend, fewer when it is
    // slow to start the probes); a fixed quarter-second pause would make 16.
    EXPECT_GE(count_logged(s, refused), 3u);
    // The pauses double: 0.25 + 0.5 + 1 + 2 puts the fifth attempt at 3.75 s, and a further 4 s
    // puts the sixth at 7.75 s. A count above six would mean that the pause had stopped growing.
    EXPECT_LE(count_logged(s, refused), 6u);
    EXPECT_EQ(s.app.count("server-port"), 1u);
  }),
            0);
}

TEST(PortValidation, TwoMarkersGiveOneAnnouncement) {
  st::LaunchHome home(json{{"marker_count", 2}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    // Without this pause the count would be read right after the first event, and a second
    // announcement arriving a little later would go unnoticed.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.app.count("server-port"), 1u);
  }),
            0);
}

TEST(PortValidation, AnUnverifiedCandidateIsIgnoredAtTheDeadline) {
  st::LaunchHome home;
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    zt::RefusingPort dead;
    // Replaces the whole control file, so "port_mode" has to be repeated here: the default is
    // filled in by the constructor of LaunchHome only.
    home.set_control({{"port_mode", "requested"}, {"marker_port", dead.port()}});
    ASSERT_TRUE(s.start(home.port()).ok());
    // The fragment stops before the elapsed time, which differs from run to run. The default wait
    // of 15 s leaves room for the 3 s validation deadline, and the 60 s watchdog cannot fire in
    // between.
    ASSERT_TRUE(s.wait_for_log("Ignoring unverified TAURI_PORT candidate " + std::to_string(dead.port()) + " after "));
    EXPECT_EQ(s.app.count("server-port"), 0u);
    EXPECT_FALSE(s.record->lock()->reported_port);
  },
                     watchdog_timings(60s, 3s)),
            0);
}

// With the watchdog's deadline first, a port verified later is logged but
// neither recorded nor announced.
TEST(PortValidation, AfterTheStartTimeoutAPortIsNotAnnounced) {
  // The three times must keep their order: the watchdog fires at 1 s, the backend serves from 2 s,
  // and validation would give up only at 10 s. With the pauses of 0.25, 0.5, 1 and 2 s a probe
  // falls at about 3.75 s and succeeds.
  st::LaunchHome home(json{{"serve_delay_s", 2}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-start-timeout", 1, 30s));
    // This wait gives the checks below their force: before the validation has finished, a missing
    // event or port would prove nothing.
    ASSERT_TRUE(s.wait_for_log("Validated backend port candidate " + std::to_string(home.port()) +
                               " valid=true emit=false in "));
    EXPECT_EQ(s.app.count("server-port"), 0u);
    // One guard covers the three reads, so they describe a single state of the record. It is
    // released when the body returns, before the helper's closing stop locks the record again.
    auto g = s.record->lock();
    EXPECT_TRUE(g->start_timed_out);
    EXPECT_FALSE(g->reported_port);
    EXPECT_TRUE(g->handle) << "the backend keeps running";
  },
                     watchdog_timings(1s, 10s)),
            0);
}

TEST(StartWatchdog, ReportsASilentBackendOnceAndLeavesItRunning) {
  st::LaunchHome home(json{{"hang", true}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    const auto launched = Clock::now();
    ASSERT_TRUE(s.start(home.port()).ok());
    const pid_t pid = s.backend_pid().value_or(0);
    ASSERT_TRUE(s.app.wait_for("server-start-timeout", 1, 30s));
    EXPECT_GE(seconds_since(launched), 1.9);
    const std::string message =
        "The Zelvo backend did not start within 2 seconds and produced no output at all. It is still running but is "
        "not responding.";
    EXPECT_EQ(s.app.events_named("server-start-timeout").at(0).payload, json(message));
    EXPECT_TRUE(s.capture.contains(log::Level::Error, "Backend start deadline exceeded after 2s"));
    EXPECT_NE(home.phase_logs().find("][error] " + message), std::string::npos);
    // Ten watchdog ticks of 50 ms: a watchdog that reported on each tick past its deadline would
    // have sent more events by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.app.count("server-start-timeout"), 1u);
    EXPECT_FALSE(st::process_ended(pid));
    EXPECT_EQ(s.backend_pid(), std::optional<pid_t>(pid));
    EXPECT_TRUE(std::filesystem::exists(home.metadata_path()));
  },
                     watchdog_timings(2s, 60s)),
            0);
}

TEST(StartWatchdog, QuotesTheLastTwentyLines) {
  json lines = json::array();
  std::string expected = "The Zelvo backend did not start within 10 seconds. Its last output was:";
  for (int i = 1; i <= 25; ++i) {
    lines.push_back("line " + std::to_string(i));
    if (i > 5) expected += "\nline " + std::to_string(i);
  }
  // Long enough for a busy machine to start the fake and let it print.
  st::LaunchHome home(json{{"no_marker", true}, {"pre_lines", lines}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-start-timeout", 1, 30s));
    EXPECT_EQ(s.app.events_named("server-start-timeout").at(0).payload, json(expected));

  },
                     watchdog_timings(10s, 60s)),
            0);
}

TEST(StartWatchdog, AStopDuringTheWaitEndsItQuietly) {
  st::LaunchHome home(json{{"hang", true}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(s.stop().ok());
    // Together with the 0.5 s before the stop this reaches 3 s after the launch, past the 2 s
    // deadline, so a watchdog still waiting would have reported by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(s.app.count("server-start-timeout"), 0u);
    EXPECT_EQ(s.app.count("server-crashed"), 0u);
  },
                     watchdog_timings(2s, 60s)),
            0);
}
