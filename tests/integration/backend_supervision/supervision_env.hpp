#pragma once
// A home whose quarno root holds the fake backend as the backend's tool, and
// a forked child in which the shell's supervision runs against it: a
// recording application, a backend record with the given timings, a shutdown
// flag, a diagnostics history and a log capture.
//
//   st::LaunchHome home({{"pre_lines", {"hello"}}});
//   EXPECT_EQ(home.run([&](st::Supervisor& s) {
//     auto generation = s.start(home.port());
//     ...
//   }), 0);
//
// At the end of the child the held backend is stopped and the supervision
// threads are silenced before the application goes away. A fake the shell
// launched also ends by itself when the child that launched it is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_backend_owner/metadata.hpp"
#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "logging/log.hpp"
#include "process/backend_process.hpp"
#include "process/backend_stop.hpp"
#include "test_env.hpp"

namespace st {

namespace fs = std::filesystem;
using nlohmann::json;

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() { return zt::free_loopback_port(); }

// Timings for tests: the product's, but a spawned group that ignores
// SIGTERM is killed after 10 polls of 50 ms and the exit status is asked
// for 10 times, 50 ms apart.
zelvo::process::SupervisionTimings quick_timings();

struct Supervisor {
  zt::FakeApp app;
  zelvo::process::BackendProcessHandle record;
  std::shared_ptr<zelvo::process::ShutdownFlag> shutdown;
  zelvo::diagnostics::SnapshotHandle diagnostics;
  zelvo::log::Capture capture;

  zelvo::Result<std::uint64_t> start(std::uint16_t port);
  zelvo::Status stop(zelvo::process::AnnounceStop announce = zelvo::process::AnnounceStop::Yes);
  // The process id of the held spawned backend.
  std::optional<pid_t> backend_pid();
  // Payloads of the "server-log" events, in order.
  std::vector<std::string> server_logs() const;
  // Whether a log record of `level` holds `fragment`.
  bool logged(zelvo::log::Level level, std::string_view fragment) const;
  // Waits until a log record holds `fragment`.
  bool wait_for_log(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
};

class LaunchHome {
 public:
  // "port_mode" defaults to "requested" on `port()`.
  explicit LaunchHome(json control = json::object());

  const fs::path& home() const { return home_.path(); }
  fs::path quarno_root() const;
  fs::path tool() const;
  fs::path metadata_path() const;
  const fs::path& record_dir() const { return record_dir_; }
  std::uint16_t port() const { return port_; }

  void set_control(const json& control) const;

  // The fake's launch record, waited for (null after the time-out).
  json launch_record(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::string> events(pid_t pid) const;
  bool wait_for_event(pid_t pid, std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The text of every phase-log file of backend sessions.
  std::string phase_logs() const;

  // Runs `body` in a forked child with this home as HOME; gives its status.
  int run(const std::function<void(Supervisor&)>& body,
          const zelvo::process::SupervisionTimings& timings = quick_timings()) const;

 private:
  zt::TempDir home_;
  fs::path record_dir_;
  std::uint16_t port_ = 0;
};

// Whether the process is gone or only a zombie.
using zt::process_ended;

}  // namespace st
