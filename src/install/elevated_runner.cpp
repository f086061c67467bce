#include "install/elevated_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "util/os_error.hpp"

namespace zelvo::install {

namespace {

// One stream of the child the pump serves: a pipe we read into a sink, or
// the pipe we write the input into.
struct PumpedPipe {
  util::UniqueFd* fd;
  std::string* sink;  // null for the input
};

// Writes what the pipe takes now; true while input remains. A pipe whose
// reader is gone fails with EPIPE (the shell ignores SIGPIPE).
bool feed_input(util::UniqueFd& in, std::span<const std::uint8_t>& rest, std::optional<std::string>& error) {
  const ssize_t n = ::write(in.get(), rest.data(), rest.size());
  if (n > 0) {
    rest = rest.subspan(static_cast<std::size_t>(n));
  } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  } else {
    error = n < 0 ? util::last_os_error() : std::string("failed to write whole buffer");
    rest = {};
  }
  return !rest.empty();
}

Result<ElevatedRunOutput> pump(spawn::Child& child, std::optional<std::span<const std::uint8_t>> input) {
  util::UniqueFd out = child.take_stdout();
  util::UniqueFd errs = child.take_stderr();
  util::UniqueFd in;
  std::span<const std::uint8_t> rest;
  ElevatedRunOutput result;
  if (input) {
    in = child.take_stdin();
    rest = *input;
    // Never block on a full pipe: standard error must keep draining meanwhile.
    if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (in && rest.empty()) in.reset();
  }
  char buffer[8192];
  while (out || errs || in) {
    pollfd fds[3];
    PumpedPipe pipes[3];
    nfds_t n = 0;
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      pipes[n++] = {&out, &result.stdout_bytes};
    }
    if (errs) {
      fds[n] = {errs.get(), POLLIN, 0};
      pipes[n++] = {&errs, &result.stderr_bytes};
    }
    if (in) {
      fds[n] = {in.get(), POLLOUT, 0};
      pipes[n++] = {&in, nullptr};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: stop, the wait below still
      // collects the child.
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (!pipes[i].sink) {
        if (!feed_input(in, rest, result.input_error)) in.reset();
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        pipes[i].sink->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i].fd->reset();
      }
    }
  }
  // Close what is left so the child never blocks on a full pipe while we wait.
  out.reset();
  errs.reset();
  if (in) {
    in.reset();
    if (!rest.empty() && !result.input_error) result.input_error = "the input could not be written";
  }
  auto status = child.wait();
  if (!status) return std::move(status).take_error();
  result.status = *status;
  return result;
}

// A word as a shell reads it back: as it is when it holds only characters
// no shell treats specially, else in single quotes.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789._+-=:/@,") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The command the user can run instead, in a terminal: a program in the
// folders sudo searches goes by its name.
std::string by_hand(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::string folder = program.parent_path().string();
  const bool searched = folder == "/usr/bin" || folder == "/bin" || folder == "/usr/sbin" || folder == "/sbin";
  std::string out = "sudo " + shell_word(searched ? program.filename().string() : program.string());
  for (const auto& arg : args) out += " " + shell_word(arg);
  return out;
}

}  // namespace

std::optional<std::string> missing_pkexec_text(const std::filesystem::path& pkexec, const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  if (::access(pkexec.c_str(), F_OK) == 0 || errno != ENOENT) return std::nullopt;
  return fmt::format(
      "the administrator tool pkexec is not installed ({} does not exist). Install it, or run `{}` in a terminal "
      "yourself, then try again.",
      pkexec.string(), by_hand(program, args));
}

Result<ElevatedRunOutput> collect_output(spawn::Child& child) { return pump(child, std::nullopt); }

Result<ElevatedRunOutput> collect_output(spawn::Child& child, std::span<const std::uint8_t> input) {
  return pump(child, input);
}

spawn::ChildCommand PkexecRunner::command(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) const {
  spawn::ChildCommand cmd(pkexec_);
  cmd.args(options_).arg(program.string()).args(args);
  return cmd;
}

Result<ElevatedRunOutput> PkexecRunner::run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Not "No such file or directory": the user must learn what is missing
  // and what to do without it.
  if (auto missing = missing_pkexec_text(pkexec_, program, args)) return err(*missing);
  spawn::ChildCommand cmd = command(program, args);
  // The prompt comes from the desktop's agent; nothing may wait on our input.
  cmd.stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  auto child = spawn::spawn(cmd);
  if (!child) return std::move(child).take_error();
  return collect_output(*child);
}

ElevatedInputRun PkexecRunner::run_with_input(const std::filesystem::path& program, const std::vector<std::string>& args,
                                              std::span<const std::uint8_t> input) {
  spawn::ChildCommand cmd = command(program, args);
  cmd.stdin_to(spawn::Stdio::Pipe).stdout_to(spawn::Stdio::Null).stderr_to(spawn::Stdio::Pipe);
  auto child = spawn::spawn(cmd);
  if (!child) return ElevatedRunFailure{ElevatedRunFailure::Stage::Start, child.error()};
  auto output = collect_output(*child, input);
  if (!output) return ElevatedRunFailure{ElevatedRunFailure::Stage::Wait, output.error()};
  return std::move(output).value();
}

}  // namespace zelvo::install
