#pragma once
// The proxy listeners behind proxy.hpp: the once-only global proxy and the
// accept loops. Include only in .cpp files and tests: asio is heavy.
//
// Both kinds serve only this user: the owner of each accepted connection's
// client socket is read before a byte of it is (another local user must not
// browse, nor reach the user's upstream proxy or granted local page, with
// this user's identity). Each listener serves a bounded number of
// connections at once, so that a flood of idle connections cannot take all
// of the shell's descriptors; a connection turned away at that bound is
// counted and logged at the refusal rate. An accept that fails for want of
// resources pauses the loop instead of ending it, and one that only
// reports a new connection's pending network error accepts again.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/proxy.hpp"
#include "util/result.hpp"

namespace zelvo::browser_proxy {

// Makes a listening socket; the system's error text when it cannot.
using Binder = std::function<Result<asio::ip::tcp::acceptor>(asio::io_context& io)>;

// 127.0.0.1, a port the system chooses, non-blocking, open to siblings on
// the same port (below).
Result<asio::ip::tcp::acceptor> bind_loopback(asio::io_context& io);

// Whether an accept failed only for want of resources right now (out of
// descriptors or memory, or the client gave up first): the loop waits and
// accepts again.
bool short_of_resources(const std::error_code& error);

// Whether an accept reported a network error still pending on the new
// connection (Linux passes these on from accept): that connection is gone
// and the listener is fine, so the loop accepts again at once, as it does
// when nothing is waiting.
bool pending_network_error(const std::error_code& error);

// A listening socket on another of the engine's contexts, sharing
// `port` with the listener's first socket (SO_REUSEPORT: the system hands
// each new connection to one of them; only sockets of this same user can
// join them).
Result<asio::ip::tcp::acceptor> bind_loopback_sibling(asio::io_context& io, std::uint16_t port);

// One listening address, an accept loop on each of its sockets, and the
// connections it serves.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The global proxy runs for the whole process; a local page's stops when
  // its owner drops it, or when an accept fails for another reason.
  enum class Kind { Global, Local };

  Listener(Engine& engine, Kind kind, ListenAddress address, std::optional<web_url::Origin> origin);

  // Starts an accept loop on `first` (a socket on the engine's first
  // context) and on a sibling of it on each other context.
  void start(asio::ip::tcp::acceptor first);
  // Closes the listening sockets and cuts every connection; from any
  // thread. Calls `done` once that is so.
  void stop(std::function<void()> done = {});

  const ListenAddress& address() const { return address_; }
  Engine& engine() const { return engine_; }
  // Connections being served now.
  std::size_t connections() const;

 private:
  using Executor = asio::any_io_executor;
  struct Connection {
    Executor executor;  // its own thread's context
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<std::atomic<bool>> head_read;  // the client sent a whole request head
  };
  // A listening socket is owned by its accept loop, on its own context; the
  // listener only reaches it to close it. So the listener itself holds
  // nothing that lives on a context, whichever context lets it go last.
  struct Socket {
    Executor executor;
    std::weak_ptr<asio::ip::tcp::acceptor> acceptor;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self,
                                           std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::size_t context);
  // Serves an accepted connection on the engine's context `context`, on
  // that context's own thread; the connection is already counted there.
  void serve(std::size_t context, util::UniqueFd fd);
  // Makes room for one more connection: the oldest one still without a
  // request head is cut for it. No id when there is no room (every one of
  // them has sent its head: `full`) or the listener stopped: the new one
  // closes.
  struct Admission {
    std::optional<std::uint64_t> id;
    bool full = false;
  };
  Admission admit(const Connection& connection);
  void finished(std::uint64_t id);
  void cut_all();

  Engine& engine_;
  const Kind kind_;
  const ListenAddress address_;
  const std::optional<web_url::Origin> origin_;
  std::vector<Socket> sockets_;  // set by start(), only read afterwards

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Connection> connections_;  // by age: ids only grow
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

// A global proxy: started by the first reader of its address, which decides
// for the rest of the run whether it is started or failed.
class GlobalProxy {
 public:
  explicit GlobalProxy(Engine& engine, Binder bind = bind_loopback);
  GlobalProxy(const GlobalProxy&) = delete;
  GlobalProxy& operator=(const GlobalProxy&) = delete;

  Result<ListenAddress> address();
  // Connections being served now (0 before the start).
  std::size_t connections() const;

 private:
  Engine& engine_;
  Binder bind_;
  std::once_flag once_;
  std::optional<Result<ListenAddress>> address_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace zelvo::browser_proxy
