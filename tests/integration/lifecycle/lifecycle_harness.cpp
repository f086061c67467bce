// A second shell process for the adoption tests:
//
//   lifecycle_harness start-backend <port>
//
// starts the backend through the shell's own launch code in the current
// HOME, waits for its port, signs in once (so that the desktop secret
// exists, as after any real session), and exits without stopping it: the
// backend and its ownership record stay behind for a later shell process to
// adopt. Exit status 0 on success; the reason of a failure on stderr.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "desktop_auth/commands.hpp"
#include "fake_app.hpp"
#include "process/backend_launch.hpp"
#include "process/backend_process.hpp"

namespace {

int fail(int code, const std::string& why) {
  std::fprintf(stderr, "lifecycle_harness: %s\n", why.c_str());
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvo;
  if (argc != 3 || std::string(argv[1]) != "start-backend") return fail(2, "usage: lifecycle_harness start-backend <port>");
  const int port = std::atoi(argv[2]);
  if (port <= 0 || port > 65535) return fail(2, "bad port");

  zt::FakeApp app;
  auto backend = process::BackendProcess::create();
  auto shutdown = std::make_shared<process::ShutdownFlag>();
  auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();

  auto generation = process::start_backend(app, backend, static_cast<std::uint16_t>(port), shutdown, diagnostics);
  if (!generation.ok()) return fail(3, "start: " + generation.error());
  if (!app.wait_for("server-port", 1, std::chrono::seconds(60))) return fail(4, "no server-port");

  auto answer = desktop_auth::desktop_auth(*backend, *diagnostics);
  if (!answer.ok()) return fail(5, "sign-in: " + answer.error());
  if (!std::holds_alternative<desktop_auth::DesktopAuthResponse::Tokens>(answer->value)) return fail(6, "no tokens");

  // Leaves the backend running; nothing of supervision may outlive main's statics.
  process::silence_supervision_threads();
  std::fflush(nullptr);
  ::_exit(0);
}
