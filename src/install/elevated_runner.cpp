#include "install/elevated_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"

namespace zelvo::install {

Result<ElevatedRunOutput> collect_output(spawn::Child& child) {
  util::UniqueFd out = child.take_stdout();
  util::UniqueFd errs = child.take_stderr();
  ElevatedRunOutput result;
  char buffer[8192];
  while (out || errs) {
    pollfd fds[2];
    nfds_t n = 0;
    std::string* sinks[2];
    util::UniqueFd* owners[2];
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      sinks[n] = &result.stdout_bytes;
      owners[n++] = &out;
    }
    if (errs) {
      fds[n] = {errs.get(), POLLIN, 0};
      sinks[n] = &result.stderr_bytes;
      owners[n++] = &errs;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: stop reading, the wait below still
      // collects the child.
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  // Close what is left so the child never blocks on a full pipe while we wait.
  out.reset();
  errs.reset();
  auto status = child.wait();
  if (!status) return std::move(status).take_error();
  result.status = *status;
  return result;
}

Result<ElevatedRunOutput> PkexecRunner::run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  spawn::ChildCommand cmd(pkexec_);
  cmd.arg(program.string()).args(args);
  // The prompt comes from the desktop's agent; nothing may wait on our input.
  cmd.stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  auto child = spawn::spawn(cmd);
  if (!child) return std::move(child).take_error();
  return collect_output(*child);
}

}  // namespace zelvo::install
