/*
 * Turns the application context into a framework configuration, then builds the application from
 * it with its shared state, command handler, plugins and browser hosts. app_config_from_context
 * supplies the windows, icon and page resolver; build_shell_app decides about the saved layout,
 * registers state on the builder, builds, and then adds the objects that need the finished
 * application. The backend record is created once and shared by the state, the browser views and
 * the diagnostics hooks. run_shell_app comes last and hands control to the framework until it
 * returns the exit code.
 */
#include "main/shell_app.hpp"

#include <cmath>

#include "browser_linux/page_host.hpp"
#include "browser_linux/view_host.hpp"
#include "browser_webview/views.hpp"
#include "app_state/app_state.hpp"
#include "browser_downloads/download_signals.hpp"
#include "browser_downloads/state.hpp"
#include "desktop_updater/state.hpp"
#include "diagnostics/state.hpp"
#include "install/install_process.hpp"
#include "logging/log.hpp"
#include "context/capability.hpp"
#include "main/context_state.hpp"
#include "main/desktop_plugins.hpp"
#include "main/main_window.hpp"
#include "main/single_instance.hpp"
#include "main/native_app_shell.hpp"
#include "main/preferences.hpp"
#include "native_clipboard/gtk_clipboard.hpp"
#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/registries.hpp"
#include "native_intents/intake_state.hpp"
#include "process/backend_process.hpp"
#include "process/diagnostics_hooks.hpp"
#include "update/update_process.hpp"
#include "util/startup_clock.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::startup {

namespace {
// The context keeps sizes as floating-point numbers while the framework takes whole ones. lround
// picks the nearest, halves away from zero, so 759.6 becomes 760 where a plain cast would give
// 759.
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
  // The resolver holds its own share of the context, so the embedded pages stay valid for as long
  // as the framework keeps the resolver.
  return [ctx = std::move(ctx)](std::string_view request_path) {
    framework::AssetResponse response;
    auto served = context::serve_asset(*ctx, request_path);
    // A page that cannot be served is answered with status 500 and the error as plain text, so the
    // failure shows in the window. The content security policy is not set on that reply.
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
  // The folder is tested first, so it is never dereferenced when unknown and the answer is then
  // false.
  const bool restore = folder && app_layout::should_restore_saved_layout(*folder, kWindowStateFile);
  log::info(kShellTarget, "Native saved app layout restore enabled: {}", restore);
  return restore;
}
}  // namespace

// The browser views refuse the backend's own port; a poisoned record counts
// as having no port.
std::shared_ptr<browser_webview::BrowserViews> make_browser_views(std::shared_ptr<process::BackendProcess> backend) {
  browser_webview::ViewsSettings settings;
  // The views hold the record weakly, so they do not keep the backend alive; once it is gone the
  // list is empty. The port is looked up on each call because the backend may start or stop after
  // the views were made. The lookup can fail or succeed without a port, hence the two tests: with
  // port 9000 the result is {9000}, otherwise it is empty.
  settings.own_ports = [backend = std::weak_ptr(backend)] {
    std::vector<std::uint16_t> ports;
    auto record = backend.lock();
    if (!record) return ports;
    auto port = process::owned_backend_port(*record);
    if (port && *port) ports.push_back(**port);
    return ports;
  };
  return std::make_shared<browser_webview::BrowserViews>(std::move(settings));
}

framework::AppConfig app_config_from_context(std::shared_ptr<const context::AppContext> ctx) {
  framework::AppConfig config;
  config.identifier = ctx->config.identifier;
  // Windows whose create flag is off are left out of the configuration, so the framework is not
  // told about them.
  for (const auto& w : ctx->config.app.windows)
    if (w.create) config.windows.push_back(framework_window(w));
  // The icon's pointer shares ownership of the whole context but points at its pixel vector, so
  // the pixels are not copied and cannot be freed while the icon is in use. This has to come
  // before the next statement, which moves ctx away and leaves it null.
  config.default_window_icon = {ctx->default_window_icon.width, ctx->default_window_icon.height,
                                std::shared_ptr<const std::vector<std::uint8_t>>(ctx, &ctx->default_window_icon.rgba)};
  config.assets = asset_resolver(std::move(ctx));
  return config;
}

Result<std::unique_ptr<framework::App>> build_shell_app(framework::AppConfig config,
                                                        std::shared_ptr<const framework::CommandTable> commands,
                                                        std::shared_ptr<gpu_rendering::LaunchState> launch_state,
                                                        std::shared_ptr<const context::AppContext> context,
                                                        SingleInstance* single_instance,
                                                        desktop_updater::UpdaterSettings updater) {
  // Both are copied out because config is moved into the builder further down, while the
  // identifier and the arguments are still needed after that.
  const std::string identifier = config.identifier;
  const std::vector<std::string> argv = config.argv;
  // The layout question is answered once, before the build. The same answer goes into
  // NativeLayoutRestored and into the desktop plugin settings, so the two cannot disagree.
  const bool restored = saved_layout_restored(identifier);
  auto backend = process::BackendProcess::create();
  if (log::enabled(log::Level::Debug))
    log::debug(kShellTarget, "start-up: backend record ready at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
               util::heap_in_use_kib());

  // Must run before config is moved into the builder on the next line, and before the invoke
  // handler takes over the command table and leaves commands null.
  config.byte_reply_commands = commands->byte_reply_commands();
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
  // Passed as a copy of the shared pointer, not moved, because the browser views and the
  // diagnostics hooks below need the same record.
  builder.manage(backend);
  builder.manage(std::make_shared<process::ShutdownFlag>());
  builder.manage(std::make_shared<update::UpdateProcess>());
  builder.manage(std::make_shared<desktop_updater::DesktopUpdate>(std::move(updater)));
  builder.manage(std::make_shared<native_file_dialogs::ChatImportRegistry>());
  builder.manage(std::make_shared<native_file_dialogs::NativeSaveRegistry>());
  builder.manage(std::make_shared<native_file_dialogs::NativeFileSettings>(native_file_dialogs::NativeFileSettings{identifier}));
  builder.manage(std::make_shared<CloseToTrayState>());
  builder.manage(std::move(launch_state));
  auto browser_views = make_browser_views(backend);
  builder.manage(browser_views);
  builder.manage(std::make_shared<browser_downloads::BrowserDownloads>(identifier));
  process::install_diagnostics_hooks(backend);
  if (log::enabled(log::Level::Debug))
    log::debug(kShellTarget, "start-up: shared state made at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
               util::heap_in_use_kib());

  // The handler owns the command table from here on, so the table lives as long as the handler
  // does.
  builder.invoke_handler([commands = std::move(commands)](framework::App& app, framework::Invocation&& invocation) {
    return framework::main_webview_guard(*commands, app, std::move(invocation));
  });
  builder.body_limit(native_file_dialogs::command_body_limit);
  builder.setup(main_setup_hook);
  builder.on_window_event(window_event_handler);
  // The main window's capability: the framework commands its page may call.
  for (const auto key : context::main_capability_commands())
    builder.grant({std::string(key), {std::string(context::kCapabilityWebview)}});

  std::shared_ptr<DesktopIntegration> desktop;
  // Without a context no desktop plugins are registered and desktop stays null, which also skips
  // the second-instance handler at the end.
  if (context) {
    builder.manage(std::make_shared<AppContextState>(AppContextState{context}));
    desktop = std::make_shared<DesktopIntegration>();
    desktop->settings.context = context;
    desktop->settings.deep_links = std::make_shared<DeepLinkState>();
    // The links are stored before the plugins are registered, so an address given on the command
    // line of this launch is already in place when they first look.
    desktop->settings.deep_links->set(launch_deep_links(argv, context->config.plugins.deep_link.desktop_schemes));
    desktop->settings.single_instance = single_instance;
    // The inverse of the restore decision: when the saved layout is not to come back, restored is
    // false and the main window is marked as excluded.
    desktop->settings.main_window_state_excluded = !restored;
    builder.manage(desktop);
    register_desktop_plugins(builder, desktop->settings);
  }

  if (log::enabled(log::Level::Debug))
    log::debug(kShellTarget, "start-up: plugins registered at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
               util::heap_in_use_kib());
  // A failed build returns its error here, before anything below could use an application that
  // does not exist.
  auto app = ZTRY(builder.build());
  if (log::enabled(log::Level::Debug))
    log::debug(kShellTarget, "start-up: framework built at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
               util::heap_in_use_kib());
  browser_downloads::install_download_handler(*app);
  app->state().manage<AppShell>(make_native_app_shell(*app, identifier));
  app->state().manage<browser_webview::ViewHost>(browser_linux::make_view_host(*app, browser_views));
  app->state().manage<browser_webview::PageHost>(std::make_shared<browser_linux::GtkPageHost>(*app));
  // The handler keeps a plain pointer to the application. Returning the unique_ptr moves ownership
  // but not the object, so the pointer stays valid, but only while the caller keeps the
  // application alive. The settings are held through the shared desktop object, and the second
  // argument is ignored.
  if (desktop && single_instance) {
    framework::App* handle = app.get();
    single_instance->set_handler([handle, desktop](std::vector<std::string> args, std::string) {
      second_instance_handler(*handle, desktop->settings, args);
    });
  }
  return app;
}

int run_shell_app(framework::App& app) { return app.run(run_event_handler); }

}  // namespace zelvo::startup
