#include "diagnostics/phase_log_scan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <fmt/format.h>

#include "diag_test_util.hpp"
#include "diagnostics/state.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;
namespace fs = std::filesystem;

namespace {

std::string header(std::string_view flow, std::string_view attempt, std::uint64_t started, std::uint64_t index = 1) {
  return fmt::format("# Zelvo diagnostics phase log\ndiag_schema=1\nflow={}\nsegment_index={}\nstarted_at_ms={}\n"
                     "attempt_id={}\n--- log ---\n[1][meta] x\n",
                     flow, index, started, attempt);
}

void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  const auto tp = fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(ms)));
  fs::last_write_time(p, tp);
}

std::map<std::string, PhaseLogMeta> by_name(const std::vector<PhaseLogMeta>& metas) {
  std::map<std::string, PhaseLogMeta> out;
  for (const auto& m : metas) out[m.path.filename().string()] = m;
  return out;
}

}  // namespace

TEST(PhaseLogScan, MissingFolderWarns) {
  zt::TempDir dir;
  std::vector<std::string> warnings;
  EXPECT_TRUE(scan_phase_logs_in_dir(dir / "nope", warnings).empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"phase log dir unavailable: No such file or directory (os error 2)"});
}

TEST(PhaseLogScan, HeaderAndNameFallbacks) {
  zt::TempDir dir;
  const fs::path d = dir.path();
  zt::write_file(d / "install-install-1-2-s01.log", header("install", "install-1-2", 500));
  zt::write_file(d / "update-update-9-3-s02.log", "# Zelvo diagnostics phase log\ndiag_schema=1\nflow=update\n");
  set_mtime_ms(d / "update-update-9-3-s02.log", 777000);
  zt::write_file(d / "install-install-4-4-s09.log",
                 "flow=install\nsegment_index=+7\n started_at_ms = 8 \nattempt_id=install-4-4\n--- log ---\n");
  zt::write_file(d / "install-install-5-5-s05.log", "flow=install\nsegment_index=-7\nstarted_at_ms=18446744073709551616\n");
  set_mtime_ms(d / "install-install-5-5-s05.log", 3000);
  std::string long_header = "flow=update\n";
  for (int i = 0; i < 31; ++i) long_header += "filler=" + std::to_string(i) + "\n";
  long_header += "attempt_id=hidden\n";
  zt::write_file(d / "update-update-6-6-s01.log", long_header);
  zt::write_file(d / "repair-repair-1-2-install-install-3-4-s01.log", "# Zelvo diagnostics phase log\n");
  zt::write_file(d / "repair-repair-7-7-x-s01.log", "");
  zt::write_file(d / "backend-backend-1-1-s01.log", "flow=backend\nattempt_id=backend-from-attempt\n");
  zt::write_file(d / "install-.log", "");
  zt::write_file(d / "notes.txt", "flow=install\nattempt_id=x\n");
  fs::create_symlink(d / "install-install-1-2-s01.log", d / "install-install-8-8-s01.log");

  std::vector<std::string> warnings;
  auto metas = by_name(scan_phase_logs_in_dir(d, warnings));
  struct Expect {
    const char* name;
    const char* flow;
    const char* group_key;
    std::uint64_t segment;
    std::uint64_t started;
  };
  const Expect cases[] = {
      {"install-install-1-2-s01.log", "install", "install:install-1-2", 1, 500},
      {"update-update-9-3-s02.log", "update", "update:update-9-3", 2, 777000},
      {"install-install-4-4-s09.log", "install", "install:install-4-4", 7, 8},
      {"install-install-5-5-s05.log", "install", "install:install-5-5", 5, 3000},
      {"update-update-6-6-s01.log", "update", "update:update-6-6", 1, 0},
      {"repair-repair-1-2-install-install-3-4-s01.log", "repair", "repair:repair-1-2", 1, 0},
      {"repair-repair-7-7-x-s01.log", "repair", "repair:repair-7-7", 1, 0},
      {"backend-backend-1-1-s01.log", "backend", "backend:backend-from-attempt", 1, 0},
  };
  EXPECT_EQ(metas.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(metas.count(c.name));
    const auto& m = metas[c.name];
    EXPECT_EQ(m.flow, c.flow);
    EXPECT_EQ(m.group_key, c.group_key);
    EXPECT_EQ(m.segment_index, c.segment);
    if (c.started) {
      EXPECT_EQ(m.started_at_ms, c.started);
    }
    EXPECT_GT(m.mtime_ms, 0u);
  }
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "could not reconstruct phase log metadata: " + (d / "install-.log").string(),
                          "ignored phase log symlink: " + (d / "install-install-8-8-s01.log").string(),
                      }));
}

TEST(PhaseLogScan, NameRules) {
  EXPECT_EQ(attempt_from_filename("install-install-12-3-s01.log", "install"), "install-12-3");
  EXPECT_EQ(attempt_from_filename("install-install-12-3-s01.log", "update"), std::nullopt);
  EXPECT_EQ(attempt_from_filename("install-install-12-3.log", "install"), std::nullopt);
  EXPECT_EQ(attempt_from_filename("install-install-12-3-s01.txt", "install"), std::nullopt);
  EXPECT_EQ(repair_group_from_filename("repair-repair-1-2-install-install-3-4-s01.log"), "repair-1-2");
  EXPECT_EQ(repair_group_from_filename("repair-g-update-update-1-s01.log"), "g");
  EXPECT_EQ(repair_group_from_filename("repair-a-b-s01.log"), "a");
  EXPECT_EQ(repair_group_from_filename("repair-ab-s01.log"), std::nullopt);
  EXPECT_EQ(repair_group_from_filename("repair-.log"), std::nullopt);
  for (const char* yes : {"install-x.log", "update-.log", "repair-x.log", "backend-x.log"}) EXPECT_TRUE(is_phase_log_name(yes)) << yes;
  for (const char* no : {"install.log", "server-x.log", "install-x.txt", ".log", "backend-x.log.1"})
    EXPECT_FALSE(is_phase_log_name(no)) << no;
  EXPECT_EQ(parse_phase_log_number("+7"), 7u);
  EXPECT_EQ(parse_phase_log_number("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-7", "7a", "18446744073709551616", " 7"}) EXPECT_EQ(parse_phase_log_number(bad), std::nullopt) << bad;
}

TEST(PhaseLogScan, LatestDiskGroup) {
  auto meta = [](std::string flow, std::string key, std::uint64_t started, std::uint64_t mtime, std::uint64_t seg,
                 std::string path) { return PhaseLogMeta{path, flow, key, seg, started, mtime}; };
  const std::vector<PhaseLogMeta> metas = {
      meta("install", "install:a", 10, 20, 1, "/l/a1"), meta("install", "install:b", 10, 20, 2, "/l/b2"),
      meta("install", "install:b", 10, 20, 1, "/l/b1"), meta("update", "update:z", 99, 99, 1, "/l/z"),
      meta("install", "install:c", 10, 19, 1, "/l/c"),
  };
  auto latest = latest_disk_group(metas, "install");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, "install:b");  // a tie goes to the greater key
  ASSERT_EQ(latest->second.size(), 2u);
  EXPECT_EQ(latest->second[0].path, "/l/b1");
  EXPECT_EQ(latest->second[1].path, "/l/b2");
  EXPECT_FALSE(latest_disk_group(metas, "backend"));
}

TEST(PhaseLogScan, RetentionKeepsFiveGroupsAndNeverTouchesStrangers) {
  zt::TempDir dir;
  zt::TempDir other;
  const fs::path d = dir.path();
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "install-" + std::to_string(i) + "-1";
    zt::write_file(d / ("install-" + id + "-s01.log"), header("install", id, 1000 * i));
    zt::write_file(d / ("install-" + id + "-s02.log"), header("install", id, 1000 * i, 2));
    set_mtime_ms(d / ("install-" + id + "-s01.log"), 1000 * i);
    set_mtime_ms(d / ("install-" + id + "-s02.log"), 1000 * i);
  }
  zt::write_file(d / "update-update-0-1-s01.log", header("update", "update-0-1", 1));
  zt::write_file(d / "install-notes.txt", "flow=install\nattempt_id=install-0-0\n");
  zt::write_file(other / "install-install-0-9-s01.log", header("install", "install-0-9", 1));
  fs::create_symlink(other / "install-install-0-9-s01.log", d / "install-install-0-9-s01.log");

  // The oldest group is the caller's own: only one of the two excess groups goes.
  cleanup_retention(d, "install", "install:install-1-1");
  EXPECT_TRUE(fs::exists(d / "install-install-1-1-s01.log"));
  EXPECT_FALSE(fs::exists(d / "install-install-2-1-s01.log"));
  EXPECT_FALSE(fs::exists(d / "install-install-2-1-s02.log"));
  for (int i = 3; i <= 7; ++i) EXPECT_TRUE(fs::exists(d / ("install-install-" + std::to_string(i) + "-1-s01.log")));
  EXPECT_TRUE(fs::exists(d / "update-update-0-1-s01.log"));
  EXPECT_TRUE(fs::exists(d / "install-notes.txt"));
  EXPECT_TRUE(fs::is_symlink(d / "install-install-0-9-s01.log"));
  EXPECT_TRUE(fs::exists(other / "install-install-0-9-s01.log"));

  // Deleting refuses foreign names, links and files outside the folder.
  safe_delete_phase_log(d, d / "install-notes.txt");
  safe_delete_phase_log(d, d / "install-install-0-9-s01.log");
  safe_delete_phase_log(d, other / "install-install-0-9-s01.log");
  EXPECT_TRUE(fs::exists(d / "install-notes.txt"));
  EXPECT_TRUE(fs::is_symlink(d / "install-install-0-9-s01.log"));
  EXPECT_TRUE(fs::exists(other / "install-install-0-9-s01.log"));
  safe_delete_phase_log(d, d / "install-install-3-1-s01.log");
  EXPECT_FALSE(fs::exists(d / "install-install-3-1-s01.log"));
}

TEST(PhaseLogScan, NewAttemptKeepsFiveOlderGroups) {
  zt::TempDir home;
  const fs::path logs = home / ".zelvo-ai/quarno/logs";
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "install-" + std::to_string(i) + "-1";
    zt::write_file(logs / ("install-" + id + "-s01.log"), header("install", id, 1000 * i));
    set_mtime_ms(logs / ("install-" + id + "-s01.log"), 1000 * i);
  }
  diag_test::with_home(home.path(), [&] {
    auto snap = DiagnosticsSnapshot::create_for_app();
    AttemptLog log = begin_attempt(*snap, "install", std::nullopt, std::nullopt);
    std::vector<std::string> warnings;
    std::set<std::string> groups;
    for (const auto& m : scan_phase_logs_in_dir(logs, warnings)) groups.insert(m.group_key);
    EXPECT_EQ(groups, (std::set<std::string>{"install:install-3-1", "install:install-4-1", "install:install-5-1",
                                             "install:install-6-1", "install:install-7-1",
                                             "install:" + log.attempt_id}));
  });
}

TEST(PhaseLogScan, LogRoots) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    EXPECT_EQ(log_roots(), std::vector<fs::path>{home / ".zelvo-ai/quarno"});
    fs::create_directories(home / ".zelvo-ai/quarno");
    fs::create_directories(home / "chosen");
    zt::write_file(home / ".zelvo-ai/desktop_quarno_home", (home / "chosen").string());
    EXPECT_EQ(log_roots(), (std::vector<fs::path>{home / "chosen", home / ".zelvo-ai/quarno"}));
  });
}
