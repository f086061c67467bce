/*
 * Runs a login shell and extracts PATH from what it prints. read_login_shell_path starts the shell
 * and a detached reader thread, which passes each pipe read through a bounded Channel; the calling
 * thread gathers the pieces while it polls for the shell's exit. The gathered text then goes to
 * parse_listing, which cuts out the part after the first marker, strips terminal escapes and keeps
 * the last PATH line. The command builders print the same kMarker that the parser searches for, so
 * the two sides must change together.
 */
#include "shell_path/shell_path.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "spawn/child.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/text.hpp"

namespace zelvo::shell_path {

namespace {

using Clock = std::chrono::steady_clock;

// A bounded queue between the reader thread and the waiting side. Each side
// holds it by shared pointer, so the reader may outlive the attempt (a
// background process of the login shell can keep the pipe open).
class Channel {
 public:
  enum class Received { Piece, Empty, Closed };

  // Blocks while the queue is full; false once the receiver is gone.
  bool send(std::string piece) {
    std::unique_lock lock(mutex_);
    // Waking on receiver_gone_ too keeps a reader that is blocked on a full queue from waiting
    // forever after the attempt has ended.
    not_full_.wait(lock, [&] { return queue_.size() < kChannelPieces || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(piece));
    not_empty_.notify_one();
    return true;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    not_full_.notify_all();
  }

  Received receive_for(std::chrono::milliseconds limit, std::string& out) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, limit, [&] { return !queue_.empty() || sender_gone_; });
    return take(out);
  }

  Received try_receive(std::string& out) {
    std::lock_guard lock(mutex_);
    return take(out);
  }

 private:
  // Must be called with mutex_ held. Queued pieces are handed out before Closed is reported, so
  // output sent just before the sender closed is not lost.
  Received take(std::string& out) {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
      return Received::Piece;
    }
    return sender_gone_ ? Received::Closed : Received::Empty;
  }

  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::string> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The reader thread's body: every read becomes one piece of exactly the
// bytes read. Ends at end of file, on a read error, or when nobody listens.
void run_login_shell(util::UniqueFd pipe, const std::shared_ptr<Channel>& channel) {
  std::array<char, kReadPieceBytes> buf;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!channel->send(std::string(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  pipe.reset();
  channel->close_sender();
}

bool holds_two_markers(std::string_view bytes) {
  const auto first = bytes.find(kMarker);
  return first != std::string_view::npos && bytes.find(kMarker, first + 1) != std::string_view::npos;
}

// Lets the escape scanner treat a C1 control such as U+009B as one value, although UTF-8 spells it
// with two bytes.
std::vector<char32_t> code_points(std::string_view text) {
  const std::string lossy = util::lossy_utf8(text);
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < lossy.size()) {
    char32_t cp = 0;
    const auto n = util::decode_utf8(lossy, i, cp);
    if (n == 0) break;
    out.push_back(cp);
    i += n;
  }
  return out;
}

constexpr char32_t kEsc = 0x1B;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Past a control sequence's parameters, intermediates and final byte.
std::size_t skip_csi(const std::vector<char32_t>& cps, std::size_t j) {
  while (j < cps.size() && in(cps[j], 0x30, 0x3F)) ++j;
  while (j < cps.size() && in(cps[j], 0x20, 0x2F)) ++j;
  // For ESC [ 3 1 m the first loop passes "31" and this step takes the "m". A character that
  // cannot be a final byte is left for the caller to read.
  if (j < cps.size() && in(cps[j], 0x40, 0x7E)) ++j;
  return j;
}

// Past a command string up to its terminator: ST (ESC \ or U+009C), BEL for
// operating-system commands, or CAN/SUB which cancel it. Another escape
// ends it and starts anew.
std::size_t skip_string(const std::vector<char32_t>& cps, std::size_t j, bool bel_ends) {
  while (j < cps.size()) {
    const char32_t c = cps[j];
    if ((bel_ends && c == 0x07) || c == 0x9C || c == 0x18 || c == 0x1A) return j + 1;
    // Returning j leaves the position on the new ESC, so the caller's loop reads it as the start
    // of the next sequence.
    if (c == kEsc) return (j + 1 < cps.size() && cps[j + 1] == U'\\') ? j + 2 : j;
    ++j;
  }
  // Without a terminator the rest of the text is dropped along with the string.
  return j;
}

}  // namespace

std::string simple_command() {
  const std::string m(kMarker);
  return "echo -n \"" + m + "\"; env; echo -n \"" + m + "\"; exit";
}

// Unsetting HISTFILE is tried in a subshell first, so where the variable is read-only the real
// unset is skipped rather than failing. The single quotes keep the login shell from expanding the
// script meant for /bin/sh.
std::string posix_wrapper_command() {
  const std::string m(kMarker);
  return "if [ -n \"${ZSH_VERSION-}\" ]; then eval 'unsetopt RCS' 2>/dev/null || :; fi; "
         "(unset HISTFILE) 2>/dev/null && unset HISTFILE; exec /bin/sh -c 'printf \"%s\" \"" +
         m + "\"; env; printf \"%s\" \"" + m + "\"'";
}

bool is_non_posix_shell(std::string_view shell) {
  // The final component, trailing separators and "." components ignored;
  // none for a path ending in ".." or made of separators only.
  std::string_view last;
  std::size_t i = 0;
  while (i < shell.size()) {
    const auto slash = shell.find('/', i);
    const auto part = shell.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // "/usr/bin/fish/." leaves "fish" here, while "/opt/nu/.." leaves "..", which is refused
    // below.
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (last.empty() || last == ".." || !util::is_valid_utf8(last)) return false;
  // The whole name must match: "fish" does, "fish-beta" does not.
  for (std::string_view name : {"nu", "nushell", "fish", "xonsh", "elvish", "murex", "ion", "csh", "tcsh", "pwsh"})
    if (last == name) return true;
  return false;
}

std::string strip_terminal_escapes(std::string_view text) {
  const auto cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // At the top of the loop i stands on a plain character or the start of a sequence. Each branch
  // that continues moves i forward by at least one, so the loop ends.
  while (i < cps.size()) {
    const char32_t c = cps[i];
    if (c == kEsc) {
      if (i + 1 >= cps.size()) break;
      const char32_t d = cps[i + 1];
      if (d == U'[') {
        i = skip_csi(cps, i + 2);
      } else if (d == U']') {
        i = skip_string(cps, i + 2, true);
      } else if (d == U'P' || d == U'X' || d == U'^' || d == U'_') {
        i = skip_string(cps, i + 2, false);
      } else if (in(d, 0x20, 0x2F)) {
        // ESC ( B, which selects a character set, has the intermediate "(" and the final "B"; all
        // three are dropped.
        std::size_t j = i + 1;
        while (j < cps.size() && in(cps[j], 0x20, 0x2F)) ++j;
        if (j < cps.size() && in(cps[j], 0x30, 0x7E)) ++j;
        i = j;
      } else if (in(d, 0x30, 0x7E)) {
        i += 2;
      } else {
        // Only the ESC goes. What follows may be a line feed or another ESC, which the loop has to
        // judge by itself.
        i += 1;
      }
      continue;
    }
    if (c == 0x9B) {
      i = skip_csi(cps, i + 1);
    } else if (c == 0x9D) {
      i = skip_string(cps, i + 1, true);
    } else if (c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
      i = skip_string(cps, i + 1, false);
    } else {
      // Line feeds must survive because parse_listing splits on them; tabs are dropped with the
      // other controls.
      if (c == U'\n' || !(c < 0x20 || in(c, 0x80, 0x9F))) util::append_utf8(out, c);
      ++i;
    }
  }
  return out;
}

LoginShellOutcome parse_listing(std::string_view output) {
  const std::string text = util::lossy_utf8(output);
  const auto first = text.find(kMarker);
  if (first == std::string::npos) return {LoginShellOutcome::Kind::Failed, {}};
  const auto begin = first + kMarker.size();
  const auto second = text.find(kMarker, begin);
  // Escapes are removed before the text is split into lines, so a line that starts with a colour
  // code and then "PATH=" is still recognised.
  const std::string cleaned =
      strip_terminal_escapes(std::string_view(text).substr(begin, second == std::string::npos ? std::string::npos
                                                                                              : second - begin));
  std::optional<std::string> value;
  std::size_t start = 0;
  for (;;) {
    const auto nl = cleaned.find('\n', start);
    const std::string_view line(cleaned.data() + start, (nl == std::string::npos ? cleaned.size() : nl) - start);
    // A later match overwrites an earlier one. A bare "PATH=" stores an empty string, which still
    // counts as a value and not as NoPathLine.
    if (util::starts_with(line, "PATH=")) value = std::string(line.substr(5));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!value) return {LoginShellOutcome::Kind::NoPathLine, {}};
  return {LoginShellOutcome::Kind::PathValue, std::move(*value)};
}

LoginShellOutcome read_login_shell_path(const std::string& shell, const std::string& command,
                                        const LoginShellSettings& settings) {
  using Kind = LoginShellOutcome::Kind;
  spawn::ChildCommand cmd{std::filesystem::path(shell)};
  cmd.arg("-ilc").arg(command).set_env("DISABLE_AUTO_UPDATE", "true");
  // With null input, a start-up file that tries to read gets end of file instead of waiting for an
  // answer.
  cmd.stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Null);
  if (auto home = quarno_home::home_dir_opt()) cmd.current_dir(*home);

  auto spawned = spawn::spawn(cmd);
  if (!spawned) return {Kind::Failed, {}};
  spawn::Child child = std::move(spawned).value();

  // For failures after the shell has started: it is killed and then waited for, so no zombie
  // remains.
  auto give_up = [&] {
    (void)child.kill(SIGKILL);
    child.take_stdin().reset();
    (void)child.wait();
    return LoginShellOutcome{Kind::Failed, {}};
  };
  util::UniqueFd pipe = child.take_stdout();
  if (!pipe) return give_up();

  auto channel = std::make_shared<Channel>();
  try {
    std::thread(run_login_shell, std::move(pipe), channel).detach();
  } catch (...) {
    return give_up();
  }
  // On every return from here on, the destructor tells the reader that nobody listens. A reader
  // blocked in read notices this when it next tries to send.
  struct ReceiverGone {
    std::shared_ptr<Channel> channel;
    ~ReceiverGone() { channel->close_receiver(); }
  } receiver{channel};

  const auto deadline = Clock::now() + settings.deadline;
  std::string output;
  std::optional<spawn::ExitStatus> status;
  std::optional<Clock::time_point> grace;
  bool reader_finished = false;
  for (;;) {
    if (!status) {
      auto polled = child.try_wait();
      if (polled && *polled) {
        status = **polled;
        if (!grace) grace = Clock::now() + settings.grace_after_exit;
      }
    }
    // Exit alone is not enough, since output may still be on its way. End of output cannot be
    // required either, because a background process may hold the pipe open, so a second marker
    // also counts as complete.
    if (status && (reader_finished || holds_two_markers(output))) break;
    const auto now = Clock::now();
    // The deadline binds only a running shell. With the defaults, one seen to exit at 14.9 s can
    // still be listened to until 16.9 s.
    if (grace && now >= *grace) break;
    if (!status && now >= deadline) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return {Kind::TimedOut, {}};
    }
    // A closed channel answers at once, so without this pause the loop would spin until the shell
    // exits.
    if (reader_finished) {
      std::this_thread::sleep_for(settings.finished_reader_pause);
      continue;
    }
    std::string piece;
    // The wait is kept short so that the loop soon polls the shell's exit again.
    switch (channel->receive_for(settings.receive_slice, piece)) {
      case Channel::Received::Piece:
        output += piece;
        break;
      case Channel::Received::Empty:
        break;
      case Channel::Received::Closed:
        reader_finished = true;
        break;
    }
  }

  std::size_t drained = 0;
  std::string piece;
  // Takes what is already queued without waiting. The cap keeps a background process that writes
  // endlessly from holding the loop; it is checked before each piece, so the total can reach
  // 1048575 + 8192 bytes.
  while (drained < kFinalDrainBytes && channel->try_receive(piece) == Channel::Received::Piece) {
    drained += piece.size();
    output += piece;
  }

  // status is set here: both breaks need the exit to have been seen, as grace is only set together
  // with it.
  if (!status->success()) return {Kind::Failed, {}};
  // The pipe was still open and the listing incomplete, so a possibly cut-off PATH is not
  // reported.
  if (!reader_finished && !holds_two_markers(output)) return {Kind::TimedOut, {}};
  return parse_listing(output);
}

}  // namespace zelvo::shell_path
