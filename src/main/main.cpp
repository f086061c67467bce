// The shell's process entry. Start-up is a straight line: the one-shot modes,
// the environment that children must not inherit, logging, then the
// application.

#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "main/logging_setup.hpp"
#include "main/login_path.hpp"
#include "main/one_shot.hpp"
#include "main/supervisor_env.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace {

std::array<unsigned, 3> webkit_runtime_version() {
  return {webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

void init_x11_threads() {
  // Looked up among the libraries already loaded, so that a Wayland-only
  // session without libX11 starts all the same.
  using InitThreads = int (*)();
  if (auto fn = reinterpret_cast<InitThreads>(dlsym(RTLD_DEFAULT, "XInitThreads"))) fn();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvo;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  switch (startup::one_shot_mode(args)) {
    case startup::OneShotMode::WebkitProbe:
      return startup::run_webkit_probe(startup::kTrayLibraries, webkit_runtime_version, stdout);
    case startup::OneShotMode::DebianHelper:
      return startup::run_debian_helper(args, geteuid(), STDIN_FILENO, stderr);
    case startup::OneShotMode::None:
      break;
  }

  util::set_current_thread_name("main");
  init_x11_threads();

  // No child may inherit the supervisor's variables.
  const startup::SupervisorEnv supervisor = startup::take_supervisor_env();
  startup::import_login_shell_path();

  startup::setup_logging();
  startup::log_panics();

  constexpr const char* kTarget = "zelvo_desktop";
  log::info(kTarget, "Zelvo desktop app starting");
  if (std::getenv("APPIMAGE")) {
    const char* mode = std::getenv("ZELVO_APPIMAGE_WEBKIT_MODE");
    const auto v = webkit_runtime_version();
    log::info(kTarget, "AppImage WebKitGTK runtime: {}; WebKitGTK {}.{}.{}",
              mode && std::string(mode) == "host" ? "host" : "bundled", v[0], v[1], v[2]);
  }
  if (supervisor.fallback)
    log::warn(kTarget, "GPU rendering fell back to the CPU path after a launch crash ({})", *supervisor.fallback);
  return 0;
}
