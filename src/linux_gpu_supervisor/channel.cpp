/*
 * Keeps a supervised child's control descriptor in a process-wide atomic, sends one-byte notices
 * over it, and reads stop requests from a descriptor on a thread of its own. set_channel has to
 * run first: without a channel the notices are dropped and restart_carry comes back empty. The
 * text matcher classifies a log message and sends nothing itself. Sending needs no lock, since
 * each notice is a single one-byte send.
 */
#include "linux_gpu_supervisor/channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "util/text.hpp"
#include "util/thread.hpp"

namespace zelvo::linux_gpu_supervisor {

namespace {
std::atomic<int> g_channel{-1};
std::atomic<bool> g_window_shown_armed{false};

// One byte, no SIGPIPE, retried after an interruption.
bool send_byte(int fd, char byte) {
  for (;;) {
    const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

bool rest_is_protocol_error(std::string_view rest) {
  const std::string_view trimmed = util::trim_unicode_ws(rest);
  if (trimmed == "Protocol error") return true;
  // strerror follows the process's locale, so a translated text is compared as well; one that is
  // not valid UTF-8 never matches.
  const std::string os_text = std::strerror(EPROTO);
  return util::is_valid_utf8(os_text) && trimmed == os_text;
}
}  // namespace

void set_channel(int fd) {
  // Swapping against -1 makes test and store one step: of two racing calls, one stores its
  // descriptor and the other closes its own.
  int expected = -1;
  if (!g_channel.compare_exchange_strong(expected, fd)) ::close(fd);
}

std::optional<int> channel() {
  const int fd = g_channel.load();
  if (fd < 0) return std::nullopt;
  return fd;
}

void send_to_supervisor(Message message) {
  if (auto fd = channel()) (void)send_byte(*fd, static_cast<char>(message));
}

void note_window_shown(ChildSettings settings) {
  // The channel is tested first, so a call made without one leaves the flag unset and a later call
  // can still report.
  if (!channel() || g_window_shown_armed.exchange(true)) return;
  send_to_supervisor(Message::Shown);
  try {
    util::spawn_named_thread("gpu-supervisor-ready",
                             [delay = settings.ready_delay] {
                               // sleep_for resumes after interruptions on the
                               // monotonic clock.
                               std::this_thread::sleep_for(delay);
                               send_to_supervisor(Message::Ready);
                             })
        .detach();
  } catch (const std::system_error&) {
    send_to_supervisor(Message::Ready);
  }
}

bool is_wayland_protocol_error(std::string_view message) {
  if (message.find("Error 71 (") != std::string_view::npos &&
      message.find("dispatching to Wayland display") != std::string_view::npos)
    return true;
  // The first matching prefix decides: "Error flushing display: Protocol error" leaves "Protocol
  // error" and gives true, while a different reason after the prefix gives false.
  for (const std::string_view prefix : {"Error flushing display: ", "Error reading events from display: "})
    if (util::starts_with(message, prefix)) return rest_is_protocol_error(message.substr(prefix.size()));
  return false;
}

bool start_control_reader(int fd, std::function<void()> on_stop) {
  try {
    util::spawn_named_thread("gpu-supervisor-control",
                             [fd, on_stop = std::move(on_stop)] {
                               bool stopped = false;
                               char buf[16];
                               for (;;) {
                                 const ssize_t n = ::read(fd, buf, sizeof buf);
                                 if (n < 0 && errno == EINTR) continue;
                                 if (n <= 0) break;
                                 // One read may bring several bytes, so the whole chunk is
                                 // searched. After the first stop the loop reads on to the end of
                                 // the stream without running on_stop again.
                                 if (!stopped && std::memchr(buf, static_cast<char>(Message::Stop),
                                                             static_cast<std::size_t>(n))) {
                                   stopped = true;
                                   on_stop();
                                 }
                               }
                               // The supervisor is gone: nobody is left to
                               // relaunch or stop this process in order.
                               if (!stopped) on_stop();
                               ::close(fd);
                             })
        .detach();
    return true;
  } catch (const std::system_error&) {
    ::close(fd);
    return false;
  }
}

framework::ExecCarry restart_carry() {
  framework::ExecCarry carry;
  if (auto fd = channel()) {
    carry.fds.push_back(*fd);
    carry.env.emplace_back(kChannelVariable, std::to_string(*fd));
  }
  return carry;
}

}  // namespace zelvo::linux_gpu_supervisor
