// Runs the real executable in its one-shot modes and its logging start.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "test_env.hpp"



namespace {
const std::string kExe = ZELVO_BINARY_DIR "/zelvo-desktop";

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command_line) {
  // A status of -1 survives only when popen fails; neither an exit code nor a signal gives that
  // value.
  Run r{-1, {}};
  // The redirection applies to the last command of a pipeline, which is the executable, so its
  // error texts land in `out` too.
  std::FILE* p = popen((command_line + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The loop above has read to the end of the output, so the child cannot hang here on a full
  // pipe.
  const int status = pclose(p);
  // Death by a signal is reported the way shells do it: signal 9 becomes 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
}  // namespace

TEST(Executable, WebkitProbePrintsTheRuntimeVersion) {
  const auto r = run(kExe + " --zelvo-webkit-probe");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(webkit=\d+\.\d+\.\d+\n)"))) << r.out;
}

TEST(Executable, DebianHelperRefusesAnUnprivilegedCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges with setpriv";
  const auto r = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + kExe + " --install-debian-update");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Debian updates require system administrator authentication.\n");
}

TEST(Executable, DebianHelperArgumentLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "the checks after the root check need root";
  // Both strings have the longest accepted length: together they pass and reach the check for an
  // empty update, while one more character in either is refused as an argument error.
  const std::string v128(128, 'v'), s4096(4096, 's');
  EXPECT_EQ(run("printf '' | " + kExe + " --install-debian-update " + v128 + " " + s4096).out,
            "The Debian update is empty or exceeds the 512 MiB limit.\n");
  EXPECT_EQ(run("echo x | " + kExe + " --install-debian-update " + v128 + "v " + s4096).out,
            "Invalid Debian installer arguments.\n");
  EXPECT_EQ(run("echo x | " + kExe + " --install-debian-update 1 " + s4096 + "s").out, "Invalid Debian installer arguments.\n");
  EXPECT_EQ(run("echo x | " + kExe + " --install-debian-update 1 2 3").out, "Invalid Debian installer arguments.\n");
}
