#pragma once
// Helpers for stopping the process group of an install script or a backend
// update, shared by both runners.
//
// A runner keeps the group's leader unreaped (a zombie once it exits) for
// as long as it may still signal the group: an unreaped leader keeps the
// group id reserved, so a signal can never reach a stranger's group. While
// the leader is a zombie, `kill(-pgid, 0)` still succeeds, so whether the
// group has ended is read from /proc instead.

#include <sys/types.h>

#include <filesystem>

#include "process/child.hpp"
#include "util/result.hpp"

namespace zelvo::install {

// Whether a process of group `pgid` still runs (zombies do not count).
bool process_group_alive(pid_t pgid);
// The same against another /proc root (fixture trees in tests).
bool process_group_alive_at(const std::filesystem::path& proc_root, pid_t pgid);

// Signals the group the child leads; a group that no longer has a process
// to signal counts as success.
Status signal_child_group(process::Child& child, int sig);

}  // namespace zelvo::install
