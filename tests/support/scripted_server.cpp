/*
 * Loopback servers that play fixed replies, for tests of HTTP clients. An acceptor thread picks a
 * reply for each connection by its order of arrival and starts a worker, which records what the
 * client sent and plays the reply's steps. Raw replies alternate between reading set amounts and
 * sending; the others read one request first. Stopping sets a flag, then closes a pipe that the
 * waiting threads poll. The two small classes at the end hold a port that refuses or never
 * answers.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_env.hpp"

namespace zt {

namespace {

// A socket bound to `address` (numeric IPv4 or IPv6) at a port the system
// chooses.
int bound_socket(std::uint16_t& port, const std::string& address = "127.0.0.1") {
  SocketAddress bind_to = socket_address(address, 0);
  // A length of zero marks text that is not a numeric address.
  if (bind_to.length == 0) throw std::runtime_error("not a numeric address: " + address);
  const int fd = ::socket(bind_to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (::bind(fd, bind_to.get(), bind_to.length) != 0) throw std::runtime_error("bind");
  port = bound_port(fd);
  return fd;
}

// Reads one request: the head up to CR LF CR LF and a Content-Length body.
std::string read_request(int fd) {
  std::string data;
  char buf[4096];
  // Unknown until the head is complete, then the size of the whole request. A head of 40 bytes
  // with Content-Length 5 gives 40 + 4 + 5 = 49.
  std::size_t need = std::string::npos;
  for (;;) {
    if (need != std::string::npos && data.size() >= need) break;
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence end the read, and whatever has arrived is returned as the request.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      const std::string head = data.substr(0, end);
      for (std::size_t pos = 0; pos < head.size();) {
        auto nl = head.find("\r\n", pos);
        // The last header line has no CR LF, as the head was cut off before it.
        if (nl == std::string::npos) nl = head.size();
        const std::string line = head.substr(pos, nl - pos);
        const std::string key = "content-length:";
        if (line.size() > key.size()) {
          std::string lower;
          for (char c : line.substr(0, key.size())) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // stoul() skips the blank after the colon: " 12" gives 12.
          if (lower == key) length = std::stoul(line.substr(key.size()));
        }
        pos = nl + 2;
      }
      need = end + 4 + length;
    }
  }
  return data;
}

}  // namespace

// The mutex guards `requests` and `accepted`. `replies` is filled before the acceptor starts and
// only read afterwards; `workers` belongs to the acceptor thread until that is joined.
struct ScriptedServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::vector<ScriptedReply> replies;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::size_t accepted = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> workers;
  int wake[2] = {-1, -1};  // closed on stop: ends stalls and the accept loop

  // Reads up to `n` bytes (all of them unless the peer closes or is
  // silent for `quiet_ms`) into the connection's recording.
  void record_raw(int fd, std::size_t slot, std::size_t n, int quiet_ms) {
    char buf[4096];
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return;
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n), 0);
      if (got <= 0) return;
      // Locked for each chunk, not across the wait, so requests() shows a raw connection's bytes
      // as they come in.
      std::lock_guard lock(mutex);
      requests[slot].append(buf, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
  }

  void serve_raw(int fd, const ScriptedReply& reply) {
    std::size_t slot = 0;
    {
      std::lock_guard lock(mutex);
      // An index, not a reference: another connection may grow the vector and move its strings.
      // The slot exists before anything is read, so a silent client leaves an empty entry.
      slot = requests.size();
      requests.emplace_back();
    }
    for (const auto& step : reply.steps) {
      record_raw(fd, slot, step.read_before, 5000);
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    // With no byte limit, this ends when the peer closes or stays silent for the linger time; each
    // arrival restarts that time. It does not watch the wake pipe, so the destructor waits for it.
    if (reply.linger.count() > 0) record_raw(fd, slot, static_cast<std::size_t>(-1), static_cast<int>(reply.linger.count()));
    ::close(fd);
  }

  void serve(int fd, ScriptedReply reply) {
    if (reply.raw) {
      serve_raw(fd, reply);
      return;
    }
    if (!reply.skip_request) {
      std::string request = read_request(fd);
      std::lock_guard lock(mutex);
      // Added once read, so entries follow the order in which requests completed, not that of the
      // connections.
      requests.push_back(std::move(request));
    }
    for (const auto& step : reply.steps) {
      if (step.pause_before.count() > 0) {
        // The pause is a wait on the wake pipe, so that stopping the server cuts it short.
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(step.pause_before.count()));
        if (stopping.load()) break;
      }
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    if (reply.stall) {
      // Until the server stops or the peer goes away.
      for (;;) {
        pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(p, 2, -1);
        if (stopping.load() || (p[1].revents & (POLLHUP | POLLERR))) break;
        char buf[512];
        // Input is read and dropped; otherwise it would keep poll() returning at once and hide the
        // peer's close behind it.
        if ((p[1].revents & POLLIN) && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (stopping.load()) return;
      if (!(p[1].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ScriptedReply reply;
      {
        std::lock_guard lock(mutex);
        // The last reply repeats: with two replies, connections 0, 1 and 2 get replies 0, 1 and 1.
        // With none given, a default reply is played.
        reply = replies.empty() ? ScriptedReply{} : replies[std::min(accepted, replies.size() - 1)];
        ++accepted;
      }
      workers.push_back(started_thread([this, fd, reply] { serve(fd, reply); }));
    }
  }
};

ScriptedServer::ScriptedServer(std::vector<ScriptedReply> replies, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  impl_->replies = std::move(replies);
  impl_->listen_fd = bound_socket(impl_->port, address);
  if (::listen(impl_->listen_fd, 64) != 0) throw std::runtime_error("listen");
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Last, once the socket listens and the wake pipe exists.
  impl_->acceptor = started_thread([this] { impl_->accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // Set before the pipe is closed, because the woken threads check this flag and not the pipe.
  impl_->stopping.store(true);
  ::close(impl_->wake[1]);
  // Joined before the workers, as it may still be adding one.
  impl_->acceptor.join();
  for (auto& w : impl_->workers) w.join();
  ::close(impl_->wake[0]);
  ::close(impl_->listen_fd);
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  // Counted at accept, so it can be ahead of requests().
  return impl_->accepted;
}

// Bound but not listening: connects are refused, and the port stays taken for the object's
// lifetime.
RefusingPort::RefusingPort() { fd_ = bound_socket(port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

SilentPort::SilentPort() {
  fd_ = bound_socket(port_);
  // Listening without accepting: the kernel completes the connection, but no answer ever comes.
  if (::listen(fd_, 64) != 0) throw std::runtime_error("listen");
}
SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace zt
