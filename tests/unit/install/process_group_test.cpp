#include <gtest/gtest.h>
#include <signal.h>

#include "install/process_group.hpp"
#include "process/backend_stop.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"

using namespace zelvo;

TEST(ProcessGroup, AnExitedLeaderKeepsTheGroupSignallableUntilReaped) {
  spawn::ChildCommand cmd("sh");
  cmd.arg("-c").arg("sleep 30 & exit 0").new_process_group();
  cmd.stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Null).stderr_to(spawn::Stdio::Null);
  auto child = spawn::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pgid = child->pid();
  // The leader exits at once; its background sleep stays in the group.
  ASSERT_TRUE(zt::eventually([&] {
    auto polled = child->try_wait(spawn::Reap::No);
    return polled.ok() && polled->has_value();
  }, 30000));
  EXPECT_TRUE(process::process_group_has_other_running_members(pgid));
  EXPECT_TRUE(install::signal_child_group(*child, SIGKILL).ok());
  EXPECT_TRUE(zt::eventually([&] { return !process::process_group_has_other_running_members(pgid); }, 30000));
  // Nothing left to signal is not an error.
  EXPECT_TRUE(install::signal_child_group(*child, SIGTERM).ok());
  ASSERT_TRUE(child->wait().ok());
  // The killed sleep may stay a zombie until its new parent reaps it.
  EXPECT_TRUE(zt::eventually([&] { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }, 30000));
  // Once reaped, the group is no longer ours to signal.
  EXPECT_FALSE(install::signal_child_group(*child, SIGTERM).ok());
}
