#include "loopback_http/raw_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "loopback_http/client.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::loopback_http {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = util::UniqueFd;

// Rounds up, so 0.4 ms left becomes a 1 ms poll, not a run of zero-length ones. A moment already
// past gives 0, because poll would take a negative value as no limit.
int poll_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

// Waits until `fd` is ready for `events` or `until` passes; 1 ready, 0
// timed out, -1 with errno.
int wait_ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_ms(until));
    // A signal restarts the wait, but the time left is worked out again from `until`, so signals
    // cannot stretch it.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

Status set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return err(util::last_os_error());
  return ok();
}

// Empty text means valid UTF-8. For E2 82 28 the lead byte asks for two more, 82 fits and 28 does
// not, so the result is "invalid utf-8 sequence of 2 bytes from index 0".
std::string utf8_error_text(std::string_view bytes) {
  // The decoder's wording: where the first bad sequence starts and how long it is.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t good = 1;
    for (; good <= need; ++good) {
      if (i + good >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(bytes[i + good]);
      // Only the first continuation byte has narrower bounds: they shut out overlong forms after
      // E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
      unsigned char lo = 0x80, hi = 0xBF;
      if (good == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += need + 1;
  }
  return {};
}

}  // namespace

std::string compose_raw_request(std::uint16_t port, std::string_view method, std::string_view path,
                                const std::vector<std::string>& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                method, path, port, body.size());
  if (!headers.empty()) {
    out += headers.front();
    out += "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return out;
}

Result<RawResponse> parse_http_response(std::string_view raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return err("HTTP response missing header terminator");
  const std::string_view head = raw.substr(0, end);
  if (auto bad = utf8_error_text(head); !bad.empty()) return err(bad);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ws(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ws(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return err("HTTP response missing status");
  std::string_view code = words[1];
  // One leading plus is accepted, so "+200" reads as 200, while a lone "+" is an error.
  if (code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return err("HTTP response missing status");
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return err("HTTP response missing status");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` from overflowing however long the word is: 65535
    // passes, 65536 ends the parse.
    if (value > 65535) return err("HTTP response missing status");
  }
  return RawResponse{static_cast<std::uint16_t>(value), std::string(raw.substr(end + 4))};
}

Result<RawResponse> http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                          const std::vector<std::string>& headers, std::string_view body,
                                          const RawExchangeSettings& settings, ListenerOwner* refused_peer) {
  const std::string request = compose_raw_request(port, method, path, headers, body);
  run_connect_hook({port, method, path, body});
  // The clock starts after the hook, so time spent in it does not count against the deadline.
  const auto started = Clock::now();
  const auto deadline = started + settings.overall_deadline;
  const auto connect_error = [port](int e) { return err(fmt::format("connect to 127.0.0.1:{}: {}", port, util::os_error_text(e))); };

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return connect_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking so that connect returns at once with EINPROGRESS and the wait below
  // can be limited.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return connect_error(errno);
    const int r = wait_ready(sock.get(), POLLOUT, std::min(started + settings.connect_timeout, deadline));
    if (r < 0) return connect_error(errno);
    if (r == 0) return connect_error(ETIMEDOUT);
    // A failed connect also ends the wait for POLLOUT, so readiness alone proves nothing; SO_ERROR
    // holds the real result, such as ECONNREFUSED.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return connect_error(errno);
    if (so_error != 0) return connect_error(so_error);
  }
  if (settings.listener_check == ListenerCheck::Require) {
    const ListenerOwner peer = connected_socket_peer_owner(sock.get(), port);
    // Unknown is refused like any owner other than Own, and `refused_peer` is written only on this
    // path.
    if (peer != ListenerOwner::Own) {
      if (refused_peer) *refused_peer = peer;
      return err(listener_refusal_text(peer, port));
    }
  }
  // Back to blocking mode with per-step time-outs.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  // The send and receive time-outs have no effect on a non-blocking socket, so that flag is
  // cleared and the others are kept.
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return err(util::last_os_error());
  ZTRY_STATUS(set_timeout(sock.get(), SO_RCVTIMEO, settings.io_timeout));
  ZTRY_STATUS(set_timeout(sock.get(), SO_SNDTIMEO, settings.io_timeout));

  std::size_t sent = 0;
  while (sent < request.size()) {
    if (Clock::now() >= deadline) return err(fmt::format("HTTP exchange with 127.0.0.1:{} took longer than {} ms", port, settings.overall_deadline.count()));
    // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // closed peer an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(util::last_os_error());
    }
    if (n == 0) return err("failed to write whole buffer");
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char buf[8192];
  for (;;) {
    // The receive time-out bounds each read; the overall deadline bounds them all.
    const auto step_end = std::min(Clock::now() + settings.io_timeout, deadline);
    const int r = wait_ready(sock.get(), POLLIN, step_end);
    if (r < 0) return err(util::last_os_error());
    if (r == 0) {
      // Tells the two limits apart: with the defaults, silence from second 9 on ends at the
      // deadline and gets its message, while an earlier 2 s silence gives the EAGAIN text.
      if (Clock::now() >= deadline)
        return err(fmt::format("HTTP exchange with 127.0.0.1:{} took longer than {} ms", port, settings.overall_deadline.count()));
      return err(util::os_error_text(EAGAIN));
    }
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(util::last_os_error());
    }
    // Zero means the peer closed its side, the only way out of this loop without an error.
    if (n == 0) break;
    // Checked before appending, and head and body count together: with the default, 1048576 bytes
    // pass and one more fails.
    if (raw.size() + static_cast<std::size_t>(n) > settings.max_response_bytes)
      return err(fmt::format("HTTP response from 127.0.0.1:{} is larger than {} bytes", port, settings.max_response_bytes));
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return parse_http_response(raw);
}

}  // namespace zelvo::loopback_http
