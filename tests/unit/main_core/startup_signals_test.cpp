/*
 * Checks both sides of the SIGPIPE handling: after ignore_broken_pipes a write to a pipe without a
 * reader returns EPIPE, and a process spawned afterwards does not inherit the ignored signal.
 */
#include "main/startup_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

#include "spawn/child.hpp"
#include "test_env.hpp"
#include "util/fd_io.hpp"

using namespace zelvo;

namespace {

// Whether the process ignores `sig`, from the SigIgn mask in /proc.
bool ignores(pid_t pid, int sig) {
  std::istringstream status(zt::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    // Skips the seven characters of "SigIgn:"; stoull passes over the tab that follows.
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    // Bit n-1 stands for signal n, so SIGPIPE (13) is bit 12, mask 0x1000.
    return (mask >> (sig - 1)) & 1u;
  }
  ADD_FAILURE() << "no SigIgn line for " << pid;
  return false;
}

}  // namespace

TEST(StartupSignals, WritingToAChildThatClosedItsInputFailsInsteadOfEndingTheShell) {
  // In a child of the test, whose death by SIGPIPE would show as its status.
  EXPECT_EQ(zt::run_in_child([] {
              startup::ignore_broken_pipes();
              spawn::ChildCommand quitter("/bin/sh");
              quitter.arg("-c").arg("exec 0<&-; exit 0").stdin_to(spawn::Stdio::Pipe);
              auto child = spawn::spawn(quitter);
              ASSERT_TRUE(child) << child.error();
              const util::UniqueFd input = child->take_stdin();
              // The write must come after the child has ended. While a reader still exists, the
              // 65536 bytes could fit into the pipe's buffer and the write would succeed.
              ASSERT_TRUE(child->wait());
              const Status written = util::write_all(input.get(), std::string(1 << 16, 'x'));
              ASSERT_FALSE(written);
              EXPECT_TRUE(written.failure().is_errno(EPIPE)) << written.error();

              // The spawner's children get the default disposition back.
              EXPECT_TRUE(ignores(::getpid(), SIGPIPE));
              spawn::ChildCommand sleeper("/bin/sleep");
              sleeper.arg("30");
              auto sleeping = spawn::spawn(sleeper);
              ASSERT_TRUE(sleeping) << sleeping.error();
              // Until exec has replaced the process image, /proc may still describe the state
              // before it; the command line changing to /bin/sleep shows that the mask read next
              // is the final one.
              EXPECT_TRUE(zt::eventually([&] { return zt::read_file("/proc/" + std::to_string(sleeping->pid()) + "/cmdline").starts_with("/bin/sleep"); }));
              EXPECT_FALSE(ignores(sleeping->pid(), SIGPIPE));
              (void)sleeping->kill(SIGKILL);
              (void)sleeping->wait();
            }),
            0);
}
