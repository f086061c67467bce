// The preflight's port probe over 21 candidate ports, printed against the
// probe's own time limit (2 s per request): once with nothing listening
// (every connection refused; the start of every preflight on a machine
// without a backend) and once with 21 hung listeners (each accepts and
// never answers; the worst a preflight can meet).
//
// Targets: nothing listening under 50 ms; 21 hung listeners under 2.5 s,
// that is one time limit plus little, not 21 of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "preflight/backend.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback socket bound to a free port; listening (never accepting) when
// `listening`, else only bound, so that connections are refused at once.
int loopback_socket(bool listening, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (listening && ::listen(fd, 16) != 0)) {
    std::perror("socket");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

struct Figures {
  double best_ms = 0, median_ms = 0, worst_ms = 0;
};

Figures measure(const std::vector<std::uint16_t>& ports, int rounds) {
  zelvo::preflight::PortProbeSettings settings;
  settings.ports = ports;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto started = Clock::now();
    const auto probes = zelvo::preflight::probe_backend_ports({}, settings);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (!probes.empty()) {
      std::fprintf(stderr, "a port answered: nothing may listen on the bench's ports\n");
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char* what, const Figures& f, double target_ms, double limit_ms) {
  std::printf("%-28s best %8.1f ms  median %8.1f ms  worst %8.1f ms  target < %.0f ms (%s)  median / time limit %.3f\n",
              what, f.best_ms, f.median_ms, f.worst_ms, target_ms, f.median_ms < target_ms ? "met" : "MISSED",
              f.median_ms / limit_ms);
}

}  // namespace

int main() {
  // The probe reads the install's root id under HOME: give it an empty one.
  const fs::path home = fs::temp_directory_path() / fmt::format("zelvo-port-probe-bench-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  constexpr int kPorts = 21;
  std::vector<int> fds;
  std::vector<std::uint16_t> refusing, hung;
  for (int i = 0; i < kPorts; ++i) {
    std::uint16_t port = 0;
    fds.push_back(loopback_socket(false, port));
    refusing.push_back(port);
    fds.push_back(loopback_socket(true, port));
    hung.push_back(port);
  }

  const double limit_ms =
      std::chrono::duration<double, std::milli>(zelvo::preflight::PortProbeSettings{}.request_timeout).count();
  std::printf("port probe over %d ports, request time limit %.0f ms\n", kPorts, limit_ms);
  measure(refusing, 1);  // warm-up: threads, the HTTP library
  print("nothing listening", measure(refusing, 20), 50, limit_ms);
  print("21 hung listeners", measure(hung, 3), 2500, limit_ms);

  for (int fd : fds) ::close(fd);
  fs::remove_all(home);
  return 0;
}
