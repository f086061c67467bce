// The shell exactly as the executable assembles it (application context,
// embedded web interface, command table, state, setup hook), with a probe
// for the GUI tests: every 100 ms it reads the page and the main window and
// appends what changed to a report file, one JSON object per line, and it
// notes each `renderer_ready` the page sends with whether the window was
// visible at that moment. Lines a test appends to "<report file>.actions"
// are run in the page once each, as a user's clicks would be.
//
//   zelvo-web-host <report file> [--hidden]

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "context/app_context.hpp"
#include "context/web_interface_assets.hpp"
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
    search: location.search,
    attachments: [...document.querySelectorAll("[data-testid=attachment]")].map((e) => e.firstChild?.textContent ?? ""),
    toasts: [...document.querySelectorAll(".toast")].map((e) => e.textContent),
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

struct Probe {
  fw::App* app;
  Report* report;
  std::string actions_path;
  std::size_t actions_done = 0;
  Json last_page;
  Json last_window;
  bool pending = false;
};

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
  run_new_actions(*probe);
  if (probe->pending) return G_SOURCE_CONTINUE;
  probe->pending = true;
  probe->app->evaluate("main", kPageProbe, [probe](zelvo::Result<std::string> value) {
    probe->pending = false;
    if (!value) return;
    Json page = Json::parse(*value, nullptr, false);
    if (page.is_discarded() || page == probe->last_page) return;
    probe->last_page = page;
    probe->report->write({{"page", page}});
  });
  return G_SOURCE_CONTINUE;
}

// The shell's command table, with `renderer_ready` noted on its way in.
std::shared_ptr<const fw::CommandTable> noting_renderer_ready(Report& report) {
  const fw::CommandTable shell = zelvo::startup::build_command_table();
  auto table = std::make_shared<fw::CommandTable>();
  for (const auto& name : shell.names()) {
    const fw::CommandDef* def = shell.find(name);
    fw::CommandFn body = def->body;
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
  auto context = zelvo::context::build_app_context(zelvo::context::web_interface_assets());
  if (!context) {
    std::fprintf(stderr, "no application context: %s\n", context.error().c_str());
    return 101;
  }
  auto shared = std::make_shared<const zelvo::context::AppContext>(std::move(context).value());
  fw::AppConfig config = zelvo::startup::app_config_from_context(shared);
  config.argv.assign(argv, argv + argc);

  // No GPU supervision here: the launch's GPU facts are those of a plain
  // start.
  // The desktop integration as the executable has it (the framework
  // commands the page uses for its window, monitors and links), but no
  // single-instance claim: tests run several hosts side by side.
  auto app = zelvo::startup::build_shell_app(std::move(config), noting_renderer_ready(*report),
                                             std::make_shared<zelvo::gpu_rendering::LaunchState>(), shared);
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
