// The proxy with real peers inside a private network namespace: the origin
// on a public-looking address of the namespace's loopback, names from a
// hosts file of the test's own, and tinyproxy and microsocks as the user's
// upstream proxies.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "logging/log.hpp"
#include "net_namespace.hpp"
#include "proxy_world.hpp"
#include "test_env.hpp"

namespace {

using namespace zt::proxy;

constexpr const char* kOriginIp = "11.0.0.2";
const std::string kOriginAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin";

// Answers every request head with kOriginAnswer and closes.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kOriginIp, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("origin");
    }
    port_ = ntohs(addr.sin_port);
    std::thread([fd = fd_] {
      for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd p{client, POLLIN, 0};
          if (::poll(&p, 1, 5000) <= 0) break;
          const ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        ::send(client, kOriginAnswer.data(), kOriginAnswer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A peer program, killed when the test body ends.
class Program {
 public:
  explicit Program(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Program() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool listening(std::uint16_t port) {
  return zt::eventually([&] { return !zt::port_is_free(port) && Client(port).fd() >= 0; }, 10000);
}

// The namespace: the origin's address on lo, and a hosts file naming it.
void set_up_network(const zt::TempDir& dir) {
  ASSERT_EQ(zt::sh(std::string("ip addr add ") + kOriginIp + "/32 dev lo"), 0);
  zt::write_file(dir / "hosts", std::string("127.0.0.1 localhost\n") + kOriginIp +
                                    " origin.example\n127.0.0.1 loop.example\n");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
}

// Never in the machine's own namespace: the body adds addresses to lo.
void run_in_namespace(const std::function<void()>& body) {
  const auto status = zt::run_in_private_network(body);
  if (!status) GTEST_SKIP() << "no private network namespace here (needs root or user namespaces)";
  EXPECT_EQ(*status, 0);
}

bool have(const char* program) { return zt::sh(std::string("command -v ") + program + " >/dev/null") == 0; }

std::string through_tunnel(std::uint16_t proxy_port, std::uint16_t origin_port) {
  Client client(proxy_port);
  client.send("CONNECT origin.example:" + std::to_string(origin_port) + " HTTP/1.1\r\n\r\n");
  const std::string answer = client.read_exact(kEstablished.size());
  if (answer != kEstablished) return answer + client.read_until_close(std::chrono::seconds(5));
  client.send("GET / HTTP/1.1\r\nHost: origin.example\r\n\r\n");
  return client.read_until_close(std::chrono::seconds(10));
}

TEST(Interop, RealResolverAndDialReachPublicAnswersAndRefuseLoopbackOnes) {
  run_in_namespace([] {
    zt::TempDir dir;
    set_up_network(dir);
    Origin origin;
    ProxyWorld world(ProxyWorld::short_limits(), Network::Real);
    EXPECT_EQ(through_tunnel(world.proxy_port(), origin.port()), kOriginAnswer);
    Client client(world.proxy_port());
    client.send("CONNECT loop.example:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), kForbidden);
  });
}

TEST(Interop, TinyproxyWithBasicAuthCarriesConnectAndAbsoluteFormRequests) {
  if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  run_in_namespace([] {
    zt::TempDir dir;
    set_up_network(dir);
    Origin origin;
    const std::uint16_t port = zt::free_loopback_port();
    zt::write_file(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                               "\nListen 127.0.0.1\nTimeout 60\nLogLevel Critical\nAllow 127.0.0.1\n"
                                               "BasicAuth user pass\nPidFile \"" + (dir / "pid").string() + "\"\n");
    Program tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    ASSERT_TRUE(listening(port));

    ProxyWorld world(ProxyWorld::short_limits(), Network::Real);
    world.env->set("ALL_PROXY", "http://user:pass@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(through_tunnel(world.proxy_port(), origin.port()), kOriginAnswer);
    Client plain(world.proxy_port());
    plain.send("GET http://origin.example:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: origin.example\r\n\r\n");
    const std::string answer = plain.read_until_close();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\norigin")) << answer;

    ProxyWorld wrong(ProxyWorld::short_limits(), Network::Real);
    wrong.env->set("ALL_PROXY", "http://user:wrong@127.0.0.1:" + std::to_string(port));
    zelvo::log::Capture capture;
    EXPECT_EQ(through_tunnel(wrong.proxy_port(), origin.port()), kBadGateway);
    std::string logged;
    for (const auto& record : capture.records()) logged += record.message + "\n";
    // tinyproxy answers a tunnel request with wrong credentials with 401.
    EXPECT_EQ(logged, "system proxy answered 401 for origin.example:" + std::to_string(origin.port()) + "\n");
  });
}

TEST(Interop, MicrosocksWithUserAndPasswordCarriesSocks5) {
  if (!have("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup installs it)";
  run_in_namespace([] {
    zt::TempDir dir;
    set_up_network(dir);
    Origin origin;
    const std::uint16_t port = zt::free_loopback_port();
    Program microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pass"});
    ASSERT_TRUE(listening(port));
    ProxyWorld world(ProxyWorld::short_limits(), Network::Real);
    world.env->set("ALL_PROXY", "socks5h://user:pass@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(through_tunnel(world.proxy_port(), origin.port()), kOriginAnswer);

    ProxyWorld wrong(ProxyWorld::short_limits(), Network::Real);
    wrong.env->set("ALL_PROXY", "socks5://user:wrong@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(through_tunnel(wrong.proxy_port(), origin.port()), kBadGateway);
  });
}

}  // namespace
