/*
 * Checks which desktop opener is started for a path, with which arguments, and in what
 * environment. Each launch test points PATH at a temporary folder, most of them filled with stub
 * openers, and calls open_detached. Where a stub runs, the test waits for the record it writes to
 * $ZT_RECORD, which holds its name, arguments, ids and environment in that order. The variables
 * are set inside run_in_child, so they don't reach other tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "spawn/open_detached.hpp"
#include "process_inspect.hpp"
#include "test_env.hpp"
#include "util/os_error.hpp"

using namespace zelvo;
using namespace zelvo::spawn;
namespace fs = std::filesystem;

namespace {

// An opener stub: records its name, arguments, pid, parent, session and
// environment in $ZT_RECORD (written under another name first, then moved,
// so a reader never sees half a record). Only absolute programs: its PATH is
// the stub folder alone.
void write_opener(const fs::path& dir, const std::string& name) {
  pt::write_script(dir / name,
                   "{ printf '%s\\n' \"${0##*/}\" \"$@\"\n"
                   "  set -- $(/bin/cat /proc/$$/stat)\n"
                   "  echo \"ids $1 $4 $6\"\n"
                   "  /usr/bin/env; } > \"$ZT_RECORD.part\"\n"
                   "/bin/mv \"$ZT_RECORD.part\" \"$ZT_RECORD\"\n");
}

// The lines keep the record's order, so tests can index the name and arguments. The ids stay 0 if
// there was no ids line.
struct Record {
  std::vector<std::string> lines;
  pid_t pid = 0, ppid = 0, sid = 0;
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

Record wait_for_record(const fs::path& path) {
  Record r;
  // On a timeout the record comes back empty, which is why tests check the number of lines before
  // indexing them.
  if (!zt::eventually([&] { return fs::exists(path); }, 10000)) {
    ADD_FAILURE() << "the opener never ran";
    return r;
  }
  std::istringstream in(zt::read_file(path));
  for (std::string line; std::getline(in, line);) {
    // The numbers start after the four characters of "ids "; the line itself is kept in the list
    // too.
    if (line.rfind("ids ", 0) == 0) std::istringstream(line.substr(4)) >> r.pid >> r.ppid >> r.sid;
    r.lines.push_back(line);
  }
  return r;
}

}  // namespace

TEST(OpenDetached, FallsBackToTheNextOpenerAndDetachesIt) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              const fs::path stubs = tmp / "stubs", record = tmp / "record";
              fs::create_directories(stubs);
              // Only gio exists here, so xdg-open, which is tried first, can't start and the next
              // opener gets its turn.
              write_opener(stubs, "gio");
              ::setenv("PATH", stubs.c_str(), 1);
              ::setenv("ZT_RECORD", record.c_str(), 1);
              ::unsetenv("APPIMAGE");

              ASSERT_TRUE(open_detached("/some/file.txt").ok());
              const Record r = wait_for_record(record);
              ASSERT_GE(r.lines.size(), 3u);
              EXPECT_EQ(r.lines[0], "gio");
              EXPECT_EQ(r.lines[1], "open");
              EXPECT_EQ(r.lines[2], "/some/file.txt");
              EXPECT_NE(r.ppid, ::getpid());
              // Being the leader of its own session shows that the opener was detached and not
              // just started.
              EXPECT_EQ(r.sid, r.pid);
              EXPECT_NE(r.sid, ::getsid(0));
            }),
            0);
}

TEST(OpenDetached, DashPathIsNotReadAsAnOption) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              const fs::path stubs = tmp / "stubs", record = tmp / "record";
              fs::create_directories(stubs);
              // Both openers exist, so the order decides and xdg-open gets the path.
              write_opener(stubs, "xdg-open");
              write_opener(stubs, "gio");
              ::setenv("PATH", stubs.c_str(), 1);
              ::setenv("ZT_RECORD", record.c_str(), 1);
              ASSERT_TRUE(open_detached("-x").ok());
              const Record r = wait_for_record(record);
              ASSERT_GE(r.lines.size(), 2u);
              EXPECT_EQ(r.lines[0], "xdg-open");
              // "./-x" names the same file relative to the working folder but no longer starts
              // with a dash.
              EXPECT_EQ(r.lines[1], "./-x");
            }),
            0);
  const auto commands = opener_commands("/a");
  std::vector<std::string> first_args;
  // front() needs at least one argument, and every opener has one: the path itself, the word open,
  // or the "--" that ends the options.
  for (const auto& c : commands) first_args.push_back(c.program().string() + " " + c.arguments().front());
  EXPECT_EQ(first_args, (std::vector<std::string>{"xdg-open /a", "gio open", "gnome-open /a", "kde-open6 --",
                                                  "kde-open5 --", "kde-open --"}));
}

TEST(OpenDetached, NoOpenerGivesTheLastStartError) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              ::setenv("PATH", tmp.path().c_str(), 1);
              // PATH holds an empty folder, so every opener fails with ENOENT and that error is
              // returned.
              auto r = open_detached("/some/file");
              ASSERT_FALSE(r.ok());
              EXPECT_EQ(r.error(), util::os_error_text(ENOENT));
            }),
            0);
}

TEST(OpenDetached, OpenerFromTheBundleSeesTheHostEnvironment) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              const fs::path stubs = tmp / "stubs", record = tmp / "record";
              fs::create_directories(stubs);
              // The stub is only in the second PATH folder; the first entry set below lies inside
              // the bundle's mount.
              write_opener(stubs, "xdg-open");
              ::setenv("PATH", ("/tmp/.mount_q/usr/bin:" + stubs.string()).c_str(), 1);
              ::setenv("ZT_RECORD", record.c_str(), 1);
              ::setenv("APPIMAGE", "/opt/Zelvo.AppImage", 1);
              ::setenv("APPDIR", "/tmp/.mount_q", 1);
              ::setenv("LD_LIBRARY_PATH", "/tmp/.mount_q/usr/lib", 1);
              ::setenv("GTK_PATH", "/tmp/.mount_q/usr/lib/gtk-3.0", 1);
              ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "/tmp/.mount_q/usr/lib/gstreamer", 1);
              ::setenv("GIO_MODULE_DIR", "/tmp/.mount_q/usr/lib/gio", 1);
              ASSERT_TRUE(open_detached("/f").ok());
              const Record r = wait_for_record(record);
              EXPECT_TRUE(r.has("xdg-open"));
              // All four pointed into the bundle's mount, where a host program could pick up the
              // bundle's libraries and modules.
              for (const char* gone : {"LD_LIBRARY_PATH=", "GTK_PATH=", "GST_PLUGIN_SYSTEM_PATH_1_0=", "GIO_MODULE_DIR="})
                EXPECT_FALSE(r.has_prefix(gone)) << gone;
              // The bundle's folder is not dropped from PATH but moved behind the host's, so that
              // programs of the host are found first.
              EXPECT_TRUE(r.has("PATH=" + stubs.string() + ":/tmp/.mount_q/usr/bin"));
            }),
            0);
}
