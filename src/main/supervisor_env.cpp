/*
 * Takes the GPU supervisor's two variables out of the environment. Both values are copied before
 * unsetenv, since the pointers from getenv may not outlive it. The descriptor text then goes
 * through the parser and the checks on the descriptor itself; failing one leaves control_fd empty
 * and reports no error.
 */
#include "main/supervisor_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "util/text.hpp"

namespace zelvo::startup {

std::optional<int> parse_supervisor_fd_text(const std::string& value) {
  if (!util::is_valid_utf8(value)) return std::nullopt;
  std::string_view t = util::trim_unicode_ws(value);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // from_chars accepts a minus sign itself, so without this check "+-5" would pass as -5.
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int>(n);
}

SupervisorEnv take_supervisor_env() {
  SupervisorEnv out;
  std::optional<std::string> fd_text;
  if (const char* v = std::getenv("ZELVO_GPU_SUPERVISOR_FD")) fd_text = v;
  if (const char* v = std::getenv("ZELVO_GPU_FALLBACK")) out.fallback = util::lossy_utf8(v);
  unsetenv("ZELVO_GPU_SUPERVISOR_FD");
  unsetenv("ZELVO_GPU_FALLBACK");
  if (fd_text) {
    // Descriptors 0 to 2 are the standard streams, so "2" parses but is not taken.
    if (auto fd = parse_supervisor_fd_text(*fd_text); fd && *fd >= 3) {
      struct stat st{};
      const int flags = fcntl(*fd, F_GETFD);
      if (flags >= 0 && fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
        out.control_fd = *fd;
      }
    }
  }
  return out;
}

}  // namespace zelvo::startup
