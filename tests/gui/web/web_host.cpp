// The shell exactly as the executable assembles it (application context,
// embedded web interface, command table, state, setup hook), with a probe
// for the GUI tests: every 100 ms it reads the page and the main window and
// appends what changed to a report file, one JSON object per line, and it
// notes each `renderer_ready` the page sends with whether the window was
// visible at that moment. With the browser panel open it also reports the
// native view of the panel's tab (where GTK placed it over the page, and
// whether it is shown); it reports where the keyboard is and where the
// chat's Send button sits. Lines a test appends to "<report file>.actions"
// are run in the page once each, as a user's clicks would be. The calls of
// the self-update, backend start, browser view and download decision
// commands are noted with their arguments and outcome, and the browser
// views the shell holds with every change.
//
//   zelvo-web-host <report file> [--hidden]
//                  [--update-source <origin> <authority file> <public key>]
//
// With --update-source the self-update reads its feed (the in-app one at
// "<origin>/in-app/latest.json", the manual one where the product keeps it
// under the origin) from a server the test runs, trusting only that
// authority, and checks packages against that key (Base64 of the minisign
// public-key text).

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser_webview/views.hpp"
#include "context/app_context.hpp"
#include "context/web_interface_assets.hpp"
#include "desktop_update_policy/policy.hpp"
#include "desktop_updater/state.hpp"
#include "framework/native.hpp"
#include "gpu_rendering/gpu_rendering.hpp"
#include "main/command_registry.hpp"
#include "main/shell_app.hpp"

namespace {

namespace fw = zelvo::framework;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::now();

constexpr const char* kPageProbe = R"JS((() => {
  const q = (s) => document.querySelector(s);
  // The page's warnings, kept for the report from the first probe on.
  if (!window.__probeWarnings) {
    window.__probeWarnings = [];
    const warn = console.warn.bind(console);
    console.warn = (...args) => {
      window.__probeWarnings.push(args.map(String).join(" "));
      warn(...args);
    };
  }
  const rect = (e) => {
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  return {
    warnings: window.__probeWarnings.slice(),
    status: q(".startup")?.dataset.status ?? null,
    screen: q("[data-screen]")?.dataset.screen ?? null,
    error: q(".startup [role=alert]")?.textContent ?? null,
    heading: q("main .page-header h1")?.textContent ?? null,
    dialog: q("[role=dialog]")?.getAttribute("aria-label") ?? null,
    gpu: q('[data-row="gpu-rendering"] input:checked')?.value ?? null,
    gpuEnabled: q('[data-row="gpu-rendering"] input') ? !q('[data-row="gpu-rendering"] input').disabled : null,
    models: [...(q(".chat-toolbar select")?.options ?? [])].map((o) => o.value),
    theme: document.documentElement.dataset.theme ?? null,
    path: location.pathname,
    browser: (() => {
      const page = q("[data-native-page]");
      if (!page) return null;
      const r = page.getBoundingClientRect();
      return {
        tab: page.dataset.nativePage,
        x: r.left, y: r.top, width: r.width, height: r.height,
        address: q(".browser-address input")?.value ?? null,
        found: q("[data-found]")?.dataset.found ?? null,
        title: q("[role=tab][aria-selected=true]")?.textContent ?? null,
        loading: !!q("[role=tab][aria-selected=true] .spinner"),
        error: page.querySelector("[role=alert]")?.textContent ?? null,
        // The tab strip: "+", the part of the strip in sight, and each tab's
        // close button and the width its title has.
        newTab: rect(q(".browser-tabs > [aria-label='New tab']")),
        strip: rect(q(".browser-tab-strip")),
        tabs: [...document.querySelectorAll(".browser-tab")].map((t) => ({
          active: t.classList.contains("active"),
          close: rect(t.querySelector("[aria-label='Close tab']")),
          titleWidth: t.querySelector(".browser-tab-title")?.getBoundingClientRect().width ?? 0,
        })),
      };
    })(),
    loaded: performance.timeOrigin,
    account: localStorage.getItem("zelvo.browser-account.v1"),
    updateBanner: q(".update-banner span")?.textContent ?? null,
    updateScreen: q(".update-screen")?.dataset.updateStatus ?? null,
    toasts: [...document.querySelectorAll(".toast")].map((t) =>
      [t.querySelector("strong")?.textContent ?? "", t.querySelector("p")?.textContent ?? ""]),
    search: location.search,
    attachments: [...document.querySelectorAll("[data-testid=attachment]")].map((e) => e.firstChild?.textContent ?? ""),
    messageBox: q("textarea[aria-label=Message]")?.getBoundingClientRect().width ?? null,
    chatsFolded: q(".app")?.hasAttribute("data-chat-threads-folded") ?? null,
    viewport: [innerWidth, innerHeight],
    // Where the keyboard is: whether the main view holds it, and the
    // element that would take a key there (its name).
    focus: {
      window: document.hasFocus(),
      // The dialog the focused element is in, by its name.
      dialog: document.activeElement?.closest("[role=dialog]")?.getAttribute("aria-label") ?? null,
      element: (() => {
        const a = document.activeElement;
        if (!a || a === document.body) return null;
        return (a.getAttribute("aria-label") || a.textContent || a.tagName).trim().slice(0, 80);
      })(),
    },
    // The chat column: its Send button, its transcript and a failure shown
    // above the message box (with its details open or not).
    composer: (() => {
      const send = [...document.querySelectorAll(".composer button")].find((b) => b.textContent === "Send");
      if (!send) return null;
      const r = send.getBoundingClientRect();
      const problem = q(".chat-main > .problem");
      const transcript = q(".chat-main > .messages");
      const last = transcript?.lastElementChild;
      const inside = (inner, outer) =>
        !!inner && !!outer && inner.top >= outer.top - 1 && inner.bottom <= outer.bottom + 1;
      return {
        sendTop: r.top, sendBottom: r.bottom,
        transcript: transcript?.getBoundingClientRect().height ?? null,
        // Whether the conversation's last message is wholly in sight.
        lastMessageInside: last ? inside(last.getBoundingClientRect(), transcript.getBoundingClientRect()) : null,
        messages: transcript?.children.length ?? 0,
        problem: problem ? problem.getBoundingClientRect().height : null,
        details: !!problem?.querySelector("details[open]"),
      };
    })(),
  };
})())JS";

class Report {
 public:
  explicit Report(std::string path) : path_(std::move(path)) {}
  void write(Json line) {
    line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count();
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app) << line.dump() << "\n";
  }

 private:
  std::string path_;
  std::mutex mutex_;
};

// Main thread.
Json window_state(fw::App& app) {
  GtkWindow* window = fw::native_window(app, "main");
  if (!window) return nullptr;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  return {{"visible", gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE},
          {"resizable", gtk_window_get_resizable(window) != FALSE},
          {"width", w},
          {"height", h},
          {"x", x},
          {"y", y}};
}

// The labels of the browser views the shell holds (none before its view
// host exists).
Json browser_view_labels(fw::App& app) {
  Json labels = Json::array();
  if (auto host = app.state().get<zelvo::browser_webview::ViewHost>())
    for (const auto& label : zelvo::browser_webview::browser_views(*host)) labels.push_back(label);
  return labels;
}

struct Probe {
  fw::App* app;
  Report* report;
  std::string actions_path;
  std::size_t actions_done = 0;
  Json last_page;
  Json last_window;
  Json last_views = Json::array();
  bool pending = false;
};

// Where the browser panel's tab view sits over the main view, in the page's
// pixels, and whether it is on screen (main thread).
Json tab_view(fw::App& app, const std::string& tab) {
  GtkWidget* main = GTK_WIDGET(fw::native_webview(app, "main"));
  WebKitWebView* view = fw::native_webview(app, "zelvo-browser-" + tab);
  if (!main || !view) return nullptr;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), main, 0, 0, &x, &y)) return nullptr;
  return {{"x", x},
          {"y", y},
          {"width", gtk_widget_get_allocated_width(GTK_WIDGET(view))},
          {"height", gtk_widget_get_allocated_height(GTK_WIDGET(view))},
          {"mapped", gtk_widget_get_mapped(GTK_WIDGET(view)) != FALSE}};
}

// Runs the lines a test appended since the last tick.
void run_new_actions(Probe& probe) {
  std::ifstream in(probe.actions_path);
  std::string line;
  std::size_t index = 0;
  while (std::getline(in, line)) {
    if (index++ < probe.actions_done || line.empty()) continue;
    probe.actions_done = index;
    probe.app->evaluate("main", line, [report = probe.report](zelvo::Result<std::string> done) {
      if (!done) report->write({{"action_error", done.error()}});
    });
  }
}

gboolean probe_tick(gpointer data) {
  auto* probe = static_cast<Probe*>(data);

  Json window = window_state(*probe->app);
  if (window != probe->last_window) {
    probe->last_window = window;
    probe->report->write({{"window", window}});
  }
  Json views = browser_view_labels(*probe->app);
  if (views != probe->last_views) {
    probe->last_views = views;
    probe->report->write({{"browser_views", views}});
  }
  run_new_actions(*probe);
  if (probe->pending) return G_SOURCE_CONTINUE;
  probe->pending = true;
  probe->app->evaluate("main", kPageProbe, [probe](zelvo::Result<std::string> value) {
    probe->pending = false;
    if (!value) return;
    Json page = Json::parse(*value, nullptr, false);
    if (page.is_discarded()) return;
    if (page["browser"].is_object() && page["browser"]["tab"].is_string())
      page["browser"]["view"] = tab_view(*probe->app, page["browser"]["tab"].get<std::string>());
    if (page == probe->last_page) return;
    probe->last_page = page;
    probe->report->write({{"page", page}});
  });
  return G_SOURCE_CONTINUE;
}

// The commands whose calls the report notes.
bool noted(const std::string& name) {
  static const std::set<std::string> names{"desktop_update_policy",
                                           "check_desktop_update",
                                           "check_desktop_manual_update",
                                           "download_desktop_update",
                                           "desktop_update_bundle_status",
                                           "install_desktop_update",
                                           "desktop_update_cleanup_armed",
                                           "resume_desktop_update_cleanup",
                                           "confirm_backend_update",
                                           "start_backend_update",
                                           "start_server",
                                           "start_managed_server",
                                           "mark_in_app_relaunch",
                                           "clear_in_app_relaunch",
                                           "desktop_preflight",
                                           "browser_download_decide"};
  return names.contains(name) || name.rfind("browser_view_", 0) == 0;
}

struct UpdateSource {
  std::string origin;
  std::string ca_file;
  std::string pubkey;
};

// The shell's command table, with `renderer_ready` and the noted commands
// noted on their way in and out; with an update source, the update policy's
// commands read the test's server.
std::shared_ptr<const fw::CommandTable> noting_commands(Report& report, const std::optional<UpdateSource>& source) {
  fw::CommandTable shell = zelvo::startup::build_command_table();
  fw::CommandTable policy;
  if (source) {
    auto settings = zelvo::desktop_update_policy::PolicySettings::product();
    settings.update_origin = source->origin;
    settings.http.ca_file = source->ca_file;
    zelvo::desktop_update_policy::register_commands(policy, std::move(settings));
  }
  auto table = std::make_shared<fw::CommandTable>();
  for (const auto& name : shell.names()) {
    const fw::CommandDef* def = policy.find(name) ? policy.find(name) : shell.find(name);
    fw::CommandFn body = def->body;
    if (noted(name)) {
      body = [&report, name, inner = std::move(body)](fw::CommandContext& ctx) -> fw::CommandResult {
        const fw::Json* args = ctx.json_payload();
        report.write({{"command", name}, {"args", args ? Json::parse(args->dump()) : Json(nullptr)}});
        fw::CommandResult result = inner(ctx);
        Json done = {{"done", name}, {"ok", result.ok()}};
        if (!result) {
          done["error"] = result.error();
        } else if (!result->is_bytes() && !result->is_json_text()) {
          done["reply"] = Json::parse(result->json().dump());
        }
        report.write(std::move(done));
        return result;
      };
    }
    if (name == "renderer_ready") {
      body = [&report, inner = std::move(body)](fw::CommandContext& ctx) -> fw::CommandResult {
        auto& app = static_cast<fw::App&>(ctx.app());
        Json window = window_state(app);
        report.write({{"renderer_ready", true}, {"visible", window.is_object() && window.value("visible", false)}});
        return inner(ctx);
      };
    }
    table->add(name, def->mode, std::move(body));
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelvo-web-host <report file> [--hidden]\n");
    return 2;
  }
  auto report = std::make_unique<Report>(argv[1]);
  // The shell sees the program, the report file and the launch's own
  // arguments; the update source is the host's.
  std::vector<std::string> shell_args{argv[0], argv[1]};
  std::optional<UpdateSource> source;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--update-source" && i + 3 < argc) {
      source = UpdateSource{argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 3;
    } else {
      shell_args.emplace_back(argv[i]);
    }
  }
  auto context = zelvo::context::build_app_context(zelvo::context::web_interface_assets());
  if (!context) {
    std::fprintf(stderr, "no application context: %s\n", context.error().c_str());
    return 101;
  }
  auto shared = std::make_shared<const zelvo::context::AppContext>(std::move(context).value());
  fw::AppConfig config = zelvo::startup::app_config_from_context(shared);
  config.argv = shell_args;

  // No GPU supervision here: the launch's GPU facts are those of a plain
  // start.
  // The desktop integration as the executable has it (the framework
  // commands the page uses for its window, monitors and links), but no
  // single-instance claim: tests run several hosts side by side.
  zelvo::desktop_updater::UpdaterSettings updater;
  if (source) {
    updater.plugin.endpoint = source->origin + "/in-app/latest.json";
    updater.plugin.pubkey = source->pubkey;
    updater.plugin.feed_http.ca_file = source->ca_file;
    updater.plugin.download_http.ca_file = source->ca_file;
  }
  auto app = zelvo::startup::build_shell_app(std::move(config), noting_commands(*report, source),
                                             std::make_shared<zelvo::gpu_rendering::LaunchState>(), shared, nullptr,
                                             std::move(updater));
  if (!app) {
    std::fprintf(stderr, "could not build the application: %s\n", app.error().c_str());
    return 101;
  }
  auto probe = std::make_unique<Probe>(Probe{app.value().get(), report.get(), std::string(argv[1]) + ".actions"});
  g_timeout_add(100, probe_tick, probe.get());
  const int code = zelvo::startup::run_shell_app(*app.value());
  std::fflush(nullptr);
  std::_Exit(code);
}
