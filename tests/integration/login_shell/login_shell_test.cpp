// The login shell's PATH with stub shells (scripts) and shortened time
// limits, and once with the real bash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "main/login_path.hpp"
#include "shell_path/shell_path.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::shell_path;
using namespace std::chrono_literals;
using Kind = LoginShellOutcome::Kind;
namespace fs = std::filesystem;

namespace {

// Runs the login shell lookup against small /bin/sh scripts written to a temporary folder, then
// checks the returned outcome or the PATH left in the environment. A stub frames its answer with M
// on both sides, and some stubs also log what they were given to a file that the test reads back.
// Tests that set HOME, SHELL or PATH do so inside zt::run_in_child and expect 0 from it. Outcomes
// changes no variables and passes the shell's path directly.
const std::string M(kMarker);

// A short grace; a deadline that a shell never reaches on a loaded machine.
LoginShellSettings quick() {
  LoginShellSettings s;
  s.deadline = 20s;
  // Also the lower bound in Outcomes: with one marker and the output held open, the call must last
  // at least these 200 ms.
  s.grace_after_exit = 200ms;
  return s;
}

// For shells that hang: a deadline short enough for a test.
LoginShellSettings hanging() {
  LoginShellSettings s = quick();
  // Outcomes also compares against this value to recognise the case whose shell gets killed, so it
  // must stay different from the deadline in quick().
  s.deadline = 300ms;
  return s;
}

// The file name matters to ImportLoginShellPath, where the name of the shell decides which command
// is run first.
fs::path stub(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  zt::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(zt::read_file(file));
  // getline drops the newline, so a final newline adds no empty entry. A logged command counts as
  // one entry only while it has no newline in it.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  // The cast rounds down, so 299.9 ms counts as 299 and cannot pass a lower bound of 300 ms by
  // rounding.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(ReadLoginShellPath, RunsTheShellAsALoginShellInTheHomeFolder) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              fs::create_directories(tmp / "home");
              ::setenv("HOME", (tmp / "home").c_str(), 1);
              ::setenv("ZT_LOG", (tmp / "log").c_str(), 1);
              // The stub logs its first two arguments, its working folder and DISABLE_AUTO_UPDATE,
              // one per line. It prints a greeting before the first marker, which must not end up
              // in the path.
              const auto shell = stub(tmp.path(), "sh-stub",
                                      "printf '%s\\n' \"$1\" \"$2\" \"$PWD\" \"$DISABLE_AUTO_UPDATE\" > \"$ZT_LOG\"\n"
                                      "printf 'welcome\\n%s' '" + M + "'; echo PATH=/stub/bin; printf '%s' '" + M + "'\n");
              const auto outcome = read_login_shell_path(shell.string(), "the command", quick());
              EXPECT_EQ(outcome.kind, Kind::PathValue);
              EXPECT_EQ(outcome.path, "/stub/bin");
              EXPECT_EQ(lines(tmp / "log"),
                        (std::vector<std::string>{"-ilc", "the command", (tmp / "home").string(), "true"}));
            }),
            0);
}

TEST(ReadLoginShellPath, Outcomes) {
  zt::TempDir tmp;
  const std::string pid_file = (tmp / "pid").string();
  struct Case {
    const char* what;
    std::string body;
    Kind kind;
    std::string path;
    // Zero means no lower bound. Cases that leave out the last two fields get this and quick().
    std::chrono::milliseconds at_least{0};
    LoginShellSettings settings = quick();
  };
  // In the hanging case exec keeps the process id, so the id written from $$ is still that of the
  // shell when it is killed. The background cases write $! instead, the id of the sleeping child.
  // The last case closes its output at once but exits 0.25 s later, so the 250 ms bound shows that
  // the call waits for the exit and not just for the end of output.
  const std::vector<Case> cases = {
      {"unsuccessful exit", "printf '%s' '" + M + "'; echo PATH=/x; printf '%s' '" + M + "'; exit 1\n", Kind::Failed,
       ""},
      {"no marker", "echo PATH=/x\n", Kind::Failed, ""},
      {"no PATH line", "printf '%s' '" + M + "'; echo A=1; printf '%s' '" + M + "'\n", Kind::NoPathLine, ""},
      {"hangs: killed at the deadline", "printf '%s' '" + M + "'\necho $$ > " + pid_file + "\nexec /bin/sleep 30\n",
       Kind::TimedOut, "", 300ms, hanging()},
      {"background child keeps the output open after both markers",
       "printf '%s' '" + M + "'; echo PATH=/bg; printf '%s' '" + M + "'\n/bin/sleep 30 &\necho $! > " + pid_file +
           "\nexit 0\n",
       Kind::PathValue, "/bg"},
      {"background child keeps the output open after one marker",
       "printf '%s' '" + M + "'; echo PATH=/bg\n/bin/sleep 30 &\necho $! > " + pid_file + "\nexit 0\n",
       Kind::TimedOut, "", 200ms},
      {"output closed while the shell still runs",
       "printf '%s' '" + M + "'; echo PATH=/late; printf '%s' '" + M + "'\nexec >&-\n/bin/sleep 0.25\nexit 0\n",
       Kind::PathValue, "/late", 250ms},
  };
  for (const auto& k : cases) {
    // A file left by the previous case would make the code below signal a process id that may by
    // now belong to another process.
    fs::remove(pid_file);
    const auto shell = stub(tmp.path(), "stub", k.body);
    LoginShellOutcome outcome;
    const auto took = timed([&] { outcome = read_login_shell_path(shell.string(), "cmd", k.settings); });
    EXPECT_EQ(outcome.kind, k.kind) << k.what;
    EXPECT_EQ(outcome.path, k.path) << k.what;
    EXPECT_GE(took, k.at_least) << k.what;
    // Below both the 20 s deadline of quick() and the 30 s sleep, so waiting for either one fails
    // the test.
    EXPECT_LT(took, 15s) << k.what;
    if (fs::exists(pid_file)) {
      const pid_t pid = std::stoi(zt::read_file(pid_file));
      // Only here is the id that of the shell. In the background cases it is the sleeping child,
      // which may still be alive and is just cleaned up by the kill below.
      if (k.settings.deadline == hanging().deadline) {
        // The shell itself was killed and reaped.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << k.what;
      }
      ::kill(pid, SIGKILL);
    }
  }
  EXPECT_EQ(read_login_shell_path((tmp / "missing").string(), "cmd", quick()).kind, Kind::Failed);
}

TEST(ImportLoginShellPath, AttemptsAndResults) {
  struct Case {
    const char* what;
    const char* name;                          // the stub's file name
    std::string body;                          // after logging the command to $ZT_LOG
    // An empty string differs from none: it expects PATH to be set to nothing, while none expects
    // /original/bin to remain.
    std::optional<std::string> path;           // expected PATH, none: unchanged
    std::vector<std::string> commands;         // the commands run, in order
    LoginShellSettings settings = quick();
  };
  const std::string posix = posix_wrapper_command(), simple = simple_command();
  // Sets the PATH to be found, then hands the received command to /bin/sh, so the markers come
  // from the command itself. The system folders stay in PATH for programs the command may need.
  const std::string run_it = "PATH=/from/stub:/usr/bin:/bin; export PATH\nexec /bin/sh -c \"$2\"\n";
  // In the first case the pattern if* catches the wrapper command and exits 1, while the plain
  // command falls through to run_it; hence two commands in the log.
  const std::vector<Case> cases = {
      {"POSIX shell failing its wrapper is asked again plainly", "posix",
       "case \"$2\" in if*) exit 1;; esac\n" + run_it, "/from/stub:/usr/bin:/bin", {posix, simple}},
      {"fish runs only the plain command, even when it fails", "fish", "exit 1\n", std::nullopt, {simple}},
      {"names are case-sensitive", "Fish", run_it, "/from/stub:/usr/bin:/bin", {posix}},
      {"no PATH line: no second attempt", "posix", "printf '%s' '" + M + "'; echo A=1; printf '%s' '" + M + "'\n",
       std::nullopt, {posix}},
      {"time-out: no second attempt", "posix", "exec /bin/sleep 30\n", std::nullopt, {posix}, hanging()},
      {"empty PATH", "posix", "printf '%s' '" + M + "'; echo PATH=; printf '%s' '" + M + "'\n", "", {posix}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(zt::run_in_child([&] {
                zt::TempDir tmp;
                ::setenv("ZT_LOG", (tmp / "log").c_str(), 1);
                ::setenv("PATH", "/original/bin", 1);
                // Logging comes before the case's body, so an attempt that fails or hangs is still
                // recorded, and >> keeps both attempts in order.
                const auto shell = stub(tmp.path(), k.name, "printf '%s\\n' \"$2\" >> \"$ZT_LOG\"\n" + k.body);
                ::setenv("SHELL", shell.c_str(), 1);
                startup::import_login_shell_path(k.settings);
                EXPECT_EQ(std::string(std::getenv("PATH")), k.path.value_or("/original/bin")) << k.what;
                EXPECT_EQ(lines(tmp / "log"), k.commands) << k.what;
              }),
              0)
        << k.what;
  }
}

TEST(ImportLoginShellPath, EmptyShellLeavesPathAlone) {
  EXPECT_EQ(zt::run_in_child([] {
              ::setenv("PATH", "/original/bin", 1);
              ::setenv("SHELL", "", 1);
              startup::import_login_shell_path(quick());
              EXPECT_STREQ(std::getenv("PATH"), "/original/bin");
            }),
            0);
}

// The real thing: a login bash reads .bash_profile; without SHELL, /bin/sh
// reads .profile.
TEST(ImportLoginShellPath, RealLoginShells) {
  struct Case {
    const char* shell;  // nullptr: SHELL unset
    const char* profile;
    const char* prefix;
  };
  const Case cases[] = {
      {"/bin/bash", ".bash_profile", "/opt/zz:"},
      {nullptr, ".profile", "/opt/zzsh:"},
  };
  for (const auto& k : cases) {
    // A machine without bash skips that case; the one with SHELL unset runs regardless.
    if (k.shell && !fs::exists(k.shell)) continue;
    EXPECT_EQ(zt::run_in_child([&] {
                zt::TempDir home;
                zt::write_file(home / k.profile, std::string("export PATH=") + (k.prefix) + "$PATH\n");
                ::setenv("HOME", home.path().c_str(), 1);
                if (k.shell)
                  ::setenv("SHELL", k.shell, 1);
                else
                  ::unsetenv("SHELL");
                ::setenv("PATH", "/usr/bin:/bin", 1);
                startup::import_login_shell_path();
                const std::string path = std::getenv("PATH");
                // rfind from position 0 can match only at the start. The rest is left open because
                // system-wide profiles may change PATH before the one in the home folder is read.
                EXPECT_EQ(path.rfind(k.prefix, 0), 0u) << path;
              }),
              0)
        << (k.shell ? k.shell : "SHELL unset");
  }
}
