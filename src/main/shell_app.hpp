#pragma once
// The shell's application as start-up assembles it: the shared state objects
// in their order, the invoke gate over the command table, the setup hook, the
// window and run-event handlers, the framework's window commands for the
// main web view, and the shell's own window access (AppShell). The
// executable and the GUI tests build it the same way.

#include <memory>

#include "context/app_context.hpp"
#include "desktop_updater/state.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "gpu_rendering/gpu_rendering.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

class SingleInstance;

// The framework's configuration from the application context: its
// identifier, the windows it creates, and its pages answered from the
// embedded table under the context's policy. The caller adds the resource
// folder and the program's arguments.
framework::AppConfig app_config_from_context(std::shared_ptr<const context::AppContext> ctx);

// `config.identifier` names the app configuration folder, from which the
// saved-layout check decides NativeLayoutRestored. `launch_state` is what
// start-up decided about GPU rendering.
// With `context`, the desktop integration joins: the application context
// as shared state, the framework commands beyond the window ones, the deep
// links of this launch and, with `single_instance`, second launches.
// `updater` is where the self-update looks for releases and which key signs
// them: the product's feed and key unless a host names its own.
Result<std::unique_ptr<framework::App>> build_shell_app(framework::AppConfig config,
                                                        std::shared_ptr<const framework::CommandTable> commands,
                                                        std::shared_ptr<gpu_rendering::LaunchState> launch_state,
                                                        std::shared_ptr<const context::AppContext> context = nullptr,
                                                        SingleInstance* single_instance = nullptr,
                                                        desktop_updater::UpdaterSettings updater = {});

// Enters the event loop with the shell's run-event handler; returns the exit
// code.
int run_shell_app(framework::App& app);

}  // namespace zelvo::startup
