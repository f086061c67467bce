#pragma once
// Starting the program again in place: the same process (and pid) runs a
// fresh image of the executable with the given arguments.

#include <string>
#include <utility>
#include <vector>

namespace zelvo::framework {

// What the new image receives beyond its arguments and the current
// environment. Nothing else survives: every other descriptor from 3 up is
// closed by the exec.
struct ExecCarry {
  std::vector<int> fds;
  // Set (or replaced) in the new image's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// The environment the new image gets: `environ` with the carried variables
// replaced or added, in order ("NAME=VALUE" entries).
std::vector<std::string> exec_environment(char** environ_entries, const ExecCarry& carry);

// Executes /proc/self/exe with `argv` ("zelvo-desktop" when empty). Returns
// only by ending the process with 1 after the error was logged. Changes no
// process-wide state before the exec, so it is safe while other threads run.
[[noreturn]] void exec_self(const std::vector<std::string>& argv, const ExecCarry& carry);

}  // namespace zelvo::framework
