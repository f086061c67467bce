#include "browser_proxy/listeners.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <map>

#include "browser_proxy/awaitables.hpp"
#include "browser_proxy/connection.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"

namespace zelvo::browser_proxy {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// A connection task that ends by an exception other than its own
// cancellation is a fault of the proxy.
void report_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    panic_log::report_current_exception("browser proxy connection");
  } catch (...) {
    panic_log::report_current_exception("browser proxy connection");
  }
}

// The configuration is read again for every connection, so a changed
// proxy environment applies to the next one.
asio::awaitable<void> serve_accepted(Engine& engine, tcp::socket client, std::optional<web_url::Origin> origin) {
  Proxies proxies = system_proxies(engine.services().environment);
  co_await serve_with_local(engine, std::move(client), std::move(proxies), std::move(origin));
}

asio::awaitable<void> global_accept_loop(Engine& engine, tcp::acceptor acceptor) {
  for (;;) {
    auto strand = asio::make_strand(engine.io());
    auto [error, client] = co_await acceptor.async_accept(strand, kNoThrow);
    if (error) {
      // Out of descriptors, usually: wait for some to be freed.
      co_await sleep_for(engine.settings().accept_retry);
      continue;
    }
    asio::co_spawn(strand, serve_accepted(engine, std::move(client), std::nullopt), report_task_end);
  }
}

Result<ListenAddress> local_address(const tcp::acceptor& acceptor) {
  std::error_code error;
  const auto endpoint = acceptor.local_endpoint(error);
  if (error) return err(util::os_error_text(error));
  return ListenAddress{endpoint.address().to_string(), endpoint.port()};
}

}  // namespace

Result<tcp::acceptor> bind_loopback(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.bind({asio::ip::address_v4::loopback(), 0}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
  if (error) return err(util::os_error_text(error));
  return acceptor;
}

GlobalProxy::GlobalProxy(Engine& engine, Binder bind) : engine_(engine), bind_(std::move(bind)) {}

Result<ListenAddress> GlobalProxy::address() {
  std::call_once(once_, [this] {
    auto acceptor = bind_(engine_.io());
    if (!acceptor.ok()) {
      address_ = Result<ListenAddress>(std::move(acceptor).take_error());
      return;
    }
    address_ = local_address(*acceptor);
    if (!address_->ok()) return;  // the socket closes here
    asio::co_spawn(asio::make_strand(engine_.io()), global_accept_loop(engine_, std::move(acceptor).value()),
                   report_task_end);
  });
  return *address_;
}

Result<ListenAddress> address() {
  static GlobalProxy global(Engine::shared());
  return global.address();
}

struct LocalProxy::Impl : std::enable_shared_from_this<LocalProxy::Impl> {
  Impl(Engine& e, tcp::acceptor a, ListenAddress address, web_url::Origin o)
      : engine(e), strand(asio::make_strand(e.io())), acceptor(std::move(a)), listen_address(std::move(address)),
        origin(std::move(o)) {}

  struct Connection {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  Engine& engine;
  Strand strand;  // the accept loop's: the acceptor is used only there
  tcp::acceptor acceptor;
  const ListenAddress listen_address;
  const web_url::Origin origin;

  mutable std::mutex mutex;
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 0;
  bool stopped = false;

  // Cancels every connection task still running; their sockets close as
  // they unwind.
  void cancel_connections() {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto& [id, connection] : connections) {
      asio::post(connection.strand, [signal = connection.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  void finished(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
};

namespace {

asio::awaitable<void> local_accept_loop(std::shared_ptr<LocalProxy::Impl> impl) {
  for (;;) {
    Strand strand = asio::make_strand(impl->engine.io());
    auto [error, client] = co_await impl->acceptor.async_accept(strand, kNoThrow);
    // Closed by the owner, or failed: the local proxy stops either way.
    if (error) break;
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) break;
      id = impl->next_id++;
      impl->connections.emplace(id, LocalProxy::Impl::Connection{strand, signal});
    }
    asio::co_spawn(strand, serve_accepted(impl->engine, std::move(client), impl->origin),
                   asio::bind_cancellation_slot(signal->slot(), [impl, id, signal](std::exception_ptr end) {
                     impl->finished(id);
                     report_task_end(end);
                   }));
  }
  std::error_code ignored;
  impl->acceptor.close(ignored);
  impl->cancel_connections();
}

}  // namespace

Result<LocalProxy> LocalProxy::start(const web_url::Origin& origin) { return start(origin, Engine::shared()); }

Result<LocalProxy> LocalProxy::start(const web_url::Origin& origin, Engine& engine) {
  auto acceptor = bind_loopback(engine.io());
  if (!acceptor.ok()) return std::move(acceptor).take_error();
  auto address = local_address(*acceptor);
  if (!address.ok()) return std::move(address).take_error();
  auto impl = std::make_shared<Impl>(engine, std::move(acceptor).value(), std::move(address).value(), origin);
  asio::co_spawn(impl->strand, local_accept_loop(impl), report_task_end);
  return LocalProxy(std::move(impl));
}

LocalProxy::LocalProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalProxy::LocalProxy(LocalProxy&&) noexcept = default;

LocalProxy& LocalProxy::operator=(LocalProxy&& other) noexcept {
  if (this != &other) {
    LocalProxy old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

LocalProxy::~LocalProxy() {
  if (!impl_) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->strand, [impl = impl_, closed] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->cancel_connections();
    closed->set_value();
  });
  // Once this returns, the address refuses connections. An io thread of the
  // proxy must not wait for itself.
  if (!impl_->engine.on_io_thread()) done.wait_for(std::chrono::seconds(5));
}

const ListenAddress& LocalProxy::address() const { return impl_->listen_address; }

std::size_t LocalProxy::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace zelvo::browser_proxy
