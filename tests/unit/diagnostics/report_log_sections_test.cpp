/*
 * Checks how log files are quoted into the diagnostics report. Most tests write small files into a
 * temporary folder, pass them through append_tail_section_capped by way of tail_of, and compare
 * the header fields, the quoted lines and the collected warnings. The others look at the choice of
 * the newest server logs, at the footer, and at append_log_sections, which combines attempts held
 * in memory with files found on disk. Warnings go into a vector the caller passes in, so a test
 * that reuses one vector sees what earlier calls added.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>

#include "diag_test_util.hpp"
#include "diagnostics/report.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;
namespace fs = std::filesystem;

namespace {

// A quoted block taken apart. When no fenced block follows the header, as for a refused file,
// lines stays empty and only header and warnings carry the result.
struct Tail {
  std::string header;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

// Quotes `path` and splits the block into its header line and fenced lines.
Tail tail_of(const fs::path& path, std::size_t max_lines = 1000, std::size_t max_bytes = 204800) {
  std::string report;
  Tail t;
  append_tail_section_capped(report, path, "label", "src", max_lines, max_bytes, t.warnings);
  const std::size_t nl = report.find('\n');
  t.header = report.substr(0, nl);
  const std::string open = "```text\n";
  if (report.compare(nl + 1, open.size(), open) == 0) {
    // The 5 is the length of the closing "\n```\n", which the check below confirms. The last log
    // line therefore arrives here without its newline.
    const std::string body = report.substr(nl + 1 + open.size(), report.size() - (nl + 1 + open.size()) - 5);
    EXPECT_TRUE(report.ends_with("\n```\n"));
    std::size_t pos = 0;
    // Each piece is stored before the end is tested, so an empty body still gives one empty string
    // and not an empty vector.
    for (;;) {
      const std::size_t e = body.find('\n', pos);
      t.lines.push_back(body.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
      if (e == std::string::npos) break;
      pos = e + 1;
    }
  }
  return t;
}

// The leading space in the search keeps a key from matching the end of a longer one, but it also
// means the first field of the header cannot be found. A value ends at the next space, so a text
// of several words comes back as its first word. For the last field find gives npos, and substr
// then runs to the end.
std::string field(const std::string& header, const std::string& key) {
  const std::size_t at = header.find(" " + key + "=");
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + key.size() + 2;
  return header.substr(start, header.find(' ', start) - start);
}

// File times use their own clock, so the Unix milliseconds are converted first. Explicit times
// make the order of files independent of how fast the test writes them.
void set_log_mtime_ms(const fs::path& p, std::int64_t ms) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

}  // namespace

TEST(ReportLogSections, TailWindows) {
  zt::TempDir dir;
  const fs::path d = dir.path();

  zt::write_file(d / "small", "0123456789");
  auto t = tail_of(d / "small");
  EXPECT_EQ(field(t.header, "size_bytes"), "10");
  EXPECT_EQ(field(t.header, "included_bytes"), "10");
  EXPECT_EQ(field(t.header, "included_lines"), "1");
  EXPECT_EQ(field(t.header, "truncated"), "false");
  EXPECT_EQ(t.lines, std::vector<std::string>{"0123456789"});

  zt::write_file(d / "empty", "");
  t = tail_of(d / "empty");
  EXPECT_EQ(field(t.header, "included_lines"), "0");
  EXPECT_EQ(t.lines, std::vector<std::string>{""});

  // 300,000 bytes whose byte 95,199 ends a line: reading starts there, so the
  // line starting at the window loses nothing.
  std::string big(95199, 'a');
  big += '\n';
  big += "first-window-line\n";
  while (big.size() < 300000) big += std::string(299, 'f') + "\n";
  // The filler loop overshoots to 300,118 bytes; cutting back gives a round size. The window then
  // begins at 300,000 - 204,800 = 95,200, the index of the first byte of "first-window-line".
  big.resize(300000);
  zt::write_file(d / "big", big);
  t = tail_of(d / "big");
  EXPECT_EQ(field(t.header, "included_bytes"), "204800");
  EXPECT_EQ(field(t.header, "truncated"), "true");
  ASSERT_GE(t.lines.size(), 2u);
  // The marker is an extra line in front of the text. It is not part of included_bytes, which is
  // exactly the window size here.
  EXPECT_EQ(t.lines[0], "[tail truncated to last 204800 bytes]");
  EXPECT_EQ(t.lines[1], "first-window-line");

  // Shifted by one and by two bytes, the window starts on a line end or
  // inside a line: what comes before the next line start is dropped.
  zt::write_file(d / "big2", "x" + big.substr(0, 299999));
  t = tail_of(d / "big2");
  EXPECT_EQ(t.lines[1], "first-window-line");
  // The newline now sits at index 95,200, the first byte of the window, so one byte is dropped. In
  // big3 it sits at 95,201, and the byte before it goes too.
  EXPECT_EQ(field(t.header, "included_bytes"), "204799");
  zt::write_file(d / "big3", "yy" + big.substr(0, 299998));
  t = tail_of(d / "big3");
  EXPECT_EQ(t.lines[1], "first-window-line");
  EXPECT_EQ(field(t.header, "included_bytes"), "204798");

  std::string many;
  // Each line takes 12 bytes, 18,000 in all, so the byte limit is not reached and only the line
  // limit cuts.
  for (int i = 0; i < 1500; ++i) many += fmt::format("line {:05}\r\n", i);
  zt::write_file(d / "many", many);
  t = tail_of(d / "many");
  // included_lines counts the marker as well: 1000 kept lines plus one. The first kept line is
  // number 1500 - 1000 = 500.
  EXPECT_EQ(field(t.header, "included_lines"), "1001");
  ASSERT_EQ(t.lines.size(), 1001u);
  EXPECT_EQ(t.lines[0], "[tail truncated to last 1000 lines]");
  EXPECT_EQ(t.lines[1], "line 00500");  // CR LF endings lose their CR
  EXPECT_EQ(t.lines.back(), "line 01499");

  // Over both limits: only the lines marker remains in front.
  t = tail_of(d / "many", 5, 100);
  // The last 100 bytes hold 8 whole lines of 12 bytes, still more than 5, so the line limit cuts a
  // second time. The result is the marker and 5 lines.
  EXPECT_EQ(t.lines[0], "[tail truncated to last 5 lines]");
  EXPECT_EQ(t.lines.size(), 6u);
  EXPECT_EQ(t.lines.back(), "line 01499");

  // The two-byte character covers indexes 16,383 and 16,384, so a cut after 16,384 bytes would
  // split it. The expected line stops before the character.
  zt::write_file(d / "long", std::string(16383, 'l') + "\u00E9tail\n");
  t = tail_of(d / "long");
  EXPECT_EQ(t.lines, std::vector<std::string>{std::string(16383, 'l') + " [line truncated]"});

  // The byte 0xFF cannot occur in UTF-8, and the expected text has U+FFFD (EF BF BD) in its place.
  zt::write_file(d / "bad", "ok\xff\n");
  t = tail_of(d / "bad");
  EXPECT_EQ(t.lines, std::vector<std::string>{"ok\xEF\xBF\xBD"});
}

TEST(ReportLogSections, RefusalsBecomeUnavailableLinesAndWarnings) {
  zt::TempDir dir;
  zt::write_file(dir / "real", "x\n");
  // The target is an ordinary readable file, so the refusal can only come from the link itself.
  fs::create_symlink(dir / "real", dir / "tauri.log");
  auto t = tail_of(dir / "tauri.log");
  EXPECT_EQ(t.header, "file=" + (dir / "tauri.log").string() + " label=label source=src unavailable=refusing to read symlink");
  EXPECT_EQ(t.warnings, std::vector<std::string>{(dir / "tauri.log").string() + " unavailable: refusing to read symlink"});

  t = tail_of(dir / "missing");
  EXPECT_EQ(t.header, "file=" + (dir / "missing").string() +
                          " label=label source=src unavailable=No such file or directory (os error 2)");
  EXPECT_EQ(t.warnings.size(), 1u);
}

TEST(ReportLogSections, NamedPipeDoesNotHang) {
  zt::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "tauri.log").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The child process keeps such a hang away from the other tests.
  const int status = zt::run_in_child([&] {
    alarm(10);  // a hang ends the child with SIGALRM and fails the test
    auto t = tail_of(dir / "tauri.log");
    // field stops at the first space, so this compares just the first word of the reason.
    EXPECT_EQ(field(t.header, "unavailable"), "not");
    EXPECT_EQ(t.warnings.size(), 1u);
  });
  EXPECT_EQ(status, 0);
}

TEST(ReportLogSections, NewestServerLogs) {
  zt::TempDir dir;
  const fs::path d = dir.path();
  std::vector<std::string> warnings;
  // A folder that does not exist gives an empty list and no warning.
  EXPECT_TRUE(newest_server_logs_in(d / "missing", warnings).empty());
  EXPECT_TRUE(warnings.empty());

  // The times follow neither the name order nor the writing order, so only sorting by time gives
  // b, then c. Only two logs are returned, which leaves out the oldest, a.
  for (auto [name, ms] : {std::pair{"server-a.log", 1000}, {"server-b.log", 3000}, {"server-c.log", 2000}}) {
    zt::write_file(d / name, "x\n");
    set_log_mtime_ms(d / name, ms);
  }
  // This name and the next do not fit the server-*.log pattern and are passed over without a
  // warning. The one with a backtick fits, but its warning names only the folder.
  zt::write_file(d / "server-x.txt", "");
  zt::write_file(d / "server.log", "");
  zt::write_file(d / "server-`x.log", "");
  fs::create_symlink(d / "server-a.log", d / "server-link.log");
  fs::create_directory(d / "server-dir.log");
  EXPECT_EQ(newest_server_logs_in(d, warnings), (std::vector<fs::path>{d / "server-b.log", d / "server-c.log"}));
  // Directory iteration has no fixed order, so the warnings are sorted before they are compared.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "ignored backend session log symlink: " + (d / "server-link.log").string(),
                          "ignored backend session log with an unprintable name in " + d.string(),
                          "ignored non-regular backend session log: " + (d / "server-dir.log").string(),
                      }));
}

TEST(ReportLogSections, FooterWarningsCap) {
  std::vector<std::string> warnings;
  // Of w0 to w149 the first 100 are listed, up to w99, and the other 50 appear only as a count.
  for (int i = 0; i < 150; ++i) warnings.push_back("w" + std::to_string(i));
  const std::string footer = render_footer(warnings, 3);
  EXPECT_NE(footer.find("- w99\n- omitted 50 additional warnings\n"), std::string::npos);
  EXPECT_EQ(footer.find("- w100\n"), std::string::npos);
  EXPECT_NE(footer.find("\nredaction_replacements=3\n"), std::string::npos);
  EXPECT_TRUE(render_footer({}, 0).starts_with("\n== Collection warnings ==\nnone\n\n== Redaction/omission summary ==\n"));
}

TEST(ReportLogSections, LiveGroupsAndDiskFallback) {
  zt::TempDir home;
  const fs::path logs = home / ".zelvo-ai/quarno/logs";
  // The install attempt in the history below must win over this file, so "old install" may not
  // show up. No update is in the history, so the update file is picked up from disk instead.
  zt::write_file(logs / "install-install-1-1-s01.log", "flow=install\nattempt_id=install-1-1\n--- log ---\nold install\n");
  zt::write_file(logs / "update-update-2-2-s01.log", "flow=update\nattempt_id=update-2-2\n--- log ---\nold update\n");
  zt::write_file(logs / "live.log", "live line\n");
  diag_test::with_home(home.path(), [&] {
    DiagnosticsHistory h;
    AttemptSummary install;
    install.attempt_id = "install-9-9";
    install.log_segments = {logs / "live.log"};
    h.install = install;
    BackendSummary backend;
    backend.backend_kind = "attached_external";
    h.backend = backend;
    std::string report;
    std::vector<std::string> warnings;
    append_log_sections(report, h, warnings);
    EXPECT_NE(report.find("\n-- phase_log_group label=install:install-9-9 source=live-state --\n"), std::string::npos);
    EXPECT_NE(report.find("live line"), std::string::npos);
    EXPECT_EQ(report.find("old install"), std::string::npos);
    EXPECT_NE(report.find("\n-- phase_log_group label=update:update-2-2 source=disk-fallback --\n"
                          "note=reconstructed from phase-log headers/filenames\n"),
              std::string::npos);
    EXPECT_NE(report.find("old update"), std::string::npos);
    EXPECT_NE(report.find("\n-- phase_log_group label=backend:attached_external source=live-state --\n"
                          "note=Tauri does not own attached/external backend process logs\n"),
              std::string::npos);
    EXPECT_NE(report.find("backend_session_logs=unavailable searched=" + (logs / "server").string() + "\n"),
              std::string::npos);
    // Missing app logs of the first root are quoted as unavailable, with warnings.
    EXPECT_EQ(warnings.size(), 2u);
  });
}
