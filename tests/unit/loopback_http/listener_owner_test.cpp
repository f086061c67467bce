#include "loopback_http/listener_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scripted_server.hpp"

using namespace zelvo::loopback_http;

namespace {

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";

std::string v4(const char* local, const char* state, int uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}
std::string v6(const char* local, const char* state, int uid) {
  return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 23456 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace

TEST(ListenerOwner, ReadsTheKernelTables) {
  // Port 8888 is 22B8; 127.0.0.1 prints as 0100007F on little-endian hosts.
  const std::string loop_own = v4("0100007F:22B8", "0A", 1000);
  const std::string any_foreign = v4("00000000:22B8", "0A", 65534);
  const std::string other_addr = v4("0200007F:22B8", "0A", 65534);  // 127.0.0.2 is not 127.0.0.1
  const std::string other_port = v4("0100007F:22B9", "0A", 65534);
  const std::string connected = v4("0100007F:22B8", "01", 65534);  // an established socket, not a listener
  const std::string v6_any_foreign = v6("00000000000000000000000000000000:22B8", "0A", 65534);
  const std::string v6_mapped_own = v6("0000000000000000FFFF00000100007F:22B8", "0A", 1000);
  const std::string v6_loopback_foreign = v6("00000000000000000000000001000000:22B8", "0A", 65534);  // ::1

  struct Case {
    const char* name;
    std::string tcp, tcp6;
    ListenerOwner expected;
  };
  const Case cases[] = {
      {"own listener on 127.0.0.1", loop_own, "", ListenerOwner::Own},
      {"nothing listening", "", "", ListenerOwner::NotFound},
      {"another user's wildcard listener", any_foreign, "", ListenerOwner::Foreign},
      {"ours plus another user's wildcard", loop_own + any_foreign, "", ListenerOwner::Foreign},
      {"other address, other port, not listening", other_addr + other_port + connected, "", ListenerOwner::NotFound},
      {"IPv6 wildcard of another user", "", v6_any_foreign, ListenerOwner::Foreign},
      {"IPv4-mapped loopback of ours", "", v6_mapped_own, ListenerOwner::Own},
      {"::1 cannot take 127.0.0.1", loop_own, v6_loopback_foreign, ListenerOwner::Own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listener_owner_in_tables(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, 8888, 1000), c.expected) << c.name;
  }
}

TEST(ListenerOwner, LiveListenersOfThisAndAnotherUser) {
  zt::SilentPort own;
  EXPECT_EQ(loopback_listener_owner(own.port()), ListenerOwner::Own);

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Become nobody, listen, report the port, then wait to be killed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  EXPECT_EQ(loopback_listener_owner(port), ListenerOwner::Foreign);
  EXPECT_FALSE(listener_belongs_to_current_user(port));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
