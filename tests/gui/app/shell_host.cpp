/*
 * Runs the real shell application around a test's own page script, with a few extra commands that
 * let the script inspect, maximize and quit the window. `run` copies the script and the report
 * path when it starts, so both must be set before it, and it returns the shell's exit code.
 * Results leave through a file: `test_report` appends one JSON object per line and `read_reports`
 * turns them back into pairs, so the reader can be another process than the shell.
 */
#include "shell_host.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "framework/native.hpp"
#include "main/command_registry.hpp"
#include "main/quit_flow.hpp"
#include "main/shell_app.hpp"
#include "test_env.hpp"

namespace zt {

namespace fw = zelvo::framework;
using Json = fw::Json;

namespace {

// Inline scripts are not allowed here, only inline styles, which is why the page loads its script
// from /main.js.
constexpr const char* kPolicy = "default-src 'self'; connect-src 'self' ipc:; style-src 'self' 'unsafe-inline'";

fw::AssetResolver pages(std::string main_js) {
  return [main_js = std::move(main_js)](std::string_view request) {
    // Without "?" or "#" the search gives npos and the whole request is the path.
    const std::string path(request.substr(0, request.find_first_of("?#")));
    fw::AssetResponse r;
    std::string body;
    if (path == "/" || path == "/index.html") {
      r.content_type = "text/html; charset=utf-8";
      r.content_security_policy = kPolicy;
      body = R"(<!doctype html><title>host</title><script type="module" src="/main.js"></script>)";
    } else if (path == "/main.js") {
      r.content_type = "text/javascript";
      // The page loads this as a module, so a test script can use `await` at its top level.
      body = "const z = window.__ZELVO__;\n" + main_js;
    } else {
      r.status = 404;
      r.content_type = "text/plain";
      body = "missing";
    }
    r.body.assign(body.begin(), body.end());
    return r;
  };
}

// Main thread.
Json window_state(fw::App& app) {
  Json out;
  GtkWindow* window = fw::native_window(app, "main");
  if (!window) return out;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  GdkRectangle area{};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // A window not yet realized has no GdkWindow to locate; the first monitor stands in. Without any
  // monitor the work area stays all zeros.
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  out["visible"] = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  out["maximized"] = gtk_window_is_maximized(window) != FALSE;
  out["resizable"] = gtk_window_get_resizable(window) != FALSE;
  out["width"] = w;
  out["height"] = h;
  out["x"] = x;
  out["y"] = y;
  out["wx"] = area.x;
  out["wy"] = area.y;
  out["ww"] = area.width;
  out["wh"] = area.height;
  return out;
}

}  // namespace

int ShellHost::run() {
  fw::AppConfig config;
  config.identifier = "ai.zelvo.test";
  config.assets = pages(main_js);
  // The GUI tests find the window by this title and expect 760 by 560 after a layout reset.
  config.windows.push_back(fw::WindowConfig{"main", "Zelvo test", "index.html", 760, 560, true, false, false, false});
  config.argv = {"shell-host"};

  auto table = std::make_shared<fw::CommandTable>(zelvo::startup::build_command_table());
  const auto report_path = report_file;
  table->add("test_report", fw::CommandMode::Sync, [report_path](fw::CommandContext& ctx) -> fw::CommandResult {
    auto name = ZTRY(ctx.arg<std::string>("name"));
    auto value = ZTRY(ctx.optional_arg<Json>("value"));
    // Opened for each report and closed before the command answers, so a test polling the file
    // sees the line while the shell still runs. The compact dump escapes newlines, which keeps a
    // report on one line.
    std::ofstream out(report_path, std::ios::app);
    out << Json{{"name", name}, {"value", value.value_or(Json(nullptr))}}.dump() << "\n";
    return Json(nullptr);
  });
  table->add("test_window_state", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    return window_state(static_cast<fw::App&>(ctx.app()));
  });
  // The handler blocks for up to a second per round while the work it posts needs the main loop,
  // so it must not hold the main thread.
  table->add("test_maximize", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
    auto& app = static_cast<fw::App&>(ctx.app());
    // A window made resizable a moment ago may still show the window manager
    // the fixed size it had, and a window manager drops a request to
    // maximize a window it may not resize, without a word: the request is
    // made again each second until the window is maximized.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      app.post_to_main([&app] {
        GtkWindow* w = fw::native_window(app, "main");
        if (w && !gtk_window_is_maximized(w)) gtk_window_maximize(w);
      });
      const bool maximized = eventually(
          [&] {
            auto info = app.window_info("main");
            return info && info->maximized;
          },
          1000);
      if (maximized) return Json(true);
      // Checked after an attempt, so at least one is made and the last may end about a second past
      // the 30.
      if (std::chrono::steady_clock::now() >= deadline) return Json(false);
    }
  });

  table->add("test_quit", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    zelvo::startup::request_quit(ctx.app());
    return Json(nullptr);
  });

  auto built = zelvo::startup::build_shell_app(std::move(config), std::move(table),
                                               std::make_shared<zelvo::gpu_rendering::LaunchState>());
  if (!built) {
    std::fprintf(stderr, "could not build the application: %s\n", built.error().c_str());
    return -1;
  }
  return zelvo::startup::run_shell_app(*built.value());
}

std::vector<std::pair<std::string, std::string>> read_reports(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that does not parse, such as one still being written, comes back
    // discarded and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // The value is returned as JSON text, so a string keeps its quotes and a missing value reads
    // "null".
    out.emplace_back(j.value("name", ""), j["value"].dump());
  }
  return out;
}

}  // namespace zt
