/*
 * Runs the shell's backend supervision against a fake backend inside a temporary home. LaunchHome
 * installs the fake and steers it through a control file; the fake's launch records and event logs
 * come back through the same record directory. Its run method forks a child, points the
 * environment at that home and hands the test body a Supervisor, whose start and stop pass the
 * shared record, shutdown flag and diagnostics to the code under test. The control file has to be
 * written before the launch it is meant for.
 */
#include "supervision_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fake_backend.hpp"
#include "managed_install.hpp"
#include "process/backend_launch.hpp"
#include "quarno_home/quarno_home.hpp"

namespace st {

namespace proc = zelvo::process;
using Clock = std::chrono::steady_clock;

proc::SupervisionTimings quick_timings() {
  proc::SupervisionTimings t;
  t.group_stop.polls = 10;
  t.group_stop.poll_interval = std::chrono::milliseconds(50);
  t.exit_status_queries = 10;
  t.exit_status_interval = std::chrono::milliseconds(50);
  return t;
}

zelvo::Result<std::uint64_t> Supervisor::start(std::uint16_t port) {
  return proc::start_backend(app, record, port, shutdown, diagnostics);
}

zelvo::Status Supervisor::stop(proc::AnnounceStop announce) {
  return proc::stop_backend_record(*record, *shutdown, diagnostics.get(), announce);
}

// Gives nothing when no handle is held or when the held backend was not spawned. The pid is a
// snapshot: the record is unlocked again on return, so a later stop can make it stale.
std::optional<pid_t> Supervisor::backend_pid() {
  auto g = record->lock();
  if (!g->handle || !g->handle->spawned()) return std::nullopt;
  return static_cast<pid_t>(g->handle->spawned()->pid);
}

std::vector<std::string> Supervisor::server_logs() const {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("server-log")) out.push_back(e.payload.get<std::string>());
  return out;
}

// Level and fragment must match in the same record, and the level exactly: an error does not
// satisfy a question about warnings.
bool Supervisor::logged(zelvo::log::Level level, std::string_view fragment) const {
  for (const auto& r : capture.records())
    if (r.level == level && r.message.find(fragment) != std::string::npos) return true;
  return false;
}

bool Supervisor::wait_for_log(std::string_view fragment, std::chrono::milliseconds timeout) const {
  return zt::eventually([&] { return capture.any_contains(fragment); }, static_cast<int>(timeout.count()));
}

// Members are built in declaration order, so the home exists before the body derives paths from
// it. The record directory must be created before the control file is written into it. The control
// is taken by value, so adding the default leaves the caller's object alone.
LaunchHome::LaunchHome(json control) : port_(free_port()) {
  zt::copy_fake_quarno(tool().parent_path());
  record_dir_ = home_.path() / "fake-records";
  fs::create_directories(record_dir_);
  if (!control.contains("port_mode")) control["port_mode"] = "requested";
  set_control(control);
}

fs::path LaunchHome::quarno_root() const { return home_.path() / ".zelvo-ai" / "quarno"; }
fs::path LaunchHome::tool() const { return quarno_root() / "zelvo_quarno" / "bin" / "zelvo"; }
fs::path LaunchHome::metadata_path() const { return quarno_root() / "run" / "desktop_backend.json"; }

void LaunchHome::set_control(const json& control) const {
  zt::write_file_atomically(record_dir_ / "control.json", control.dump());
}

json LaunchHome::launch_record(pid_t pid, std::chrono::milliseconds timeout) const {
  const fs::path path = record_dir_ / ("launch-" + std::to_string(pid) + ".json");
  if (!zt::eventually([&] { return fs::exists(path); }, static_cast<int>(timeout.count()))) return nullptr;
  return json::parse(zt::read_file(path));
}

// A log that does not exist yet reads as empty, so callers may poll before the fake has written
// anything.
std::vector<std::string> LaunchHome::events(pid_t pid) const {
  std::ifstream in(record_dir_ / ("events-" + std::to_string(pid) + ".log"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reads the whole log again on each poll and compares complete lines. An event logged before the
// call therefore counts at once.
bool LaunchHome::wait_for_event(pid_t pid, std::string_view line, std::chrono::milliseconds timeout) const {
  return zt::eventually(
      [&] {
        for (const auto& l : events(pid))
          if (l == line) return true;
        return false;
      },
      static_cast<int>(timeout.count()));
}

std::string LaunchHome::phase_logs() const {
  std::string all;
  const fs::path logs = quarno_root() / "logs";
  // Iterating over a missing directory would throw; without logs the text is simply empty. Files
  // are joined in no particular order, so the result suits searching only.
  if (!fs::exists(logs)) return all;
  for (const auto& e : fs::recursive_directory_iterator(logs))
    if (e.is_regular_file()) all += zt::read_file(e.path());
  return all;
}

int LaunchHome::run(const std::function<void(Supervisor&)>& body, const proc::SupervisionTimings& timings) const {
  // The environment is changed after the fork, so the test process and later tests keep theirs.
  return zt::run_in_child([&] {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_QUARNO_CONTROL", (record_dir_ / "control.json").c_str(), 1);
    ::setenv("FAKE_QUARNO_RECORD_DIR", record_dir_.c_str(), 1);
    // A fake left behind by a failed test ends with this child.
    ::setenv("FAKE_QUARNO_EXIT_WITH_PARENT", std::to_string(::getpid()).c_str(), 1);
    zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    // Held by pointer so that it can be destroyed at a chosen point, after the threads are
    // silenced.
    auto s = std::make_unique<Supervisor>();
    s->record = proc::BackendProcess::create(timings);
    s->shutdown = std::make_shared<proc::ShutdownFlag>();
    s->diagnostics = zelvo::diagnostics::DiagnosticsSnapshot::create_for_app();
    // A failed ASSERT in the body returns from the body only, so the stop and the clean-up below
    // still run.
    body(*s);
    (void)proc::stop_backend_record(*s->record, *s->shutdown, nullptr, proc::AnnounceStop::Yes);
    proc::silence_supervision_threads();
    s.reset();
  });
}

}  // namespace st
