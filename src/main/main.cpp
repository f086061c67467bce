// The shell's process entry. Start-up is a straight line: the one-shot modes,
// the application context, the environment that children must not inherit,
// logging, then the application and its event loop.

#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/web_interface_assets.hpp"
#include "framework/app.hpp"
#include "logging/log.hpp"
#include "gpu_rendering/linux_webkit.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "main/app_shell.hpp"
#include "main/command_registry.hpp"
#include "main/csp_widening.hpp"
#include "main/gpu_startup.hpp"
#include "main/logging_setup.hpp"
#include "main/login_path.hpp"
#include "main/one_shot.hpp"
#include "main/shell_app.hpp"
#include "main/single_instance.hpp"
#include "main/startup_signals.hpp"
#include "main/supervisor_env.hpp"
#include "main/webview_cache.hpp"
#include "util/panic.hpp"
#include "util/runtime_libraries.hpp"
#include "util/startup_clock.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/user_dirs.hpp"

namespace {
using namespace zelvo;

constexpr const char* kTarget = "zelvo_desktop";

// Debug lines that say how far start-up got and when; those of the steps
// before logging exists wait until it does.
class StartupTrace {
 public:
  void mark(const char* step) {
    // Reading the heap's figure walks the allocator's lists: only for a
    // developer's trace (before the log is installed, only the variable
    // that raises it can ask for one).
    const bool traced = log::installed() ? log::enabled(log::Level::Debug) : std::getenv("ZELVO_LOG_LEVEL") != nullptr;
    if (!traced) return;
    const Mark m{step, util::ms_since_start(), util::heap_in_use_kib()};
    if (log::installed()) {
      write(m);
    } else {
      early_.push_back(m);
    }
  }
  void flush() {
    for (const auto& m : early_) write(m);
    early_.clear();
  }

 private:
  struct Mark {
    const char* step;
    double at;
    long heap_kib;
  };
  static void write(const Mark& m) {
    log::debug(kTarget, "start-up: {} at {:.1f} ms (heap {} KiB)", m.step, m.at, m.heap_kib);
  }
  std::vector<Mark> early_;
};

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

std::array<unsigned, 3> webkit_runtime_version() {
  return {webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

void init_x11_threads() {
  // Looked up among the libraries already loaded, so that a Wayland-only
  // session without libX11 starts all the same.
  using InitThreads = int (*)();
  if (auto fn = reinterpret_cast<InitThreads>(dlsym(RTLD_DEFAULT, "XInitThreads"))) fn();
}

struct ContextBuild {
  std::optional<Result<context::AppContext>> result;
  std::string fault;
};

void* build_context_thread(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  util::set_current_thread_name("app-context");
  try {
    build->result.emplace(context::build_app_context(context::web_interface_assets()));
  } catch (const std::exception& e) {
    build->fault = e.what();
  } catch (...) {
    build->fault = "unknown fault";
  }
  return nullptr;
}

// Builds the context on a thread with a large stack and waits for it; a
// context that cannot be built leaves nothing to start, so it ends the
// process.
context::AppContext build_context_or_exit() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!build.result || !build.result->ok()) {
    const std::string why = build.result ? build.result->error() : build.fault;
    std::fprintf(stderr, "The generated application context panicked during creation: %s\n", why.c_str());
    std::exit(101);
  }
  return std::move(*build.result).value();
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, and before any thread, so that every thread has it.
  startup::ignore_broken_pipes();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  switch (startup::one_shot_mode(args)) {
    case startup::OneShotMode::WebkitProbe:
      return startup::run_webkit_probe(util::sonames(util::kTrayIndicatorLibraries), webkit_runtime_version, stdout);
    case startup::OneShotMode::DebianHelper:
      return startup::run_debian_helper(args, geteuid(), STDIN_FILENO, stderr);
    case startup::OneShotMode::None:
      break;
  }

  StartupTrace trace;
  trace.mark("main entered");
  util::set_current_thread_name("main");
  init_x11_threads();
  context::AppContext ctx = build_context_or_exit();
  trace.mark("application context built");

  // No child may inherit the supervisor's variables.
  const startup::SupervisorEnv supervisor = startup::take_supervisor_env();
  // The renderer's environment is chosen while this is still the only
  // thread, before GTK, WebKit or any child exists. Under the GPU crash
  // supervisor's decision this process may stay the supervisor for good.
  const auto config_dir = util::app_config_dir(ctx.config.identifier);
  linux_webkit::ProcessRendererHost renderer_host(webkit_runtime_version());
  const startup::GpuStart gpu =
      startup::start_gpu_rendering(supervisor, config_dir ? std::optional(*config_dir) : std::nullopt, renderer_host,
                                   std::vector<std::string>(argv, argv + argc));
  auto launch_state = startup::launch_state(gpu);
  trace.mark("renderer plan applied");
  startup::import_login_shell_path();
  trace.mark("login shell PATH imported");

  startup::setup_logging();
  startup::log_panics();
  trace.flush();

  log::info(kTarget, "Zelvo desktop app starting");
  if (std::getenv("APPIMAGE")) {
    const char* mode = std::getenv("ZELVO_APPIMAGE_WEBKIT_MODE");
    const auto v = webkit_runtime_version();
    log::info(kTarget, "AppImage WebKitGTK runtime: {}; WebKitGTK {}.{}.{}",
              mode && std::string(mode) == "host" ? "host" : "bundled", v[0], v[1], v[2]);
  }
  startup::log_gpu_rendering_start(gpu);

  // The pages may reach the model-hub endpoints the user configured.
  startup::widen_policy(ctx.config.app.security.csp, startup::csp_sources(startup::csp_candidates()));
  trace.mark("policy widened");

  // One shell per session: a second launch hands its arguments over and
  // ends here, before it touches any window or the web view data.
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  auto instance = startup::SingleInstance::claim(ctx.config.identifier, std::vector<std::string>(argv, argv + argc), cwd);
  if (!instance) fatal(instance.error());
  if ((*instance)->role() == startup::SingleInstance::Role::HandedOver) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  trace.mark("single instance claimed");

  // Before the application makes its web context.
  if (auto data = util::xdg_base_dir(util::XdgBaseDir::Data))
    startup::clear_webview_cache_once(*data / ctx.config.identifier, ctx.package.version.to_string());
  trace.mark("web view cache checked");

  // From here on the context is shared and only read: whatever changes it
  // (the policy) comes before.
  auto shared_ctx = std::make_shared<const context::AppContext>(std::move(ctx));
  framework::AppConfig config = startup::app_config_from_context(shared_ctx);
  // A package puts the install script and the web-process extension under
  // /usr/lib/zelvo-desktop; a build tree keeps them beside the executable.
  if (const auto exe = executable_path()) {
    const framework::ResourceFolder resources = framework::resource_folder_for_executable(*exe);
    config.resource_dir = resources.dir;
    config.resource_layout = resources.layout;
    config.web_extension_dir = resources.dir / "web-extensions";
  }
  config.argv.assign(argv, argv + argc);
  // A restart in place stays the supervised child of the same supervisor.
  config.restart_carry = linux_gpu_supervisor::restart_carry();
  // The restarted shell must own the name, not hand its arguments to us.
  startup::SingleInstance* single = instance->get();
  config.before_restart = [single] { single->release(); };

  auto commands = std::make_shared<const framework::CommandTable>(startup::build_command_table());
  auto app = startup::build_shell_app(std::move(config), std::move(commands), std::move(launch_state), shared_ctx,
                                     single);
  if (!app) fatal(fmt::format("error while building the application: {}", app.error()));
  trace.mark("application built");
  const int code = startup::run_shell_app(*app.value());
  // Detached workers may still run: end here without tearing down the
  // process's static objects under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
