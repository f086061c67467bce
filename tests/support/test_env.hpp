#pragma once
// Test helpers: temporary folders, scoped environment changes, and running a
// test body in a forked child for tests that change process-wide state (the
// environment, the working directory) so that parallel tests never see it.

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `body` in a forked child and returns its exit status (0 when the body
// returned normally and no gtest assertion in it failed; the child's failures
// are printed on its stderr). Use for tests that change the environment or
// the working directory.
int run_in_child(const std::function<void()>& body);

// Held exclusively by run_in_child while it forks. A helper thread that
// allocates while the test runs (an output reader of a fake backend) holds
// it shared around that work: the address sanitizer's allocator does not
// guard itself across fork, so a child forked while another thread held one
// of its locks would wait on that lock for ever at its first allocation.
std::shared_mutex& fork_gate();

// A helper thread for a test's fakes, returned once it runs its own code: a
// thread that is still starting holds the sanitizer allocator's locks for a
// moment, and a fork at that moment would leave them held in the child.
std::thread started_thread(std::function<void()> body);

// run_in_child for a body that must pass there: a child status other than 0
// fails the calling test.
void in_child(const std::function<void()>& body);

// in_child with HOME set to a fresh temporary folder, so that the body reads
// and writes nothing of the real user's.
void in_temp_home(const std::function<void()>& body);

// Whether the process has ended: it has no /proc entry any more, or it is a
// zombie that only waits to be reaped.
bool process_ended(int pid);

// Removes what would point a spawned backend tool somewhere else: every
// ZELVO_*, QUARNO_* and _ZELVO_* variable, APPIMAGE, APPDIR, PYTHONHOME and
// PYTHONPATH. For forked children (it changes the process environment).
void clear_backend_env();

// Which loopback ports a test helper hands out.
enum class PortRange {
  // The kernel's choice, 32768 and above: ports that the page address policy
  // counts as the shell's own.
  Ephemeral,
  // A port from 1024 to 32767 outside the backend's 8888 to 8908: a local
  // page that the user may open by typing it, as granted-page tests need.
  Fixed,
};

// A loopback port that was free a moment ago: bound, read back, closed
// again. Nothing listens on it until a test starts something there.
std::uint16_t free_loopback_port(PortRange range = PortRange::Ephemeral);

// A socket bound to 127.0.0.1 on a port of `range` (not yet listening), and
// that port; a closed descriptor (-1) when none could be bound.
struct BoundLoopback {
  int fd = -1;
  std::uint16_t port = 0;
};
BoundLoopback bind_loopback(PortRange range);

// A socket address for a numeric IPv4 or IPv6 address ("127.0.0.1", "::1")
// and a port in host order; its length is 0 when the text is neither.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
SocketAddress socket_address(const std::string& numeric, std::uint16_t port);
// The port of a bound IPv4 or IPv6 socket (getsockname), in host order; 0
// when it cannot be read.
std::uint16_t bound_port(int fd);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Runs a shell command line (for fixtures only), returning its exit status.
int sh(const std::string& command_line);

// In a forked child: closes every descriptor from 3 up except `a` and `b`.
// A copy of one of the parent's sockets would keep that connection open
// after the parent closed it.
void close_descriptors_except(int a, int b);

// Polls `condition` every 10 ms until it holds or `timeout_ms` passed. The
// default is long enough for a busy two-core machine; what comes soon costs
// no more than its own time.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 30000);

}  // namespace zt
