// Starts the shell's global egress proxy with the product's settings, prints
// its port and serves until standard input closes.
//
//   browser_proxy_bench_server [--io-threads N]
//   browser_proxy_bench_server --splice-floor
//
// --splice-floor serves the least a tunnelling proxy can do instead: each
// CONNECT is answered at once, without any check, and the two directions
// move inside the kernel (splice through a pipe), each on a blocking thread
// of its own. What it reaches is the ceiling of any proxy on this machine,
// the yardstick for the shell's proxy beside the direct connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/listeners.hpp"

namespace {

void wait_for_stdin_to_close() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

// One direction of a floor tunnel, until its sender ends; the end travels
// on as a half close.
void splice_direction(int from, int to) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  for (;;) {
    const ssize_t in = ::splice(from, nullptr, pipe_fds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (in <= 0) break;
    ssize_t left = in;
    while (left > 0) {
      const ssize_t out = ::splice(pipe_fds[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (out <= 0) {
        left = -1;
        break;
      }
      left -= out;
    }
    if (left < 0) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

void serve_floor_tunnel(int client) {
  std::string head;
  char buffer[1024];
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  char host[64] = {};
  int port = 0;
  const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (std::sscanf(head.c_str(), "CONNECT %63[^:]:%d", host, &port) != 2 || origin < 0 ||
      ::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    if (origin >= 0) ::close(origin);
    ::close(client);
    return;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  ::setsockopt(origin, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string early = head.substr(end + 4);
  if (::connect(origin, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(client, kEstablished, sizeof kEstablished - 1, MSG_NOSIGNAL) < 0 ||
      (!early.empty() && ::send(origin, early.data(), early.size(), MSG_NOSIGNAL) < 0)) {
    ::close(origin);
    ::close(client);
    return;
  }
  std::thread upstream(splice_direction, client, origin);
  splice_direction(origin, client);
  upstream.join();
  ::close(origin);
  ::close(client);
}

int run_splice_floor() {
  // A peer that goes away mid-splice must end its tunnel, not the server.
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("splice floor");
    return 1;
  }
  std::thread([listener] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(serve_floor_tunnel, client).detach();
    }
  }).detach();
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  wait_for_stdin_to_close();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  namespace bp = zelvo::browser_proxy;
  if (argc == 2 && std::strcmp(argv[1], "--splice-floor") == 0) return run_splice_floor();
  bp::ProxySettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--io-threads") == 0) settings.io_threads = std::strtoul(argv[i + 1], nullptr, 10);
  }
  bp::Engine engine(settings);
  bp::GlobalProxy global(engine);
  const auto address = global.address();
  if (!address.ok()) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(address->port));
  std::fflush(stdout);
  wait_for_stdin_to_close();
  std::fflush(nullptr);
  std::_Exit(0);
}
