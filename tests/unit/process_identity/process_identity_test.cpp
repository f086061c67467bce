/*
 * Checks how a process is told apart from a later one with the same pid, and whether its program
 * belongs to a given tree. Parsing rules are tested on made-up proc folders and record files,
 * comparison and path rules on plain tables, and the last two tests then use real child processes.
 * An identity joins the boot id and the start ticks, while the start time in seconds serves as the
 * weaker fallback. A started child has to be killed and then waited for, because it stays visible
 * as a zombie between the two.
 */
#include "process_identity/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "spawn/child.hpp"
#include "test_env.hpp"
#include "util/text.hpp"

using namespace zelvo;
using namespace zelvo::process_identity;
namespace fs = std::filesystem;

namespace zelvo::process_identity {
// Prints just the field that goes with the kind, since the other one carries no meaning for that
// record.
void PrintTo(const RecordedProcessStart& r, std::ostream* os) {
  switch (r.kind) {
    case RecordedProcessStart::Kind::Identity: *os << "Identity(" << r.identity << ")"; break;
    case RecordedProcessStart::Kind::Seconds: *os << "Seconds(" << r.seconds << ")"; break;
    case RecordedProcessStart::Kind::Unknown: *os << "Unknown"; break;
  }
}
}  // namespace zelvo::process_identity

namespace {

// Builds a line in the layout of /proc/<pid>/stat. Counting the pid as field 1, the state is field
// 3 and ticks lands in field 22, the start time.
std::string stat_line(const std::string& comm, const std::string& state, const std::string& ticks) {
  return "42 (" + comm + ") " + state + " 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + ticks + " 12345 67\n";
}

// The rate is asked from the system and not fixed, because the expected seconds must be converted
// with the same rate as the tested ones.
double ticks_per_second() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The program has to act like sleep, as the copies made further down do. The 30 seconds bound how
// long a child survives if a test ends before stopping it.
spawn::Child spawn_sleep(const fs::path& program) {
  spawn::ChildCommand c(program);
  c.arg("30");
  auto child = spawn::spawn(c);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(child).value();
}

// The wait after the kill removes the process entry, which would otherwise remain as a zombie.
// Both results are ignored, since the child may already have ended.
void stop(spawn::Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

}  // namespace

TEST(ProcessIdentity, ReadFromAProcRoot) {
  struct Case {
    const char* what;
    std::optional<std::string> stat;  // none: no stat file
    std::string boot_id = "0f2a-boot\n";
    std::string proc_stat = "cpu  1 2 3\nbtime 1700000000\nprocesses 7\n";
    // Identity and start time are expected separately, because one can be missing while the other
    // is known.
    std::optional<std::string> identity;
    std::optional<double> start;
    bool zombie = false;
  };
  const double tck = ticks_per_second();
  // The command name may itself hold ") ", so fields are counted from the last closing
  // parenthesis. At 100 ticks per second, 4200 ticks after a boot at 1700000000 is a start at
  // 1700000042. Ticks are normalised in the identity, "+0042" to "42". A negative count gives no
  // identity but still a start time, and without a usable btime line it is the other way round.
  // "btime_x 5" must not pass for a btime line.
  const std::vector<Case> cases = {
      {"command name with spaces and parentheses", stat_line("a) b) c)", "S", "4200"), "0f2a-boot\n",
       "cpu  1 2 3\nbtime 1700000000\nprocesses 7\n", "linux:0f2a-boot:4200", 1700000000 + 4200 / tck},
      {"zombie", stat_line("sleep", "Z", "7"), "0f2a-boot\n", "btime 1700000000\n", "linux:0f2a-boot:7",
       1700000000 + 7 / tck, true},
      {"plus sign and leading zeros", stat_line("x", "R", "+0042"), " 0f2a-boot \n", "btime 10\n",
       "linux:0f2a-boot:42", 10 + 42 / tck},
      {"negative start ticks", stat_line("x", "S", "-5"), "b\n", "btime 10\n", std::nullopt, 10 - 5 / tck},
      {"too few fields", "42 (x) S 1 2 3\n", "b\n", "btime 10\n", std::nullopt, std::nullopt},
      {"no closing parenthesis", "42 x S 1 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 1 1\n", "b\n", "btime 10\n",
       std::nullopt, std::nullopt},
      {"empty boot id", stat_line("x", "S", "99"), " \n", "btime 10\n", std::nullopt, 10 + 99 / tck},
      {"no boot time line", stat_line("x", "S", "99"), "b\n", "cpu 1\nbtime_x 5\n", "linux:b:99", std::nullopt},
      {"unparsable boot time", stat_line("x", "S", "99"), "b\n", "btime 0x10\n", "linux:b:99", std::nullopt},
      {"no stat file", std::nullopt, "b\n", "btime 10\n", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    zt::TempDir proc;
    // With no stat file both readings must be empty and the process must not count as a zombie.
    if (k.stat) zt::write_file(proc / "42" / "stat", *k.stat);
    zt::write_file(proc / "sys" / "kernel" / "random" / "boot_id", k.boot_id);
    zt::write_file(proc / "stat", k.proc_stat);
    EXPECT_EQ(linux_process_identity_at(proc.path(), 42), k.identity) << k.what;
    const auto start = process_start_time_secs_at(proc.path(), 42);
    // Has to be an ASSERT: with equal presence proven, the comparison below may read both values.
    ASSERT_EQ(start.has_value(), k.start.has_value()) << k.what;
    if (start) {
      EXPECT_DOUBLE_EQ(*start, *k.start) << k.what;
    }
    EXPECT_EQ(is_zombie_at(proc.path(), 42), k.zombie) << k.what;
  }
}

TEST(ProcessIdentity, PidRecords) {
  struct Case {
    const char* what;
    std::string content;
    RecordedProcessStart expected;
  };
  using R = RecordedProcessStart;
  const std::vector<Case> cases = {
      {"identity on line 4", "123\n1000.5\nx\nlinux:0f2a:+0042\n", R::from_identity("linux:0f2a:42")},
      {"identity with blanks and carriage returns", "1\r\n2\r\n3\r\n  linux:ab:7 \r\n", R::from_identity("linux:ab:7")},
      {"empty boot id: line 2 decides", "1\n1000.5\n3\nlinux::42\n", R::from_seconds(1000.5)},
      {"four parts: line 2 decides", "1\n1000\n3\nlinux:a:b:42\n", R::from_seconds(1000)},
      {"other system: line 2 decides", "1\n 12.5 \n3\nmacos:a:42\n", R::from_seconds(12.5)},
      {"unparsable ticks: line 2 decides", "1\n7\n3\nlinux:a:4x\n", R::from_seconds(7)},
      {"exponent form", "1\n1e3\n", R::from_seconds(1000)},
      {"only one line", "1000\n", R::unknown()},
      {"infinite", "1\ninf\n", R::unknown()},
      {"not a number", "1\nNaN\n", R::unknown()},
      {"hexadecimal", "1\n0x10\n", R::unknown()},
      {"trailing text", "1\n10s\n", R::unknown()},
      {"empty line 2", "1\n\n", R::unknown()},
      {"invalid UTF-8", "1\n10\n3\nlinux:\xff:1\n", R::unknown()},
  };
  for (const auto& k : cases) {
    zt::TempDir tmp;
    zt::write_file(tmp / "record", k.content);
    EXPECT_EQ(recorded_pid_start_time(tmp / "record"), k.expected) << k.what;
  }
  // A missing file is treated like an unreadable record, with no error for the caller to handle.
  EXPECT_EQ(recorded_pid_start_time("/nonexistent/record"), R::unknown());
}

TEST(ProcessIdentity, RecordedStartMatches) {
  using R = RecordedProcessStart;
  struct Case {
    R recorded;
    std::optional<double> seconds;
    std::optional<std::string> identity;
    bool matches;
  };
  // Seconds may differ by up to 1 either way, so 1001 matches 1000 and 1001.5 does not. A missing
  // current value cannot disprove the record and counts as a match, while NaN is a value and
  // fails. For a recorded identity only the identity is compared, so the seconds 1.0 and 5000.0
  // play no part. An unknown record matches.
  const Case cases[] = {
      {R::from_seconds(1000.0), 1001.0, std::nullopt, true},
      {R::from_seconds(1000.0), 999.0, std::nullopt, true},
      {R::from_seconds(1000.0), 1001.5, std::nullopt, false},
      {R::from_seconds(1000.0), std::nullopt, "linux:x:1", true},
      {R::from_seconds(1000.0), std::nan(""), std::nullopt, false},
      {R::from_identity("linux:a:5"), 1.0, "linux:a:5", true},
      {R::from_identity("linux:a:5"), std::nullopt, std::nullopt, true},
      {R::from_identity("linux:a:5"), 5000.0, "linux:b:5", false},
      {R::unknown(), 1.0, "linux:b:5", true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(recorded_start_matches(k.recorded, k.seconds, k.identity), k.matches)
        << ::testing::PrintToString(k.recorded);
}

TEST(ProcessIdentity, PathRules) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // Paths are compared part by part without regard to case, also beyond ASCII, so quarnox is not
  // inside quarno. Doubled slashes, "." and a trailing slash are ignored, but ".." is not
  // resolved: "/a/../b" is not within "/b". An empty root contains everything.
  const Case cases[] = {
      {"/home/u/Quarno/bin", "/home/u/quarno", true},
      {"/home/u/quarno", "/home/u/quarno/bin", false},
      {"/home/u/quarno", "/home/u/quarno", true},
      {"/home/u/quarnox", "/home/u/quarno", false},
      {"/home//u/./quarno/", "/home/u/quarno", true},
      {"/anything", "", true},
      {"relative/x", "/relative", false},
      {"/a/../b", "/b", false},
      {"/Ä/x", "/ä", true},
  };
  for (const auto& k : cases) EXPECT_EQ(path_is_within(k.path, k.root), k.within) << k.path << " in " << k.root;

  // Drops the Windows verbatim prefix. For a network share the UNC part has to become two leading
  // backslashes again, or the path would no longer name a share.
  EXPECT_EQ(simplified("\\\\?\\C:\\q\\python.exe"), fs::path("C:\\q\\python.exe"));
  EXPECT_EQ(simplified("\\\\?\\UNC\\server\\share"), fs::path("\\\\server\\share"));
  EXPECT_EQ(simplified("/usr/bin/python3"), fs::path("/usr/bin/python3"));
}

TEST(ProcessIdentity, InterpretersOfATree) {
  zt::TempDir tmp;
  const fs::path base = tmp / "base", tree = tmp / "tree";
  zt::write_file(base / "python3", "");
  zt::write_file(base / "python3.12", "");
  fs::create_directories(tree / "zelvo_quarno" / "bin");
  // The environment's python is only a link to the base interpreter, so it must lead to
  // base/python3 and not appear as an entry of its own.
  fs::create_symlink(base / "python3", tree / "zelvo_quarno" / "bin" / "python");
  // The first home line names a missing folder. It must not leave the base unresolved while the
  // other line leads to real interpreters.
  zt::write_file(tree / "zelvo_quarno" / "pyvenv.cfg",
                 "home = /nonexistent\nhome = " + base.string() + "\nversion_info = 3.12.4\ninclude = x\n");

  auto found = interpreters_of(tree);
  EXPECT_EQ(found.interpreters, (std::vector<fs::path>{base / "python3", base / "python3.12"}));
  EXPECT_FALSE(found.unresolved_base);

  // A second environment without "home" leaves the base unresolved.
  zt::write_file(tree / ".venv" / "pyvenv.cfg", "version_info = 3.11\n");
  // One unresolved environment sets the flag for the whole tree, but the two interpreters already
  // found through the other are kept.
  found = interpreters_of(tree);
  EXPECT_EQ(found.interpreters.size(), 2u);
  EXPECT_TRUE(found.unresolved_base);

  // So does a configuration that cannot be read, or a home without interpreters.
  zt::TempDir other;
  fs::create_directories(other / ".venv");
  EXPECT_TRUE(interpreters_of(other.path()).unresolved_base);
  // The folder named here is never created, so the configuration is readable and still yields no
  // interpreter.
  zt::write_file(other / ".venv" / "pyvenv.cfg", "home = " + (other / "empty").string() + "\n");
  EXPECT_TRUE(interpreters_of(other.path()).unresolved_base);

  zt::TempDir bare;
  // A tree without any environment has no base to look for. That is different from an unresolved
  // one, so the flag stays off.
  const auto none = interpreters_of(bare.path());
  EXPECT_TRUE(none.interpreters.empty());
  EXPECT_FALSE(none.unresolved_base);
}

TEST(ProcessIdentity, LiveProcess) {
  const auto boot = zt::read_file("/proc/sys/kernel/random/boot_id");
  if (util::trim_unicode_ws(boot).empty()) GTEST_SKIP() << "no boot id on this system";

  // Taken before the spawn, so the child's start can only be at or after this moment apart from
  // rounding.
  const double spawned_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  spawn::Child child = spawn_sleep("/bin/sleep");
  const auto pid = static_cast<std::uint32_t>(child.pid());

  const std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
  // Skips past the last ')' and the blank after it, so the first field read is the state, field 3.
  // The twentieth read is then field 22, the start ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  EXPECT_EQ(linux_process_identity(pid), "linux:" + std::string(util::trim_unicode_ws(boot)) + ":" + field);
  const auto start = process_start_time_secs(pid);
  ASSERT_TRUE(start.has_value());
  // The margin covers the time the spawn takes and the boot time, which the system gives in whole
  // seconds.
  EXPECT_NEAR(*start, spawned_at, 2.0);
  EXPECT_FALSE(is_zombie(pid));

  ASSERT_TRUE(child.kill(SIGKILL).ok());
  // The signal may take effect after kill has returned, so the state is polled. The child remains
  // a zombie until the wait below collects it, which makes this check reliable.
  EXPECT_TRUE(zt::eventually([&] { return is_zombie(pid); }));
  ASSERT_TRUE(child.wait().ok());
  EXPECT_FALSE(is_zombie(pid));
  EXPECT_EQ(linux_process_identity(pid), std::nullopt);
  EXPECT_EQ(process_start_time_secs(pid), std::nullopt);
  // The root "/" contains any absolute path, so Unknown can only come from the process being gone.
  EXPECT_EQ(origin_of(pid, "/", {}), ProcessOrigin::Unknown);
}

TEST(ProcessIdentity, OriginOfLiveProcesses) {
  zt::TempDir tmp;
  const fs::path tree = tmp / "tree", base = tmp / "base";
  fs::create_directories(tree / "bin");
  fs::create_directories(base);
  // Real copies are needed, because the executable of a running process is reported with links
  // resolved, and a link would lead back to /bin/sleep. The second copy is named python3 so that
  // it is found as an interpreter of base.
  fs::copy_file("/bin/sleep", tree / "bin" / "sleep");
  fs::copy_file("/bin/sleep", base / "python3");
  fs::permissions(tree / "bin" / "sleep", fs::perms::owner_all);
  fs::permissions(base / "python3", fs::perms::owner_all);

  {
    spawn::Child inside = spawn_sleep(tree / "bin" / "sleep");
    EXPECT_EQ(origin_of(inside.pid(), tree, interpreters_of(tree)), ProcessOrigin::InsideTree);
    stop(inside);
  }
  spawn::Child outside = spawn_sleep("/bin/sleep");
  // The tree has no pyvenv.cfg yet, so no base is unresolved and a program elsewhere is plainly
  // outside.
  EXPECT_EQ(origin_of(outside.pid(), tree, interpreters_of(tree)), ProcessOrigin::Outside);

  // Without "home" any outside executable may be the tree's interpreter.
  zt::write_file(tree / ".venv" / "pyvenv.cfg", "version_info = 3.12.1\n");
  // The same process now gets another answer, as interpreters_of reads the tree afresh and reports
  // an unresolved base. Doubt is settled in favour of the tree.
  EXPECT_EQ(origin_of(outside.pid(), tree, interpreters_of(tree)), ProcessOrigin::TreeInterpreter);
  stop(outside);

  zt::write_file(tree / ".venv" / "pyvenv.cfg", "home = " + base.string() + "\n");
  const auto interpreters = interpreters_of(tree);
  // Must be false, or the check below would pass for any outside program and prove nothing about
  // base/python3.
  EXPECT_FALSE(interpreters.unresolved_base);
  spawn::Child interpreter = spawn_sleep(base / "python3");
  EXPECT_EQ(origin_of(interpreter.pid(), tree, interpreters), ProcessOrigin::TreeInterpreter);
  stop(interpreter);
}
