#pragma once
// A test application built from the shell's own framework, gate, command
// table and setup hook, serving fixture pages from memory. Pages report
// through the "report" command and end the run with "finish"; everything runs
// in a forked child (one GTK per process) under a watchdog.

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "test_env.hpp"

namespace zt {

// Runs one application in a forked child; the child's failures fail the test.
void in_app_process(const std::function<void()>& body);

// Runs `fn` on the main thread after `ms` milliseconds.
void after(unsigned ms, std::function<void()> fn);

struct FixtureFile {
  std::string content_type;
  std::string body;
  // More response headers, in order, as the loopback server sends them (for
  // example Content-Disposition). A Content-Length among them replaces the
  // body's own, which serves a body cut short.
  std::vector<std::pair<std::string, std::string>> headers;
};

using Files = std::map<std::string, FixtureFile>;

// The policy of the fixture pages: scripts only from the origin, inline
// styles allowed, frames from the loopback address.
inline constexpr const char* kFixturePolicy =
    "default-src 'self'; connect-src 'self' ipc:; style-src 'self' 'unsafe-inline'; frame-src 'self' http://127.0.0.1:*";

// The page-side helpers every fixture imports as "./harness.js".
FixtureFile harness_module();

// A main page for browser-view tests: it reports "ready" once it listens to
// the browser event, then each event as a "browser" report, and a drop it
// is handed as a "page-drop" report of its URI list.
Files browser_events_page();
FixtureFile html(std::string body);
FixtureFile js(std::string body);

struct Report {
  std::string name;
  zelvo::framework::Json value;
};

class Harness {
 public:
  explicit Harness(Files files);
  ~Harness();

  // Extra commands beside the shell's own table (added before running).
  zelvo::framework::CommandTable& commands() { return commands_; }
  // Runs on the main thread after the shell's setup hook.
  std::function<void(zelvo::framework::App&)> on_setup;
  // Runs on the main thread for every report, after it was recorded.
  std::function<void(zelvo::framework::App&, const Report&)> on_report;
  std::function<void(zelvo::framework::App&, zelvo::framework::RunEvent)> on_run_event;
  // Runs on the builder before the application is built (more framework
  // command bodies, state).
  std::function<void(zelvo::framework::AppBuilder&)> on_build;
  // File drags over the application's views, when set.
  zelvo::framework::WebviewEventHandler on_webview_event;
  std::string entry_url = "index.html";
  // Where the web-process extension is loaded from; unset: the build's
  // folder. An empty path runs the pages without it.
  std::optional<std::filesystem::path> web_extension_dir;
  zelvo::framework::BodyLimit body_limit;
  // The program `restart` starts again, program path first.
  std::vector<std::string> argv;

  // Builds and runs the application; returns its exit code. The watchdog
  // fails the test and ends the run after `limit`.
  int run(std::chrono::seconds limit = std::chrono::seconds(40));

  const std::vector<Report>& reports() const { return reports_; }
  const zelvo::framework::Json* report(std::string_view name) const;
  zelvo::framework::App& app() { return *app_; }

 private:
  Files files_;
  zelvo::framework::CommandTable commands_;
  std::vector<Report> reports_;
  std::unique_ptr<zelvo::framework::App> app_;
};

// A small HTTP server on 127.0.0.1 serving fixed pages, for frames and
// isolated views that show a loopback page. An ephemeral port by default;
// PortRange::Fixed gives a port below the ephemeral range and outside the
// backend's, which the page address policy treats as a local page that a
// grant can open rather than as the shell's own.
class LoopbackServer {
 public:
  explicit LoopbackServer(Files files, PortRange range = PortRange::Ephemeral);
  ~LoopbackServer();
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // The paths asked for so far, oldest first.
  std::vector<std::string> paths() const;

 private:
  void serve();
  Files files_;
  mutable std::mutex paths_mutex_;
  std::vector<std::string> paths_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zt
