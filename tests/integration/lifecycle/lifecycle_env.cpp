/*
 * Gives each lifecycle test a temporary home and a shell whose commands run against it. A test
 * prepares the home with a managed install, a control document and CLI configuration. A child
 * process then enters that home and builds the shell, which shares its backend, shutdown flag and
 * diagnostics with the commands through the application state. The fakes write event files into
 * the home's record folder, so counts can be read back from disk by whichever process holds the
 * home object.
 */
#include "lifecycle_env.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>

#include "command_call.hpp"
#include "lifecycle/commands.hpp"
#include "desktop_auth/commands.hpp"
#include "fake_backend.hpp"
#include "desktop_backend_owner/metadata.hpp"
#include "managed_install.hpp"
#include "process/backend_stop.hpp"
#include "quarno_home/quarno_home.hpp"

namespace lc {

namespace proc = zelvo::process;
namespace fw = zelvo::framework;
using namespace std::chrono_literals;

Shell::Shell(zelvo::lifecycle::RunCommandSettings run_settings, zelvo::desktop_auth::DesktopAuthSettings auth_settings) {
  // Short limits keep a stop quick in tests: 20 polls 50 ms apart give about one second, and 10
  // exit status queries 50 ms apart about half a second.
  proc::SupervisionTimings timings;
  timings.group_stop.polls = 20;
  timings.group_stop.poll_interval = 50ms;
  timings.exit_status_queries = 10;
  timings.exit_status_interval = 50ms;
  backend = proc::BackendProcess::create(timings);
  shutdown = std::make_shared<proc::ShutdownFlag>();
  diagnostics = zelvo::diagnostics::DiagnosticsSnapshot::create_for_app();
  app.state().manage(backend);
  app.state().manage(shutdown);
  app.state().manage(diagnostics);
  app.state().manage(std::make_shared<zelvo::lifecycle::RunCommandSettings>(std::move(run_settings)));
  app.state().manage(std::make_shared<zelvo::desktop_auth::DesktopAuthSettings>(std::move(auth_settings)));
  zelvo::lifecycle::register_commands(table);
  zelvo::desktop_auth::register_commands(table);
}

// Runs when the test body returns, also after a failed ASSERT, so a backend the body left running
// is still stopped. The result is dropped because a destructor has nobody to report it to.
Shell::~Shell() {
  (void)proc::stop_backend_record(*backend, *shutdown, nullptr, proc::AnnounceStop::Yes);
  // Done in the destructor body, while the application and the log capture still exist; members
  // are destroyed only afterwards.
  proc::silence_supervision_threads();
}

// Failures are also kept in errors, so a later search for leaked secrets covers replies the test
// itself never looked at.
Reply Shell::invoke(const std::string& command, fw::Json payload) {
  zt::CommandRequest request;
  request.command = command;
  request.payload = std::move(payload);
  const zt::CommandReply answer = zt::call_command(table, app, std::move(request), zt::CommandEntry::Dispatcher, 180s);
  Reply reply{answer.ok, answer.value, answer.error};
  if (!reply.ok) errors.push_back(reply.error);
  return reply;
}

std::optional<pid_t> Shell::spawned_pid() {
  // One lock covers both the check and the read, so the handle cannot be replaced in between. A
  // held backend that was adopted rather than spawned gives nullopt.
  auto guard = backend->lock();
  if (!guard->handle || !guard->handle->spawned()) return std::nullopt;
  return static_cast<pid_t>(guard->handle->spawned()->pid);
}

// The record folder must exist before the first control document is written into it. The root id
// is drawn once, so repeated installs in this home carry the same id.
LifecycleHome::LifecycleHome() : root_id_(zelvo::desktop_backend_owner::new_owner_token()) {
  fs::create_directories(record_dir());
  set_control(json::object());
}

fs::path LifecycleHome::quarno_root() const { return home_.path() / ".zelvo-ai" / "quarno"; }

void LifecycleHome::install() const { zt::make_managed_install(quarno_root(), root_id_); }

// Replaces the whole document: settings from an earlier call are gone unless passed again. Only a
// missing port_mode is filled in.
void LifecycleHome::set_control(const json& control) const {
  json with_port = control;
  if (!with_port.contains("port_mode")) with_port["port_mode"] = "requested";
  zt::write_file_atomically(record_dir() / "control.json", with_port.dump());
}

void LifecycleHome::set_cli_conf(const std::vector<std::string>& lines) const {
  zt::write_fake_cli_conf(quarno_root(), lines);
}

std::size_t LifecycleHome::provisioning_calls() const {
  return zt::count_fake_cli_calls(quarno_root(), {"quarno", "provision-desktop-auth"});
}

std::size_t LifecycleHome::cli_calls() const { return zt::fake_cli_calls(quarno_root()).size(); }

// Lines keep their order within one file, but directory iteration has no fixed order, so lines of
// different fakes may come in any sequence.
std::vector<std::string> LifecycleHome::fake_events() const {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(record_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("events-", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  return lines;
}

// Compares whole lines, so counting "login valid" does not include "login invalid".
std::size_t LifecycleHome::count_fake_events(std::string_view line) const {
  std::size_t n = 0;
  for (const auto& l : fake_events())
    if (l == line) ++n;
  return n;
}

std::string LifecycleHome::phase_logs() const {
  std::string all;
  const fs::path logs = quarno_root() / "logs";
  if (!fs::exists(logs)) return all;
  for (const auto& e : fs::recursive_directory_iterator(logs))
    if (e.is_regular_file()) all += zt::read_file(e.path());
  return all;
}

// Changes the environment and working directory of the whole process and records its own pid as
// the one the fakes depend on, so call it in the child, before a Shell is built.
void LifecycleHome::enter() const {
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("FAKE_QUARNO_CONTROL", (record_dir() / "control.json").c_str(), 1);
  ::setenv("FAKE_QUARNO_RECORD_DIR", record_dir().c_str(), 1);
  // A fake the shell launched ends with the child that launched it.
  ::setenv("FAKE_QUARNO_EXIT_WITH_PARENT", std::to_string(::getpid()).c_str(), 1);
  // Values inherited from the machine running the tests could point to another install or send
  // loopback requests through a proxy.
  for (const char* name : {"ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_HOME", "ZELVO_PORTABLE", "QUARNO_LOCAL_REPO",
                           "APPIMAGE", "APPDIR", "PYTHONHOME", "PYTHONPATH", "http_proxy", "https_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  ::chdir(home_.path().c_str());
  // With no answer from the user database, that lookup cannot lead back to the real account's
  // home.
  zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
}

int LifecycleHome::run(const std::function<void(Shell&)>& body, zelvo::lifecycle::RunCommandSettings run_settings,
                       zelvo::desktop_auth::DesktopAuthSettings auth_settings) const {
  return zt::run_in_child([&] {
    enter();
    Shell shell(std::move(run_settings), std::move(auth_settings));
    body(shell);
  });
}

zelvo::lifecycle::RunCommandSettings run_settings_on(std::vector<std::uint16_t> ports) {
  zelvo::lifecycle::RunCommandSettings s;
  s.preflight.port_probe.ports = std::move(ports);
  // The fake backend answers every probe of these tests; on a busy machine
  // its answer can take longer than the product's two seconds.
  s.preflight.port_probe.request_timeout = std::chrono::seconds(15);
  s.preflight.owned_probe.default_timeout = std::chrono::seconds(15);
  s.preflight.owned_probe.credential_timeout = std::chrono::seconds(15);
  s.preflight.ownerless_probe_limit = std::chrono::seconds(15);
  return s;
}

zelvo::desktop_auth::DesktopAuthSettings auth_settings_on(std::vector<std::uint16_t> ports) {
  zelvo::desktop_auth::DesktopAuthSettings s;
  s.port_probe.ports = std::move(ports);
  return s;
}

// Each text ends with a newline, so neighbouring values cannot merge and hide a token from
// contains_token.
std::string history_text(const zelvo::diagnostics::DiagnosticsHistory& h) {
  std::string out;
  auto add = [&out](const std::optional<std::string>& text) {
    if (text) out += *text + "\n";
  };
  if (h.preflight) {
    out += h.preflight->disposition + "\n";
    add(h.preflight->reason);
  }
  if (h.backend) {
    out += h.backend->backend_kind + "\n";
    add(h.backend->session_id);
    add(h.backend->exit_status);
    add(h.backend->terminal_reason);
    add(h.backend->last_error);
  }
  if (h.auth_failure) out += h.auth_failure->stage + "\n" + h.auth_failure->message + "\n";
  // An attempt that never happened becomes a null pointer and is skipped.
  for (const auto* attempt : {h.install ? &*h.install : nullptr, h.update ? &*h.update : nullptr}) {
    if (!attempt) continue;
    add(attempt->last_error);
    for (const auto& s : attempt->steps.items) out += s + "\n";
    for (const auto& s : attempt->progress_details.items) out += s + "\n";
  }
  return out;
}

bool contains_token(std::string_view text, std::string_view token) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  // A rejected match does not end the search: in "at-12 at-1" the token "at-1" fails at 0, where a
  // digit follows, and is found at 6.
  for (std::size_t pos = text.find(token); pos != std::string_view::npos; pos = text.find(token, pos + 1)) {
    // The dash counts as a word character, so "at-1" is not found in "terminal-at-1", nor in
    // "format-1".
    const bool starts = pos == 0 || !is_word(text[pos - 1]);
    const std::size_t end = pos + token.size();
    const bool ends = end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace lc
