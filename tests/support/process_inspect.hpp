#pragma once
// Small readers of a live child's state for the spawner and process tests.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"
#include "test_env.hpp"

namespace pt {

inline std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

inline std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

inline std::vector<std::string> proc_environ(pid_t pid) {
  const std::string raw = zt::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto nul = raw.find('\0', start);
    out.push_back(raw.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return out;
}

// Whether `pid` waits inside a sleep call of its own (as `sleep` does once it
// runs). The spawner returns as soon as the child has taken its new program,
// while the kernel may still be laying out the program's arguments and
// environment: until it has, /proc shows both empty. A process asleep in its
// own call is past that.
inline bool asleep_in_own_program(pid_t pid) {
  const std::string call = zt::read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_clock_nanosleep) + " ") ||
         call.starts_with(std::to_string(SYS_nanosleep) + " ");
}

// Everything readable from `fd` until end of file.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  zt::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The process state letter from /proc/<pid>/stat, or 0 when the process is gone.
inline char proc_state(pid_t pid) {
  const std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace pt
