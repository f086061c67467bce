#pragma once
// GUI tests fail on every GLib, GTK or WebKit warning and critical that the
// code under test causes.
//
// Every GUI test binary links this guard: a log writer of its own, set
// before main, sees each warning or critical of the test process (and of the
// forked children the tests run applications in) and fails the running test
// unless its text is one of the few third-party texts listed in
// gui_log_guard.cpp, which the libraries print whatever the shell does. The
// message is printed as GLib prints it either way. It is not G_DEBUG's
// fatal-warnings: that reaches WebKit's own processes too and aborts them
// instead of failing the test.
//
// A program the test starts (the shell's executable, a test host) logs into
// its own standard error: `ChildStderr` collects it in a file and checks the
// program's own lines the same way when the test is done with it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zt::gui_log {

// Whether a warning or critical of `domain` with exactly `message` is one of
// the listed third-party texts.
bool allowed(std::string_view domain, std::string_view message);

// The GLib warnings and criticals that process `pid` wrote in `text` (as
// GLib's default writer formats them) and that are not allowed, one per line;
// empty when there are none.
std::string unexpected_lines(std::string_view text, pid_t pid);

// A file that a forked child makes its standard error (`redirect`, in the
// child before exec). `check` prints what the child wrote on this process's
// standard error and fails the calling test on any warning or critical of
// process `pid` that is not allowed.
class ChildStderr {
 public:
  ChildStderr();
  ~ChildStderr();
  ChildStderr(const ChildStderr&) = delete;
  ChildStderr& operator=(const ChildStderr&) = delete;

  // In the forked child: its standard error goes to the file.
  void redirect() const;
  void check(pid_t pid, std::string_view program) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zt::gui_log
