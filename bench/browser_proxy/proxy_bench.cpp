// The browser egress proxy beside tinyproxy, squid and a direct connection,
// measured in one run inside a private network namespace whose loopback
// also carries a public-looking address (11.0.0.1) for the origin servers,
// so that the proxy's private-address refusal does not stop the traffic.
//
// Peers: "direct"; "zelvo", the shell's proxy with its product settings;
// "zelvo 2 io", the same with two socket threads (and "zelvo N io" for each
// --io N); "before", the build before's proxy when its server is given;
// "floor", a relay that does nothing but move a tunnel's bytes inside the
// kernel (what any proxy's throughput is held to on this machine);
// tinyproxy and squid (each when installed). Every figure is taken of every
// peer in turn, in a fresh order each time, round after round; the rounds'
// medians are printed with the range of the load average seen while they
// were taken, and each comparison as the median of its paired per-round
// ratios.
//
// Figures, per peer: bulk throughput of one tunnelled stream, round-trip
// latency through an open tunnel (p50/p99; "added" is against direct), new
// tunnels per second (16 clients at once; each connection passes the
// proxy's owner check), small-message round trips per second over 10 and
// 100 tunnels at once (with the proxy's processor time per round trip),
// and memory per idle tunnel (resident memory of the proxy's processes
// with 200 idle tunnels open, against none).
//
// Targets for the shell's proxy: throughput at least 0.9 of the floor;
// round trips over 10 and 100 tunnels at least tinyproxy's; connections per
// second at least the build before's; added p50 latency at most 0.1 ms; at
// least 8,000 connections per second at load; at most 40 KiB per idle
// tunnel.
//
//   browser_proxy_bench PATH/browser_proxy_bench_server [--before PATH/server-of-the-build-before]
//                       [--rounds N] [--burn N] [--io N]...
//
// --burn N keeps N threads busy (at the same priority) for the whole run:
// the figures at load, on a quiet machine too. --io N adds the shell's proxy
// with N socket threads as one more peer ("zelvo N io"), to weigh thread
// counts in the same rounds. bench/browser_proxy/run builds both servers
// and runs all of it in one command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "loopback_http/listener_owner.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOriginIp = "11.0.0.1";
constexpr std::uint64_t kBulkBytes = 4ull << 30;
constexpr int kPings = 20000;
// Below the shell's bound of 256 connections per listener.
constexpr int kIdleTunnels = 200;
constexpr auto kConnectSeconds = std::chrono::seconds(2);
// Clients opening tunnels at once: the rate measures what the proxy can
// take, not one client's round trips.
constexpr int kConnectClients = 16;
constexpr auto kRoundTripSeconds = std::chrono::seconds(2);
constexpr std::size_t kMessage = 64;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "browser_proxy_bench: %s\n", why.c_str());
  std::exit(1);
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

int listen_on(const char* ip, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = address_of(ip, port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = listen_on("127.0.0.1", port);
  ::close(fd);
  return port;
}

int connect_to(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The origin servers on 11.0.0.1, one thread per connection (two accept
// threads for the short connections).
struct Origins {
  std::uint16_t bulk = 0, echo = 0, hello = 0;

  void start() {
    const int bulk_fd = listen_on(kOriginIp, bulk);
    const int echo_fd = listen_on(kOriginIp, echo);
    const int hello_fd = listen_on(kOriginIp, hello);
    std::thread([bulk_fd] {
      for (;;) {
        const int fd = ::accept4(bulk_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
          std::vector<char> block(1 << 20, 'b');
          std::uint64_t left = kBulkBytes;
          while (left > 0) {
            const ssize_t n = ::send(fd, block.data(), std::min<std::uint64_t>(left, block.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
    std::thread([echo_fd] {
      for (;;) {
        const int fd = ::accept4(echo_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          char buf[4096];
          for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fd, buf, static_cast<std::size_t>(n))) break;
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
    for (int i = 0; i < 2; ++i) {
      std::thread([hello_fd] {
        for (;;) {
          const int fd = ::accept4(hello_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          ::send(fd, "h", 1, MSG_NOSIGNAL);
          ::close(fd);
        }
      }).detach();
    }
  }
};

struct Peer {
  std::string name;
  std::uint16_t port = 0;  // 0: direct
  pid_t pid = -1;
};

// A stream to the origin port: through the peer's CONNECT tunnel, or
// direct. Bytes that came after the tunnel answer are counted in `early`.
int open_stream(const Peer& peer, std::uint16_t origin_port, std::size_t* early = nullptr) {
  if (peer.port == 0) return connect_to(kOriginIp, origin_port);
  const int fd = connect_to("127.0.0.1", peer.port);
  if (fd < 0) return -1;
  const std::string request = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", kOriginIp, origin_port,
                                          kOriginIp, origin_port);
  if (!send_all(fd, request.data(), request.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    head.append(buf, static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (head.compare(9, 3, "200") != 0) {
      ::close(fd);
      return -1;
    }
    if (early) *early = head.size() - end - 4;
    return fd;
  }
}

double throughput_gbps(const Peer& peer, const Origins& origins) {
  std::size_t early = 0;
  const int fd = open_stream(peer, origins.bulk, &early);
  if (fd < 0) return 0;
  std::vector<char> buf(1 << 20);
  std::uint64_t got = early;
  const auto started = Clock::now();
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  if (got != kBulkBytes) return 0;
  return static_cast<double>(got) / seconds / 1e9;
}

std::pair<double, double> latency_us(const Peer& peer, const Origins& origins) {
  const int fd = open_stream(peer, origins.echo);
  if (fd < 0) return {0, 0};
  std::vector<double> samples;
  char byte = 'p';
  for (int i = 0; i < kPings + 1000; ++i) {
    const auto started = Clock::now();
    if (!send_all(fd, &byte, 1) || ::recv(fd, &byte, 1, 0) != 1) break;
    if (i >= 1000) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  ::close(fd);
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double connections_per_second(const Peer& peer, const Origins& origins) {
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  const auto until = Clock::now() + kConnectSeconds;
  const auto started = Clock::now();
  for (int t = 0; t < kConnectClients; ++t) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        // The origin's byte may come in the same read as the tunnel answer.
        std::size_t early = 0;
        const int fd = open_stream(peer, origins.hello, &early);
        char byte = 0;
        if (fd >= 0 && (early > 0 || ::recv(fd, &byte, 1, 0) == 1)) {
          ++done;
        } else {
          ++failed;
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed > done / 100) std::fprintf(stderr, "%s: %ld of %ld connections failed\n", peer.name.c_str(), failed.load(), done.load() + failed.load());
  return static_cast<double>(done) / seconds;
}

// Many tunnels at once, each sending a small message and waiting for its
// echo, over and over: round trips per second in total, and the median
// round trip.
struct RoundTrips {
  double per_second = 0;
  double p50_us = 0;
  double cpu_us = 0;  // the proxy's processor time per round trip
};

// A small /proc file whole; none when the process it describes is gone (a
// read of a process that exits meanwhile fails) or it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A measured peer: its process and the processes it started (workers), as
// long as they run. Only these are read, never the whole machine's.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code error;
    fs::directory_iterator task(fmt::format("/proc/{}/task", tree[i]), error);
    for (; !error && task != fs::directory_iterator(); task.increment(error)) {
      const auto children = read_proc((task->path() / "children").string());
      if (!children) continue;
      std::istringstream list(*children);
      for (pid_t child; list >> child;) tree.push_back(child);
    }
  }
  return tree;
}

// Processor time (user and system) of a peer's processes so far, in
// seconds, with that of its workers that already ended. A process that
// ended between the listing and the reading counts as done.
double cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  double ticks = 0;
  for (const pid_t member : process_tree(pid)) {
    const auto text = read_proc(fmt::format("/proc/{}/stat", member));
    if (!text) continue;
    const auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 > text->size()) continue;
    // After the name: state, then utime and stime as the 12th and 13th
    // fields, the ended children's as the 14th and 15th.
    std::istringstream fields(text->substr(close + 2));
    std::string field;
    for (int i = 0; i < 15 && fields >> field; ++i) {
      if (i == 11 || i == 12 || (member == pid && (i == 13 || i == 14))) ticks += std::strtod(field.c_str(), nullptr);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

RoundTrips round_trips(const Peer& peer, const Origins& origins, int tunnels) {
  std::vector<int> fds;
  for (int i = 0; i < tunnels; ++i) {
    const int fd = open_stream(peer, origins.echo);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (fds.size() < static_cast<std::size_t>(tunnels)) {
    std::fprintf(stderr, "%s: only %zu of %d tunnels opened\n", peer.name.c_str(), fds.size(), tunnels);
    for (const int fd : fds) ::close(fd);
    return {};
  }
  std::atomic<long> total{0};
  std::vector<std::vector<double>> samples(fds.size());
  std::vector<std::thread> clients;
  const double cpu_before = cpu_seconds(peer.pid);
  const auto started = Clock::now();
  const auto until = started + kRoundTripSeconds;
  for (std::size_t t = 0; t < fds.size(); ++t) {
    clients.emplace_back([&, t] {
      char message[kMessage];
      std::memset(message, 'm', sizeof message);
      long count = 0;
      while (Clock::now() < until) {
        const auto sent = Clock::now();
        if (!send_all(fds[t], message, sizeof message)) break;
        std::size_t got = 0;
        while (got < sizeof message) {
          const ssize_t n = ::recv(fds[t], message + got, sizeof message - got, 0);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        ++count;
      }
      total += count;
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = cpu_seconds(peer.pid) - cpu_before;
  for (const int fd : fds) ::close(fd);
  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  if (all.empty()) return {};
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  return {static_cast<double>(total) / seconds, all[all.size() / 2],
          total > 0 ? 1e6 * cpu / static_cast<double>(total) : 0};
}

long rss_kib(pid_t pid) {
  long total = 0;
  for (const pid_t member : process_tree(pid)) {
    const auto status = read_proc(fmt::format("/proc/{}/status", member));
    if (!status) continue;
    const auto at = status->find("\nVmRSS:");
    if (at != std::string::npos) total += std::strtol(status->c_str() + at + 7, nullptr, 10);
  }
  return total;
}

double kib_per_idle_tunnel(const Peer& peer, const Origins& origins) {
  if (peer.pid < 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = rss_kib(peer.pid);
  std::vector<int> tunnels;
  for (int i = 0; i < kIdleTunnels; ++i) {
    const int fd = open_stream(peer, origins.echo);
    if (fd < 0) break;
    // One exchange, as a page's connection has had before it idles.
    char byte = 'i';
    send_all(fd, &byte, 1);
    if (::recv(fd, &byte, 1, 0) != 1) break;
    tunnels.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib(peer.pid);
  const std::size_t open = tunnels.size();
  for (const int fd : tunnels) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (open < static_cast<std::size_t>(kIdleTunnels)) std::fprintf(stderr, "%s: only %zu idle tunnels opened\n", peer.name.c_str(), open);
  return open == 0 ? 0 : static_cast<double>(after - before) / static_cast<double>(open);
}

pid_t spawn(const std::vector<std::string>& argv, int* stdout_fd = nullptr, int* stdin_fd = nullptr) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (stdout_fd) *stdout_fd = out[0]; else ::close(out[0]);
  if (stdin_fd) *stdin_fd = in[1]; else ::close(in[1]);
  return pid;
}

bool wait_until_listening(std::uint16_t port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const int fd = connect_to("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<Peer> start_zelvo(const std::string& name, const std::vector<std::string>& command, int& keep_stdin) {
  int out = -1;
  Peer peer{name, 0, spawn(command, &out, &keep_stdin)};
  char text[32] = {};
  const ssize_t n = ::read(out, text, sizeof text - 1);
  ::close(out);
  if (n <= 0) return std::nullopt;
  peer.port = static_cast<std::uint16_t>(std::atoi(text));
  return peer;
}

std::optional<Peer> start_tinyproxy(const fs::path& dir) {
  Peer peer{"tinyproxy", free_port(), -1};
  const fs::path conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\nLogLevel Critical\nAllow 127.0.0.1\n"
      "PidFile \"{}\"\n",
      peer.port, (dir / "tinyproxy.pid").string());
  peer.pid = spawn({"tinyproxy", "-d", "-c", conf.string()});
  if (!wait_until_listening(peer.port, std::chrono::seconds(10))) return std::nullopt;
  return peer;
}

std::optional<Peer> start_squid(const fs::path& dir) {
  Peer peer{"squid", free_port(), -1};
  const fs::path conf = dir / "squid.conf";
  std::ofstream(conf) << fmt::format(
      "http_port 127.0.0.1:{}\nhttp_access allow all\ncache deny all\ncache_mem 8 MB\naccess_log none\n"
      "cache_log /dev/null\ncache_store_log none\npid_filename {}\nmax_filedescriptors 16384\n"
      "shutdown_lifetime 0 seconds\ndns_nameservers 127.0.0.1\ncoredump_dir {}\n",
      peer.port, (dir / "squid.pid").string(), dir.string());
  peer.pid = spawn({"squid", "-N", "-f", conf.string()});
  if (!wait_until_listening(peer.port, std::chrono::seconds(30))) return std::nullopt;
  return peer;
}

void stop(Peer& peer) {
  if (peer.pid <= 0) return;
  ::kill(peer.pid, SIGKILL);
  ::waitpid(peer.pid, nullptr, 0);
  peer.pid = -1;
}

// The owner check on its own: how long one accepted connection's lookup
// takes, by the exact request and by the socket tables, in microseconds
// (medians over many connections).
std::pair<double, double> owner_check_us() {
  std::uint16_t port = 0;
  const int listener = listen_on("127.0.0.1", port);
  std::vector<double> exact, tables;
  for (int i = 0; i < 2000; ++i) {
    const int client = connect_to("127.0.0.1", port);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || accepted < 0) die("owner check: no connection");
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&own), &own_len);
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    namespace lh = zelvo::loopback_http;
    auto started = Clock::now();
    const auto by_lookup = lh::accepted_peer_owner(accepted);
    exact.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    started = Clock::now();
    const auto by_tables =
        lh::socket_owner_by_tables(lh::SocketEnd::of(peer), lh::SocketEnd::of(own), lh::PeerSocket::OpenClient, ::geteuid());
    tables.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (by_lookup != lh::ListenerOwner::Own || by_tables != lh::ListenerOwner::Own) die("owner check: not our own");
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
  std::sort(exact.begin(), exact.end());
  std::sort(tables.begin(), tables.end());
  return {exact[exact.size() / 2], tables[tables.size() / 2]};
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Busy threads in a child process, for a run at load on a quiet machine.
pid_t start_burners(int threads) {
  if (threads <= 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<std::thread> burners;
  for (int i = 0; i < threads; ++i) {
    burners.emplace_back([] {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    });
  }
  for (auto& burner : burners) burner.join();
  ::_exit(0);
}

bool in_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (std::system("ip link set lo up && ip addr add 11.0.0.1/32 dev lo") != 0) return false;
  // Many short connections: reuse ports in TIME_WAIT, and have more of them.
  std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1";
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65000";
  return true;
}

struct Figures {
  double gbps = 0, p50 = 0, p99 = 0, cps = 0, rt10 = 0, rt10_p50 = 0, rt100 = 0, rt100_p50 = 0, kib = 0;
  double rt10_cpu = 0, rt100_cpu = 0;  // the proxy's processor time per round trip, us
  double load = 0;  // the highest 1-minute load average seen after a figure was taken
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: browser_proxy_bench PATH/browser_proxy_bench_server [--before PATH] [--rounds N] [--burn N] "
        "[--io N]...");
  std::string server = argv[1];
  std::string before;
  int rounds = 3;
  int burn = 0;
  std::vector<int> thread_counts{2};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--before") before = argv[i + 1];
    else if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--burn") burn = std::atoi(argv[i + 1]);
    else if (option == "--io") thread_counts.push_back(std::max(1, std::atoi(argv[i + 1])));
    else die("unknown option " + option);
  }
  if (!in_private_network()) die("needs a private network namespace (run as root)");
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / fmt::format("zelvo-proxy-bench-{}", ::getpid());
  fs::create_directories(dir);

  Origins origins;
  origins.start();

  std::vector<Peer> peers{{"direct", 0, -1}};
  std::vector<int> keep_stdin;
  auto add_zelvo = [&](const std::string& name, const std::vector<std::string>& command) {
    int in = -1;
    if (auto peer = start_zelvo(name, command, in)) {
      peers.push_back(*peer);
      keep_stdin.push_back(in);
    } else {
      die(name + ": the proxy did not start");
    }
  };
  add_zelvo("zelvo", {server});
  for (const int threads : thread_counts)
    add_zelvo(fmt::format("zelvo {} io", threads), {server, "--io-threads", std::to_string(threads)});
  if (!before.empty()) add_zelvo("before", {before});
  add_zelvo("floor", {server, "--splice-floor"});
  if (auto peer = start_tinyproxy(dir)) peers.push_back(*peer); else std::fprintf(stderr, "tinyproxy did not start\n");
  if (auto peer = start_squid(dir)) peers.push_back(*peer); else std::fprintf(stderr, "squid did not start\n");
  const pid_t burners = start_burners(burn);

  // Each figure is taken of every peer in turn, in a fresh order each
  // time, so that peers compared with each other are measured close
  // together, at nearly the same load, and none always goes first.
  std::vector<std::vector<Figures>> measured(peers.size());
  std::mt19937 shuffle(std::random_device{}());
  std::printf("%-11s %5s %7s %8s %8s %9s %10s %10s %10s %8s\n", "peer", "round", "GB/s", "p50 us", "p99 us",
              "conns/s", "rt/s x10", "rt/s x100", "KiB/idle", "load");
  for (int round = 0; round < rounds; ++round) {
    std::vector<Figures> figures(peers.size());
    auto each_peer = [&](auto&& measure) {
      std::vector<std::size_t> order(peers.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const std::size_t index : order) {
        measure(peers[index], figures[index]);
        figures[index].load = std::max(figures[index].load, load_average());
      }
    };
    each_peer([&](const Peer& peer, Figures& f) { f.gbps = throughput_gbps(peer, origins); });
    each_peer([&](const Peer& peer, Figures& f) { std::tie(f.p50, f.p99) = latency_us(peer, origins); });
    each_peer([&](const Peer& peer, Figures& f) { f.cps = connections_per_second(peer, origins); });
    each_peer([&](const Peer& peer, Figures& f) {
      const auto ten = round_trips(peer, origins, 10);
      f.rt10 = ten.per_second;
      f.rt10_p50 = ten.p50_us;
      f.rt10_cpu = ten.cpu_us;
    });
    each_peer([&](const Peer& peer, Figures& f) {
      const auto hundred = round_trips(peer, origins, 100);
      f.rt100 = hundred.per_second;
      f.rt100_p50 = hundred.p50_us;
      f.rt100_cpu = hundred.cpu_us;
    });
    each_peer([&](const Peer& peer, Figures& f) { f.kib = kib_per_idle_tunnel(peer, origins); });
    for (std::size_t index = 0; index < peers.size(); ++index) {
      const Figures& f = figures[index];
      std::printf("%-11s %5d %7.2f %8.1f %8.1f %9.0f %10.0f %10.0f %10.1f %8.2f\n", peers[index].name.c_str(),
                  round + 1, f.gbps, f.p50, f.p99, f.cps, f.rt10, f.rt100, f.kib, f.load);
      measured[index].push_back(f);
    }
    std::fflush(stdout);
  }
  if (burners > 0) {
    ::kill(burners, SIGKILL);
    ::waitpid(burners, nullptr, 0);
  }
  for (const int in : keep_stdin) ::close(in);
  for (auto& peer : peers) stop(peer);
  fs::remove_all(dir);

  // Medians over the rounds, and the range of the load they were taken at.
  std::vector<Figures> rows;
  std::vector<std::pair<double, double>> loads;
  for (const auto& runs : measured) {
    auto pick = [&](double Figures::*field) {
      std::vector<double> values;
      for (const auto& f : runs) values.push_back(f.*field);
      return median(values);
    };
    Figures m;
    m.gbps = pick(&Figures::gbps);
    m.p50 = pick(&Figures::p50);
    m.p99 = pick(&Figures::p99);
    m.cps = pick(&Figures::cps);
    m.rt10 = pick(&Figures::rt10);
    m.rt10_p50 = pick(&Figures::rt10_p50);
    m.rt100 = pick(&Figures::rt100);
    m.rt100_p50 = pick(&Figures::rt100_p50);
    m.rt10_cpu = pick(&Figures::rt10_cpu);
    m.rt100_cpu = pick(&Figures::rt100_cpu);
    m.kib = pick(&Figures::kib);
    rows.push_back(m);
    double low = 1e9, high = 0;
    for (const auto& f : runs) {
      low = std::min(low, f.load);
      high = std::max(high, f.load);
    }
    loads.emplace_back(low, high);
  }
  const Figures& direct = rows[0];
  std::printf("\nmedians of %d rounds%s\n", rounds, burn > 0 ? fmt::format(", {} busy threads beside", burn).c_str() : "");
  std::printf("%-11s %7s %8s %8s %8s %9s %10s %9s %10s %9s %10s %13s\n", "peer", "GB/s", "/direct", "p50 us", "added",
              "conns/s", "rt/s x10", "p50 x10", "rt/s x100", "p50 x100", "KiB/idle", "load");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Figures& r = rows[i];
    std::printf("%-11s %7.2f %8.2f %8.1f %8.1f %9.0f %10.0f %9.1f %10.0f %9.1f %10.1f %6.2f-%-6.2f\n",
                peers[i].name.c_str(), r.gbps, r.gbps / direct.gbps, r.p50, r.p50 - direct.p50, r.cps, r.rt10,
                r.rt10_p50, r.rt100, r.rt100_p50, r.kib, loads[i].first, loads[i].second);
  }
  // Under load the round trips also measure how much of the processors each
  // peer's threads are given; the processor time per round trip does not.
  std::printf("\nthe proxy's processor time per round trip, us (user and system)\n%-11s %9s %9s\n", "peer", "x10",
              "x100");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::printf("%-11s %9.1f %9.1f\n", peers[i].name.c_str(), rows[i].rt10_cpu, rows[i].rt100_cpu);
  }

  auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (peers[i].name == name) return i;
    return std::nullopt;
  };
  auto row_of = [&](const std::string& name) -> const Figures* {
    const auto index = index_of(name);
    return index ? &rows[*index] : nullptr;
  };
  auto load_of = [&](const std::string& name) {
    const auto index = index_of(name);
    return index ? fmt::format("load {:.2f}-{:.2f}", loads[*index].first, loads[*index].second) : std::string();
  };

  // Paired per-round ratios: a peer's figure of one round divided by the
  // same round's figure of the peer it is held to (taken moments apart, at
  // nearly the same load), then the median and the range over the rounds.
  struct Ratio {
    double median = 0, low = 0, high = 0;
  };
  auto paired = [&](std::size_t peer, const std::string& against, double Figures::*field) -> std::optional<Ratio> {
    const auto other = index_of(against);
    if (!other) return std::nullopt;
    std::vector<double> ratios;
    for (std::size_t round = 0; round < measured[peer].size(); ++round) {
      const double base = measured[*other][round].*field;
      if (base > 0) ratios.push_back(measured[peer][round].*field / base);
    }
    if (ratios.empty()) return std::nullopt;
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return Ratio{median(ratios), *low, *high};
  };
  auto ratio_text = [](const std::optional<Ratio>& ratio) {
    return ratio ? fmt::format("{:.2f} [{:.2f}-{:.2f}]", ratio->median, ratio->low, ratio->high) : std::string("-");
  };
  std::printf("\npaired per-round ratios, median [lowest-highest] of %d rounds\n%-11s %18s %18s %18s %18s %18s "
              "%13s\n",
              rounds, "peer", "GB/s / floor", "rt x10 / tinyproxy", "rt x100 / tinypr.", "conns/s / before",
              "rt x10 / before", "load");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string& name = peers[i].name;
    if (name != "before" && name.rfind("zelvo", 0) != 0) continue;
    std::printf("%-11s %18s %18s %18s %18s %18s %6.2f-%-6.2f\n", name.c_str(),
                ratio_text(paired(i, "floor", &Figures::gbps)).c_str(),
                ratio_text(paired(i, "tinyproxy", &Figures::rt10)).c_str(),
                ratio_text(paired(i, "tinyproxy", &Figures::rt100)).c_str(),
                ratio_text(paired(i, "before", &Figures::cps)).c_str(),
                ratio_text(paired(i, "before", &Figures::rt10)).c_str(), loads[i].first, loads[i].second);
  }

  const std::size_t zelvo_index = *index_of("zelvo");
  const Figures& zelvo = rows[zelvo_index];
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  auto paired_target = [&](const char* what, const std::string& against, double Figures::*field, double at_least) {
    const auto ratio = paired(zelvo_index, against, field);
    if (!ratio) return;
    std::printf("  %s >= %.2f x %s, paired per round: %s (%s) [%s; %s %s]\n", what, at_least, against.c_str(),
                ratio_text(ratio).c_str(), verdict(ratio->median >= at_least), load_of("zelvo").c_str(),
                against.c_str(), load_of(against).c_str());
  };
  std::printf("\ntargets for the shell's proxy:\n");
  paired_target("throughput", "floor", &Figures::gbps, 0.9);
  std::printf("    (against direct: the proxy %.2f, the floor %s)\n", zelvo.gbps / direct.gbps,
              row_of("floor") ? fmt::format("{:.2f}", row_of("floor")->gbps / direct.gbps).c_str() : "-");
  paired_target("round trips over 10 tunnels", "tinyproxy", &Figures::rt10, 1.0);
  paired_target("round trips over 100 tunnels", "tinyproxy", &Figures::rt100, 1.0);
  paired_target("connections per second", "before", &Figures::cps, 1.0);
  std::printf("  added p50 latency <= 100 us: %.1f us (%s) [%s]\n", zelvo.p50 - direct.p50,
              verdict(zelvo.p50 - direct.p50 <= 100), load_of("zelvo").c_str());
  std::printf("  connections per second >= 8000: %.0f (%s) [%s]\n", zelvo.cps, verdict(zelvo.cps >= 8000),
              load_of("zelvo").c_str());
  std::printf("  memory per idle tunnel <= 40 KiB: %.1f KiB (%s)\n", zelvo.kib, verdict(zelvo.kib <= 40));
  const auto [exact_us, tables_us] = owner_check_us();
  std::printf("  owner check alone: %.1f us per connection by the exact lookup (%.1f us from the socket tables); "
              "one connection through the proxy takes %.0f us end to end (%d clients at %.0f/s) [load %.2f]\n",
              exact_us, tables_us, 1e6 * kConnectClients / zelvo.cps, kConnectClients, zelvo.cps, load_average());
  return 0;
}
