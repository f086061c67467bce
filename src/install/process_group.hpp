#pragma once
// Helpers for stopping the process group of an install script or a backend
// update, shared by both runners.
//
// A runner keeps the group's leader unreaped (a zombie once it exits) for
// as long as it may still signal the group: an unreaped leader keeps the
// group id reserved, so a signal can never reach a stranger's group. While
// the leader is a zombie, `kill(-pgid, 0)` still succeeds, so whether the
// rest of the group has ended is read from /proc
// (process::process_group_has_other_running_members).

#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::install {

// Signals the group the child leads; a group that no longer has a process
// to signal counts as success.
Status signal_child_group(spawn::Child& child, int sig);

}  // namespace zelvo::install
