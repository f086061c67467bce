/*
 * Prepares a throwaway directory tree, runs a test body in a forked child whose environment points
 * into that tree, and lets the body send commands through a command table to a recording
 * application. The rig gives the application the same shared objects it keeps in `states`, so what
 * a test changes there is what a command then finds. Results come back in two ways: the world
 * reads what the fake scripts wrote to disk, and the rig reads events and captured log records.
 * The environment has to be set before the rig is built, so the rig belongs inside the body passed
 * to `run`.
 */
#include "mutation_rig.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "command_call.hpp"
#include "diagnostics/state.hpp"
#include "lifecycle/commands.hpp"
#include "fake_backend.hpp"
#include "install/install_process.hpp"
#include "process/backend_launch.hpp"
#include "process/backend_stop.hpp"
#include "process_identity/process_identity.hpp"
#include "quarno_home/quarno_home.hpp"
#include "update/update_process.hpp"

extern char** environ;

namespace zt {

namespace fs = std::filesystem;
using zelvo::framework::Json;

// A variable set to an empty string gives "", so a test can tell it from one that was not set at
// all.
std::string InstallRun::var(const std::string& name) const {
  auto it = env.find(name);
  return it == env.end() ? "<unset>" : it->second;
}

MutationWorld::MutationWorld() {
  fs::create_directories(home());
  fs::create_directories(resources());
  fs::create_directories(record_dir());
  // This overload throws when the source is missing, so a wrong source directory shows here and
  // not later inside a command.
  fs::copy_file(fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno" / "install.sh", resources() / "install.sh");
  // Fake backends bind the port they are given.
  write_file_atomically(record_dir() / "control.json", R"({"port_mode":"requested"})");
}

void MutationWorld::scenario(const std::string& name) const {
  write_file(home() / "fake-install.scenario", name + "\n");
}

// Parses the record line by line. The lines "argv=--x", "pgid=12", "HOME=/t", "end" give one run
// with argv "--x" and one variable, HOME. A run without its closing "end" is left out.
std::vector<InstallRun> MutationWorld::install_runs() const {
  std::vector<InstallRun> out;
  std::istringstream in(read_file(home() / "fake-install.record"));
  InstallRun current;
  bool in_env = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "end") {
      out.push_back(std::move(current));
      // The moved-from run has no defined content, so it is reset before the next one is read.
      current = {};
      in_env = false;
      continue;
    }
    // Splitting at the first '=' keeps a value such as "a=b" whole.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (!in_env && key == "argv") {
      current.argv = line.substr(eq + 1);
    } else if (key == "pgid") {
      // Lines after "pgid" are environment, so a variable that happens to be named "argv" lands in
      // the map and not in `argv`.
      in_env = true;
    } else if (in_env) {
      current.env[key] = line.substr(eq + 1);
    }
  }
  return out;
}

// The `zt::` is needed: unqualified, the name would find this member, which takes no arguments.
ManagedInstall MutationWorld::make_managed_install() const { return zt::make_managed_install(quarno(), kWorldRootId); }

void MutationWorld::conf(const std::vector<std::string>& lines) const { write_fake_cli_conf(quarno(), lines); }

std::size_t MutationWorld::update_calls() const { return count_fake_cli_calls(quarno(), {"quarno", "update"}); }

int MutationWorld::run(const std::function<void()>& body) const {
  return run_in_child([&] {
    // These calls run after the fork, so the test process keeps its own environment and working
    // directory.
    zt::clear_backend_env();
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("FAKE_CLI", FakeBackend::script_path().c_str(), 1);
    ::setenv("FAKE_QUARNO_CONTROL", (record_dir() / "control.json").c_str(), 1);
    ::setenv("FAKE_QUARNO_RECORD_DIR", record_dir().c_str(), 1);
    // A fake backend the shell launched ends with this child if a test fails.
    ::setenv("FAKE_QUARNO_EXIT_WITH_PARENT", std::to_string(::getpid()).c_str(), 1);
    if (::chdir(root().c_str()) != 0) std::abort();
    zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    body();
  });
}

bool RigDialogs::ask(const zelvo::framework::MessageDialog& dialog) {
  Hook hook;
  {
    std::lock_guard lock(hook_mutex_);
    // The hook is copied so that it runs without the lock; it may then call `while_open` itself
    // without deadlocking.
    hook = while_open_;
  }
  // The hook finishes before the scripted answer is given, so its changes are in place when the
  // command goes on.
  if (hook) hook(dialog);
  return FakeDialogService::ask(dialog);
}

void RigDialogs::while_open(Hook hook) {
  std::lock_guard lock(hook_mutex_);
  while_open_ = std::move(hook);
}

zelvo::lifecycle::MutationCommandSettings quiet_settings() {
  zelvo::lifecycle::MutationCommandSettings settings;
  settings.guard.port_probe.ports = {};
  settings.readiness.cli_probe_limit = std::chrono::seconds(30);
  return settings;
}

zelvo::process::SupervisionTimings quick_timings() {
  zelvo::process::SupervisionTimings t;
  // Ten polls 50 ms apart bound the wait at about 500 ms.
  t.group_stop.polls = 10;
  t.group_stop.poll_interval = std::chrono::milliseconds(50);
  t.exit_status_queries = 10;
  t.exit_status_interval = std::chrono::milliseconds(50);
  return t;
}

MutationRig::MutationRig(const MutationWorld& world, zelvo::lifecycle::MutationCommandSettings settings,
                         zelvo::install::InstallSettings install_settings, zelvo::process::SupervisionTimings timings) {
  app.set_resource_dir(world.resources());
  states.install = std::make_shared<zelvo::install::InstallProcess>(std::move(install_settings));
  states.update = std::make_shared<zelvo::update::UpdateProcess>();
  states.backend = zelvo::process::BackendProcess::create(timings);
  states.shutdown_flag = std::make_shared<zelvo::process::ShutdownFlag>();
  states.diagnostics = zelvo::diagnostics::DiagnosticsSnapshot::create_for_app();
  app.state().manage(states.install);
  app.state().manage(states.update);
  app.state().manage(states.backend);
  app.state().manage(states.shutdown_flag);
  app.state().manage(states.diagnostics);
  // The settings came in by value, so a test that edits its own copy after building the rig
  // changes nothing here.
  app.state().manage(std::make_shared<zelvo::lifecycle::MutationCommandSettings>(std::move(settings)));
  zelvo::lifecycle::register_commands(table);
}

MutationRig::~MutationRig() {
  // Silencing is permanent for the process, so rigs that started no backend skip it and several
  // can follow one another in one child.
  if (!started_backend_) return;
  (void)zelvo::process::stop_backend_record(*states.backend, *states.shutdown_flag, nullptr,
                                           zelvo::process::AnnounceStop::Yes);
  // The output readers must be done with the application before it goes.
  zelvo::process::silence_supervision_threads();
}

// If no reply comes within `limit`, the whole child exits with status 3 and no destructors run,
// which `expect_passed` then reports.
zelvo::Result<Json> MutationRig::call(const std::string& command, Json payload, const std::string& webview_label,
                                      std::chrono::seconds limit) {
  zt::CommandRequest request;
  request.command = command;
  request.payload = std::move(payload);
  request.webview_label = webview_label;
  const zt::CommandReply reply = zt::call_command(table, app, std::move(request), zt::CommandEntry::Dispatcher, limit);
  // A command still running would outlive the rig it uses.
  if (!reply.replied) std::_Exit(3);
  if (!reply.ok) return zelvo::err(reply.error);
  return reply.bytes ? Json("<bytes>") : reply.value;
}

std::vector<std::string> MutationRig::texts(std::string_view name) const {
  std::vector<std::string> out;
  // A string payload is returned without JSON quotes; anything else is returned as its JSON text.
  for (const auto& e : app.events_named(name)) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
  return out;
}

bool MutationRig::logged(std::string_view fragment) const { return capture.any_contains(fragment); }

void MutationRig::start_own_backend(std::uint16_t port) {
  // Set before the start, so the destructor cleans up even when an assertion below leaves this
  // function early.
  started_backend_ = true;
  auto generation = zelvo::process::start_backend(app, states.backend, port, states.shutdown_flag, states.diagnostics);
  // A failed ASSERT returns from this function only; the calling test body carries on.
  ASSERT_TRUE(generation.ok()) << generation.error();
  // The shell validates the port for minutes before it gives up: a wait that
  // must succeed, long enough for a busy machine.
  ASSERT_TRUE(app.wait_for("server-port", 1, std::chrono::seconds(120))) << "the own backend never reported its port";
}

std::optional<pid_t> MutationRig::own_backend_pid() {
  auto g = states.backend->lock();
  if (!g->handle || !g->handle->spawned()) return std::nullopt;
  return static_cast<pid_t>(g->handle->spawned()->pid);
}

void expect_passed(int child_status) { EXPECT_EQ(child_status, 0) << "the forked test body failed"; }


}  // namespace zt
