#pragma once
// Where the egress proxy runs and what it reaches the world through.
//
// The proxy's sockets run on an io_context of its own with two named
// threads ("zelvo-proxy-0/1"), so that long downloads and thousands of
// browser connections never delay the timers of the rest of the shell.
// Every connection runs on a strand of it. Name look-ups and desktop proxy
// look-ups block, so they run on two small bounded pools of their own,
// never on the socket threads.
//
// The engine also holds the seams that tests replace: the name resolver,
// the desktop resolver, the connector (how an address is dialled), the
// environment and the clock of the fake-IP verdict.
//
// Include only in .cpp files and tests: asio is heavy.

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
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
#include "util/result.hpp"

namespace zelvo::browser_proxy {

using Millis = std::chrono::milliseconds;

// The proxy's time limits; the defaults are the product's.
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
  Millis accept_retry{100};           // pause after a failed accept of the global proxy
  std::size_t io_threads = 2;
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

// getaddrinfo.
NameResolver system_name_resolver();
// GIO's default proxy resolver (g_proxy_resolver_lookup).
DesktopResolver gio_desktop_resolver();

struct ProxyServices {
  NameResolver resolve = system_name_resolver();
  DesktopResolver desktop = gio_desktop_resolver();
  std::shared_ptr<Connector> connector = std::make_shared<Connector>();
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

  asio::io_context& io() { return io_; }
  const ProxySettings& settings() const { return settings_; }
  const ProxyServices& services() const { return services_; }
  LookupPool& name_pool() { return name_pool_; }
  LookupPool& desktop_pool() { return desktop_pool_; }
  FakeIpVerdict& fake_ip() { return fake_ip_; }
  // Whether the calling thread is one of this engine's io threads.
  bool on_io_thread() const;

 private:
  const ProxySettings settings_;
  const ProxyServices services_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
  LookupPool name_pool_;
  LookupPool desktop_pool_;
  FakeIpVerdict fake_ip_;
};

}  // namespace zelvo::browser_proxy
