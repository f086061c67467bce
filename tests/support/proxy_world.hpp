#pragma once
// A proxy engine for tests: short time limits and every seam replaced, so
// that targets with public-looking addresses are served by listeners on
// 127.0.0.1 and nothing leaves the machine.
//
//   ProxyWorld world;
//   world.names->answer("example.com", {"93.184.216.34"});
//   world.connector->map("93.184.216.34", 443, origin.port());
//   Client client(world.proxy_port());
//   client.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/listeners.hpp"
#include "loopback_http/listener_owner.hpp"

namespace zt::proxy {

namespace bp = zelvo::browser_proxy;

inline const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Names -> answers; everything else fails to resolve. Counts look-ups.
class FakeNames {
 public:
  void answer(const std::string& name, std::vector<std::string> addresses);
  // Later look-ups of the name get these answers instead.
  void answer_later(const std::string& name, std::vector<std::string> addresses);
  void fail(const std::string& name);
  // Every probe name ("zelvo-...") answers these; none means it fails.
  void probe_answers(std::optional<std::vector<std::string>> addresses);
  // Look-ups of the name block until release().
  void hold(const std::string& name);
  void release();

  int lookups(const std::string& name) const;
  int probes() const;
  bp::NameResolver resolver();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::vector<std::vector<std::string>>> answers_;
  std::map<std::string, int> lookups_;
  std::optional<std::vector<std::string>> probe_;
  int probes_ = 0;
  std::optional<std::string> held_;
};

// Maps target endpoints to loopback ports; records every dial in order.
class MappingConnector : public bp::Connector {
 public:
  void map(const std::string& address, std::uint16_t port, std::uint16_t loopback_port);
  // Dials of this address never complete (until cancelled).
  void hang(const std::string& address, std::uint16_t port);
  std::vector<std::string> dials() const;  // "1.2.3.4:443", "[::1]:80"
  // The thread that made each dial, in the same order.
  std::vector<std::thread::id> dial_threads() const;
  asio::awaitable<std::error_code> connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint16_t> map_;
  std::vector<std::string> hanging_;
  std::vector<std::string> dials_;
  std::vector<std::thread::id> dial_threads_;
};

// Accepts as the system does, except that the next accepts can be made to
// fail with a given error without taking a connection.
class FailingAcceptor : public bp::Acceptor {
 public:
  void fail_next(std::error_code error, int times);
  int failures_left() const;
  asio::awaitable<bp::Accepted> accept(asio::ip::tcp::acceptor& listener) override;

 private:
  mutable std::mutex mutex_;
  std::error_code error_;
  int times_ = 0;
};

// Who holds an accepted connection's client socket: the kernel's answer,
// unless a test gives every connection another (all of a test's clients
// are this process's own). A scripted answer comes once the client's first
// bytes have arrived (or after 5 s), so that the test can tell whether the
// proxy read them. Counts the look-ups.
class ScriptedOwners {
 public:
  // Every later connection's owner; none for the kernel's answer again.
  void answer(std::optional<zelvo::loopback_http::ListenerOwner> owner);
  int lookups() const;
  bp::PeerOwnerLookup lookup();

 private:
  mutable std::mutex mutex_;
  std::optional<zelvo::loopback_http::ListenerOwner> owner_;
  int lookups_ = 0;
};

// The desktop resolver: a fixed answer, an error, or a slow answer.
class FakeDesktop {
 public:
  void answer(std::vector<std::string> entries);
  void error(std::string message);
  void delay(std::chrono::milliseconds delay);
  std::vector<std::string> asked() const;
  bp::DesktopResolver resolver();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_{"direct://"};
  std::optional<std::string> error_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> asked_;
};

class FakeEnv {
 public:
  void set(const std::string& name, std::string value);
  bp::Environment environment();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Fake: the names and dials of `names` and `connector`. Real: getaddrinfo
// and real dials, for runs inside a private network namespace.
enum class Network { Fake, Real };

struct ProxyWorld {
  explicit ProxyWorld(bp::ProxySettings settings = short_limits(), Network network = Network::Fake);
  ~ProxyWorld();

  static bp::ProxySettings short_limits();

  std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();
  std::shared_ptr<MappingConnector> connector = std::make_shared<MappingConnector>();
  std::shared_ptr<FailingAcceptor> acceptor = std::make_shared<FailingAcceptor>();
  std::shared_ptr<ScriptedOwners> owners = std::make_shared<ScriptedOwners>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  std::shared_ptr<std::atomic<long long>> clock_offset_ms = std::make_shared<std::atomic<long long>>(0);
  std::unique_ptr<bp::Engine> engine;
  std::unique_ptr<bp::GlobalProxy> global;

  // The port of a global proxy on this engine (started on first call).
  std::uint16_t proxy_port();
  // Moves the fake-IP verdict's clock forward.
  void advance_clock(std::chrono::milliseconds by) { *clock_offset_ms += by.count(); }
};

// The error of a connect to 127.0.0.1:`port` (0 when it connected).
int connect_errno(std::uint16_t port);

// A blocking client socket with time limits on every wait.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  void shutdown_send();
  // Exactly n bytes, or fewer when the peer closed or `timeout` passed.
  std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the peer closes (or `timeout`).
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the peer closed (end of stream or reset) within `timeout`,
  // discarding whatever arrives before.
  bool closed_within(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Idle connections to loopback ports, opened (to each port in turn) and held
// by a forked child of this user (its descriptors do not count against this
// process's limit), until destroyed: a flood that sends nothing. One child
// floods every port: once a flood is accepted by a proxy in this process,
// this process may briefly have no descriptor left for the pipes of another.
class IdleFlood {
 public:
  IdleFlood(std::vector<std::uint16_t> ports, int connections_per_port);
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  // How many connected, over all ports; -1 when the child failed.
  int connected() const { return connected_; }
  // Why the child reported no count (how it ended, or what failed before
  // it could start); empty when it reported one.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  int connected_ = -1;
  std::string failure_;
};

// A loopback server that echoes, or sends without end, one thread per
// connection.
class StreamServer {
 public:
  enum class Mode { Echo, Endless };
  explicit StreamServer(Mode mode);
  ~StreamServer();
  std::uint16_t port() const { return port_; }

 private:
  void run();
  Mode mode_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace zt::proxy
