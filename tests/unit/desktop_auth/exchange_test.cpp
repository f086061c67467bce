// Where the desktop secret may go: only to a listener of this user. A
// listener of another local user, or a port nobody listens on, never gets a
// connection, let alone the secret.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "desktop_auth/exchange.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "scripted_server.hpp"

using namespace zelvo;
using namespace zelvo::desktop_auth;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "sentinel-secret-5c1e7a90d4";

// A listener of the user nobody on 127.0.0.1. After `finish()` it reports
// through its exit status whether a connection ever reached it: 0 none,
// 3 one did, anything else a set-up failure.
class ForeignListener {
 public:
  ForeignListener() {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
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
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      // The kernel completes a handshake without accept(): a connection
      // made at any point before is waiting here now.
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::_exit(::accept(fd, nullptr, nullptr) >= 0 ? 3 : 0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    if (::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The listener's exit status (see above).
  int finish() {
    const char byte = 1;
    if (::write(go_, &byte, 1) != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  std::uint16_t port_ = 0;
  bool reaped_ = false;
};

}  // namespace

TEST(DesktopSecretExchange, TheSecretGoesOnlyToAListenerOfThisUser) {
  auto client = loopback_http::client(5s);
  ASSERT_TRUE(client.ok()) << client.error();
  log::Capture capture;

  // Ours: the secret is posted and the answer read.
  zt::ScriptedServer own({zt::ScriptedReply::bytes(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
      R"({"access_token":"a","refresh_token":"r"})")});
  const auto answered = exchange_desktop_secret(**client, kSecret, own.port());
  ASSERT_TRUE(std::holds_alternative<DesktopAuthResponse>(answered));
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_NE(own.requests().front().find(R"({"secret":"sentinel-secret-5c1e7a90d4"})"), std::string::npos);

  // Nobody listens: no attempt, and a failure that lets the caller look again.
  zt::RefusingPort refusing;
  const auto nobody = exchange_desktop_secret(**client, kSecret, refusing.port());
  ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(nobody));
  EXPECT_EQ(std::get<ExchangeFailure>(nobody).message,
            "Desktop auth failed: nothing is listening on 127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_EQ(std::get<ExchangeFailure>(nobody).kind, ExchangeFailure::Class::Unreachable);

  if (::geteuid() == 0) {
    ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    const auto refused = exchange_desktop_secret(**client, kSecret, foreign.port());
    ASSERT_TRUE(std::holds_alternative<ExchangeFailure>(refused));
    const std::string why = "the listener on 127.0.0.1:" + std::to_string(foreign.port()) + " belongs to another user";
    EXPECT_EQ(std::get<ExchangeFailure>(refused).message, "Desktop auth failed: " + why);
    EXPECT_EQ(std::get<ExchangeFailure>(refused).kind, ExchangeFailure::Class::Unreachable);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Desktop auth: not sending the desktop secret to port " +
                                                       std::to_string(foreign.port()) + ": " + why));
    EXPECT_EQ(foreign.finish(), 0) << "a connection reached the other user's listener";
  }
  EXPECT_FALSE(capture.any_contains(kSecret));
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
}
