#include "browser_proxy/listeners.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <future>

#include "browser_proxy/awaitables.hpp"
#include "browser_proxy/connection.hpp"
#include "loopback_http/listener_owner.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"

namespace zelvo::browser_proxy {

namespace {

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
asio::awaitable<void> serve_accepted(Engine& engine, tcp::socket client, std::optional<web_url::Origin> origin,
                                     std::shared_ptr<std::atomic<bool>> head_read) {
  Proxies proxies = system_proxies(engine.services().environment);
  // g++ 12 destroys temporaries of a co_await expression twice: the
  // callback is a named local.
  std::function<void()> on_head = [head_read] { head_read->store(true); };
  co_await serve_with_local(engine, std::move(client), std::move(proxies), std::move(origin), std::move(on_head));
}

Result<ListenAddress> local_address(const tcp::acceptor& acceptor) {
  std::error_code error;
  const auto endpoint = acceptor.local_endpoint(error);
  if (error) return err(util::os_error_text(error));
  return ListenAddress{endpoint.address().to_string(), endpoint.port()};
}

}  // namespace

bool short_of_resources(const std::error_code& error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::no_buffer_space || error == std::errc::not_enough_memory ||
         error == std::errc::connection_aborted;
}

bool pending_network_error(const std::error_code& error) {
  // The errno itself, not the error's portable condition: libstdc++ maps a
  // system error to the generic category only for the values std::errc
  // names, so EHOSTDOWN and ENONET would never match as conditions.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  switch (error.value()) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<tcp::acceptor> bind_loopback_at(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(tcp::v4(), error);
  // The listener's sockets on the other contexts share its port.
  if (!error) acceptor.set_option(ReusePort(true), error);
  if (!error) acceptor.bind({asio::ip::address_v4::loopback(), port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
  if (error) return err(util::os_error_text(error));
  return acceptor;
}

}  // namespace

Result<tcp::acceptor> bind_loopback(asio::io_context& io) { return bind_loopback_at(io, 0); }

Result<tcp::acceptor> bind_loopback_sibling(asio::io_context& io, std::uint16_t port) {
  return bind_loopback_at(io, port);
}

Listener::Listener(Engine& engine, Kind kind, ListenAddress address, std::optional<web_url::Origin> origin)
    : engine_(engine), kind_(kind), address_(std::move(address)), origin_(std::move(origin)) {}

void Listener::start(tcp::acceptor first) {
  // Each listening socket with the index of its context.
  std::vector<std::pair<std::shared_ptr<tcp::acceptor>, std::size_t>> acceptors;
  acceptors.emplace_back(std::make_shared<tcp::acceptor>(std::move(first)), 0);
  // A context without a socket of its own still serves its share: the
  // others hand it connections.
  for (std::size_t i = 1; i < engine_.contexts(); ++i) {
    if (auto sibling = bind_loopback_sibling(engine_.context(i), address_.port); sibling.ok())
      acceptors.emplace_back(std::make_shared<tcp::acceptor>(std::move(sibling).value()), i);
  }
  for (const auto& [acceptor, context] : acceptors) {
    sockets_.push_back({acceptor->get_executor(), acceptor});
  }
  for (auto& [acceptor, context] : acceptors) {
    const Executor executor = acceptor->get_executor();
    asio::co_spawn(executor, accept_loop(shared_from_this(), std::move(acceptor), context), report_task_end);
  }
}

void Listener::stop(std::function<void()> done) {
  auto self = shared_from_this();
  auto left = std::make_shared<std::atomic<std::size_t>>(sockets_.size());
  auto finish = [self, done = std::move(done)] {
    self->cut_all();
    if (done) done();
  };
  if (sockets_.empty()) {
    finish();
    return;
  }
  for (const auto& socket : sockets_) {
    asio::post(socket.executor, [acceptor = socket.acceptor, left, finish] {
      if (const auto open = acceptor.lock()) {
        std::error_code ignored;
        open->close(ignored);
      }
      if (--*left == 0) finish();
    });
  }
}

std::size_t Listener::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

asio::awaitable<void> Listener::accept_loop(std::shared_ptr<Listener> self, std::shared_ptr<tcp::acceptor> listening,
                                            std::size_t context) {
  Engine& engine = self->engine_;
  const auto acceptor = engine.services().acceptor;
  for (;;) {
    Accepted accepted = co_await acceptor->accept(*listening);
    if (accepted.error && pending_network_error(accepted.error)) continue;
    if (accepted.error) {
      // A local page's proxy ends when its owner closed it, and on an
      // error that waiting would not mend; the global one never ends.
      if (self->kind_ == Kind::Local && (!short_of_resources(accepted.error) || !listening->is_open())) break;
      co_await sleep_for(engine.settings().accept_retry);
      continue;
    }
    // Before a byte is read: only this user's connections are served.
    const auto owner = engine.services().peer_owner(accepted.fd.get());
    if (owner != loopback_http::ListenerOwner::Own) {
      engine.refused_peer(owner == loopback_http::ListenerOwner::Foreign);
      continue;  // the connection closes here
    }
    const std::size_t target = engine.claim_context(context);
    if (target == context) {
      self->serve(target, std::move(accepted.fd));
    } else {
      // Handed over as a descriptor: the socket object is made on the
      // thread that serves it. Should that context stop first, the
      // descriptor closes with the dropped handler.
      asio::post(engine.context(target), [self, target, fd = std::make_shared<util::UniqueFd>(std::move(accepted.fd))] {
        self->serve(target, std::move(*fd));
      });
    }
  }
  // The whole local proxy stops with this loop.
  if (listening->is_open()) self->stop();
}

void Listener::serve(std::size_t context, util::UniqueFd fd) {
  const Executor executor = engine_.context(context).get_executor();
  Connection connection{executor, std::make_shared<asio::cancellation_signal>(),
                        std::make_shared<std::atomic<bool>>(false)};
  tcp::socket client(executor);
  std::error_code assign_error;
  client.assign(tcp::v4(), fd.get(), assign_error);
  Admission admission;
  if (!assign_error) {
    fd.release();
    admission = admit(connection);
  }
  const auto id = admission.id;
  if (!id) {
    engine_.release_context(context);
    if (admission.full) engine_.turned_away(address_.to_string());
    return;  // the connection closes here
  }
  auto self = shared_from_this();
  asio::co_spawn(executor, serve_accepted(engine_, std::move(client), origin_, connection.head_read),
                 asio::bind_cancellation_slot(connection.cancel->slot(),
                                              [self, id = *id, context, cancel = connection.cancel](std::exception_ptr end) {
                                                // Counted off its thread first: once the
                                                // listener no longer lists it, it is gone.
                                                self->engine_.release_context(context);
                                                self->finished(id);
                                                report_task_end(end);
                                              }));
}

Listener::Admission Listener::admit(const Connection& connection) {
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  if (connections_.size() >= std::max<std::size_t>(1, engine_.settings().max_connections)) {
    auto oldest = std::find_if(connections_.begin(), connections_.end(),
                               [](const auto& entry) { return !entry.second.head_read->load(); });
    if (oldest == connections_.end()) return {std::nullopt, true};
    asio::post(oldest->second.executor,
               [cancel = oldest->second.cancel] { cancel->emit(asio::cancellation_type::terminal); });
    connections_.erase(oldest);
  }
  const std::uint64_t id = next_id_++;
  connections_.emplace(id, connection);
  return {id, false};
}

void Listener::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

void Listener::cut_all() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Every connection task still running is cancelled; its sockets close as
  // it unwinds.
  for (auto& [id, connection] : connections_) {
    asio::post(connection.executor, [cancel = connection.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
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
    listener_ = std::make_shared<Listener>(engine_, Listener::Kind::Global, address_->value(), std::nullopt);
    listener_->start(std::move(acceptor).value());
  });
  return *address_;
}

std::size_t GlobalProxy::connections() const { return listener_ ? listener_->connections() : 0; }

Result<ListenAddress> address() {
  static GlobalProxy global(Engine::shared());
  return global.address();
}

struct LocalProxy::Impl {
  std::shared_ptr<Listener> listener;
};

Result<LocalProxy> LocalProxy::start(const web_url::Origin& origin) { return start(origin, Engine::shared()); }

Result<LocalProxy> LocalProxy::start(const web_url::Origin& origin, Engine& engine) {
  auto acceptor = bind_loopback(engine.io());
  if (!acceptor.ok()) return std::move(acceptor).take_error();
  auto address = local_address(*acceptor);
  if (!address.ok()) return std::move(address).take_error();
  auto listener = std::make_shared<Listener>(engine, Listener::Kind::Local, std::move(address).value(), origin);
  listener->start(std::move(acceptor).value());
  return LocalProxy(std::make_shared<Impl>(Impl{std::move(listener)}));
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
  impl_->listener->stop([closed] { closed->set_value(); });
  // Once this returns, the address refuses connections. An io thread of the
  // proxy must not wait for itself.
  if (!impl_->listener->engine().on_io_thread()) done.wait_for(std::chrono::seconds(5));
}

const ListenAddress& LocalProxy::address() const { return impl_->listener->address(); }

std::size_t LocalProxy::connections() const { return impl_->listener->connections(); }

}  // namespace zelvo::browser_proxy
