/*
 * Fetches one HTTP answer over a non-blocking IPv4 socket. The exchange runs in order: connect,
 * send the whole request, read until the peer closes, and only then parse the collected text.
 * Steps that may have to wait go through wait_for with the same steady-clock deadline, so the
 * phases share one time budget. Parsing touches no socket and works on any raw response text.
 */
#include "diagnostics/loopback_get.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until the deadline; an error text on time-out or failure.
std::optional<std::string> wait_for(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds limit) {
  for (;;) {
    // Recomputed on every turn, so a poll cut short by a signal waits only for what is left. The
    // cast drops fractions: with 0.9 ms left the count is 0 and the wait times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fmt::format("operation timed out after {} ms", limit.count());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::last_os_error();
    }
    // Also reached when poll reports only an error or hang-up; the socket call that follows then
    // delivers the cause.
    if (n > 0) return std::nullopt;
  }
}

// Reads the leading digits in the given base: "1a" in base 16 gives 26. No digit, or a value too
// large for size_t, gives none.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = util::trim_ascii_ws(text);
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  return value;
}

// Each round reads a hexadecimal size line, drops anything after ';', then copies that many bytes:
// "4\r\nabcd\r\n0\r\n" gives "abcd".
Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return err("HTTP response has a broken chunked body");
    std::string_view size_line = body.substr(pos, eol - pos);
    size_line = size_line.substr(0, size_line.find(';'));
    const auto size = parse_size(size_line, 16);
    if (!size) return err("HTTP response has a broken chunked body");
    pos = eol + 2;
    // The zero-size chunk ends the body, so trailers after it are not read.
    if (*size == 0) return out;
    // Comparing with the bytes left avoids computing pos + size, which a huge chunk size could
    // wrap around.
    if (body.size() - pos < *size) return err("HTTP response has a broken chunked body");
    out.append(body.substr(pos, *size));
    pos += *size;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
  }
}

}  // namespace

Result<HttpAnswer> parse_http_answer(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return err("HTTP response missing header terminator");
  const std::string_view head = raw.substr(0, head_end);
  std::string_view body = raw.substr(head_end + 4);

  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  const std::size_t sp = status_line.find(' ');
  if (!util::starts_with(status_line, "HTTP/") || sp == std::string_view::npos) return err("HTTP response missing status");
  const auto status = parse_size(status_line.substr(sp + 1, 3), 10);
  if (!status || *status > 999) return err("HTTP response missing status");

  bool chunked = false;
  std::optional<std::size_t> length;
  std::size_t pos = status_line.size();
  while (pos < head.size()) {
    pos += 2;
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view header = head.substr(pos, eol - pos);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = util::to_lower_ascii(util::trim_ascii_ws(header.substr(0, colon)));
      const std::string value = util::to_lower_ascii(util::trim_ascii_ws(header.substr(colon + 1)));
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
      if (name == "content-length") length = parse_size(value, 10);
    }
    pos = eol;
  }
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(*status);
  // Chunked framing takes precedence; a Content-Length is then ignored.
  if (chunked) {
    answer.body = ZTRY(decode_chunked(body));
  } else {
    if (length && *length < body.size()) body = body.substr(0, *length);
    answer.body = std::string(body);
  }
  return answer;
}

Result<HttpAnswer> loopback_http_get(std::uint16_t port, std::string_view path, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return err(util::last_os_error());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) return err(fmt::format("connect to 127.0.0.1:{}: {}", port, util::last_os_error()));
    if (auto e = wait_for(sock.get(), POLLOUT, deadline, timeout))
      return err(fmt::format("connect to 127.0.0.1:{}: {}", port, *e));
    // Writable only means that the connect attempt has ended; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return err(fmt::format("connect to 127.0.0.1:{}: {}", port, util::os_error_text(so_error)));
  }

  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (auto e = wait_for(sock.get(), POLLOUT, deadline, timeout)) return err(*e);
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error here instead of a
    // SIGPIPE that could end the process.
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return err(util::last_os_error());
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char buf[16384];
  for (;;) {
    if (auto e = wait_for(sock.get(), POLLIN, deadline, timeout)) return err(*e);
    const ssize_t n = ::recv(sock.get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return err(util::last_os_error());
    }
    // The peer's close marks the end of the response, as the request asked for. A server that
    // keeps the connection open runs into the deadline instead.
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return parse_http_answer(raw);
}

}  // namespace zelvo::diagnostics
