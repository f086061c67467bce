#include <gtest/gtest.h>
#include <signal.h>

#include "install/process_group.hpp"
#include "process/child.hpp"
#include "test_env.hpp"

using namespace zelvo;

namespace {
void write_stat(const std::filesystem::path& proc, int pid, const std::string& comm, char state, int pgrp) {
  zt::write_file(proc / std::to_string(pid) / "stat",
                 std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pgrp) + " 7 0 -1\n");
}
}  // namespace

TEST(ProcessGroup, LiveMembersAreReadFromProc) {
  zt::TempDir proc;
  write_stat(proc.path(), 100, "bash", 'S', 100);           // leader
  write_stat(proc.path(), 101, "odd) name (x", 'R', 100);   // member with parentheses in its name
  write_stat(proc.path(), 200, "zombie", 'Z', 200);         // only a zombie left
  write_stat(proc.path(), 300, "other", 'S', 301);
  zt::write_file(proc / "self" / "stat", "garbage");
  EXPECT_TRUE(install::process_group_alive_at(proc.path(), 100));
  EXPECT_FALSE(install::process_group_alive_at(proc.path(), 200));
  EXPECT_FALSE(install::process_group_alive_at(proc.path(), 300));
  EXPECT_TRUE(install::process_group_alive_at(proc.path(), 301));
  EXPECT_FALSE(install::process_group_alive_at(proc.path(), 999));
}

TEST(ProcessGroup, AnExitedLeaderKeepsTheGroupSignallableUntilReaped) {
  process::ChildCommand cmd("sh");
  cmd.arg("-c").arg("sleep 30 & exit 0").new_process_group();
  cmd.stdin_to(process::Stdio::Null).stdout_to(process::Stdio::Null).stderr_to(process::Stdio::Null);
  auto child = process::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pgid = child->pid();
  // The leader exits at once; its background sleep stays in the group.
  ASSERT_TRUE(zt::eventually([&] {
    auto polled = child->try_wait(process::Reap::No);
    return polled.ok() && polled->has_value();
  }));
  EXPECT_TRUE(install::process_group_alive(pgid));
  EXPECT_TRUE(install::signal_child_group(*child, SIGKILL).ok());
  EXPECT_TRUE(zt::eventually([&] { return !install::process_group_alive(pgid); }));
  // Nothing left to signal is not an error.
  EXPECT_TRUE(install::signal_child_group(*child, SIGTERM).ok());
  ASSERT_TRUE(child->wait().ok());
  // The killed sleep may stay a zombie until its new parent reaps it.
  EXPECT_TRUE(zt::eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }));
}
