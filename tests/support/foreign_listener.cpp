/*
 * Forks children that drop to an unprivileged user and act as one end of a TCP connection,
 * reporting back over pipes. Each constructor blocks until its child sends a first message on the
 * ready pipe: the bound port or the client's own address, with port zero for failure. The finish
 * methods then read a length-prefixed report from the result pipe and reap the child. A listener
 * serves until the parent closes the go pipe, whereas a client ends by itself. A destructor kills
 * a child that was not finished.
 */
#include "foreign_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "test_env.hpp"

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False when the pipe ends before `size` bytes came, which is how the parent notices a child that
// exited early.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The order matters: once setuid has given up root, the process may no longer change its groups or
// its gid.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

int listen_as_nobody(std::uint16_t port, const std::string& address) {
  SocketAddress bind_to = socket_address(address, port);
  // Privileges go before the socket is created, so the kernel counts the socket as belonging to
  // that user.
  if (bind_to.length == 0 || !become_nobody()) return -1;
  const int fd = ::socket(bind_to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (::bind(fd, bind_to.get(), bind_to.length) != 0) {
    // Only a port still in use is worth another try, every 5 ms for up to 10 s; other errors end
    // it at once.
    if (errno != EADDRINUSE || Clock::now() > give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (::listen(fd, 16) != 0) return -1;
  return fd;
}

struct Connection {
  int fd;
  Clock::time_point last;
};

// The child's life: serve until told to finish, then report.
[[noreturn]] void serve(int listener, int go, int result) {
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  std::vector<Connection> open;
  int connections = 0;
  std::string bytes;
  char buf[8192];
  // Takes what has arrived without blocking. False leaves the connection open for the next round,
  // also after an interrupted call.
  auto drain = [&](Connection& c) {
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        // Bytes are stored in the order they are read, so chunks from connections open at the same
        // time can alternate.
        bytes.append(buf, static_cast<std::size_t>(n));
        c.last = Clock::now();
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EINTR);  // true: the peer is done
    }
  };
  // Relies on the listener being non-blocking: accept4 fails once the queue is empty, and that
  // ends the loop.
  auto accept_waiting = [&] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections;
      open.push_back({c, Clock::now()});
    }
  };
  for (bool finishing = false; !finishing;) {
    // The go pipe must stay at index 1, which is read below. The 50 ms poll limit lets the quiet
    // check run even when nothing arrives.
    std::vector<pollfd> fds{{listener, POLLIN, 0}, {go, POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    // The parent writes nothing to this pipe; closing its end raises POLLHUP. The rest of the
    // round still runs, so connections already queued are accepted, counted and drained before the
    // report.
    finishing = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
    accept_waiting();
    for (auto it = open.begin(); it != open.end();) {
      const bool done = drain(*it);
      // A connection quiet for a while is closed, so a client waiting for an
      // answer learns at once that none will come.
      if (done || finishing || Clock::now() - it->last > std::chrono::milliseconds(300)) {
        ::close(it->fd);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::uint64_t size = bytes.size();
  // finish() reads these in the same order and sizes: the count, the length, then the bytes.
  const bool sent = write_all(result, &connections, sizeof connections) && write_all(result, &size, sizeof size) &&
                    write_all(result, bytes.data(), bytes.size());
  ::_exit(sent ? 0 : 1);
}

// The child's life: connect as nobody, tell the parent its own end, send,
// read until the server is done, report.
[[noreturn]] void connect_and_read(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit, int ready,
                      int result) {
  // A zero port in this address is the failure signal to the parent, so it stays zeroed until
  // getsockname fills it in.
  sockaddr_in own{};
  if (!become_nobody()) {
    (void)write_all(ready, &own, sizeof own);
    ::_exit(2);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  socklen_t len = sizeof own;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
    own = {};
  }
  if (!write_all(ready, &own, sizeof own) || own.sin_port == 0) ::_exit(2);
  ::close(ready);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  bool closed = false;
  const auto until = Clock::now() + limit;
  char buf[8192];
  while (!closed) {
    // Worked out anew each round, so interrupted or early polls do not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed = true;
    }
  }
  const std::uint64_t size = received.size();
  const char end = closed ? 1 : 0;
  const bool sent = write_all(result, &end, 1) && write_all(result, &size, sizeof size) &&
                    write_all(result, received.data(), received.size());
  ::_exit(sent ? 0 : 1);
}

}  // namespace

ForeignListener::ForeignListener(std::uint16_t port, const std::string& address) {
  int ready[2], go[2], result[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(result[0]);
    const int listener = listen_as_nobody(port, address);
    if (listener < 0) ::_exit(2);
    // With port 0 the kernel picks the port, so the real number is asked for and sent to the
    // parent.
    const std::uint16_t bound = bound_port(listener);
    if (!write_all(ready[1], &bound, sizeof bound)) ::_exit(2);
    ::close(ready[1]);
    serve(listener, go[0], result[1]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(result[1]);
  go_ = go[1];
  result_ = result[0];
  // The child holds the only write end left, so if it exits before reporting, this read meets end
  // of file instead of hanging.
  if (!read_all(ready[0], &port_, sizeof port_)) port_ = 0;
  ::close(ready[0]);
}

ForeignListener::~ForeignListener() {
  // finish() sets pid_ to -1 after reaping, so a pid that may since have been reused is not
  // signalled here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (go_ >= 0) ::close(go_);
  if (result_ >= 0) ::close(result_);
}

std::optional<ForeignListener::Seen> ForeignListener::finish() {
  // Also the answer to a second call, since the first one clears pid_.
  if (pid_ <= 0 || port_ == 0) return std::nullopt;
  ::close(go_);
  go_ = -1;
  Seen seen;
  std::uint64_t size = 0;
  // The report is read before waitpid: one larger than the pipe's buffer keeps the child blocked
  // in write until it is read, so waiting first would deadlock.
  bool read = read_all(result_, &seen.connections, sizeof seen.connections) && read_all(result_, &size, sizeof size);
  if (read) {
    seen.bytes.resize(size);
    read = read_all(result_, seen.bytes.data(), size);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

ForeignClient::ForeignClient(std::uint16_t port, std::string request, std::chrono::milliseconds limit) {
  int ready[2], result[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(result, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  // fork copies every descriptor, and O_CLOEXEC acts only on exec. A copy of a running
  // ForeignListener's go end would keep that listener from seeing the hang-up, so the child closes
  // all but its own two.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only its own two pipe ends.
    zt::close_descriptors_except(ready[1], result[1]);
    connect_and_read(port, request, limit, ready[1], result[1]);
  }
  ::close(ready[1]);
  ::close(result[1]);
  result_ = result[0];
  if (!read_all(ready[0], &local_, sizeof local_)) local_ = {};
  ::close(ready[0]);
}

ForeignClient::~ForeignClient() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (result_ >= 0) ::close(result_);
}

std::optional<ForeignClient::Seen> ForeignClient::finish() {
  if (pid_ <= 0 || local_.sin_port == 0) return std::nullopt;
  Seen seen;
  char end = 0;
  std::uint64_t size = 0;
  // Blocks until the client reports, which it does when the server closes or the limit given to
  // the constructor runs out.
  bool read = read_all(result_, &end, 1) && read_all(result_, &size, sizeof size);
  if (read) {
    seen.received.resize(size);
    read = read_all(result_, seen.received.data(), size);
  }
  seen.closed = end != 0;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

}  // namespace zt
