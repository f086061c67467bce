#include "framework/exec_self.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logging/log.hpp"
#include "spawn/descriptor_limit.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace zelvo::framework {

std::vector<std::string> exec_environment(char** environ_entries, const ExecCarry& carry) {
  std::vector<std::string> out;
  for (char** e = environ_entries; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : carry.env) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : carry.env) out.push_back(name + "=" + value);
  return out;
}

void exec_self(const std::vector<std::string>& argv, const ExecCarry& carry) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.emplace_back("zelvo-desktop");
  std::vector<char*> raw_args;
  for (auto& a : args) raw_args.push_back(a.data());
  raw_args.push_back(nullptr);
  // Built here rather than with setenv: other threads may still run.
  std::vector<std::string> env = exec_environment(environ, carry);
  std::vector<char*> raw_env;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  std::fflush(nullptr);
  // The new program image must not inherit this one's descriptors, except
  // the ones handed over on purpose.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  for (const int fd : carry.fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  // The new image starts as the shell did, and raises its limit itself.
  spawn::restore_inherited_descriptor_limit();
  ::execve("/proc/self/exe", raw_args.data(), raw_env.data());
  const std::string error = util::last_os_error();
  log::error("zelvo_desktop::framework", "Could not restart the app: {}", error);
  std::_Exit(1);
}

}  // namespace zelvo::framework
