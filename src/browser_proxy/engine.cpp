/*
 * Runs the browser proxy's sockets on a set of single-threaded contexts and supplies its default
 * ways of accepting connections, resolving names and finding desktop proxies. The constructor
 * builds the contexts, then the refusal logs, whose timers need the first context, and starts the
 * threads last; the destructor goes the other way and joins the threads before it frees what they
 * use. A connection is placed with claim_context(), which counts it until release_context() gives
 * the place back. Refusals pass through TimedRefusals, where one atomic flag decides which thread
 * may touch the timer.
 */
#include "browser_proxy/engine.hpp"

#include <gio/gio.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "browser_proxy/awaitables.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::browser_proxy {

namespace {

// The first callback words a single refusal, the second the summary of those held back, which
// names only the last host.
framework::RefusalLines private_host_lines() {
  return framework::RefusalLines{
      log::Level::Info,
      std::string(kLogTarget),
      [](std::string_view host) { return fmt::format("browser proxy refused private host {}", host); },
      [](std::uint64_t count, std::int64_t seconds, std::string_view host) {
        return fmt::format("browser proxy refused {} more private hosts in the last {} s (the last {})", count,
                           seconds, host);
      },
  };
}

framework::RefusalLines peer_lines() {
  return framework::RefusalLines{
      log::Level::Info,
      std::string(kLogTarget),
      [](std::string_view whose) { return fmt::format("browser proxy closed a connection from {}", whose); },
      [](std::uint64_t count, std::int64_t seconds, std::string_view whose) {
        return fmt::format("browser proxy closed {} more connections not from this user in the last {} s (the last "
                           "from {})",
                           count, seconds, whose);
      },
  };
}

// Both callbacks outlive this call, so they capture `most` by value.
framework::RefusalLines full_lines(std::size_t most) {
  return framework::RefusalLines{
      log::Level::Info,
      std::string(kLogTarget),
      [most](std::string_view address) {
        return fmt::format("browser proxy turned away a connection to {}: it already serves {} connections", address,
                           most);
      },
      [most](std::uint64_t count, std::int64_t seconds, std::string_view address) {
        return fmt::format("browser proxy turned away {} more connections at its limit of {} in the last {} s (the "
                           "last to {})",
                           count, most, seconds, address);
      },
  };
}

}  // namespace

std::size_t default_io_threads() {
  // The cores this process may run on (a container or taskset may give it
  // fewer than the machine has).
  cpu_set_t cpus;
  // CPU_COUNT reads the set only when sched_getaffinity succeeded; on failure `cores` stays 0 and
  // the next source is asked.
  CPU_ZERO(&cpus);
  std::size_t cores = 0;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&cpus));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may itself answer 0, which the clamp lifts to 2. One core also gives 2
  // threads, 6 cores give 6, and 32 give 8.
  return std::clamp<std::size_t>(cores, 2, 8);
}

// Tries accept4 first and waits only when the queue is empty, so a connection already pending
// costs no trip through the event loop. The listener must be non-blocking, or accept4 would hold
// up every connection on this thread.
asio::awaitable<Accepted> Acceptor::accept(asio::ip::tcp::acceptor& listener) {
  for (;;) {
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return Accepted{{}, util::UniqueFd(fd)};
    // Saved at once, because a later call may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return Accepted{std::error_code(error, std::system_category()), {}};
    // Readiness is only a hint: the client may be gone by the time the wait ends. The loop then
    // meets EAGAIN again and goes back to waiting.
    auto [wait_error] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, kNoThrow);
    if (wait_error) co_return Accepted{wait_error, {}};
  }
}

Engine::TimedRefusals::TimedRefusals(asio::io_context& io, framework::RefusalLines lines, Millis interval)
    : log_(std::move(lines), interval), timer_(io) {}

void Engine::TimedRefusals::refused(std::string_view subject) {
  log_.refused(subject);
  if (log_.flush_due()) arm();
}

// Sets the timer for the moment the held-back count is due. Refusals may come from several threads
// and the timer is not thread-safe, so only the caller that turns armed_ from false to true goes
// on; the others leave the work to it.
void Engine::TimedRefusals::arm() {
  if (armed_.exchange(true)) return;
  const auto due = log_.flush_due();
  if (!due) {
    armed_.store(false);
    // A refusal counted between the look and the release would wait for
    // the next one: look again.
    if (log_.flush_due()) arm();
    return;
  }
  timer_.expires_at(*due);
  timer_.async_wait([this](std::error_code error) {
    if (error) return;  // the engine stops
    log_.flush();
    // Released only after the flush, then checked again: a refusal that arrived in between found
    // armed_ still true and set no timer.
    armed_.store(false);
    if (log_.flush_due()) arm();
  });
}

void Engine::refused_private_host(std::string_view host) { private_hosts_->refused(host); }

// Both kinds share one log, so a summary names only the kind that came last. The counter goes up
// for each call, whether or not a line is written.
void Engine::refused_peer(bool foreign) {
  ++refused_peers_;
  peers_->refused(foreign ? "another user" : "a process whose user could not be found");
}

void Engine::turned_away(std::string_view address) {
  ++turned_away_;
  full_->refused(address);
}

NameResolver system_name_resolver() {
  return [](const std::string& name, std::uint16_t port) -> Result<std::vector<asio::ip::address>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (status != 0) return err(::gai_strerror(status));
    std::vector<asio::ip::address> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        addresses.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
      } else if (entry->ai_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16, bytes.begin());
        // The scope id names the interface; a link-local address (fe80::) cannot be dialled
        // without it.
        addresses.emplace_back(asio::ip::address_v6(bytes, v6->sin6_scope_id));
      }
    }
    ::freeaddrinfo(found);
    return addresses;
  };
}

DesktopResolver gio_desktop_resolver() {
  return [](const std::string& uri) -> Result<std::vector<std::string>> {
    if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) return err("not a URI: " + uri);
    // The default resolver is shared; each look-up holds its own reference.
    g_autoptr(GProxyResolver) resolver = G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default()));
    g_autoptr(GError) error = nullptr;
    g_auto(GStrv) proxies = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, &error);
    // GIO reports failure as a null list, with the reason in `error`.
    if (!proxies) return err(error ? error->message : "no answer");
    std::vector<std::string> out;
    for (gchar** entry = proxies; *entry; ++entry) out.emplace_back(*entry);
    return out;
  };
}

Engine::Engine(ProxySettings settings, ProxyServices services)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      name_pool_(std::make_unique<LookupPool>("zelvo-proxy-dns", settings_.name_lookup_threads)),
      desktop_pool_(std::make_unique<LookupPool>("zelvo-proxy-pac", settings_.desktop_lookup_threads)) {
  // At least one context, even for a setting of 0, because io() takes the front of ios_.
  const std::size_t count = std::max<std::size_t>(1, settings_.io_threads);
  served_ = std::make_unique<std::atomic<std::size_t>[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each context; other threads only post to it.
    ios_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps run() from returning while a context has nothing to do.
    work_.push_back(asio::make_work_guard(*ios_.back()));
  }
  private_hosts_ = std::make_unique<TimedRefusals>(io(), private_host_lines(), settings_.refusal_log_interval);
  peers_ = std::make_unique<TimedRefusals>(io(), peer_lines(), settings_.refusal_log_interval);
  full_ = std::make_unique<TimedRefusals>(io(), full_lines(std::max<std::size_t>(1, settings_.max_connections)),
                                          settings_.refusal_log_interval);
  for (std::size_t i = 0; i < count; ++i) {
    asio::io_context& io_context = *ios_[i];
    threads_.push_back(util::spawn_named_thread("zelvo-proxy-" + std::to_string(i), [&io_context] {
      // Moving bytes with splice() raises SIGPIPE at a peer that went away;
      // here that is only an error of one relay, so these threads never
      // take the signal, also in a process whose main did not ignore it
      // (the tests, the benchmark's proxy server).
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // An exception that leaves a handler ends run() but does not stop the context, so it is
      // reported and run() is entered again. A normal return means the context was stopped or ran
      // out of work.
      for (;;) {
        try {
          io_context.run();
          return;
        } catch (...) {
          panic_log::report_current_exception("browser proxy");
        }
      }
    }));
    thread_ids_.push_back(threads_.back().get_id());
  }
}

// Must not run on one of the engine's own socket threads, since a thread cannot join itself.
Engine::~Engine() {
  work_.clear();
  // Dropping the guards alone would let run() go on until open connections finished; stop() makes
  // it return without waiting for them.
  for (auto& io_context : ios_) io_context->stop();
  for (auto& thread : threads_) thread.join();
  // The timers and the look-ups' waiters live on the contexts: they go first.
  private_hosts_.reset();
  peers_.reset();
  full_.reset();
  name_pool_.reset();
  desktop_pool_.reset();
  // Whatever lives on a context (a listening socket, a connection's
  // sockets and timers) is owned by that context's own tasks.
  while (!ios_.empty()) ios_.pop_back();
}

Engine& Engine::shared() {
  // Never destroyed: browser connections may be open while the process exits.
  static Engine* engine = new Engine();
  return *engine;
}

bool Engine::on_io_thread() const {
  return std::find(thread_ids_.begin(), thread_ids_.end(), std::this_thread::get_id()) != thread_ids_.end();
}

// With counts {3, 1, 0} and `accepting` 0, the choice moves from 0 to 1 to 2. With {1, 1} it stays
// put, as only a strictly smaller count wins. An `accepting` out of range starts from context 0.
std::size_t Engine::claim_context(std::size_t accepting) {
  std::size_t chosen = accepting < ios_.size() ? accepting : 0;
  std::size_t fewest = served_[chosen].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < ios_.size() && fewest > 0; ++i) {
    const std::size_t served = served_[i].load(std::memory_order_relaxed);
    if (served < fewest) {
      chosen = i;
      fewest = served;
    }
  }
  // Choosing and counting are separate steps, so two threads may pick the same context at once;
  // that only makes the spread less even. Relaxed order is enough because the counts guard no
  // other data.
  served_[chosen].fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

// Call exactly once for each claim, with the index it returned: the count is unsigned, and one
// release too many would wrap it to a huge number.
void Engine::release_context(std::size_t index) { served_[index].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zelvo::browser_proxy
