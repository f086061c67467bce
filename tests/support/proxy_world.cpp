#include "proxy_world.hpp"

#include "test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

namespace zt::proxy {

namespace {

// The one key format for map(), hang() and connect(). Going through a parsed address gives
// different spellings of an IPv6 address the same key, and the brackets keep its colons apart from
// the port.
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(port)
                         : address.to_string() + ":" + std::to_string(port);
}

// Throws when a text is not a numeric address, so a typo in a scripted answer surfaces at the
// look-up, not when the answer is set.
std::vector<asio::ip::address> parse_all(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

}  // namespace

void FakeNames::answer(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  // Replaces the whole sequence of answers but leaves the look-up count alone. After three
  // look-ups, an answer() followed by an answer_later() serves the later one at once, since the
  // index is already past the first.
  answers_[name] = {std::move(addresses)};
}

void FakeNames::answer_later(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  answers_[name].push_back(std::move(addresses));
}

void FakeNames::fail(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Without an entry the resolver reports an unknown name; the look-up is still counted.
  answers_.erase(name);
}

void FakeNames::probe_answers(std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(addresses);
}

void FakeNames::hold(const std::string& name) {
  std::lock_guard lock(mutex_);
  // One name is held at a time. A second call replaces the first without waking its waiters, which
  // go on at the next release().
  held_ = name;
}

void FakeNames::release() {
  {
    std::lock_guard lock(mutex_);
    held_.reset();
  }
  released_.notify_all();
}

int FakeNames::lookups(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = lookups_.find(name);
  return it == lookups_.end() ? 0 : it->second;
}

int FakeNames::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

bp::NameResolver FakeNames::resolver() {
  return [this](const std::string& name, std::uint16_t) -> zelvo::Result<std::vector<asio::ip::address>> {
    std::unique_lock lock(mutex_);
    // Probe names have their own counter and answer, and are neither held nor counted by
    // lookups().
    if (name.rfind("zelvo-", 0) == 0) {
      ++probes_;
      if (!probe_) return zelvo::err("Name or service not known");
      return parse_all(*probe_);
    }
    // Counted before the wait, so a test can see through lookups() that a held look-up has
    // arrived. The position in the sequence is fixed here too.
    const int seen = lookups_[name]++;
    // Waiting gives up the mutex, so other look-ups and the test's own calls go on. The answer is
    // read afterwards: one set during the hold is the one served.
    released_.wait(lock, [&] { return held_ != name; });
    const auto it = answers_.find(name);
    if (it == answers_.end()) return zelvo::err("Name or service not known");
    const auto& list = it->second;
    // The last answer repeats. With two answers, look-ups 0, 1 and 2 get entries 0, 1 and 1. The
    // list has at least one entry, as both setters put one in, so the subtraction cannot wrap.
    return parse_all(list[std::min<std::size_t>(static_cast<std::size_t>(seen), list.size() - 1)]);
  };
}

void MappingConnector::map(const std::string& address, std::uint16_t port, std::uint16_t loopback_port) {
  std::lock_guard lock(mutex_);
  map_[endpoint_text(asio::ip::make_address(address), port)] = loopback_port;
}

void MappingConnector::hang(const std::string& address, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  hanging_.push_back(endpoint_text(asio::ip::make_address(address), port));
}

std::vector<std::string> MappingConnector::dials() const {
  std::lock_guard lock(mutex_);
  return dials_;
}

std::vector<std::thread::id> MappingConnector::dial_threads() const {
  std::lock_guard lock(mutex_);
  return dial_threads_;
}

// Records the dial, then hangs, refuses or connects to a loopback port in place of the target. A
// hanging entry wins over a mapping for the same endpoint.
asio::awaitable<std::error_code> MappingConnector::connect(asio::ip::tcp::socket& socket,
                                                           asio::ip::tcp::endpoint target) {
  const std::string key = endpoint_text(target.address(), target.port());
  std::optional<std::uint16_t> port;
  bool hangs = false;
  {
    // The lock ends with this block: it must not be held across a co_await, where the coroutine
    // may be suspended for long and resume on another thread.
    std::lock_guard lock(mutex_);
    dials_.push_back(key);
    dial_threads_.push_back(std::this_thread::get_id());
    if (const auto it = map_.find(key); it != map_.end()) port = it->second;
    hangs = std::find(hanging_.begin(), hanging_.end(), key) != hanging_.end();
  }
  if (hangs) {
    // An hour stands for never. In practice the wait ends by cancellation, whose error is passed
    // on.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return error ? error : asio::error::timed_out;
  }
  // Loopback addresses (the tests' own upstream proxies) are dialled as
  // they are; anything else not mapped is refused, as an unreachable host
  // would be: no test ever dials out of the machine.
  if (!port && target.address().is_loopback()) port = target.port();
  if (!port) co_return make_error_code(asio::error::connection_refused);
  const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), *port);
  auto [error] = co_await socket.async_connect(local, asio::experimental::as_tuple(asio::use_awaitable));
  co_return error;
}

void FakeDesktop::answer(std::vector<std::string> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  // A new answer also ends an earlier error(), which otherwise takes precedence over the entries.
  error_.reset();
}

void FakeDesktop::error(std::string message) {
  std::lock_guard lock(mutex_);
  error_ = std::move(message);
}

void FakeDesktop::delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<std::string> FakeDesktop::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

bp::DesktopResolver FakeDesktop::resolver() {
  return [this](const std::string& uri) -> zelvo::Result<std::vector<std::string>> {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the sleep, so asked() shows a query that is still being delayed.
      asked_.push_back(uri);
      delay = delay_;
    }
    // Slept without the lock, so the test can still change or read the script. The error or
    // entries are picked up after the delay.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    if (error_) return zelvo::err(*error_);
    return entries_;
  };
}

void FakeEnv::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

bp::Environment FakeEnv::environment() {
  return [this](const std::string& name) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  };
}

// Limits small enough for a test to wait them out. A FakeDesktop delay has to exceed 300 ms to
// outlast desktop_lookup.
bp::ProxySettings ProxyWorld::short_limits() {
  bp::ProxySettings settings;
  settings.client_head = std::chrono::milliseconds(400);
  settings.untunnel = std::chrono::milliseconds(400);
  settings.desktop_lookup = std::chrono::milliseconds(300);
  settings.direct_attempt = std::chrono::milliseconds(3000);
  settings.upstream_attempt = std::chrono::milliseconds(3000);
  settings.connect_per_address = std::chrono::milliseconds(300);
  settings.target_name_lookup = std::chrono::milliseconds(300);
  settings.fake_ip_probe = std::chrono::milliseconds(1000);
  return settings;
}

void FailingAcceptor::fail_next(std::error_code error, int times) {
  std::lock_guard lock(mutex_);
  error_ = error;
  // Sets the count, does not add to it: a second call replaces whatever failures were left.
  times_ = times;
}

int FailingAcceptor::failures_left() const {
  std::lock_guard lock(mutex_);
  return times_;
}

asio::awaitable<bp::Accepted> FailingAcceptor::accept(asio::ip::tcp::acceptor& listener) {
  {
    std::lock_guard lock(mutex_);
    // A scripted failure returns without touching the listener, so a waiting connection stays in
    // its queue. After fail_next(error, 2), two accepts fail and the third takes that connection.
    if (times_ > 0) {
      --times_;
      co_return bp::Accepted{error_, {}};
    }
  }
  bp::Accepted accepted = co_await bp::Acceptor::accept(listener);
  co_return accepted;
}

void ScriptedOwners::answer(std::optional<zelvo::loopback_http::ListenerOwner> owner) {
  std::lock_guard lock(mutex_);
  owner_ = owner;
}

int ScriptedOwners::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

bp::PeerOwnerLookup ScriptedOwners::lookup() {
  return [this](int fd) {
    // Copied under the lock and used outside it, so that the wait of up to 5 s below does not
    // block answer() or lookups().
    std::optional<zelvo::loopback_http::ListenerOwner> owner;
    {
      std::lock_guard lock(mutex_);
      ++lookups_;
      owner = owner_;
    }
    if (!owner) return zelvo::loopback_http::accepted_peer_owner(fd);
    // The client's first bytes are waited for (a moment at most), so that a
    // connection closed on this answer is closed with them unread.
    pollfd waiting{fd, POLLIN, 0};
    ::poll(&waiting, 1, 5000);
    return *owner;
  };
}

ProxyWorld::ProxyWorld(bp::ProxySettings settings, Network network) {
  bp::ProxyServices services;
  services.acceptor = acceptor;
  services.peer_owner = owners->lookup();
  // With Network::Real these two keep the values a default ProxyServices gives them.
  if (network == Network::Fake) {
    services.resolve = names->resolver();
    services.connector = connector;
  }
  services.desktop = desktop->resolver();
  services.environment = env->environment();
  // Captures a copy of the shared pointer, so the offset lives as long as the clock does. It is
  // read at each call, which lets advance_clock() act on a running engine.
  services.now = [offset = clock_offset_ms] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
  };
  engine = std::make_unique<bp::Engine>(settings, std::move(services));
  // Built on a reference to the engine, hence created after it and destroyed before it.
  global = std::make_unique<bp::GlobalProxy>(*engine);
}

ProxyWorld::~ProxyWorld() {
  // Comes first so that no look-up is still blocked on a held name while the engine is taken down.
  names->release();
  global.reset();
  engine.reset();
}

std::uint16_t ProxyWorld::proxy_port() {
  auto address = global->address();
  // A proxy that could not give an address becomes an exception, which fails the test with the
  // reason.
  if (!address.ok()) throw std::runtime_error(address.error());
  return address->port;
}

int connect_errno(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before close(), which may overwrite errno.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // A failed connect is not reported by the constructor; fd() returns -1. On such a client
    // send() gives up at once, while the reads wait out their timeout, because poll() ignores
    // negative descriptors.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process. On an error the rest is dropped silently.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Closes one direction: the peer sees end of stream, and its answer can still be read.
void Client::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string Client::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  // One deadline for the whole call, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Never takes more than is still wanted; bytes after the first n stay in the socket for the
    // next read.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Client::read_until_close(std::chrono::milliseconds timeout) {
  // A count no test can reach, so the loop ends by close, error or timeout.
  return read_exact(static_cast<std::size_t>(-1) / 2, timeout);
}

bool Client::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Zero is an orderly end and a negative result a reset; both count as closed.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

IdleFlood::IdleFlood(std::vector<std::uint16_t> ports, int connections_per_port) {
  // The child sends its count through `report`. `done` carries no data: closing its write end
  // tells the child to leave.
  int report[2], done[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(done, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    for (const int fd : {report[0], report[1], done[0], done[1]}) ::close(fd);
    return;
  }
  // The child must drop its inherited copy of done[1], or its last read would never see the end of
  // the pipe.
  if (pid_ == 0) {
    // Only its own two pipe ends.
    zt::close_descriptors_except(report[1], done[0]);
    // As many descriptors as the hard limit allows: the flood is not what
    // is measured.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    int count = 0;
    for (const std::uint16_t port : ports) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      for (int i = 0; i < connections_per_port; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Gives up on this port and goes on to the next; the count keeps what did connect.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        ++count;
      }
    }
    (void)!::write(report[1], &count, sizeof count);
    char byte;
    (void)!::read(done[0], &byte, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(done[0]);
  done_ = done[1];
  ssize_t got;
  // The parent's copy of the write end is closed by now, so a child that dies without writing
  // makes this return 0 rather than block forever.
  do got = ::read(report[0], &connected_, sizeof connected_);
  while (got < 0 && errno == EINTR);
  const int read_error = errno;
  ::close(report[0]);
  if (got == sizeof connected_) return;
  // A short read may have left part of a number here.
  connected_ = -1;
  if (got < 0) {
    failure_ = std::string("reading the count: ") + std::strerror(read_error);
    return;
  }
  // The child closed its end without a count: it ended, so say how.
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) {
    failure_ = std::string("the child ended; waiting for it: ") + std::strerror(errno);
  } else if (WIFSIGNALED(status)) {
    failure_ = "the child was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
  } else {
    failure_ = "the child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  // Already waited for: the destructor must not wait on a process id the system may have given to
  // another process.
  pid_ = -1;
}

IdleFlood::~IdleFlood() {
  // Must come before waitpid(): the child exits on this close, so the other order would wait
  // forever.
  if (done_ >= 0) ::close(done_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

StreamServer::StreamServer(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("stream server");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the listening socket and the wake pipe.
  acceptor_ = std::thread([this] { run(); });
}

StreamServer::~StreamServer() {
  ::close(wake_[1]);
  // The close above hangs up the pipe's read end, which every polling thread sees, since no byte
  // is there to be consumed. The acceptor is joined first so that workers_ no longer grows while
  // it is walked.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(wake_[0]);
  ::close(listen_fd_);
}

void StreamServer::run() {
  for (;;) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    ::poll(p, 2, -1);
    // Any event means stop; poll() reports a hang-up without being asked for it.
    if (p[0].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      std::vector<char> buf(1 << 16, 'x');
      for (;;) {
        // Echo waits for input, Endless for room to send; both watch the wake pipe as well.
        pollfd q[2] = {{wake_[0], POLLIN, 0}, {fd, mode_ == Mode::Echo ? short(POLLIN) : short(POLLOUT), 0}};
        ::poll(q, 2, -1);
        if (q[0].revents) break;
        if (mode_ == Mode::Endless) {
          // MSG_DONTWAIT keeps a full send buffer from blocking the thread where it could not see
          // the wake pipe. EAGAIN just leads back to poll().
          if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
          continue;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::shutdown(fd, SHUT_WR);
          break;
        }
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
          const ssize_t m = ::send(fd, buf.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
          if (m <= 0) break;
          sent += static_cast<std::size_t>(m);
        }
      }
      ::close(fd);
    });
  }
}

}  // namespace zt::proxy
