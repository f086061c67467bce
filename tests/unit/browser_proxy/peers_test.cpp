// Who may use the proxy's listeners, and how much: only this user's
// connections are served, a flood of idle connections is held to a bound,
// and an accept that fails for want of resources does not end a listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "browser_proxy/proxy.hpp"
#include "foreign_listener.hpp"
#include "logging/log.hpp"
#include "proxy_world.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

namespace {

using namespace zt::proxy;
namespace bp = zelvo::browser_proxy;

const std::string kGranted = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngranted";

bp::LocalProxy local_proxy(ProxyWorld& world, std::uint16_t origin_port) {
  auto origin = zelvo::web_url::Url::parse("http://localhost:" + std::to_string(origin_port))->origin();
  auto proxy = bp::LocalProxy::start(*origin, *world.engine);
  if (!proxy.ok()) throw std::runtime_error(proxy.error());
  return std::move(proxy).value();
}

std::string granted_request(std::uint16_t origin_port) {
  const std::string host = "localhost:" + std::to_string(origin_port);
  return "GET http://" + host + "/granted HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Another local user gets nothing through either kind of listener, not even
// with the user's authenticated upstream proxy configured: the connection
// is closed before a byte of it is read, and nothing is contacted.
TEST(ProxyPeers, AnotherUsersConnectionIsClosedBeforeAByteIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to start";
  zelvo::log::Capture capture;
  zt::ScriptedServer upstream({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup")});
  zt::ScriptedServer granted({zt::ScriptedReply::bytes(kGranted)});
  ProxyWorld world;
  const std::string upstream_url = "http://victim:s3cret@127.0.0.1:" + std::to_string(upstream.port());
  world.env->set("HTTP_PROXY", upstream_url);
  world.env->set("HTTPS_PROXY", upstream_url);
  world.names->answer("public.example", {"93.184.216.34"});
  auto local = local_proxy(world, granted.port());

  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
  };
  const Case cases[] = {
      {"global, plain request", world.proxy_port(), "GET http://public.example/ HTTP/1.1\r\nHost: public.example\r\n\r\n"},
      {"global, tunnel", world.proxy_port(), "CONNECT public.example:8080 HTTP/1.1\r\n\r\n"},
      {"local page, its granted origin", local.address().port, granted_request(granted.port())},
  };
  for (const auto& c : cases) {
    zt::ForeignClient other(c.port, c.request, std::chrono::seconds(10));
    ASSERT_NE(other.local().sin_port, 0) << c.name;
    const auto seen = other.finish();
    ASSERT_TRUE(seen.has_value()) << c.name;
    EXPECT_EQ(seen->received, "") << c.name;
    EXPECT_TRUE(seen->closed) << c.name << ": closed at once, not left waiting";
  }
  EXPECT_EQ(upstream.connections(), 0u);
  EXPECT_EQ(granted.connections(), 0u);
  EXPECT_TRUE(world.connector->dials().empty());
  EXPECT_EQ(world.names->lookups("public.example"), 0);
  EXPECT_EQ(world.engine->refused_peers(), 3u);
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy closed a connection from another user"));

  // The same requests of this user are served.
  Client own_plain(world.proxy_port());
  own_plain.send(cases[0].request);
  EXPECT_EQ(own_plain.read_until_close(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup");
  EXPECT_EQ(upstream.requests().at(0),
            "GET http://public.example/ HTTP/1.1\r\nHost: public.example\r\nProxy-Authorization: Basic "
            "dmljdGltOnMzY3JldA==\r\nConnection: close\r\n\r\n");
  Client own_local(local.address().port);
  own_local.send(cases[2].request);
  EXPECT_EQ(own_local.read_until_close(), kGranted);
  EXPECT_EQ(world.engine->refused_peers(), 3u);
}

// Connections to `port` that no listening socket has taken yet: for a
// listening socket the kernel's table shows its accept queue's length in the
// receive-queue column. The proxy listens with one socket per thread.
int waiting_to_be_taken(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  // Without a descriptor to read the table with, nothing is known yet.
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // the column names
  int waiting = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x %x:%x", &local_port, &state, &tx, &rx) == 4 &&
        local_port == port && state == 0x0A)
      waiting += static_cast<int>(rx);
  }
  return waiting;
}

// How many descriptors this process holds; the most there can be when it
// has none left to list them with.
int open_descriptors() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::numeric_limits<int>::max();
  int count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::numeric_limits<int>::max();
    ++count;
  }
  return count;
}

// The descriptor limit a desktop session gives a program, for this test's
// process, restored afterwards.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// 1,500 idle connections to each listener, in a limit of 1,024
// descriptors: each listener holds at most its bound (cutting the oldest
// idle one first), the shell can still open files, and the granted tab
// still loads.
TEST(ProxyPeers, AFloodOfIdleConnectionsLeavesDescriptorsAndTheGrantedTabLoads) {
  zt::ScriptedServer granted({zt::ScriptedReply::bytes(kGranted)});
  StreamServer echo(StreamServer::Mode::Echo);
  auto settings = ProxyWorld::short_limits();
  settings.client_head = bp::ProxySettings().client_head;  // idle connections stay until they are cut
  ProxyWorld world(settings);
  world.names->answer("echo.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, echo.port());
  auto local = local_proxy(world, granted.port());
  const std::uint16_t global_port = world.proxy_port();
  DescriptorLimit limit(1024);

  Client first_idle(local.address().port);
  // A tunnel that sent its request is not cut for the flood, idle or not.
  Client tunnel(global_port);
  tunnel.send("CONNECT echo.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(tunnel.read_exact(kEstablished.size()), kEstablished);

  zt::proxy::IdleFlood flood({global_port, local.address().port}, 1500);
  ASSERT_EQ(flood.connected(), 3000) << flood.failure();
  // Each socket thread takes from a queue of its own, so a connection made
  // now could be taken before part of the flood and cut for it before its
  // request is read: wait until the whole flood was taken.
  for (const std::uint16_t port : {global_port, local.address().port})
    EXPECT_TRUE(zt::eventually([&] { return waiting_to_be_taken(port) == 0; }, 60000))
        << waiting_to_be_taken(port) << " connections to " << port << " never taken";
  // The connections cut for the flood close on their own threads a moment
  // after they were cut; until then this process, which is also the test's
  // client, may have no descriptor left for one more connection.
  EXPECT_TRUE(zt::eventually([&] { return open_descriptors() < 900; }, 60000))
      << open_descriptors() << " descriptors still open: the cut connections were never closed";
  Client after_flood(local.address().port);
  after_flood.send(granted_request(granted.port()));
  EXPECT_EQ(after_flood.read_until_close(), kGranted);
  Client global_after(global_port);
  global_after.send("BAD\r\n\r\n");
  EXPECT_EQ(global_after.read_until_close().rfind("HTTP/1.1 400 Bad Request", 0), 0u);

  EXPECT_TRUE(first_idle.closed_within(std::chrono::seconds(10))) << "the oldest idle connection goes first";
  const int file = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << "the shell can still open files: " << std::strerror(errno);
  if (file >= 0) ::close(file);
  EXPECT_LE(local.connections(), world.engine->settings().max_connections);
  EXPECT_LE(world.global->connections(), world.engine->settings().max_connections);
  tunnel.send("still here");
  EXPECT_EQ(tunnel.read_exact(10), "still here");
}

// An accept that fails for want of resources pauses the loop and accepts
// again; any other accept error ends a local page's proxy as its closing
// does, and the global one accepts again all the same.
TEST(ProxyListeners, AnAcceptShortOfResourcesPausesTheLoop) {
  struct Case {
    const char* name;
    std::errc error;
    bool local;
    bool serves_after;
  };
  const Case cases[] = {
      {"local, out of descriptors", std::errc::too_many_files_open, true, true},
      {"local, out of system descriptors", std::errc::too_many_files_open_in_system, true, true},
      {"local, out of buffers", std::errc::no_buffer_space, true, true},
      {"local, out of memory", std::errc::not_enough_memory, true, true},
      {"local, client gave up", std::errc::connection_aborted, true, true},
      {"local, another error", std::errc::invalid_argument, true, false},
      {"global, another error", std::errc::invalid_argument, false, true},
  };
  zt::ScriptedServer granted({zt::ScriptedReply::bytes(kGranted)});
  const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    ProxyWorld world;
    world.acceptor->fail_next(std::make_error_code(c.error), 3);
    std::optional<bp::LocalProxy> local;
    std::uint16_t port = 0;
    if (c.local) {
      local.emplace(local_proxy(world, granted.port()));
      port = local->address().port;
    } else {
      port = world.proxy_port();
    }
    if (!c.serves_after) {
      // The loop that failed stops the whole proxy, its sockets on the
      // other threads too; a connection that came in the meantime may still
      // have been served.
      EXPECT_TRUE(zt::eventually([&] { return connect_errno(port) == ECONNREFUSED; })) << c.name;
      continue;
    }
    Client client(port);
    client.send(c.local ? granted_request(granted.port()) : "BAD\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), c.local ? kGranted : kBadRequest) << c.name;
    EXPECT_EQ(world.acceptor->failures_left(), 0) << c.name;
  }
}

}  // namespace
