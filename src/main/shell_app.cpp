#include "main/shell_app.hpp"

#include <cmath>

#include "app_state/app_state.hpp"
#include "desktop_updater/state.hpp"
#include "diagnostics/state.hpp"
#include "install/install_process.hpp"
#include "logging/log.hpp"
#include "main/main_window.hpp"
#include "main/native_app_shell.hpp"
#include "main/preferences.hpp"
#include "native_clipboard/gtk_clipboard.hpp"
#include "native_intents/intake_state.hpp"
#include "process/backend_process.hpp"
#include "process/diagnostics_hooks.hpp"
#include "update/update_process.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::startup {

namespace {
framework::WindowConfig framework_window(const context::WindowConfig& w) {
  framework::WindowConfig out;
  out.label = w.label;
  out.title = w.title;
  out.url = w.url;
  out.width = static_cast<int>(std::lround(w.width));
  out.height = static_cast<int>(std::lround(w.height));
  out.center = w.center;
  out.visible = w.visible;
  out.decorations = w.decorations;
  out.resizable = w.resizable;
  return out;
}

// The pages of the web interface, answered from the embedded table under the
// context's policy.
framework::AssetResolver asset_resolver(std::shared_ptr<const context::AppContext> ctx) {
  return [ctx = std::move(ctx)](std::string_view request_path) {
    framework::AssetResponse response;
    auto served = context::serve_asset(*ctx, request_path);
    if (!served) {
      response.status = 500;
      response.content_type = "text/plain; charset=utf-8";
      response.body.assign(served.error().begin(), served.error().end());
      return response;
    }
    response.content_type = std::move(served->mime_type);
    response.content_security_policy = std::move(served->csp);
    response.body = std::move(served->body);
    return response;
  };
}

bool saved_layout_restored(const std::string& identifier) {
  // Without a configuration folder nothing was saved that could come back.
  auto folder = util::app_config_dir(identifier);
  const bool restore = folder && app_layout::should_restore_saved_layout(*folder, kWindowStateFile);
  log::info(kShellTarget, "Native saved app layout restore enabled: {}", restore);
  return restore;
}
}  // namespace

framework::AppConfig app_config_from_context(std::shared_ptr<const context::AppContext> ctx) {
  framework::AppConfig config;
  config.identifier = ctx->config.identifier;
  for (const auto& w : ctx->config.app.windows)
    if (w.create) config.windows.push_back(framework_window(w));
  config.assets = asset_resolver(std::move(ctx));
  return config;
}

Result<std::unique_ptr<framework::App>> build_shell_app(framework::AppConfig config,
                                                        std::shared_ptr<const framework::CommandTable> commands,
                                                        std::shared_ptr<gpu_rendering::LaunchState> launch_state) {
  const std::string identifier = config.identifier;
  const bool restored = saved_layout_restored(identifier);
  auto backend = process::BackendProcess::create();

  framework::AppBuilder builder(std::move(config));
  // The shared state is registered here, before the application exists,
  // because every command borrows it by type and the first command may come
  // as soon as the page loads. Two join later because they wrap what does
  // not exist yet: the application shell right after the build, and the
  // tray's toggle in the setup hook, once the tray has been built.
  builder.manage(std::make_shared<NativeLayoutRestored>(restored));
  builder.manage(diagnostics::DiagnosticsSnapshot::create_for_app());
  builder.manage(std::make_shared<install::InstallProcess>());
  builder.manage(std::make_shared<app_state::TrainingActiveFlag>());
  builder.manage(std::make_shared<app_state::RendererActivity>());
  builder.manage(native_intents::NativeIntakeState::create());
  builder.manage(native_clipboard::make_gtk_clipboard_reader());
  builder.manage(backend);
  builder.manage(std::make_shared<process::ShutdownFlag>());
  builder.manage(std::make_shared<update::UpdateProcess>());
  builder.manage(std::make_shared<desktop_updater::DesktopUpdate>());
  builder.manage(std::make_shared<CloseToTrayState>());
  builder.manage(std::move(launch_state));
  process::install_diagnostics_hooks(backend);

  builder.invoke_handler([commands = std::move(commands)](framework::App& app, framework::Invocation&& invocation) {
    return framework::main_webview_guard(*commands, app, std::move(invocation));
  });
  builder.setup(main_setup_hook);
  builder.on_window_event(window_event_handler);
  for (const auto& key : framework::window_plugin_commands()) builder.grant({key, {kMainLabel}});

  auto app = ZTRY(builder.build());
  app->state().manage<AppShell>(make_native_app_shell(*app, identifier));
  return app;
}

int run_shell_app(framework::App& app) { return app.run(run_event_handler); }

}  // namespace zelvo::startup
