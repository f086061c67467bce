#pragma once
// The proxy listeners behind proxy.hpp: the once-only global proxy and the
// accept loops. Include only in .cpp files and tests: asio is heavy.

#include <asio/ip/tcp.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/proxy.hpp"
#include "util/result.hpp"

namespace zelvo::browser_proxy {

// Makes a listening socket; the system's error text when it cannot.
using Binder = std::function<Result<asio::ip::tcp::acceptor>(asio::io_context& io)>;

// 127.0.0.1, a port the system chooses, non-blocking.
Result<asio::ip::tcp::acceptor> bind_loopback(asio::io_context& io);

// A global proxy: started by the first reader of its address, which decides
// for the rest of the run whether it is started or failed.
class GlobalProxy {
 public:
  explicit GlobalProxy(Engine& engine, Binder bind = bind_loopback);
  GlobalProxy(const GlobalProxy&) = delete;
  GlobalProxy& operator=(const GlobalProxy&) = delete;

  Result<ListenAddress> address();

 private:
  Engine& engine_;
  Binder bind_;
  std::once_flag once_;
  std::optional<Result<ListenAddress>> address_;
};

}  // namespace zelvo::browser_proxy
