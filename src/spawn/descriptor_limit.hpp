#pragma once
// The shell's descriptor limit. A desktop session starts programs with a
// soft limit of 1,024 open descriptors, which a page's connections, the
// backend's pipes and the shell's own files could exhaust together; the
// shell raises its own soft limit to the hard limit at start. Its children
// (the backend, the install script, pkexec, a relaunch of the shell) get the
// limit the shell was started with back: programs that still use select()
// misbehave with descriptors above 1,023, and none of them asked for more.

#include <sys/resource.h>

#include <optional>

namespace zelvo::spawn {

// Raises the soft RLIMIT_NOFILE to the hard limit and keeps the inherited
// one for the children. Call once, early at start; later calls change
// nothing. A failure leaves the limit as it was.
void raise_descriptor_limit();

// The limit the shell was started with; none before raise_descriptor_limit
// (children then inherit the shell's own).
std::optional<rlimit> inherited_descriptor_limit();

// Sets the inherited limit back on this process, for an exec of a new
// program image in place.
void restore_inherited_descriptor_limit();

}  // namespace zelvo::spawn
