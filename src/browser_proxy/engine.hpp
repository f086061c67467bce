#pragma once
// Where the egress proxy runs and what it reaches the world through.
//
// The proxy's sockets run on threads of its own ("zelvo-proxy-0", ...), one
// per core available to the shell, at least two and at most eight, so that
// long downloads and thousands of browser connections never delay the
// timers of the rest of the shell and one busy connection never holds up
// the others. Each thread runs an io_context of its own, and a connection
// lives on one of them from its accept to its close: its small exchanges
// then never wait for a lock or a wake-up shared with other threads. Each
// listener has a socket on every context (sharing one port), so a
// connection is taken and served by the same thread. The engine's own
// timers live on the first. Name look-ups and desktop proxy look-ups
// block, so they run on two small bounded pools of their own, never on the
// socket threads.
//
// The engine also holds the seams that tests replace: the name resolver,
// the desktop resolver, the connector (how an address is dialled), the
// acceptor (how a listener takes a connection), the owner lookup of an
// accepted connection, the environment and the clock of the fake-IP
// verdict; and the rate-limited log lines of its refusals, shared by all
// its connections.
//
// Include only in .cpp files and tests: asio is heavy.

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "browser_proxy/address_check.hpp"
#include "browser_proxy/lookup_pool.hpp"
#include "browser_proxy/routes.hpp"
#include "framework/refusal_log.hpp"
#include "loopback_http/listener_owner.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::browser_proxy {

using Millis = std::chrono::milliseconds;

// One socket thread per core the shell may run on, from 2 to 8.
std::size_t default_io_threads();

// The proxy's time limits and sizes; the defaults are the product's.
struct ProxySettings {
  Millis client_head{30000};          // the browser's request head, from the connection's start
  Millis untunnel{30000};             // the first head inside an early-answered port-80 tunnel
  Millis desktop_lookup{10000};       // the desktop resolver's answer
  Millis direct_attempt{30000};       // host check, name look-up, answer check and dial
  Millis upstream_attempt{30000};     // one upstream attempt, handshake included
  Millis connect_per_address{10000};  // each TCP connect
  Millis target_name_lookup{10000};   // the local look-up of a target sent to an upstream
  Millis fake_ip_verdict{60000};      // how long a fake-IP verdict is trusted
  Millis fake_ip_probe{10000};        // the probe look-up
  Millis accept_retry{100};           // pause after an accept that failed for want of resources
  Millis lingering_close{2000};       // reading on after the last answer, before the close (below)
  Millis refusal_log_interval{60000};  // one log line per interval for each kind of refusal
  // Client connections one listener serves at once. A further one closes the
  // oldest that has not yet sent a whole request head, or else itself (and
  // is counted and logged as turned away).
  std::size_t max_connections = 256;
  std::size_t io_threads = default_io_threads();
  std::size_t name_lookup_threads = 8;
  std::size_t desktop_lookup_threads = 4;
};

// Name -> addresses, blocking (run on the name pool). The port is a hint
// for the resolver; answers are dialled on the request's port.
using NameResolver = std::function<Result<std::vector<asio::ip::address>>(const std::string& name, std::uint16_t port)>;

// Dials one address.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual asio::awaitable<std::error_code> connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target);
};

// Takes one connection from a listener: its descriptor (non-blocking,
// close-on-exec), or the system's error, such as "too many open files".
struct Accepted {
  std::error_code error;
  util::UniqueFd fd;
};
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual asio::awaitable<Accepted> accept(asio::ip::tcp::acceptor& listener);
};

// Who holds the client socket of an accepted connection (its descriptor),
// read before a byte of it is.
using PeerOwnerLookup = std::function<loopback_http::ListenerOwner(int fd)>;

// getaddrinfo.
NameResolver system_name_resolver();
// GIO's default proxy resolver (g_proxy_resolver_lookup).
DesktopResolver gio_desktop_resolver();

struct ProxyServices {
  NameResolver resolve = system_name_resolver();
  DesktopResolver desktop = gio_desktop_resolver();
  std::shared_ptr<Connector> connector = std::make_shared<Connector>();
  std::shared_ptr<Acceptor> acceptor = std::make_shared<Acceptor>();
  PeerOwnerLookup peer_owner = loopback_http::accepted_peer_owner;
  Environment environment = process_environment();
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::string()> probe_name = new_probe_name;
};

class Engine {
 public:
  explicit Engine(ProxySettings settings = {}, ProxyServices services = {});
  // Stops the io threads; connections still open are closed.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The process's engine, with the product's settings and services; started
  // on first use and never stopped.
  static Engine& shared();

  // The first context: a listener's first socket and the engine's own
  // timers.
  asio::io_context& io() { return *ios_.front(); }
  // The contexts, one per socket thread.
  std::size_t contexts() const { return ios_.size(); }
  asio::io_context& context(std::size_t index) { return *ios_[index]; }
  const ProxySettings& settings() const { return settings_; }
  const ProxyServices& services() const { return services_; }
  LookupPool& name_pool() { return *name_pool_; }
  LookupPool& desktop_pool() { return *desktop_pool_; }
  FakeIpVerdict& fake_ip() { return fake_ip_; }
  // Whether the calling thread is one of this engine's io threads.
  bool on_io_thread() const;

  // The context that serves a connection the socket thread of context
  // `accepting` just took: that one while no other serves fewer
  // connections, else the one serving fewest. The system spreads new
  // connections over the listening sockets by a hash of their addresses,
  // which can put three of ten long tunnels on one thread while others
  // idle. The connection is counted on the context returned until
  // release_context().
  std::size_t claim_context(std::size_t accepting);
  void release_context(std::size_t index);

  // A target refused as private: "browser proxy refused private host {}",
  // once per interval, the rest counted.
  void refused_private_host(std::string_view host);
  // A connection closed before its first byte was read because its client
  // socket is not this user's (`foreign`) or its owner could not be found.
  void refused_peer(bool foreign);
  // How many connections were closed so.
  std::uint64_t refused_peers() const { return refused_peers_.load(); }
  // A connection closed unread because the listener at `address` already
  // serves its most connections at once, each with its request head sent.
  void turned_away(std::string_view address);
  // How many connections were closed so.
  std::uint64_t turned_away_count() const { return turned_away_.load(); }

 private:
  // A refusal log whose held-back count is written when it is due, also
  // after the refusals stopped.
  class TimedRefusals {
   public:
    TimedRefusals(asio::io_context& io, framework::RefusalLines lines, Millis interval);
    void refused(std::string_view subject);

   private:
    void arm();
    framework::RefusalLog log_;
    asio::steady_timer timer_;
    std::atomic<bool> armed_{false};  // whoever sets it owns the timer until its wait ends
  };

  const ProxySettings settings_;
  const ProxyServices services_;
  // What lives on the contexts is let go in ~Engine, in an order that never
  // leaves an object whose context is already gone.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
  std::unique_ptr<std::atomic<std::size_t>[]> served_;  // connections per context
  std::unique_ptr<LookupPool> name_pool_;
  std::unique_ptr<LookupPool> desktop_pool_;
  FakeIpVerdict fake_ip_;
  std::unique_ptr<TimedRefusals> private_hosts_;
  std::unique_ptr<TimedRefusals> peers_;
  std::unique_ptr<TimedRefusals> full_;
  std::atomic<std::uint64_t> refused_peers_{0};
  std::atomic<std::uint64_t> turned_away_{0};
};

}  // namespace zelvo::browser_proxy
