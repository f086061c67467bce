/*
 * Runs a test body in a forked child that has loopback ports to itself. A private network
 * namespace is tried first; if there is none, the ports are probed one by one and the body runs in
 * the current namespace.
 */
#include "net_namespace.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "test_env.hpp"

namespace zt {

namespace {
// Exit status reserved for a failed setup; a body must not exit with it, or its result would read
// as "no namespace".
constexpr int kNoNamespace = 77;
}

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

std::optional<int> run_in_private_network(const std::function<void()>& body) {
  const int status = run_in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      std::fflush(nullptr);
      ::_exit(kNoNamespace);
    }
    body();
  });
  if (status == kNoNamespace) return std::nullopt;
  return status;
}

std::optional<int> run_with_free_ports(std::uint16_t first, std::uint16_t last, const std::function<void()>& body,
                                       std::string* why) {
  // Any status counts as an answer, so a body that failed is not run again below.
  if (const auto status = run_in_private_network(body)) return status;
  // Wider than uint16_t, so that a last of 65535 ends the loop instead of wrapping to 0.
  for (unsigned p = first; p <= last; ++p) {
    if (!port_is_free(static_cast<std::uint16_t>(p))) {
      if (why) *why = "no private network namespace here, and port " + std::to_string(p) + " is busy";
      return std::nullopt;
    }
  }
  return run_in_child(body);
}

}  // namespace zt
