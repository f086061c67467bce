#pragma once
// The egress proxy of the embedded browser views: every browser tab sends
// all its traffic to a proxy listener of the shell on 127.0.0.1, which
// refuses private and local addresses (so a web page never reaches the
// backend or the user's network) and chains to the user's own upstream
// proxy when one is configured.
//
//   - `address()`: the global proxy, shared by every tab without a granted
//     local page. The first call starts it; every later call answers the
//     same address, or the same error text when the start failed.
//   - `LocalProxy`: the proxy of one local page, a tab that was granted a
//     loopback origin; its connections may reach that origin and nothing
//     else private. Dropping it stops its listener and cuts every
//     connection it still serves.
//
// A view's proxy URL is `proxy_url(address)`: "http://127.0.0.1:PORT".

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_proxy {

class Engine;

// A listener's socket address: 127.0.0.1 and the port the system chose.
struct ListenAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string to_string() const { return ip + ":" + std::to_string(port); }
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// "http://127.0.0.1:PORT"
inline std::string proxy_url(const ListenAddress& address) { return "http://" + address.to_string(); }

// The global proxy's address, or the system's error text of its failed
// start ("Address already in use (os error 98)"). Starts it on the first
// call; concurrent first calls wait for that start.
Result<ListenAddress> address();

class LocalProxy {
 public:
  // Starts the proxy of one local page for its granted loopback origin; the
  // system's error text when the listener cannot be made.
  static Result<LocalProxy> start(const web_url::Origin& origin);
  static Result<LocalProxy> start(const web_url::Origin& origin, Engine& engine);

  LocalProxy(LocalProxy&&) noexcept;
  LocalProxy& operator=(LocalProxy&&) noexcept;
  // Stops the listener (later connections are refused once this returns)
  // and cuts every connection it still serves.
  ~LocalProxy();

  const ListenAddress& address() const;
  // Connections being served now (the served ones are collected as they end).
  std::size_t connections() const;

  struct Impl;

 private:
  explicit LocalProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::browser_proxy
