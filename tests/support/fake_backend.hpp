#pragma once
// Starts the fake quarno backend (tests/fake_quarno/zelvo) as its own
// session and process group, the way a test needs it: a given HOME and
// environment, a control file it re-reads per request, an ephemeral port by
// default. Waits for its port line, keeps draining its output, and kills the
// whole group and reaps it at the end.
//
//   zt::FakeBackendOptions o;
//   o.home = home.path();
//   o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", token}};
//   zt::FakeBackend fake(o);
//   client.get(fake.port(), "/api/liveness");
//   fake.set_control({{"liveness", {{"status", 500}}}});

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt {

struct FakeBackendOptions {
  std::filesystem::path home;  // HOME of the fake (required)
  // The control document; "port_mode" defaults to "ephemeral" when neither
  // it nor `port` is given.
  nlohmann::json control = nlohmann::json::object();
  // Where the control file, launch-<pid>.json and events-<pid>.log go;
  // default: a fresh folder inside `home`.
  std::filesystem::path record_dir;
  // Extra environment (owner token, kind, pid, ...). The fake gets only
  // PATH, HOME, the two FAKE_QUARNO_* variables and these.
  std::vector<std::pair<std::string, std::string>> env;
  std::uint16_t port = 0;  // the -p argument
  bool wait_for_port = true;
  std::chrono::milliseconds start_timeout{30000};
  // Run as this user and group (through setpriv), e.g. 65534; `home` and
  // its parents must then be reachable for that user.
  std::optional<uid_t> run_as_uid;
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The script in the source tree.
  static std::filesystem::path script_path();
  // The Python interpreter tests run it with.
  static std::string python();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& record_dir() const { return record_dir_; }
  const std::filesystem::path& control_path() const { return control_path_; }

  // Replaces the control document atomically.
  void set_control(const nlohmann::json& control);
  // Lines of events-<pid>.log so far.
  std::vector<std::string> events() const;
  // How many events equal `line`.
  std::size_t count_events(std::string_view line) const;
  bool wait_for_event(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  nlohmann::json launch_record() const;
  // Waits until a standard-output (or error) line equals `line`.
  bool wait_for_output_line(std::string_view line, bool from_stderr = false,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Standard output and error lines so far.
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;

  // Sends `sig` to the fake's process group.
  void signal_group(int sig) const;
  // Waits for the fake to end and gives its wait status; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  struct Impl;

 private:
  void shutdown();
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path record_dir_;
  std::filesystem::path control_path_;
  std::unique_ptr<Impl> impl_;
};

// Writes `text` to `path` through a temporary file and a rename.
void write_file_atomically(const std::filesystem::path& path, const std::string& text);

// A child process that has exited and been reaped: its pid names nothing
// (until the kernel reuses it).
pid_t dead_pid();

}  // namespace zt
