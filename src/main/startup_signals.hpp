#pragma once
// Signal dispositions the whole process needs from its first instruction.

namespace zelvo::startup {

// Ignores SIGPIPE for the whole process. Without it, writing to a pipe whose
// reader has gone (the standard input of pkexec or of a child that quit
// early) ends the shell instead of failing that one write with EPIPE. Call
// it once, first thing in main, before any thread starts, so that every
// thread has it. Children of the shell's spawner get the default
// disposition back; children that WebKit or GLib start, and the program
// started again in place by a restart, keep it ignored, which they handle
// as an ordinary EPIPE.
void ignore_broken_pipes();

}  // namespace zelvo::startup
