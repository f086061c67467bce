/*
 * Builds the application, runs its GTK main loop and carries work from other threads onto that
 * loop. AppBuilder fills in a not yet started App, and build() starts GTK, records the main thread
 * and sets up the web context before handing the App over. run() then queues window creation and
 * the setup hook as the loop's work and stays in the loop until begin_exit ends it. Events, exit
 * and restart all go through post_to_main, so they take effect after the call that asked for them
 * has returned.
 */
#include "framework/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "framework/app_impl.hpp"
#include "framework/asset_workers.hpp"
#include "framework/exec_self.hpp"
#include "framework/image_resources.hpp"
#include "framework/native.hpp"
#include "framework/setup_failure.hpp"
#include "logging/log.hpp"
#include "util/crypto.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"
#include "util/startup_clock.hpp"
#include "util/text.hpp"

namespace zelvo::framework {

namespace {

struct Posted {
  std::function<void()> fn;
};

// An exception must not unwind through GLib's C frames, so it is logged and stops here.
// G_SOURCE_REMOVE makes the task run once.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  try {
    posted->fn();
  } catch (...) {
    panic_log::report_current_exception("main-thread task");
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so a task that never ran is freed too.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

std::filesystem::path default_data_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_data_dir()) / identifier;
}
}  // namespace

WindowEntry* App::Impl::window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WebviewEntry* App::Impl::webview(std::string_view label) {
  auto it = webviews.find(label);
  return it == webviews.end() ? nullptr : it->second.get();
}

// The dialog and chooser services are given the Impl, so it has to exist before they are made.
App::App() : impl_(std::make_unique<Impl>(*this)) {
  impl_->dialog_service = make_dialog_service(*impl_);
  impl_->desktop_opener = make_desktop_opener();
  impl_->chooser_service = make_chooser_service(*impl_);
}

App::~App() {
  run_teardown();
  // Zero means no timer is set; a live one is removed so that it cannot fire after the Impl is
  // gone.
  if (impl_->refusal_flush_timer != 0) g_source_remove(impl_->refusal_flush_timer);
  if (impl_->pieced_sweep_timer != 0) g_source_remove(impl_->pieced_sweep_timer);
}

std::filesystem::path App::resource_dir() const { return impl_->config.resource_dir; }
ResourceLayout App::resource_layout() const { return impl_->config.resource_layout; }
DialogService& App::dialogs() { return *impl_->dialog_service; }
Opener& App::opener() { return *impl_->desktop_opener; }
ChooserService& App::chooser() { return *impl_->chooser_service; }
bool App::on_main_thread() const { return impl_->on_main(); }
const std::string& App::bridge_token() const { return impl_->token; }
RoadCounts App::road_counts() const { return impl_->road_counts; }
bool App::web_extension_enabled() const { return impl_->web_extension; }

void App::post_to_main(std::function<void()> fn) {
  // The default main context belongs to the GTK main thread; an idle source
  // at default priority wakes it from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

// On the main thread fn runs directly, since waiting there would block the loop that has to run
// it. False means the time ran out, not that the task was cancelled: fn may still run later, so
// what it refers to must outlive this call.
bool App::call_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the task, because a caller that timed out leaves while the task may still have to
  // signal.
  auto wait = std::make_shared<Wait>();
  post_to_main([wait, fn = std::move(fn)] {
    // Signalling from a destructor wakes the caller even when fn throws; run_posted then logs the
    // exception and the caller still gets true.
    struct Signal {
      Wait& w;
      ~Signal() {
        {
          std::lock_guard lock(w.mutex);
          w.done = true;
        }
        w.cv.notify_all();
      }
    } signal{*wait};
    fn();
  });
  std::unique_lock lock(wait->mutex);
  // The predicate covers a task that finished before the wait began, as well as spurious wake-ups.
  return wait->cv.wait_for(lock, timeout, [&] { return wait->done; });
}

void App::emit_serialized(std::string_view event, std::string payload_json) {
  // The page receives this text as a string argument and parses it itself.
  std::string name = util::lossy_utf8(event);
  post_to_main([this, name = std::move(name), text = std::move(payload_json)] { impl_->deliver_event(name, text); });
}

void App::exit(int code) {
  post_to_main([this, code] { impl_->begin_exit(code, false); });
}

void App::restart() {
  post_to_main([this] { impl_->begin_exit(0, true); });
}

// The first request wins: after exit(3), a later restart() changes nothing and run() returns 3.
// The flag is set before the handlers run, so a nested call returns at once.
void App::Impl::begin_exit(int code, bool restart) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  restart_after_exit = restart;
  // A worker waiting on a chooser gets its answer before the loop ends.
  close_open_choosers(*chooser_service);
  if (run_events) {
    run_events(app, RunEvent::ExitRequested);
    run_events(app, RunEvent::Exit);
  }
  if (loop_running) gtk_main_quit();
}

namespace {
}  // namespace

int App::run(RunEventHandler on_run_event) {
  Impl& im = *impl_;
  if (!im.on_main()) fatal("the application must run on the thread that built it");
  im.run_events = std::move(on_run_event);
  // Queued rather than run here, so windows and the setup hook come to life inside the running
  // loop.
  post_to_main([this] {
    Impl& i = *impl_;
    for (const auto& config : i.config.windows) {
      auto created = create_window(config);
      if (!created) fatal(fmt::format("Failed to create the window {}: {}", config.label, created.error()));
    }
    if (log::enabled(log::Level::Debug))
      log::debug("zelvo_desktop::framework", "start-up: windows created at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
                 util::heap_in_use_kib());
    // An exit begun while the windows were being made skips the setup hook.
    if (i.setup && !i.exiting) {
      auto status = i.setup(*this);
      if (!status) fail_setup(status.error());
    }
  });
  if (!im.exiting) {
    im.loop_running = true;
    gtk_main();
    im.loop_running = false;
  }
  if (im.restart_after_exit) {
    if (im.config.before_restart) im.config.before_restart();
    exec_self(im.config.argv, im.config.restart_carry);
  }
  return im.exit_code;
}

// --- builder ---

AppBuilder::AppBuilder(AppConfig config) : app_(new App()) { app_->impl().config = std::move(config); }
AppBuilder::~AppBuilder() = default;

// Like the other setters, valid only until build() succeeds, which leaves app_ empty.
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  app_->impl().invoke = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  app_->impl().setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  app_->impl().window_events = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_webview_event(WebviewEventHandler handler) {
  app_->impl().webview_events = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::body_limit(BodyLimit limit) {
  app_->impl().body_limit = std::move(limit);
  return *this;
}

// Grants for one key add up: "main" in one and "side" in another let both web views call it.
AppBuilder& AppBuilder::grant(PluginGrant grant) {
  auto& labels = app_->impl().plugin_grants[grant.key];
  for (auto& l : grant.webview_labels) labels.push_back(std::move(l));
  return *this;
}

AppBuilder& AppBuilder::plugin_command(std::string key, CommandMode mode, CommandFn body) {
  app_->impl().plugin_commands.add(std::move(key), mode, std::move(body));
  return *this;
}

// The early checks return with app_ still in place, so a failed build can be tried again.
Result<std::unique_ptr<App>> AppBuilder::build() {
  if (!app_) return err("the application was already built");
  App::Impl& im = app_->impl();
  if (!im.config.assets) return err("the application has no asset source");
  if (!gtk_init_check(nullptr, nullptr)) return err("could not open a display (GTK could not start)");
  if (log::enabled(log::Level::Debug))
    log::debug("zelvo_desktop::framework", "start-up: GTK started at {:.1f} ms (heap {} KiB)", util::ms_since_start(),
               util::heap_in_use_kib());
  // run() compares against this thread, so build() and run() must be called on the same one.
  im.main_thread = std::this_thread::get_id();
  // 32 random bytes make a token of 64 hex characters.
  im.token = util::hex_lower(util::random_bytes(32));
  im.refusal_log.set_interval(im.config.refusal_log_interval);
  register_window_plugin(im.plugin_commands);
  register_image_plugin(im.plugin_commands);
  app_->state().manage(std::make_shared<ImageResources>());

  const auto data_dir = im.config.data_dir.value_or(default_data_dir(im.config.identifier));
  const std::string data = data_dir.string();
  // The caches live beside the data so that one folder holds everything the
  // web views keep (the cache clearing at start relies on it).
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
  im.app_context = webkit_web_context_new_with_website_data_manager(manager);
  // Not the document viewer's model: without a memory cache WebKit drops
  // what its preload scanner fetched, and every script of the first page is
  // asked for twice before the page can run.
  webkit_web_context_set_cache_model(im.app_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  im.asset_workers = std::make_unique<AssetWorkers>();
  im.register_app_scheme();
  im.register_ipc_scheme();
  im.offer_web_extension();
  // Moving the member out empties the builder, which is how a second build() is recognised.
  return std::move(app_);
}

// --- native access ---

GtkWindow* native_window(App& app, std::string_view window_label) {
  auto* w = app.impl().window(window_label);
  return w ? w->window : nullptr;
}

WebKitWebView* native_webview(App& app, std::string_view webview_label) {
  auto* v = app.impl().webview(webview_label);
  return v ? v->view : nullptr;
}

WebKitWebContext* application_web_context(App& app) { return app.impl().app_context; }

// An existing context is passed to the hook at once, before the hook is moved into the list; it is
// stored in either case.
void on_profile_context(App& app, std::function<void(WebKitWebContext*)> hook) {
  App::Impl& im = app.impl();
  if (im.browser_context) hook(im.browser_context.get());
  im.browser_context_hooks.push_back(std::move(hook));
}

}  // namespace zelvo::framework
