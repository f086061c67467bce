/*
 * Runs the real application object against pages held in memory and collects what those pages
 * report. A test fills a Harness with files and callbacks and calls run(), which adds the "report"
 * and "finish" commands, builds the app with the shell's own setup, guard and grants, and turns
 * the main loop until something exits. The injected harness.js is the page's side of those two
 * commands. LoopbackServer serves pages from a foreign origin on its own thread, and
 * in_app_process() keeps each app in a child process.
 */
#include "harness.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "context/capability.hpp"
#include "main/command_registry.hpp"
#include "main/main_window.hpp"
#include "test_env.hpp"

namespace zt {

namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;

FixtureFile html(std::string body) { return {"text/html; charset=utf-8", std::move(body)}; }
FixtureFile js(std::string body) { return {"text/javascript", std::move(body)}; }

// report() sends null in place of undefined, because JSON drops undefined members and the command
// would then lack its required value. settle() lists bytes as an array and marks errors that are
// not strings, so such an error can never equal an expected text.
FixtureFile harness_module() {
  return js(R"JS(
export const z = window.__ZELVO__;
export function report(name, value) {
  return z.invoke("report", { name, value: value === undefined ? null : value });
}
export function finish(code) {
  return z.invoke("finish", { code: code || 0 });
}
// A call's outcome as data: {ok: value} or {err: text}.
export async function settle(promise) {
  try {
    const value = await promise;
    return { ok: value instanceof Uint8Array ? { bytes: Array.from(value) } : value };
  } catch (e) {
    return { err: typeof e === "string" ? e : "not a text: " + String(e) };
  }
}
)JS");
}

// Each zelvo-browser event comes back as a "browser" report and each drop as "page-drop".
// Cancelling dragover is what makes the document accept drops at all.
Files browser_events_page() {
  return {
      {"/index.html", html(R"(<!doctype html><body style="margin:0;width:100vw;height:100vh">
<script type="module" src="./main.js"></script></body>)")},
      {"/harness.js", harness_module()},
      {"/main.js", js(R"JS(
import { z, report } from "./harness.js";
z.listen("zelvo-browser", (e) => report("browser", e.payload));
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  report("page-drop", e.dataTransfer.getData("text/uri-list"));
});
report("ready");
)JS")},
  };
}

namespace {
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

fw::AssetResolver fixture_resolver(Files files) {
  return [files = std::move(files)](std::string_view request) {
    // Cuts the query and fragment, so "/index.html?port=8080" finds "/index.html". With neither
    // present, find_first_of gives npos and the whole request is kept.
    std::string path(request.substr(0, request.find_first_of("?#")));
    if (path == "/") path = "/index.html";
    fw::AssetResponse r;
    auto it = files.find(path);
    if (it == files.end()) {
      r.status = 404;
      r.content_type = "text/plain";
      r.body = bytes_of("missing " + path);
      return r;
    }
    r.content_type = it->second.content_type;
    r.body = bytes_of(it->second.body);
    // The policy goes with documents only; scripts and other files are served without one.
    if (path.size() > 5 && path.substr(path.size() - 5) == ".html") r.content_security_policy = kFixturePolicy;
    return r;
  };
}
}  // namespace

Harness::Harness(Files files) : files_(std::move(files)), commands_(zelvo::startup::build_command_table()) {
  // emplace leaves an existing entry alone, so a test that brings its own "/harness.js" keeps it.
  files_.emplace("/harness.js", harness_module());
}

Harness::~Harness() = default;

// Returns the first report of that name, or null. The pointer leads into the harness's own list,
// so hold it only once no more reports can arrive.
const Json* Harness::report(std::string_view name) const {
  for (const auto& r : reports_)
    if (r.name == name) return &r.value;
  return nullptr;
}

int Harness::run(std::chrono::seconds limit) {
  // The hard stop: a loop that no longer turns cannot run the soft one.
  alarm(static_cast<unsigned>(limit.count() + 15));
  // Static, so the directory outlasts this call and is shared by later runs in the same process.
  static TempDir data_home;

  commands_.add("report", fw::CommandMode::Sync, [this](fw::CommandContext& ctx) -> fw::CommandResult {
    auto name = ZTRY(ctx.arg<std::string>("name"));
    auto value = ZTRY(ctx.arg<Json>("value"));
    // Stored before the callback runs, so on_report can already find it through report(). The
    // page's reply is sent after the callback returns, which lets a test read the state while the
    // page waits.
    reports_.push_back({name, value});
    if (on_report) on_report(static_cast<fw::App&>(ctx.app()), reports_.back());
    return Json(nullptr);
  });
  commands_.add("finish", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    auto code = ZTRY(ctx.optional_arg<std::int64_t>("code"));
    ctx.app().exit(static_cast<int>(code.value_or(0)));
    return Json(nullptr);
  });

  fw::AppConfig config;
  config.identifier = "ai.zelvo.test";
  config.assets = fixture_resolver(files_);
  config.data_dir = data_home.path();
  config.argv = argv;
  config.windows.push_back(fw::WindowConfig{"main", "Zelvo test", entry_url, 760, 560, true, false, false, false});
  config.web_extension_dir = web_extension_dir;
  // Taken after the test's commands and the two above are in the table, so it covers them all.
  config.byte_reply_commands = commands_.byte_reply_commands();

  fw::AppBuilder builder(std::move(config));
  builder.invoke_handler([this](fw::App& app, fw::Invocation&& inv) {
    return fw::main_webview_guard(commands_, app, std::move(inv));
  });
  builder.setup([this](fw::App& app) -> zelvo::Status {
    // The shell's own hook comes first, and if it fails the test's on_setup is not called.
    ZTRY_STATUS(zelvo::startup::main_setup_hook(app));
    if (on_setup) on_setup(app);
    return zelvo::ok();
  });
  builder.on_window_event(zelvo::startup::window_event_handler);
  // Zero leaves the builder's own limit in force.
  if (body_limit) builder.body_limit(body_limit);
  if (on_webview_event) builder.on_webview_event(on_webview_event);
  // The main window's own capability, as the shell grants it.
  for (const auto key : zelvo::context::main_capability_commands())
    builder.grant({std::string(key), {std::string(zelvo::context::kCapabilityWebview)}});
  // Comes last before build(), so a test can add to or replace what was set above.
  if (on_build) on_build(builder);
  auto built = builder.build();
  if (!built) {
    ADD_FAILURE() << built.error();
    return -1;
  }
  app_ = std::move(built).value();

  struct Watchdog {
    fw::App* app;
    long seconds;
  };
  // Owned by the timeout source, whose destroy function deletes it.
  auto* watchdog = new Watchdog{app_.get(), static_cast<long>(limit.count())};
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watchdog*>(data);
        ADD_FAILURE() << "the page did not finish within " << w->seconds << " s";
        // The soft stop ends the loop in the ordinary way with 99, a code that no test here asks
        // for. The alarm follows 15 s later: with a limit of 60 s, at 75 s.
        w->app->exit(99);
        return G_SOURCE_REMOVE;
      },
      watchdog, [](gpointer data) { delete static_cast<Watchdog*>(data); });

  const int code = app_->run([this](fw::App& app, fw::RunEvent event) {
    if (on_run_event) on_run_event(app, event);
  });
  alarm(0);
  return code;
}

// --- loopback server ---

LoopbackServer::LoopbackServer(Files files, PortRange range) : files_(std::move(files)) {
  const BoundLoopback bound = bind_loopback(range);
  fd_ = bound.fd;
  if (fd_ < 0 || listen(fd_, 16) != 0) {
    ADD_FAILURE() << "loopback server: " << std::strerror(errno);
    return;
  }
  port_ = bound.port;
  // Started last, because serve() reads the socket and the files without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Shutting the socket down wakes the thread blocked in accept4(), which then returns and can be
  // joined. Closing alone would not wake it on Linux.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackServer::paths() const {
  std::lock_guard lock(paths_mutex_);
  return paths_;
}

void LoopbackServer::serve() {
  for (;;) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    // For "GET /frame.html HTTP/1.1" the spaces are at 3 and 15, so 11 characters from position 4
    // give "/frame.html". A query stays part of the path here and must match the file's key.
    std::string path = first_space == std::string::npos ? "/" : request.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(paths_mutex_);
      paths_.push_back(path);
    }
    auto it = files_.find(path);
    const bool found = it != files_.end();
    const std::string body = found ? it->second.body : "missing";
    std::string head = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                       "\r\nContent-Type: " + (found ? it->second.content_type : "text/plain");
    bool own_length = false;
    if (found)
      for (const auto& [name, value] : it->second.headers) {
        head += "\r\n" + name + ": " + value;
        // A fixture may state its own length, even one that differs from the body. The name is
        // compared without regard to case so that the header is not sent twice.
        own_length = own_length || strcasecmp(name.c_str(), "Content-Length") == 0;
      }
    if (!own_length) head += "\r\nContent-Length: " + std::to_string(body.size());
    head += "\r\nConnection: close\r\n\r\n";
    const std::string response = head + body;
    std::size_t sent = 0;
    // write() may take only part of a large response, so the rest is sent from where it stopped.
    while (sent < response.size()) {
      const ssize_t n = write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(client);
  }
}


void in_app_process(const std::function<void()>& body) { EXPECT_EQ(run_in_child(body), 0); }

void after(unsigned ms, std::function<void()> fn) {
  // Runs once on the main loop. The copied function lives on the heap until the source is removed,
  // but whatever it captured by reference must last until then.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zt
