/*
 * Answers the page's plugin commands (application facts, clipboard, notifications, opener,
 * process, deep links, window state) and passes file drags over the main view on to it as events.
 * register_desktop_plugins ties the handlers to the builder; the helpers in the unnamed namespace
 * do the work with GTK, D-Bus and the disk. Deep links from a second start reach the page in two
 * ways, as an event and through DeepLinkState, which a mutex guards. Window geometry lives in one
 * JSON file, which saving merges into and restoring only reads.
 */
#include "main/desktop_plugins.hpp"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "context/capability.hpp"
#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "main/autostart.hpp"
#include "main/preferences.hpp"
#include "native_clipboard/clipboard_commands.hpp"
#include "native_intents/intake_state.hpp"
#include "util/json.hpp"
#include "util/private_file.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::startup {

namespace fs = std::filesystem;
using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

namespace {

constexpr const char* kNewUrlEvent = "deep-link://new-url";
// What the page hears of files dragged over the main view.
constexpr const char* kDragEnterEvent = "window://drag-enter";
constexpr const char* kDragOverEvent = "window://drag-over";
constexpr const char* kDragDropEvent = "window://drag-drop";
constexpr const char* kDragLeaveEvent = "window://drag-leave";

// The window-state store's flags.
constexpr std::uint32_t kRestoreSize = 1;
constexpr std::uint32_t kRestorePosition = 2;
constexpr std::uint32_t kRestoreMaximized = 4;

constexpr int kNotifyTimeoutMs = 5000;

// Holds only while the handle in the context is a framework::App: the cast is not checked at run
// time, so handlers that use it must not be run with another kind of handle.
framework::App& app_of(CommandContext& ctx) { return static_cast<framework::App&>(ctx.app()); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// --- clipboard ---

Status write_clipboard_text(framework::App& app, std::string text) {
  auto write = [text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  };
  // GTK may be used from the main thread only. On that thread the write runs directly, because
  // waiting there for the main thread would wait for itself; from other threads the wait ends
  // after two seconds with an error.
  if (app.on_main_thread()) {
    write();
    return ok();
  }
  if (!app.call_on_main(write, std::chrono::seconds(2))) return err("the clipboard did not answer in time");
  return ok();
}

// --- notifications: the desktop's notification service on the session bus ---

Status send_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  // Blocks the calling thread, up to kNotifyTimeoutMs for the Notify call alone, so the command
  // that uses it is registered as Async.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return err(fmt::format("Could not show the notification: {}", error ? error->message : "no session bus"));
  // g_variant_new consumes both builders, so they are set up only once the bus is there: a return
  // between the two steps would leave them uncleared.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Replaced id 0 asks for a new notification, and timeout -1 leaves the display time to the
  // desktop. The id in the reply is not kept, so a shown notification cannot be changed or closed
  // from here.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
  if (!reply) return err(fmt::format("Could not show the notification: {}", error ? error->message : "no answer"));
  return ok();
}

// --- window-state store ---

Result<fs::path> window_state_path(framework::AppHandle& app) {
  const fs::path folder = ZTRY(in_app_relaunch_config_dir(app));
  return folder / kWindowStateFile;
}

// A missing, unreadable or malformed file, or JSON that is no object, counts as no saved windows,
// so damage costs the stored geometry but stops neither restoring nor saving.
Json read_window_states(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

Result<Json> window_record(framework::App& app, const std::string& label) {
  auto info = ZTRY(app.window_info(label));
  // The file holds sizes and places multiplied by the scale: 760 x 560 at scale 2 is stored as
  // 1520 x 1120. A scale below 1 counts as 1, and negative sizes become 0 before the unsigned
  // cast.
  const int s = std::max(1, info.scale_factor);
  return Json{{"width", static_cast<std::uint32_t>(std::max(0, info.width * s))},
              {"height", static_cast<std::uint32_t>(std::max(0, info.height * s))},
              {"x", info.outer_x * s},
              {"y", info.outer_y * s},
              {"prev_x", info.outer_x * s},
              {"prev_y", info.outer_y * s},
              {"maximized", info.maximized},
              {"visible", info.visible},
              {"decorated", info.decorated},
              {"fullscreen", info.fullscreen}};
}

Status save_window_states(framework::App& app, const std::vector<std::string>& labels) {
  const fs::path path = ZTRY(window_state_path(app));
  // Starts from the stored records, so windows that are not in labels keep theirs.
  Json states = read_window_states(path);
  for (const auto& label : labels) {
    auto record = window_record(app, label);
    // A label whose window cannot be queried keeps its old record instead of failing the whole
    // save.
    if (!record) continue;
    // A new label gets a null slot here, which the object test below tells from a stored record; a
    // first save while maximized thus takes the current geometry.
    Json& slot = states[label];
    // A maximized window keeps the size and place it had before.
    if ((*record)["maximized"] == true && slot.is_object()) {
      for (const char* key : {"width", "height", "x", "y"})
        if (slot.contains(key)) (*record)[key] = slot[key];
    }
    slot = std::move(*record);
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  options.mode = 0644;
  auto written = util::write_private_file(path, states.dump(), options);
  if (!written) return err(fmt::format("Failed to save the window state {}: {}", path.string(), written.error()));
  return ok();
}

Status restore_window_state(framework::App& app, const std::string& label, std::uint32_t flags) {
  const fs::path path = ZTRY(window_state_path(app));
  const Json states = read_window_states(path);
  auto it = states.find(label);
  // Nothing saved for this window is a success, and the window stays as it is.
  if (it == states.end() || !it->is_object()) return ok();
  const Json& record = *it;
  auto info = ZTRY(app.window_info(label));
  const int s = std::max(1, info.scale_factor);
  // None for a missing key or a value that as_i64 does not turn into an integer; the pair it
  // belongs to is then skipped.
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto v = record.find(key);
    if (v == record.end()) return std::nullopt;
    return util::json::as_i64(*v);
  };
  // Divides by the current scale, which may differ from the one at saving: a stored 1520 gives 760
  // at scale 2 but 1520 at scale 1. The limits here and for the position keep a damaged file from
  // producing absurd geometry or values outside the int range.
  if (flags & kRestoreSize) {
    auto w = number("width"), h = number("height");
    if (w && h && *w > 0 && *h > 0 && *w <= 100000 && *h <= 100000)
      ZTRY_STATUS(app.set_window_size(label, static_cast<int>(*w / s), static_cast<int>(*h / s)));
  }
  if (flags & kRestorePosition) {
    auto x = number("x"), y = number("y");
    if (x && y && std::llabs(*x) <= 1000000 && std::llabs(*y) <= 1000000)
      ZTRY_STATUS(app.set_window_position(label, static_cast<int>(*x / s), static_cast<int>(*y / s)));
  }
  if (flags & kRestoreMaximized) {
    auto maximized = record.find("maximized");
    // The call is a toggle, so it is made only when the saved and present states differ; otherwise
    // it would reverse a state that is already right. It comes last, so a window about to be
    // maximized has received its size and position first.
    if (maximized != record.end() && maximized->is_boolean() && maximized->get<bool>() != info.maximized)
      ZTRY_STATUS(app.toggle_maximize_window(label));
  }
  return ok();
}

Result<std::uint32_t> state_flags(CommandContext& ctx) {
  auto flags = ZTRY(ctx.optional_arg<std::uint32_t>("flags"));
  // The flags are bits: 5 restores size and maximized state, and leaving the argument out gives 7,
  // all three.
  return flags.value_or(kRestoreSize | kRestorePosition | kRestoreMaximized);
}

// --- drops on the main view ---

void on_webview_event(framework::App& app, const framework::WebviewEvent& event) {
  // Drags over other views are dropped, with neither an event nor a grant.
  if (event.webview_label != kMainLabel) return;
  Json paths = Json::array();
  for (const auto& p : event.paths) paths.push_back(p.string());
  const Json position{{"x", event.x}, {"y", event.y}};
  switch (event.kind) {
    case framework::WebviewEvent::Kind::DragEnter:
      app.emit(kDragEnterEvent, Json{{"paths", paths}, {"position", position}});
      break;
    case framework::WebviewEvent::Kind::DragOver:
      app.emit(kDragOverEvent, Json{{"position", position}});
      break;
    case framework::WebviewEvent::Kind::DragDrop: {
      // The grant comes first: the page registers the paths as soon as it
      // hears of the drop.
      if (auto intake = app.state().get<native_intents::NativeIntakeState>())
        native_intents::record_webview_drop(*intake, event.webview_label, event.paths);
      app.emit(kDragDropEvent, Json{{"paths", paths}, {"position", position}});
      break;
    }
    case framework::WebviewEvent::Kind::DragLeave:
      app.emit(kDragLeaveEvent, Json(nullptr));
      break;
  }
}

}  // namespace

std::vector<std::string> DeepLinkState::current() const {
  // Returns a copy made under the lock, so the caller can go on using it while set replaces the
  // list on another thread.
  std::lock_guard lock(mutex_);
  return urls_;
}

void DeepLinkState::set(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  urls_ = std::move(urls);
}

bool is_deep_link(const std::string& url, const std::vector<std::string>& schemes) {
  // Text that is no absolute URI, such as a file path or an option, does not parse and counts as
  // no link.
  g_autoptr(GUri) parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const std::string scheme = lower(g_uri_get_scheme(parsed));
  return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return lower(s) == scheme; });
}

std::vector<std::string> launch_deep_links(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (is_deep_link(argv[i], schemes)) out.push_back(argv[i]);
  return out;
}

void second_instance_handler(framework::App& app, const DesktopPluginSettings& settings,
                             const std::vector<std::string>& argv) {
  const auto& schemes = settings.context->config.plugins.deep_link.desktop_schemes;
  // Exactly one argument besides the program: with more, none is taken as a link and only the
  // window comes forward. The list is set before the event goes out, so a page that answers the
  // event with get_current finds the new link.
  if (argv.size() == 2 && is_deep_link(argv[1], schemes)) {
    settings.deep_links->set({argv[1]});
    app.emit(kNewUrlEvent, Json::array({argv[1]}));
  }
  show_main_window(app);
}

void register_deep_link_schemes(const context::AppContext& context) {
  const auto& schemes = context.config.plugins.deep_link.desktop_schemes;
  if (schemes.empty()) return;
  auto data = util::xdg_base_dir(util::XdgBaseDir::Data);
  if (!data) {
    log::warn(kShellTarget, "Failed to register deep-link handlers: {}", "the user's data folder is unknown");
    return;
  }
  // Only the executable is used from this entry; that way the link handler and the autostart entry
  // run the same program.
  const AutostartEntry program = shell_autostart_entry(context.config.product_name);
  if (program.executable.empty() || program.executable.find_first_of("\r\n") != std::string::npos) {
    log::warn(kShellTarget, "Failed to register deep-link handlers: {}", "the program path cannot be used");
    return;
  }
  const std::string id = lower(context.config.product_name) + "-handler.desktop";
  const fs::path file = *data / "applications" / id;
  // With TryExec, a removed package leaves no handler behind that runs nothing.
  const std::string text = deep_link_handler_entry_text(context.config.product_name, program.executable, schemes);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  options.mode = 0644;
  // Written anew at every start: a lost entry comes back at the next one.
  options.durable = false;
  if (auto written = util::write_private_file(file, text, options); !written) {
    log::warn(kShellTarget, "Failed to register deep-link handlers: {}", written.error());
    return;
  }
  // Loaded back from the file just written, because GIO needs an application object to make it a
  // default; null means that GIO did not accept the entry.
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) {
    log::warn(kShellTarget, "Failed to register deep-link handlers: could not read {}", file.string());
    return;
  }
  for (const auto& s : schemes) {
    // Declared inside the loop so that each call starts with a null error. The first scheme that
    // fails ends the work, and the ones before it stay registered.
    g_autoptr(GError) error = nullptr;
    const std::string type = "x-scheme-handler/" + s;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      log::warn(kShellTarget, "Failed to register deep-link handlers: {}", error ? error->message : "unknown error");
      return;
    }
  }
}

void save_window_state_at_exit(framework::App& app, const DesktopPluginSettings& settings) {
  std::vector<std::string> labels;
  // An excluded main window is left out, which keeps its earlier record in the file. With no label
  // left, the file is not written at all.
  for (const auto& label : app.webview_labels())
    if (app.has_window(label) && !(label == kMainLabel && settings.main_window_state_excluded)) labels.push_back(label);
  if (labels.empty()) return;
  if (auto saved = save_window_states(app, labels); !saved) log::warn(kShellTarget, "{}", saved.error());
}

void register_desktop_plugins(framework::AppBuilder& builder, const DesktopPluginSettings& settings) {
  // The handlers capture their own copies of the context and deep-link pointers, not a reference
  // to settings, so they do not need that object after this call.
  auto ctx = settings.context;
  builder.plugin_command("plugin:app|name", CommandMode::Sync,
                         [ctx](CommandContext&) -> CommandResult { return Json(ctx->config.product_name); });
  builder.plugin_command("plugin:app|version", CommandMode::Sync,
                         [ctx](CommandContext&) -> CommandResult { return Json(ctx->package.version.to_string()); });
  builder.plugin_command("plugin:app|identifier", CommandMode::Sync,
                         [ctx](CommandContext&) -> CommandResult { return Json(ctx->config.identifier); });
  builder.plugin_command("plugin:clipboard-manager|write_text", CommandMode::Sync,
                         [](CommandContext& c) -> CommandResult {
                           auto text = ZTRY(c.arg<std::string>("text"));
                           ZTRY_STATUS(write_clipboard_text(app_of(c), std::move(text)));
                           return Json(nullptr);
                         });
  // Waits for the main thread's read of the clipboard: never on it.
  builder.plugin_command("plugin:clipboard-manager|read_image", CommandMode::Async,
                         native_clipboard::read_clipboard_image);
  // The desktop asks nobody before showing a notification.
  builder.plugin_command("plugin:notification|is_permission_granted", CommandMode::Sync,
                         [](CommandContext&) -> CommandResult { return Json(true); });
  builder.plugin_command("plugin:notification|request_permission", CommandMode::Sync,
                         [](CommandContext&) -> CommandResult { return Json("granted"); });
  builder.plugin_command("plugin:notification|notify", CommandMode::Async,
                         [ctx](CommandContext& c) -> CommandResult {
                           auto title = ZTRY(c.optional_arg<std::string>("title"));
                           auto body = ZTRY(c.optional_arg<std::string>("body"));
                           ZTRY_STATUS(send_notification(ctx->config.product_name, title.value_or(""),
                                                         body.value_or("")));
                           return Json(nullptr);
                         });
  builder.plugin_command("plugin:opener|open_url", CommandMode::Async, [](CommandContext& c) -> CommandResult {
    auto url = ZTRY(c.arg<std::string>("url"));
    // The URL comes from the page, so the scope decides before the opener is called; a refused one
    // is answered with an error that names it.
    if (!context::opener_scope_allows(url)) return Error(fmt::format("Not allowed to open url {}", url));
    ZTRY_STATUS(c.app().opener().open_path(url));
    return Json(nullptr);
  });
  builder.plugin_command("plugin:process|restart", CommandMode::Sync, [](CommandContext& c) -> CommandResult {
    app_of(c).restart();
    return Json(nullptr);
  });
  builder.plugin_command("plugin:process|exit", CommandMode::Sync, [](CommandContext& c) -> CommandResult {
    auto code = ZTRY(c.optional_arg<std::int64_t>("code"));
    // Read as 64 bits and then checked, so a code that does not fit is refused; a plain cast would
    // turn 4294967296 into 0, a successful exit.
    const std::int64_t value = code.value_or(0);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
      return Error(fmt::format("invalid exit code {}", value));
    c.app().exit(static_cast<int>(value));
    return Json(nullptr);
  });
  builder.plugin_command("plugin:deep-link|get_current", CommandMode::Sync,
                         [links = settings.deep_links](CommandContext&) -> CommandResult {
                           auto current = links->current();
                           // No link is answered with null rather than an empty list, so the page
                           // can test for it directly.
                           if (current.empty()) return Json(nullptr);
                           return Json(current);
                         });
  builder.plugin_command("plugin:window-state|filename", CommandMode::Sync,
                         [](CommandContext&) -> CommandResult { return Json(kWindowStateFile); });
  builder.plugin_command("plugin:window-state|restore_state", CommandMode::Sync,
                         [](CommandContext& c) -> CommandResult {
                           auto label = ZTRY(c.arg<std::string>("label"));
                           auto flags = ZTRY(state_flags(c));
                           ZTRY_STATUS(restore_window_state(app_of(c), label, flags));
                           return Json(nullptr);
                         });
  // The flags are only checked for their type here: a save writes the full record whatever they
  // hold.
  builder.plugin_command("plugin:window-state|save_window_state", CommandMode::Sync,
                         [](CommandContext& c) -> CommandResult {
                           (void)ZTRY(state_flags(c));
                           ZTRY_STATUS(save_window_states(app_of(c), app_of(c).webview_labels()));
                           return Json(nullptr);
                         });
  builder.on_webview_event(on_webview_event);
}

}  // namespace zelvo::startup
