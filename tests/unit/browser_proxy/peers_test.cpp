// Who may use the proxy's listeners, and how much: only this user's
// connections are served, a flood of idle connections is held to a bound,
// and an accept that fails for want of resources does not end a listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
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

// Whether the proxy reset the connection: it closed it with the client's
// request still unread (a close after reading it ends the stream cleanly).
bool reset_unread(Client& client) {
  pollfd ready{client.fd(), POLLIN, 0};
  if (::poll(&ready, 1, 10000) <= 0) return false;
  char buf[256];
  return ::recv(client.fd(), buf, sizeof buf, 0) < 0 && errno == ECONNRESET;
}

// The owner check on every run, root or not: the owner lookup answers for
// this user's own connections as it would for another user's, or for one
// whose owner cannot be found or read. Each is closed with its request
// unread, nothing is contacted, and the refusals are counted and logged at
// the refusal rate.
TEST(ProxyPeers, ConnectionsNotOfThisUserAreClosedUnreadCountedAndLogged) {
  namespace lh = zelvo::loopback_http;
  zelvo::log::Capture capture;
  zt::ScriptedServer granted({zt::ScriptedReply::bytes(kGranted)});
  auto settings = ProxyWorld::short_limits();
  settings.refusal_log_interval = std::chrono::milliseconds(300);
  ProxyWorld world(settings);
  world.names->answer("public.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, granted.port());
  auto local = local_proxy(world, granted.port());

  struct Case {
    const char* name;
    lh::ListenerOwner owner;
    std::uint16_t port;
    std::string request;
  };
  const Case cases[] = {
      {"another user's, global proxy", lh::ListenerOwner::Foreign, world.proxy_port(),
       "GET http://public.example/ HTTP/1.1\r\nHost: public.example\r\n\r\n"},
      {"another user's, a local page's granted origin", lh::ListenerOwner::Foreign, local.address().port,
       granted_request(granted.port())},
      {"closed before it was looked at", lh::ListenerOwner::NotFound, world.proxy_port(),
       "CONNECT public.example:443 HTTP/1.1\r\n\r\n"},
      {"its owner unreadable", lh::ListenerOwner::Unknown, local.address().port, granted_request(granted.port())},
  };
  for (const auto& c : cases) {
    world.owners->answer(c.owner);
    Client client(c.port);
    client.send(c.request);
    EXPECT_TRUE(reset_unread(client)) << c.name;
  }
  EXPECT_EQ(world.engine->refused_peers(), 4u);
  EXPECT_EQ(world.owners->lookups(), 4);
  EXPECT_EQ(granted.connections(), 0u);
  EXPECT_TRUE(world.connector->dials().empty());
  EXPECT_EQ(world.names->lookups("public.example"), 0);
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy closed a connection from another user"));
  // Every refusal is in the log: on a line of its own, or counted on a line
  // of those held back, written once their interval is over.
  auto logged = [&] {
    std::uint64_t total = 0;
    for (const auto& record : capture.records()) {
      unsigned long long held = 0;
      if (record.message.starts_with("browser proxy closed a connection from "))
        ++total;
      else if (std::sscanf(record.message.c_str(), "browser proxy closed %llu more connections not from this user",
                           &held) == 1)
        total += held;
    }
    return total;
  };
  EXPECT_TRUE(zt::eventually([&] { return logged() == 4; }, 10000)) << logged() << " refusals logged";

  // This user's own connections are served.
  world.owners->answer(lh::ListenerOwner::Own);
  Client own_local(local.address().port);
  own_local.send(granted_request(granted.port()));
  EXPECT_EQ(own_local.read_until_close(), kGranted);
  EXPECT_EQ(world.engine->refused_peers(), 4u);
}

// A listener at its bound whose connections have all sent their request
// turns a further one away: closed, counted and logged at the refusal rate.
TEST(ProxyPeers, AConnectionTurnedAwayAtTheBoundIsCountedAndLogged) {
  zelvo::log::Capture capture;
  StreamServer echo(StreamServer::Mode::Echo);
  auto settings = ProxyWorld::short_limits();
  settings.max_connections = 2;
  ProxyWorld world(settings);
  world.names->answer("echo.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, echo.port());
  const std::uint16_t port = world.proxy_port();

  std::vector<std::unique_ptr<Client>> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.push_back(std::make_unique<Client>(port));
    tunnels.back()->send("CONNECT echo.example:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tunnels.back()->read_exact(kEstablished.size()), kEstablished);
  }
  EXPECT_EQ(world.engine->turned_away_count(), 0u);
  Client third(port);
  EXPECT_TRUE(third.closed_within(std::chrono::seconds(10)));
  EXPECT_EQ(world.engine->turned_away_count(), 1u);
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy turned away a connection to 127.0.0.1:" +
                                                            std::to_string(port) +
                                                            ": it already serves 2 connections"));
  // The tunnels it serves are untouched.
  tunnels[0]->send("still here");
  EXPECT_EQ(tunnels[0]->read_exact(10), "still here");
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
// again, and one that reports a network error pending on the new
// connection accepts again at once; any other accept error ends a local
// page's proxy as its closing does, and the global one accepts again all
// the same.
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
      {"local, the new connection's network is down", std::errc::network_down, true, true},
      {"local, a protocol error pending on it", std::errc::protocol_error, true, true},
      {"local, a protocol option it lacks", std::errc::no_protocol_option, true, true},
      {"local, its host is down", std::errc(EHOSTDOWN), true, true},
      {"local, not on the network", std::errc(ENONET), true, true},
      {"local, its host unreachable", std::errc::host_unreachable, true, true},
      {"local, an operation it does not support", std::errc::operation_not_supported, true, true},
      {"local, its network unreachable", std::errc::network_unreachable, true, true},
      {"local, another error", std::errc::invalid_argument, true, false},
      {"global, another error", std::errc::invalid_argument, false, true},
  };
  zt::ScriptedServer granted({zt::ScriptedReply::bytes(kGranted)});
  const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    ProxyWorld world;
    // As the acceptor reports them: the errno in the system category.
    world.acceptor->fail_next(std::error_code(static_cast<int>(c.error), std::system_category()), 3);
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
