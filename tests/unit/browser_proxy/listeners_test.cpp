#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "browser_proxy/proxy.hpp"
#include "logging/log.hpp"
#include "proxy_world.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

namespace {

using namespace zt::proxy;
namespace bp = zelvo::browser_proxy;


bp::LocalProxy local_proxy(ProxyWorld& world, const std::string& origin_text) {
  auto origin = zelvo::web_url::Url::parse(origin_text)->origin();
  auto proxy = bp::LocalProxy::start(*origin, *world.engine);
  if (!proxy.ok()) throw std::runtime_error(proxy.error());
  return std::move(proxy).value();
}

// The socket threads follow the cores the shell may run on (a container or
// taskset may allow fewer than the machine has), never fewer than two and
// never more than eight.
TEST(Engine, SocketThreadsFollowTheAllowedCoresFromTwoToEight) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (std::size_t cores = 1; cores <= cpus.size(); ++cores) {
    std::size_t threads = 0;
    // On a thread of its own, so that this test's thread keeps its cores.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) threads = bp::default_io_threads();
    }).join();
    EXPECT_EQ(threads, std::clamp<std::size_t>(cores, 2, 8)) << cores << " cores";
  }
}

TEST(GlobalProxy, ConcurrentFirstReadersShareOneListener) {
  ProxyWorld world;
  std::atomic<int> binds{0};
  bp::GlobalProxy global(*world.engine, [&](asio::io_context& io) {
    ++binds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return bp::bind_loopback(io);
  });
  std::vector<std::thread> readers;
  std::vector<std::string> seen(16);
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&, i] {
      auto address = global.address();
      seen[static_cast<std::size_t>(i)] = address.ok() ? bp::proxy_url(*address) : address.error();
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(binds.load(), 1);
  for (const auto& url : seen) EXPECT_EQ(url, seen[0]);
  EXPECT_EQ(seen[0].rfind("http://127.0.0.1:", 0), 0u) << seen[0];
}

// Long tunnels opened one after another are served evenly by the socket
// threads, whichever listening socket the system hands each one to; a
// thread whose tunnels closed is the first to take new ones.
TEST(GlobalProxy, TunnelsSpreadEvenlyOverTheSocketThreads) {
  auto settings = ProxyWorld::short_limits();
  settings.io_threads = 4;
  ProxyWorld world(settings);
  StreamServer origin(StreamServer::Mode::Echo);
  world.names->answer("example.com", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, origin.port());
  std::vector<std::unique_ptr<Client>> clients;
  auto open_tunnel = [&] {
    auto client = std::make_unique<Client>(world.proxy_port());
    client->send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    const bool open = client->read_exact(kEstablished.size()) == kEstablished;
    clients.push_back(std::move(client));
    return open;
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(open_tunnel());
  const auto threads = world.connector->dial_threads();
  ASSERT_EQ(threads.size(), 8u);
  std::map<std::thread::id, std::vector<std::size_t>> served;
  for (std::size_t i = 0; i < threads.size(); ++i) served[threads[i]].push_back(i);
  ASSERT_EQ(served.size(), 4u);
  for (const auto& [thread, tunnels] : served) EXPECT_EQ(tunnels.size(), 2u);

  // The two tunnels of one thread close: the next two are that thread's.
  const auto emptied = served.begin()->first;
  for (const std::size_t i : served.begin()->second) clients[i].reset();
  ASSERT_TRUE(zt::eventually([&] { return world.global->connections() == 6; }));
  ASSERT_TRUE(open_tunnel());
  ASSERT_TRUE(open_tunnel());
  const auto later = world.connector->dial_threads();
  ASSERT_EQ(later.size(), 10u);
  EXPECT_EQ(later[8], emptied);
  EXPECT_EQ(later[9], emptied);
}

TEST(GlobalProxy, AFailedStartIsKeptForTheWholeRun) {
  ProxyWorld world;
  int binds = 0;
  bp::GlobalProxy global(*world.engine, [&](asio::io_context&) -> zelvo::Result<asio::ip::tcp::acceptor> {
    ++binds;
    return zelvo::err("Address already in use (os error 98)");
  });
  for (int i = 0; i < 3; ++i) {
    auto address = global.address();
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error(), "Address already in use (os error 98)");
  }
  EXPECT_EQ(binds, 1);
}

TEST(LocalProxy, ReachesItsGrantedOriginAndNothingElsePrivate) {
  zelvo::log::Capture capture;
  ProxyWorld world;
  zt::ScriptedServer dev({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndev")});
  const std::string port = std::to_string(dev.port());
  auto proxy = local_proxy(world, "http://localhost:" + port);
  EXPECT_EQ(proxy.address().ip, "127.0.0.1");

  // 127.0.0.1 answers, so ::1 is never tried (the order itself is the next
  // test's).
  {
    Client client(proxy.address().port);
    client.send("GET http://localhost:" + port + "/app HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndev");
  }
  EXPECT_EQ(dev.requests().at(0), "GET /app HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(world.connector->dials(), std::vector<std::string>{"127.0.0.1:" + port});

  for (const std::string& target : {"127.0.0.1:" + port, "localhost:" + std::to_string(dev.port() + 1)}) {
    Client client(proxy.address().port);
    client.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), kForbidden) << target;
  }
  EXPECT_EQ(world.connector->dials().size(), 1u);
}

TEST(LocalProxy, ANameOriginTriesIpv4ThenIpv6) {
  ProxyWorld world;
  auto proxy = local_proxy(world, "http://localhost:3000");
  world.connector->hang("127.0.0.1", 3000);
  world.connector->hang("::1", 3000);
  Client client(proxy.address().port);
  client.send("CONNECT localhost:3000 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_until_close(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(world.connector->dials(), (std::vector<std::string>{"127.0.0.1:3000", "[::1]:3000"}));
}

TEST(LocalProxy, DroppingItCutsItsStreamsAndRefusesLaterConnections) {
  ProxyWorld world;
  StreamServer endless(StreamServer::Mode::Endless);
  auto proxy = std::make_unique<bp::LocalProxy>(local_proxy(world, "http://localhost:" + std::to_string(endless.port())));
  const std::uint16_t port = proxy->address().port;
  Client client(port);
  client.send("CONNECT localhost:" + std::to_string(endless.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.read_exact(kEstablished.size()), kEstablished);
  ASSERT_EQ(client.read_exact(1 << 20).size(), std::size_t{1} << 20) << "the stream flows";
  EXPECT_EQ(proxy->connections(), 1u);

  const auto dropped = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_EQ(connect_errno(port), ECONNREFUSED);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
  // Cut at once, not when the stream would have ended (never).
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(3));
}

// Finished connection tasks leave the set as they end: across 10,000 short
// connections it never holds more than the few being served, where keeping
// them would grow it to 10,000.
TEST(LocalProxy, FinishedConnectionsAreCollected) {
  ProxyWorld world;
  auto proxy = local_proxy(world, "http://localhost:3000");
  constexpr int kClients = 4;
  constexpr int kEach = 2500;
  std::atomic<int> answered{0};
  std::atomic<bool> running{true};
  std::size_t most = 0;
  std::thread watcher([&] {
    while (running) {
      most = std::max(most, proxy.connections());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Client client(proxy.address().port);
        client.send("BAD\r\n\r\n");
        if (client.read_until_close().substr(0, 24) == "HTTP/1.1 400 Bad Request") ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  running = false;
  watcher.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_LT(most, 200u);
  EXPECT_TRUE(zt::eventually([&] { return proxy.connections() == 0; }));
}

// 1 GiB up and back through a tunnel, byte for byte, each side's end of
// stream passed on as a half close.
TEST(Relay, AGibibyteArrivesExactlyAndHalfClosesTravelBothWays) {
  StreamServer echo(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.names->answer("bulk.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, echo.port());
  Client client(world.proxy_port());
  client.send("CONNECT bulk.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.read_exact(kEstablished.size()), kEstablished);

  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kBlocks = 1024;
  std::string block(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto stamp = [&](std::string& b, std::size_t n) { std::memcpy(b.data(), &n, sizeof n); };

  std::thread writer([&] {
    std::string b = block;
    for (std::size_t n = 0; n < kBlocks; ++n) {
      stamp(b, n);
      client.send(b);
    }
    client.shutdown_send();
  });
  // Compared as it arrives, without copies: the check itself must not be
  // the slow part.
  std::vector<char> buffer(kBlock);
  std::string expected = block;
  std::size_t good = 0, offset = 0;
  bool intact = true;
  while (intact && good < kBlocks) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::recv(client.fd(), buffer.data(), std::min(buffer.size(), kBlock - offset), 0);
    if (n <= 0) break;
    if (offset == 0) stamp(expected, good);
    intact = std::memcmp(buffer.data(), expected.data() + offset, static_cast<std::size_t>(n)) == 0;
    offset += static_cast<std::size_t>(n);
    if (offset == kBlock) {
      offset = 0;
      ++good;
    }
  }
  writer.join();
  EXPECT_EQ(good, kBlocks);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(10))) << "the echo's end of stream came back";
}

// A tunnel's traffic changes its kind on the way: a download moves inside
// the kernel, the small messages after it through the proxy's buffer, and
// a later download inside the kernel again. Every byte arrives, in order,
// both ways, at every change: up and back through an echo, in bulk, one
// message at a time, and as a stream of small messages sent without
// waiting.
TEST(Relay, BulkThenSmallMessagesThenBulkAgainArriveWholeAndInOrder) {
  StreamServer echo(StreamServer::Mode::Echo);
  ProxyWorld world;
  world.names->answer("mixed.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, echo.port());
  Client client(world.proxy_port());
  client.send("CONNECT mixed.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.read_exact(kEstablished.size()), kEstablished);

  std::size_t sent_so_far = 0;
  auto pattern = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((sent_so_far + i) * 2654435761u) >> 13);
    sent_so_far += size;
    return bytes;
  };
  // Sends the pieces from a thread of its own (an echo does not read while
  // its answers wait) and reads back as many bytes as were sent.
  auto echoed = [&](const std::vector<std::string>& pieces) {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    std::thread writer([&] {
      for (const auto& piece : pieces) client.send(piece);
    });
    std::string back = client.read_exact(total, std::chrono::seconds(60));
    writer.join();
    return back;
  };
  auto joined = [](const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  };

  const std::vector<std::string> first_bulk{pattern(4 << 20)};
  ASSERT_TRUE(echoed(first_bulk) == first_bulk[0]) << "the first 4 MiB";

  for (std::size_t i = 0; i < 200; ++i) {
    const std::string message = pattern(1 + (i * 37) % 300);
    client.send(message);
    ASSERT_EQ(client.read_exact(message.size()), message) << "message " << i << " after the bulk";
  }

  std::vector<std::string> stream;
  for (std::size_t i = 0; i < 3000; ++i) stream.push_back(pattern(1 + (i * 53) % 120));
  ASSERT_TRUE(echoed(stream) == joined(stream)) << "small messages sent without waiting";

  const std::vector<std::string> second_bulk{pattern(4 << 20)};
  ASSERT_TRUE(echoed(second_bulk) == second_bulk[0]) << "the bulk after the small messages";

  const std::string last = pattern(5);
  client.send(last);
  EXPECT_EQ(client.read_exact(last.size()), last);
  client.shutdown_send();
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(10))) << "the echo's end of stream came back";
}

}  // namespace

namespace {

// The server ends its side first and still reads: its end of stream reaches
// the browser, and what the browser sends afterwards still reaches it.
TEST(Relay, AServersHalfCloseLeavesTheBrowsersDirectionOpen) {
  std::uint16_t port = 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  std::string received;
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::send(fd, "bye", 3, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });

  ProxyWorld world;
  world.names->answer("half.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, port);
  Client client(world.proxy_port());
  client.send("CONNECT half.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_exact(kEstablished.size() + 3), kEstablished + "bye");
  EXPECT_EQ(client.read_until_close(), "") << "the server's end of stream came through";
  client.send("still here");
  client.shutdown_send();
  server.join();
  ::close(listener);
  EXPECT_EQ(received, "still here");
}

// A browser that goes away in the middle of a download ends that tunnel
// only: the bytes already moving inside the kernel meet a closed socket,
// which must not signal the whole process.
TEST(Relay, ABrowserThatGoesAwayMidStreamEndsOnlyItsTunnel) {
  StreamServer endless(StreamServer::Mode::Endless);
  ProxyWorld world;
  world.names->answer("stream.example", {"93.184.216.34"});
  world.connector->map("93.184.216.34", 443, endless.port());
  for (int i = 0; i < 3; ++i) {
    Client client(world.proxy_port());
    client.send("CONNECT stream.example:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.read_exact(kEstablished.size()), kEstablished);
    ASSERT_EQ(client.read_exact(4 << 20).size(), std::size_t{4} << 20);
    linger hard_close{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client after(world.proxy_port());
  after.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(after.read_until_close().substr(0, 24), "HTTP/1.1 400 Bad Request");
}

}  // namespace
