/*
 * Checks the path from the installer's raw output to what the app shows and records. read_lines()
 * turns a pipe into trimmed, valid UTF-8 lines, and the stdout and stderr handlers turn each line
 * into app events, diagnostics entries, watchdog steps, failure evidence or an elevation request.
 * The handler tests feed lines straight into a ReaderRun, which holds the state both handlers
 * share, so no installer process is needed. The last test uses a real pipe and a writer thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "install/install_output.hpp"
#include "install/output_lines.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::install;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

namespace {

// One run's reader state with a fresh diagnostics history, in a forked child
// whose HOME is a temporary folder (the attempt's phase log goes there).
struct ReaderRun {
  zt::FakeApp app;
  InstallProcess install;
  std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
  // Has to stay below diagnostics, which is dereferenced here while the members are initialised in
  // order.
  diagnostics::AttemptLog attempt = diagnostics::begin_attempt(*diagnostics, "install", std::nullopt, std::nullopt);
  ProgressWatch watch{WatchClock::now()};
  InstallFailureContext failure;
  InstallEventMode mode;

  explicit ReaderRun(InstallEventMode m) : mode(m) {}
  // Bundled anew for every line; what the handlers change is read back from this object's members
  // afterwards.
  InstallReaderShared shared() { return {app, attempt, watch, failure, install, *diagnostics, mode}; }
  void out(const std::string& line) { handle_install_stdout_line(shared(), line); }
  void err(const std::string& line) { handle_install_stderr_line(shared(), line); }
  // Reduces the recorded events to name and payload, so that a test can compare the whole
  // sequence, order included, with one ==.
  Events events() const {
    Events out;
    for (const auto& e : app.events()) out.emplace_back(e.name, e.payload);
    return out;
  }
};

using zt::in_temp_home;

}  // namespace

// In install mode a step or progress marker sends its own event with the bare text and then the
// raw line. Repair mode sends a single repair-progress event, which carries the bare text for a
// progress marker and the raw line otherwise.
TEST(InstallOutput, EventsPerMarkerInBothModes) {
  struct Case {
    std::string line;
    bool on_stderr;
    Events install;
    Events repair;
  };
  // An empty list means that the line is swallowed. A download marker without a size is not
  // accepted as one and goes out as a plain line, and a default-error marker counts on stdout but
  // is plain text on stderr.
  const Case cases[] = {
      {"[TAURI:STEP] Preparing", false,
       {{"install-step", "Preparing"}, {"install-progress", "[TAURI:STEP] Preparing"}},
       {{"repair-progress", "[TAURI:STEP] Preparing"}}},
      {"[TAURI:PROGRESS] 40%", false,
       {{"install-progress-detail", "40%"}, {"install-progress", "[TAURI:PROGRESS] 40%"}},
       {{"repair-progress", "40%"}}},
      {"[TAURI:DIAG] gpu=none", false, {{"install-progress", "[TAURI:DIAG] gpu=none"}},
       {{"repair-progress", "[TAURI:DIAG] gpu=none"}}},
      {"[TAURI:ERROR] boom", false, {{"install-progress", "[TAURI:ERROR] boom"}}, {{"repair-progress", "[TAURI:ERROR] boom"}}},
      {"[TAURI:NEW] x", false, {{"install-progress", "[TAURI:NEW] x"}}, {{"repair-progress", "[TAURI:NEW] x"}}},
      {"plain", false, {{"install-progress", "plain"}}, {{"repair-progress", "plain"}}},
      {"[TAURI:DL] a.whl 2.1 GB", false, {}, {}},
      {"[TAURI:DL_DONE] a.whl", true, {}, {}},
      {"[TAURI:DL] nosize", false, {{"install-progress", "[TAURI:DL] nosize"}}, {{"repair-progress", "[TAURI:DL] nosize"}}},
      {"[TAURI:ERROR_CLEAR] t", false, {}, {}},
      {"[TAURI:OUTPUT_CLEAR] ", false, {}, {}},
      {"[TAURI:ERROR_OUTPUT] label", true, {}, {}},
      {"[TAURI:ERROR_DEFAULT]    ", false, {}, {}},
      // Markers a stream does not honour are plain lines there.
      {"[TAURI:ERROR_DEFAULT] x", true, {{"install-progress", "[TAURI:ERROR_DEFAULT] x"}},
       {{"repair-progress", "[TAURI:ERROR_DEFAULT] x"}}},
      {"[TAURI:STEP] on stderr", true, {{"install-progress", "[TAURI:STEP] on stderr"}},
       {{"repair-progress", "[TAURI:STEP] on stderr"}}},
      {"[TAURI:PROGRESS] on stderr", true, {{"install-progress", "[TAURI:PROGRESS] on stderr"}},
       {{"repair-progress", "[TAURI:PROGRESS] on stderr"}}},
  };
  in_temp_home([&] {
    for (const auto& c : cases) {
      for (auto mode : {InstallEventMode::Install, InstallEventMode::Repair}) {
        // A new run for each line and mode, so events() holds only what this one line caused.
        ReaderRun run(mode);
        c.on_stderr ? run.err(c.line) : run.out(c.line);
        EXPECT_EQ(run.events(), mode == InstallEventMode::Install ? c.install : c.repair)
            << (c.on_stderr ? "stderr " : "stdout ") << c.line;
      }
    }
  });
}

TEST(InstallOutput, RecordsStepsProgressDiagnosticsAndEvidence) {
  in_temp_home([] {
    ReaderRun run(InstallEventMode::Install);
    run.out("[TAURI:STEP] Preparing");
    run.out("[TAURI:PROGRESS] Downloading");
    run.out("[TAURI:DIAG] cuda=12");
    run.err("[TAURI:STEP] Building");  // the watchdog's step, not a recorded step
    run.err("[TAURI:ERROR] on stderr is plain");

    // Reads a copy of the history, which shows the attempt as it stands after all five lines.
    const auto history = run.diagnostics->copy();
    ASSERT_TRUE(history.install);
    EXPECT_EQ(history.install->steps.items, std::vector<std::string>{"Preparing"});
    EXPECT_EQ(history.install->progress_details.items, std::vector<std::string>{"Downloading"});
    EXPECT_EQ(history.install->diag_markers.items, std::vector<std::string>{"cuda=12"});
    // The stderr step replaces "Preparing" for the watchdog, while the recorded steps above still
    // hold only the one from stdout.
    EXPECT_EQ(run.watch.current_step(), "Building");

    // The guard keeps the failure context locked to the end of the lambda, so it is taken only
    // after the last line has been fed.
    auto ev = run.failure.lock();
    EXPECT_TRUE(ev->steps_started);
    // An error marker counts on stdout only. The one on stderr is remembered as an ordinary line
    // and must not become the failure message.
    EXPECT_FALSE(ev->failure_message);
    ASSERT_EQ(ev->recent_lines.size(), 2u);  // the stderr step line and the stderr error line
    EXPECT_EQ(ev->recent_lines.back().text, "[TAURI:ERROR] on stderr is plain");
    EXPECT_EQ(ev->recent_lines.back().stream, InstallOutputStream::Stderr);
  });
}

TEST(InstallOutput, ElevationRequestIsReplacedByTheLatestMarker) {
  in_temp_home([] {
    ReaderRun run(InstallEventMode::Install);
    // Names are split at any blank, here a space and a tab, and the trailing blanks do not produce
    // an empty name.
    run.out("[TAURI:NEED_SUDO] libgomp1\tbuild-essential  ");
    EXPECT_EQ(run.install.lock()->pending_elevation_packages, (std::vector<std::string>{"libgomp1", "build-essential"}));
    run.out("[TAURI:NEED_SUDO] curl");
    EXPECT_EQ(run.install.lock()->pending_elevation_packages, std::vector<std::string>{"curl"});
    // A marker without names still replaces the earlier request, leaving it empty, so "curl" does
    // not linger.
    run.out("[TAURI:NEED_SUDO] ");
    EXPECT_TRUE(run.install.lock()->pending_elevation_packages.empty());
    // The marker is not swallowed: each of the three lines is also sent on as progress.
    EXPECT_EQ(run.app.count("install-progress"), 3u);
  });
}

// These markers normally go only into the failure evidence. When that can no longer be written,
// the handler passes them on as progress lines, so their text is not lost.
TEST(InstallOutput, PoisonedFailureContextLetsSilentMarkersThrough) {
  in_temp_home([] {
    ReaderRun run(InstallEventMode::Install);
    run.failure.poison_for_tests();
    const std::vector<std::string> silent = {"[TAURI:ERROR_CLEAR] t", "[TAURI:OUTPUT_CLEAR] x",
                                             "[TAURI:ERROR_OUTPUT] label", "[TAURI:ERROR_DEFAULT] d"};
    for (const auto& line : silent) run.out(line);
    Events expected;
    for (const auto& line : silent) expected.emplace_back("install-progress", line);
    EXPECT_EQ(run.events(), expected);
  });
}

TEST(InstallOutput, LinesAreSplitTrimmedAndDecoded) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written one after another, with pauses
    std::vector<std::string> lines;
  };
  const std::string long_line(20'000, 'x');
  // A line feed ends a line, so a lone CR LF gives an empty line, but the end of the stream after
  // a final line feed adds none. Bytes after the last line feed still count as a line.
  const Case cases[] = {
      {"trailing CR and LF all go", {"a\r\r\nb\n\r\n"}, {"a", "b", ""}},
      {"a CR inside stays", {"a\rb\n"}, {"a\rb"}},
      {"last line without a line feed", {"one\ntwo"}, {"one", "two"}},
      {"invalid UTF-8 is replaced", {"bad \xff byte\n"}, {"bad \xef\xbf\xbd byte"}},
      {"a line split over writes", {"hal", "f line\nnext\n"}, {"half line", "next"}},
      {"a line longer than the buffer", {long_line + "\n"}, {long_line}},
      {"empty stream", {}, {}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing needs its own thread because read_lines() keeps reading until the write end is
    // closed, which the writer does last.
    std::thread writer([&] {
      for (const auto& chunk : c.writes) {
        EXPECT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        // The pause gives the reader time to take "hal" alone. Without it both chunks could arrive
        // in one read, and joining a split line would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fds[1]);
    });
    std::vector<std::string> got;
    EXPECT_TRUE(read_lines(fds[0], [&](const std::string& line) { got.push_back(line); }).ok());
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines) << c.name;
  }
  // The no-break space separates words like a tab does, and leading or trailing blanks give no
  // empty entries.
  EXPECT_EQ(split_unicode_whitespace(" a\u00a0b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
}
