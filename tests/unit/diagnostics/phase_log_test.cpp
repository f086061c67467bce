#include "diagnostics/phase_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "diag_test_util.hpp"
#include "diagnostics/ids.hpp"
#include "logging/log.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(zt::read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(PhaseLog, AttemptAndSessionHeaders) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    diag_test::FixedClock clock(1700000000123);
    auto snap = DiagnosticsSnapshot::create_for_app();
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    const fs::path logs = home / ".zelvo-ai/quarno/logs";
    const fs::path file = logs / ("install-" + log.attempt_id + "-s01.log");
    EXPECT_TRUE(log.attempt_id.starts_with("install-1700000000123-"));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(lines_of(file),
              (std::vector<std::string>{"# Zelvo diagnostics phase log", "diag_schema=1", "flow=install",
                                        "segment_index=1", "started_at_ms=1700000000123",
                                        "attempt_id=" + log.attempt_id, "--- log ---"}));
    EXPECT_EQ(snap->copy().install->log_segments, std::vector<fs::path>{file});

    BackendLog backend = begin_backend_session(*snap, 8888, 1);
    const auto session_lines = lines_of(logs / ("backend-" + backend.session_id + "-s01.log"));
    EXPECT_EQ(session_lines,
              (std::vector<std::string>{"# Zelvo diagnostics phase log", "diag_schema=1", "flow=backend",
                                        "segment_index=1", "started_at_ms=1700000000123",
                                        "attempt_id=" + backend.session_id,
                                        "backend_session_id=" + backend.session_id, "backend_kind=managed",
                                        "--- log ---"}));

    AttemptLog child = begin_repair_child(*snap, "repair-9-9", "update");
    const auto child_lines = lines_of(logs / ("repair-repair-9-9-update-" + child.attempt_id + "-s01.log"));
    ASSERT_EQ(child_lines.size(), 9u);
    EXPECT_EQ(child_lines[2], "flow=repair");
    EXPECT_EQ(child_lines[6], "repair_group_id=repair-9-9");
    EXPECT_EQ(child_lines[7], "child_type=update");
  });
}

TEST(PhaseLog, LineFormatTruncationAndRotation) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    diag_test::FixedClock clock(42);
    auto snap = DiagnosticsSnapshot::create_for_app(PhaseLogSettings{1024, 3});
    AttemptLog log = begin_attempt(*snap, "update", std::nullopt, std::nullopt);
    append_phase_line(log, "stdout", "a\r\nb");
    append_phase_line(log, "meta", std::string(16384, 'x'));
    append_phase_line(log, "meta", std::string(16383, 'x') + "\u00E9");
    auto segs = log.writer->segments();
    // Long lines do not fit 1 KiB: each opened a new segment first.
    ASSERT_EQ(segs.size(), 3u);
    auto first = lines_of(segs[0]);
    EXPECT_EQ(first[first.size() - 2], "[42][stdout] a");
    EXPECT_EQ(first.back(), "b");
    EXPECT_EQ(lines_of(segs[1]).back(), "[42][meta] " + std::string(16384, 'x'));
    EXPECT_EQ(lines_of(segs[2]).back(), "[42][meta] " + std::string(16383, 'x') + " [line truncated]");
    EXPECT_EQ(lines_of(segs[1])[3], "segment_index=2");
    EXPECT_TRUE(segs[1].string().ends_with("-s02.log"));

    // Opening segment 4 deletes segment 1 from disk and from the record.
    const fs::path s01 = segs[0];
    append_phase_line(log, "meta", std::string(2000, 'y'));
    segs = log.writer->segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_TRUE(segs.back().string().ends_with("-s04.log"));
    EXPECT_FALSE(fs::exists(s01));
    EXPECT_EQ(snap->copy().update->log_segments, segs);
  });
}

TEST(PhaseLog, ExactFitAtTheRealSegmentLimit) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    diag_test::FixedClock clock(7);
    auto snap = DiagnosticsSnapshot::create_for_app();
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    const fs::path s01 = log.writer->segments().front();
    const std::uint64_t header = fs::file_size(s01);
    const std::string prefix = "[7][meta] ";
    const std::uint64_t room = kMaxSegmentBytes - header;
    // Fill with full-length lines, then lines that end exactly at the limit.
    const std::uint64_t full = prefix.size() + kPhaseLineMaxBytes + 1;
    std::uint64_t count = room / full;
    std::uint64_t rest = room - count * full;
    if (rest < prefix.size() + 1) {
      count -= 1;
      rest += full;
    }
    for (std::uint64_t i = 0; i < count; ++i) append_phase_line(log, "meta", std::string(kPhaseLineMaxBytes, 'z'));
    if (rest > full) {
      append_phase_line(log, "meta", std::string(rest / 2 - prefix.size() - 1, 'q'));
      rest -= rest / 2;
    }
    append_phase_line(log, "meta", std::string(rest - prefix.size() - 1, 'q'));
    EXPECT_EQ(fs::file_size(s01), kMaxSegmentBytes);
    EXPECT_EQ(log.writer->segments().size(), 1u);
    append_phase_line(log, "meta", "next");
    EXPECT_EQ(log.writer->segments().size(), 2u);
  });
}

TEST(PhaseLog, SymlinkedLogsFolderDisablesTheWriterWithOneWarning) {
  zt::TempDir home;
  zt::TempDir elsewhere;
  fs::create_directories(home / ".zelvo-ai/quarno");
  fs::create_directory_symlink(elsewhere.path(), home / ".zelvo-ai/quarno/logs");
  diag_test::with_home(home.path(), [&] {
    zelvo::log::Capture capture;
    auto snap = DiagnosticsSnapshot::create_for_app();
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    append_phase_line(log, "stdout", "dropped");
    append_phase_line(log, "stdout", "dropped");
    EXPECT_TRUE(log.writer->disabled());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(snap->copy().install->log_segments.empty());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, zelvo::log::Level::Warn);
    EXPECT_EQ(records[0].target, "zelvo_desktop::diagnostics::phase_log");
    EXPECT_EQ(records[0].message, "failed to create diagnostics log dir: refusing diagnostics logs dir symlink");
  });
}

TEST(PhaseLog, ExistingSegmentIsAppendedAndLinkedSegmentRefused) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    diag_test::FixedClock clock(5);
    const fs::path logs = home / ".zelvo-ai/quarno/logs";
    fs::create_directories(logs);
    // Ids are predictable under a fixed clock: the counter goes up by one per id.
    const std::uint64_t next = std::stoull(new_id("probe").substr(8)) + 1;
    const std::string install_id = "install-5-" + std::to_string(next);
    const std::string update_name = "update-update-5-" + std::to_string(next + 1) + "-s01.log";
    zt::write_file(logs / ("install-" + install_id + "-s01.log"), "old content\n");
    zelvo::log::Capture capture;
    auto snap = DiagnosticsSnapshot::create(DiagnosticsHistory{});
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    ASSERT_EQ(log.attempt_id, install_id);
    append_phase_line(log, "meta", "new");
    const auto lines = lines_of(logs / ("install-" + install_id + "-s01.log"));
    EXPECT_EQ(lines.front(), "old content");
    EXPECT_EQ(lines[1], "# Zelvo diagnostics phase log");
    EXPECT_EQ(lines.back(), "[5][meta] new");

    fs::create_symlink(home / "target", logs / update_name);
    AttemptLog update = begin_attempt(*snap, "update", std::nullopt, std::nullopt);
    EXPECT_TRUE(update.writer->disabled());
    EXPECT_FALSE(fs::exists(home / "target"));
    EXPECT_TRUE(capture.contains(zelvo::log::Level::Warn,
                                 "refusing to write diagnostics phase log through symlink: " +
                                     (logs / update_name).string()));
  });
}

TEST(PhaseLog, PoisonedWriterDropsLines) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    auto snap = DiagnosticsSnapshot::create_for_app();
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    const auto size = fs::file_size(log.writer->segments().front());
    log.writer->poison_for_tests();
    append_phase_line(log, "meta", "dropped");
    EXPECT_EQ(fs::file_size(log.writer->segments().front()), size);
  });
}

TEST(PhaseLog, ConcurrentAppendsNeverInterleave) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    auto snap = DiagnosticsSnapshot::create_for_app(PhaseLogSettings{64 * 1024, 1000});
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    auto writer = [&](const std::string& phase, char fill) {
      for (int i = 0; i < 10000; ++i) append_phase_line(log, phase, std::to_string(i) + std::string(40, fill));
    };
    std::thread a(writer, "stdout", 'o');
    std::thread b(writer, "stderr", 'e');
    a.join();
    b.join();
    const std::regex well_formed(R"(\[\d+\]\[(stdout\]\s\d+o{40}|stderr\]\s\d+e{40}))");
    std::size_t lines = 0;
    const auto segments = log.writer->segments();
    EXPECT_GT(segments.size(), 2u);  // the test crossed rotations
    for (const auto& seg : segments) {
      const auto all = lines_of(seg);
      for (std::size_t i = 7; i < all.size(); ++i) {
        EXPECT_TRUE(std::regex_match(all[i], well_formed)) << all[i];
        ++lines;
      }
    }
    EXPECT_EQ(lines, 20000u);
  });
}
