#include "install/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "util/os_error.hpp"

namespace zelvo::install {

namespace {

// The state letter and process group of /proc/<pid>/stat; false when unreadable.
bool read_state_and_group(const std::string& stat_path, char& state, long& pgrp) {
  const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  // The command name may hold blanks and parentheses: the fields that
  // follow begin after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  std::string_view rest = text.substr(close + 2);  // "S ppid pgrp ..."
  state = rest[0];
  for (int field = 0; field < 2; ++field) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    rest.remove_prefix(blank + 1);
  }
  const auto end = rest.find(' ');
  const std::string_view group = rest.substr(0, end);
  const auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), pgrp);
  return ec == std::errc() && ptr == group.data() + group.size();
}

}  // namespace

bool process_group_alive_at(const std::filesystem::path& proc_root, pid_t pgid) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return true;  // unknown: assume it still runs, so the caller keeps stopping it
  bool alive = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (!read_state_and_group((proc_root / entry->d_name / "stat").string(), state, pgrp)) continue;
    if (pgrp != pgid || state == 'Z' || state == 'X' || state == 'x') continue;
    alive = true;
    break;
  }
  ::closedir(dir);
  return alive;
}

bool process_group_alive(pid_t pgid) { return process_group_alive_at("/proc", pgid); }

Status signal_child_group(process::Child& child, int sig) {
  auto sent = child.signal_group(sig);
  if (!sent && sent.error() == util::os_error_text(ESRCH)) return ok();
  return sent;
}

}  // namespace zelvo::install
