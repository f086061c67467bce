/*
 * Checks the log line format, the level filter and the size-based rotation of the log file. The
 * formatting and facade tests work in memory, with a capture standing in for the output, while the
 * rotation tests work on real files in a temporary folder. In those, reopen() comes before the
 * first write, because it opens the file and takes over the size already on disk as the running
 * count.
 */
#include <gtest/gtest.h>

#include <regex>

#include "logging/log.hpp"
#include "logging/rotating_file.hpp"
#include "test_env.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

// regex_match has to cover the whole string, so the trailing newline is part of the format. The
// digits are checked for shape only.
TEST(LogLine, FormatIsUtcTimeLevelAndMessage) {
  EXPECT_TRUE(std::regex_match(log::format_line(log::Level::Info, "Zelvo desktop app starting"),
                               std::regex(R"(\d\d:\d\d:\d\d \[INFO\] Zelvo desktop app starting\n)")));
  EXPECT_TRUE(std::regex_match(log::format_line(log::Level::Warn, "w"), std::regex(R"(\d\d:\d\d:\d\d \[WARN\] w\n)")));
  EXPECT_TRUE(std::regex_match(log::format_line(log::Level::Error, "e"), std::regex(R"(\d\d:\d\d:\d\d \[ERROR\] e\n)")));
}

namespace {
// Holds a pointer because a formatter receives its argument as const; the count has to live
// outside the object.
struct CountsFormatting {
  int* count;
};
}  // namespace

template <>
struct fmt::formatter<CountsFormatting> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::format_to(ctx.out(), "x");
  }
};

TEST(LogFacade, DebugRecordsAreNeitherFormattedNorWritten) {
  log::Capture capture;
  int formatted = 0;
  log::debug("zelvo_desktop::test", "{}", CountsFormatting{&formatted});
  log::trace("zelvo_desktop::test", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  // The control case: the same argument at info level does reach the formatter, so the zero above
  // means skipped work.
  log::info("zelvo_desktop::test", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "zelvo_desktop::test");
}

TEST(RotatingLogFile, RotatesOnTheFirstWriteAtOrOverTheLimit) {
  zt::TempDir t;
  // Exactly the default limit, so the first write already has to rotate.
  zt::write_file(t / "tauri.log", std::string(6'000'000, 'a'));
  zt::write_file(t / "tauri.log.1", "older backup");
  log::RotatingLogFile f(t / "tauri.log", t / "tauri.log.1");
  ASSERT_TRUE(f.reopen());
  EXPECT_EQ(f.count(), 6'000'000u);
  ASSERT_TRUE(f.write("new record\n"));
  EXPECT_EQ(fs::file_size(t / "tauri.log.1"), 6'000'000u) << "the old backup is replaced";
  EXPECT_EQ(zt::read_file(t / "tauri.log"), "new record\n");
}

TEST(RotatingLogFile, WriteThatCrossesTheLimitStaysInTheFileUntilTheNextOne) {
  zt::TempDir t;
  log::RotatingLogFile f(t / "tauri.log", t / "tauri.log.1", 10);
  ASSERT_TRUE(f.reopen());
  ASSERT_TRUE(f.write("123456789"));
  ASSERT_TRUE(f.write("abcdef"));  // count 9 < 10: written whole, file ends above the limit
  EXPECT_FALSE(fs::exists(t / "tauri.log.1"));
  EXPECT_EQ(zt::read_file(t / "tauri.log"), "123456789abcdef");
  // The count is now 9 + 6 = 15, past the limit of 10, so this write rotates first.
  ASSERT_TRUE(f.write("next"));
  EXPECT_EQ(zt::read_file(t / "tauri.log.1"), "123456789abcdef");
  EXPECT_EQ(zt::read_file(t / "tauri.log"), "next");
}

TEST(RotatingLogFile, FailedReopenAfterRotationStopsFileLoggingQuietly) {
  zt::TempDir t;
  fs::create_directories(t / "logs");
  log::RotatingLogFile f(t / "logs" / "tauri.log", t / "logs" / "tauri.log.1", 4);
  ASSERT_TRUE(f.reopen());
  // Four bytes meet the limit of 4, which makes the next write attempt a rotation.
  ASSERT_TRUE(f.write("full"));
  // Replace the folder by a file: the rename fails and the reopen fails.
  fs::remove_all(t / "logs");
  zt::write_file(t / "logs", "not a folder");
  EXPECT_TRUE(f.write("lost")) << "the rest of the request counts as written";
  EXPECT_FALSE(f.has_file());
  EXPECT_EQ(f.count(), 0u);
  EXPECT_TRUE(f.write("dropped"));
}
