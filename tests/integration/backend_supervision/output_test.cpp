// The output readers against a real backend process: what reaches the
// events, the ring, the shell's log and the phase log, and what the end of
// the output means (a crash, or a child that closed its output but runs on).

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include "process/backend_launch.hpp"
#include "supervision_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Base64 carries raw bytes to the fake through its JSON control data, which cannot hold an invalid
// byte such as 0xff.
std::string b64(std::string_view bytes) { return util::base64_encode(util::as_bytes(bytes)); }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(BackendOutput, WhatEachLineBecomes) {
  // Longer than the log limit of 16384 characters, so 3616 of them must be cut from the logs,
  // while the event and the ring keep all 20000.
  const std::string long_line(20000, 'x');
  const std::string ok_access = R"({"event":"request_completed","status_code":200,"path":"/a"})";
  const std::string missing_access = R"({"event":"request_completed","status_code":404,"path":"/b"})";
  st::LaunchHome home(json{{"access_log", false},
                       {"pre_lines", {"plain", ok_access, missing_access, long_line}},
                       {"raw_stdout_b64", {b64("10%\r50%\r100%\n"), b64("bad \xff byte\r\n")}},
                       {"stderr_lines", {"oops"}}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    // Lets debug messages through, because the successful request is expected at that level and
    // would otherwise not be captured.
    log::set_max_level_for_tests(log::Level::Debug);
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    ASSERT_TRUE(zt::eventually([&] { return contains(s.server_logs(), "[stderr] oops"); }));

    const auto logs = s.server_logs();
    // A carriage return overwrites the line as on a terminal, so of "10%\r50%\r100%" only the last
    // part, "100%", is reported.
    EXPECT_TRUE(contains(logs, "100%"));
    EXPECT_FALSE(contains(logs, "10%\r50%\r100%"));
    // The invalid byte turns into the replacement character U+FFFD (EF BF BD in UTF-8), and the
    // carriage return before the newline is dropped.
    EXPECT_TRUE(contains(logs, "bad \xEF\xBF\xBD byte"));
    EXPECT_TRUE(contains(logs, long_line)) << "the event carries the whole line";
    {
      // The inner block releases the record's lock as soon as the ring has been checked; the
      // readers need the same lock to add lines.
      auto g = s.record->lock();
      const auto& ring = g->output_lines;
      EXPECT_NE(std::find(ring.begin(), ring.end(), long_line), ring.end()) << "so does the ring";
      EXPECT_NE(std::find(ring.begin(), ring.end(), "[stderr] oops"), ring.end());
    }

    // The shell's log cuts long lines and keeps successful requests at debug.
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "[backend] " + long_line.substr(0, 16384) + " [line truncated]"));
    EXPECT_FALSE(s.capture.contains(log::Level::Info, "[backend] " + long_line));
    EXPECT_TRUE(s.capture.contains(log::Level::Debug, "[backend] " + ok_access));
    // Status 200 must not show up at info while 404 does. The two lines have the same shape, so
    // the status code decides the level.
    EXPECT_FALSE(s.capture.contains(log::Level::Info, "[backend] " + ok_access));
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "[backend] " + missing_access));
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "[backend] [stderr] oops"));

    // The phase log has standard error under its own phase, without the prefix.
    const std::string phase = home.phase_logs();
    EXPECT_NE(phase.find("][stderr] oops\n"), std::string::npos);
    // The phase log already names the stream in its tag. Keeping the event's prefix too would give
    // "[stderr] [stderr] oops".
    EXPECT_EQ(phase.find("[stderr] [stderr]"), std::string::npos);
    EXPECT_NE(phase.find("][stdout] 100%\n"), std::string::npos);
    EXPECT_NE(phase.find("][stdout] " + long_line.substr(0, 16384) + " [line truncated]\n"), std::string::npos);
  }),
            0);
}

TEST(BackendOutput, RingHoldsTheLastThousandLinesInOrder) {
  st::LaunchHome home(json{{"access_log", false}, {"chatty", {{"lines", 1001}, {"bytes", 24}}}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    // The marker and 1001 lines of chatter.
    ASSERT_TRUE(zt::eventually([&] { return s.server_logs().size() >= 1002; }, 20000));
    const auto logs = s.server_logs();
    ASSERT_EQ(logs.size(), 1002u);
    // Index 0 is the port marker, so chat i sits at i + 1. The space after the number keeps "chat
    // 1 " from matching "chat 10 ".
    for (int i = 0; i <= 1000; ++i) ASSERT_EQ(logs[static_cast<std::size_t>(i) + 1].rfind("chat " + std::to_string(i) + " ", 0), 0u);
    auto g = s.record->lock();
    // Of 1002 lines the ring keeps 1000, so the marker and "chat 0" have fallen out and "chat 1"
    // is at the front.
    ASSERT_EQ(g->output_lines.size(), 1000u);
    EXPECT_TRUE(std::equal(g->output_lines.begin(), g->output_lines.end(), logs.end() - 1000));
    EXPECT_EQ(g->output_lines.front().rfind("chat 1 ", 0), 0u);
  }),
            0);
}

TEST(BackendOutput, CrashIsAnnouncedOnceAndCleansUp) {
  st::LaunchHome home(json{{"exit_after_s", 0.5}, {"exit_code", 1}, {"pre_lines", {"before the crash"}}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(s.app.wait_for("server-crashed", 1, 30s));
    const auto crashes = s.app.events_named("server-crashed");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_TRUE(crashes[0].payload.is_null());
    // Looked at as soon as the event is seen, without a further wait. The cleanup therefore has to
    // be finished before the crash is announced, so that a listener can launch again at once.
    EXPECT_FALSE(std::filesystem::exists(home.metadata_path()));
    {
      auto g = s.record->lock();
      EXPECT_FALSE(g->handle);
      EXPECT_FALSE(g->reported_port);
      EXPECT_FALSE(g->backend_log);
      // The crash clears the handle, port and log but not the counter, so the next launch gets
      // generation 2 and is not mistaken for the crashed one.
      EXPECT_EQ(g->generation, 1u);
      EXPECT_NE(std::find(g->output_lines.begin(), g->output_lines.end(), "before the crash"), g->output_lines.end())
          << "the last output stays readable";
    }
    const auto backend = s.diagnostics->copy().backend;
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->exit_status, std::optional<std::string>("exit status: 1"));
    EXPECT_EQ(backend->terminal_reason, std::optional<std::string>("process_exit"));
    EXPECT_FALSE(backend->intentional_stop);
    EXPECT_TRUE(s.capture.contains(log::Level::Error, "Backend process stdout closed unexpectedly (crash detected)"));
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "Backend stdout stream ended with status: exit status: 1"));

    // The next launch is accepted at once, with a fresh ring.
    home.set_control({{"port_mode", "requested"}});
    auto next = s.start(home.port());
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, 2u);
    auto g = s.record->lock();
    EXPECT_EQ(std::find(g->output_lines.begin(), g->output_lines.end(), "before the crash"), g->output_lines.end());
  }),
            0);
}

TEST(BackendOutput, ClosedOutputOfARunningChildLeavesItRunning) {
  st::LaunchHome home(json{{"close_stdio_after_s", 0.3}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    const pid_t pid = s.backend_pid().value_or(0);
    // No event is expected in this case, so the log line is what shows that the reader has reached
    // its decision. Only after it does the count of zero crashes mean anything.
    ASSERT_TRUE(s.wait_for_log("Backend stdout stream ended and the process has still not reported an exit status; "
                               "leaving it marked as running"));
    EXPECT_EQ(s.backend_pid(), std::optional<pid_t>(pid));
    EXPECT_TRUE(std::filesystem::exists(home.metadata_path()));
    EXPECT_FALSE(st::process_ended(pid));
    EXPECT_EQ(s.app.count("server-crashed"), 0u);

    // It is still stopped like any other.
    ASSERT_TRUE(s.stop().ok());
    EXPECT_FALSE(std::filesystem::exists(home.metadata_path()));
    EXPECT_TRUE(st::process_ended(pid));
  }),
            0);
}

// Once supervision is silenced for the exit, readers only drain: nothing
// reaches the application or the ring any more.
TEST(BackendOutput, SilencedReadersReportNothing) {
  // 100000 lines at 2000 a second last about 50 seconds, so the fake is still writing during the
  // whole test.
  st::LaunchHome home(json{{"access_log", false}, {"chatty", {{"lines", 100000}, {"bytes", 40}, {"rate_per_s", 2000}}}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    ASSERT_TRUE(zt::eventually([&] { return s.server_logs().size() > 50; }));
    silence_supervision_threads();
    // Taken after the silencing, so the counts are final. In the 500 ms that follow about 1000
    // more lines are due, and one of them getting through would change a count or the last line.
    const std::size_t events = s.app.events().size();
    const std::size_t records = s.capture.records().size();
    const std::string last_line = s.record->lock()->output_lines.back();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.app.events().size(), events);
    EXPECT_EQ(s.capture.records().size(), records);
    EXPECT_EQ(s.record->lock()->output_lines.back(), last_line);
    EXPECT_FALSE(st::process_ended(*s.backend_pid())) << "the backend itself runs on";
  }),
            0);
}

// A backend that crashes while a child of its own still runs: the child is
// stopped with it instead of being left behind.
TEST(BackendOutput, ACrashLeavesNothingOfTheGroupBehind) {
  st::LaunchHome home(json{{"exit_after_s", 1.0}, {"exit_code", 3}, {"grandchildren", 1}});
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphans come here and are reaped below
    ASSERT_TRUE(s.start(home.port()).ok());
    const pid_t pid = s.backend_pid().value_or(0);
    // The backend's own note of its exit is awaited first; by then the line naming its grandchild
    // has been written as well.
    ASSERT_TRUE(home.wait_for_event(pid, "exit 3"));
    std::optional<pid_t> grandchild;
    for (const auto& line : home.events(pid))
      if (line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(line.substr(11));
    ASSERT_TRUE(grandchild);
    ASSERT_TRUE(s.app.wait_for("server-crashed", 1, 30s));
    // The rest of the group must be gone by the time the crash is announced, since nothing here
    // waits any longer for it.
    EXPECT_TRUE(st::process_ended(*grandchild));
    EXPECT_TRUE(s.logged(log::Level::Warn, "Backend exited but its process group (pid " + std::to_string(pid) +
                                               ") still runs; stopping the rest"));
    // The status has to be the backend's own exit code 3, not the way the grandchild ended when it
    // was stopped.
    EXPECT_EQ(s.diagnostics->copy().backend->exit_status, std::optional<std::string>("exit status: 3"));
    // Collects every child that has already ended, without blocking. The loop stops at 0, when the
    // remaining ones still run, or at -1, when there are none.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }),
            0);
}
