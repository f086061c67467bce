/*
 * Covers what the desktop program settles early in a run: whether its arguments select a one-shot
 * mode, what those modes print and return, which descriptor and fallback it takes from the
 * environment, and where its log goes. The one-shot functions write to a temporary stream, which
 * the test rewinds and reads back. Tests that call setenv or setup_logging do so in a child
 * process, because both change process-wide state that would leak into later tests; the parent
 * then checks the exit status and, for the log, the files left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "logging/log.hpp"
#include "main/logging_setup.hpp"
#include "main/one_shot.hpp"
#include "main/supervisor_env.hpp"
#include "test_env.hpp"

using namespace zelvo;
using startup::OneShotMode;

TEST(OneShot, ModeFromArguments) {
  struct Case {
    std::vector<std::string> args;
    OneShotMode mode;
  };
  // The probe flag counts only as the sole argument, so a second argument before or after it gives
  // None. The installer flag in first place selects its mode with or without further arguments;
  // run_debian_helper judges those itself.
  const Case cases[] = {
      {{"--zelvo-webkit-probe"}, OneShotMode::WebkitProbe},
      {{"--zelvo-webkit-probe", "x"}, OneShotMode::None},
      {{"--hidden", "--zelvo-webkit-probe"}, OneShotMode::None},
      {{"--install-debian-update"}, OneShotMode::DebianHelper},
      {{"--install-debian-update", "1", "2", "3"}, OneShotMode::DebianHelper},
      {{"--hidden"}, OneShotMode::None},
      {{}, OneShotMode::None},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::one_shot_mode(c.args), c.mode);
}

namespace {
// Runs the probe with a fixed version, 2.50.6, so its output does not depend on an installed
// WebKit. Returns the printed text and hands the exit status back through `status`.
std::string run_probe(std::vector<const char*> libs, int& status) {
  std::FILE* out = std::tmpfile();
  status = startup::run_webkit_probe(libs, [] { return std::array<unsigned, 3>{2, 50, 6}; }, out);
  // A stream opened for update needs a repositioning between writing and reading, and the text to
  // read lies before the current position.
  std::rewind(out);
  char buf[128] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  return std::string(buf, n);
}
}  // namespace

TEST(OneShot, WebkitProbeNeedsATrayLibrary) {
  int status = -1;
  // When no listed library loads, the probe prints nothing and returns 3. The second call ends its
  // list with libc.so.6, which a glibc system can load.
  EXPECT_EQ(run_probe({"libzelvo-missing-a.so.1", "libzelvo-missing-b.so.1"}, status), "");
  EXPECT_EQ(status, 3);
  // The fallback name is tried when the first does not load.
  EXPECT_EQ(run_probe({"libzelvo-missing-a.so.1", "libc.so.6"}, status), "webkit=2.50.6\n");
  EXPECT_EQ(status, 0);
}

TEST(OneShot, DebianHelperChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    std::string input;
    std::string message;
  };
  // The longest version and signature that are accepted; the table appends one character to each
  // in turn to cross the limit.
  const std::string v128(128, 'v'), s4096(4096, 's');
  // Each row passes the checks of the rows before it and fails at the next: user id, version,
  // signature, then argument count and lengths, and last the package size. A version that is not
  // valid UTF-8 counts as missing. The final row has both texts exactly at their limits, so only
  // its empty input is left to refuse.
  const Case cases[] = {
      {{"--install-debian-update"}, 65534, "x", "Debian updates require system administrator authentication."},
      {{"--install-debian-update"}, 0, "x", "The update version is missing."},
      {{"--install-debian-update", "\xff"}, 0, "x", "The update version is missing."},
      {{"--install-debian-update", "1.0"}, 0, "x", "The update signature is missing."},
      {{"--install-debian-update", "1.0", "sig", "extra"}, 0, "x", "Invalid Debian installer arguments."},
      {{"--install-debian-update", v128 + "v", "sig"}, 0, "x", "Invalid Debian installer arguments."},
      {{"--install-debian-update", "1.0", s4096 + "s"}, 0, "x", "Invalid Debian installer arguments."},
      {{"--install-debian-update", v128, s4096}, 0, "", "The Debian update is empty or exceeds the 512 MiB limit."},
  };
  for (const auto& c : cases) {
    zt::TempDir t;
    zt::write_file(t / "pkg", c.input);
    const int fd = open((t / "pkg").c_str(), O_RDONLY);
    std::FILE* err = std::tmpfile();
    // These failures share exit status 1, so the message alone tells which check refused.
    EXPECT_EQ(startup::run_debian_helper(c.args, c.uid, fd, err), 1);
    close(fd);
    std::rewind(err);
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, n), c.message + "\n");
  }
}

TEST(OneShot, DebianHelperVerifiesTheSignatureBeforeAnythingElse) {
  zt::TempDir t;
  // The magic that opens an ar archive, the container of a .deb. The input is not empty, so the
  // helper gets past the size check and the signature is what fails.
  zt::write_file(t / "pkg", "!<arch>\n");
  const int fd = open((t / "pkg").c_str(), O_RDONLY);
  std::FILE* err = std::tmpfile();
  // "c2ln" is Base64 of "sig": no minisign signature text.
  EXPECT_EQ(startup::run_debian_helper({"--install-debian-update", "2026.10.12", "c2ln"}, 0, fd, err), 1);
  close(fd);
  std::rewind(err);
  char buf[512] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_EQ(std::string(buf, n), "Invalid updater signature: Invalid encoding in minisign data\n");
}

TEST(SupervisorEnv, DescriptorTextRule) {
  struct Case {
    const char* text;
    std::optional<int> fd;
  };
  // Surrounding white space is trimmed, U+00A0 included, and a sign is allowed. 2147483648 is one
  // above the largest int and gives no value. A negative number still parses here;
  // take_supervisor_env refuses it, as the next test shows with -5.
  const Case cases[] = {{" 7 ", 7}, {"+7", 7}, {"-3", -3}, {"x", std::nullopt}, {"", std::nullopt},
                        {"2147483648", std::nullopt}, {"7 8", std::nullopt}, {"\u00a07\u00a0", 7}};
  for (const auto& c : cases) EXPECT_EQ(startup::parse_supervisor_fd_text(c.text), c.fd) << c.text;
}

TEST(SupervisorEnv, VariablesAreRemovedWhateverTheirValueAndChildrenNeverSeeThem) {
  const int status = zt::run_in_child([] {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // An open descriptor that is not a socket, for the row in which being open must not be enough.
    const int regular = open("/proc/self/stat", O_RDONLY);
    struct Case {
      std::string value;
      std::optional<int> expected;
    };
    const Case cases[] = {{" " + std::to_string(pair[1]) + " ", pair[1]},
                          {"2", std::nullopt},
                          {"-5", std::nullopt},
                          {"abc", std::nullopt},
                          {std::to_string(regular), std::nullopt},
                          {"999", std::nullopt}};
    for (const auto& c : cases) {
      // Set again in every round, because the call under test removes both variables.
      setenv("ZELVO_GPU_SUPERVISOR_FD", c.value.c_str(), 1);
      setenv("ZELVO_GPU_FALLBACK", "error71", 1);
      const auto env = startup::take_supervisor_env();
      EXPECT_EQ(env.control_fd, c.expected) << c.value;
      // The fallback text is returned even when the descriptor is refused.
      EXPECT_EQ(env.fallback, std::optional<std::string>("error71"));
      EXPECT_EQ(std::getenv("ZELVO_GPU_SUPERVISOR_FD"), nullptr);
      EXPECT_EQ(std::getenv("ZELVO_GPU_FALLBACK"), nullptr);
      // grep exits with 1 when no line matches, so 1 means that neither variable is in the child's
      // environment.
      EXPECT_EQ(zt::sh("env | grep -q ZELVO_GPU_"), 1) << "a child does not inherit them";
    }
    // socketpair was called without SOCK_CLOEXEC, so the flag can only have been set by
    // take_supervisor_env.
    EXPECT_TRUE(fcntl(pair[1], F_GETFD) & FD_CLOEXEC) << "the held channel is close-on-exec";
  });
  EXPECT_EQ(status, 0);
}

TEST(LoggingSetup, FreshHomeGetsTheLogFileUnderTheDefaultRoot) {
  zt::TempDir t;
  const int status = zt::run_in_child([&] {
    // HOME has to be set before setup_logging, which looks for the log folder below it.
    setenv("HOME", t.path().c_str(), 1);
    // A chosen root that does not exist: the log goes to the default folder.
    zt::write_file(t / ".zelvo-ai" / "desktop_quarno_home", (t / "elsewhere").string());
    startup::setup_logging();
    log::info("zelvo_desktop", "Zelvo desktop app starting");
    log::debug("zelvo_desktop", "never written");
  });
  ASSERT_EQ(status, 0);
  const auto text = zt::read_file(t / ".zelvo-ai" / "quarno" / "tauri.log");
  // regex_match must cover the whole file, so this also proves that the debug line is absent.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[INFO\] Zelvo desktop app starting\n)"))) << text;
  EXPECT_FALSE(std::filesystem::exists(t / ".zelvo-ai" / "quarno" / "tauri.log.1"));
  // A chosen root that is missing is passed over, not created.
  EXPECT_FALSE(std::filesystem::exists(t / "elsewhere"));
}

TEST(LoggingSetup, TraceSettingRaisesOnlyTheTerminal) {
  EXPECT_EQ(startup::terminal_log_level(nullptr), log::Level::Info);
  // Names are matched by case, so "DEBUG" gives Info, and "warn" does not make the terminal
  // quieter than Info.
  for (const char* other : {"", "info", "DEBUG", "warn", "verbose"})
    EXPECT_EQ(startup::terminal_log_level(other), log::Level::Info) << other;
  EXPECT_EQ(startup::terminal_log_level("debug"), log::Level::Debug);
  EXPECT_EQ(startup::terminal_log_level("trace"), log::Level::Trace);

  zt::TempDir t;
  const int status = zt::run_in_child([&] {
    setenv("HOME", t.path().c_str(), 1);
    setenv(startup::kLogLevelVariable, "debug", 1);
    startup::setup_logging();
    // A status of its own, which the parent's comparison with 0 turns into a failure.
    if (!log::enabled(log::Level::Debug)) std::_Exit(3);
    log::debug("zelvo_desktop", "terminal only");
    log::info("zelvo_desktop", "both");
  });
  ASSERT_EQ(status, 0);
  // The file keeps info, whatever the terminal shows.
  const auto text = zt::read_file(t / ".zelvo-ai" / "quarno" / "tauri.log");
  EXPECT_NE(text.find("[INFO] both\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("terminal only"), std::string::npos) << text;
}

TEST(LoggingSetup, ExistingChosenRootHoldsTheLog) {
  zt::TempDir t;
  std::filesystem::create_directories(t / "chosen");
  const int status = zt::run_in_child([&] {
    setenv("HOME", t.path().c_str(), 1);
    // The path is stored with a line end, which must be stripped for the folder to be found.
    zt::write_file(t / ".zelvo-ai" / "desktop_quarno_home", (t / "chosen").string() + "\n");
    EXPECT_EQ(startup::tauri_log_dir(), t / "chosen");
    startup::setup_logging();
    log::warn("zelvo_desktop", "w");
  });
  ASSERT_EQ(status, 0);
  EXPECT_NE(zt::read_file(t / "chosen" / "tauri.log").find("[WARN] w\n"), std::string::npos);
}

TEST(LoggingSetup, UnusableLogFolderLeavesOnlyTheTerminal) {
  zt::TempDir t;
  // A regular file under this name makes it impossible to create the log folder inside it.
  zt::write_file(t / ".zelvo-ai", "a file where the folder should be");
  const int status = zt::run_in_child([&] {
    setenv("HOME", t.path().c_str(), 1);
    startup::setup_logging();
    // The logger is installed all the same, so start-up goes on without a log file.
    EXPECT_TRUE(log::installed());
    log::info("zelvo_desktop", "terminal only");
  });
  EXPECT_EQ(status, 0);
}
