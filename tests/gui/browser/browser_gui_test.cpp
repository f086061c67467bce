// Browser tabs under a real X server, in one application run (WebKit is the
// slowest part of the suite): the overlay host, bounded waits on the GTK
// thread, views made through the tab commands with their profile and proxy,
// placement and fullscreen, the page handlers, and that no browser page
// reaches the command bridge or a loopback port it was not granted.

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "browser_linux/host.hpp"
#include "browser_linux/view_host.hpp"
#include "browser_webview/views.hpp"
#include "command_call.hpp"
#include "framework/native.hpp"
#include "../framework/harness.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
namespace bl = zelvo::browser_linux;
namespace bw = zelvo::browser_webview;
using Json = fw::Json;

// A loopback port that counts the connections it gets and answers none.
class CountingPort {
 public:
  CountingPort() {
    // Bound where it is chosen: a test running alongside never gets it.
    const zt::BoundLoopback bound = zt::bind_loopback(zt::PortRange::Fixed);
    port_ = bound.port;
    fd_ = bound.fd;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~CountingPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The browser events the main page heard, recorded from its reports.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  bool wait_for(const std::function<bool(const nlohmann::json&)>& match) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events.begin(), events.end(), match);
    });
  }
};

struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  int overlay_width = 0, overlay_height = 0;
};

Placement placement_of(fw::App& app, const std::string& label) {
  auto r = bl::run_on_gtk<Placement>(app, [&app, label]() -> zelvo::Result<Placement> {
    WebKitWebView* view = fw::native_webview(app, label);
    GtkWindow* window = fw::native_window(app, "main");
    if (!view || !window) return zelvo::Error("gone");
    Placement p;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &p.x, &p.y);
    p.width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    p.height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
    p.overlay_width = gtk_widget_get_allocated_width(overlay);
    p.overlay_height = gtk_widget_get_allocated_height(overlay);
    return p;
  });
  return r ? r.value() : Placement{};
}

std::string describe(const Placement& p) {
  return std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
         std::to_string(p.height) + " in " + std::to_string(p.overlay_width) + "x" + std::to_string(p.overlay_height);
}

// Runs a page script that settles a promise into window.__outcome, and
// waits for that outcome.
nlohmann::json outcome_of(fw::App& app, const std::string& label, const std::string& promise) {
  auto started = bl::eval_json(app, label,
                               "window.__outcome = undefined; (" + promise +
                                   ").then(v => { window.__outcome = {ok: v}; }, e => { window.__outcome = {err: String(e)}; });"
                                   " JSON.stringify(true)");
  EXPECT_TRUE(started.ok()) << started.error();
  nlohmann::json result;
  EXPECT_TRUE(zt::eventually(
      [&] {
        auto r = bl::eval_json(app, label, "JSON.stringify(window.__outcome === undefined ? null : window.__outcome)");
        if (!r || r.value().is_null()) return false;
        result = r.value();
        return true;
      },
      60000));
  return result;
}

TEST(BrowserGui, TabsLiveInTheOverlayWithTheirOwnProfilesProxiesAndNoBridge) {
  zt::in_child([] {
    zt::LoopbackServer granted_site(
        {{"/page.html", zt::html("<!doctype html><title>granted page</title><p>local")}}, zt::PortRange::Fixed);
    CountingPort other;
    Heard heard;
    zt::Harness h({
        {"/index.html", zt::html(R"(<!doctype html><script type="module" src="./main.js"></script>)")},
        {"/harness.js", zt::harness_module()},
        {"/main.js", zt::js(R"JS(
import { z, report } from "./harness.js";
z.listen("zelvo-browser", (e) => report("browser", e.payload));
report("ready");
)JS")},
    });
    auto views = std::make_shared<bw::BrowserViews>();
    std::shared_ptr<bw::ViewHost> host;
    // Set once the main page listens to the browser events: an event sent
    // before that is lost, so the driver starts no tab before it.
    std::atomic<bool> page_ready{false};
    std::thread driver;
    h.on_report = [&](fw::App&, const zt::Report& r) {
      if (r.name == "ready") page_ready = true;
      if (r.name != "browser") return;
      std::lock_guard lock(heard.mutex);
      heard.events.push_back(nlohmann::json(r.value));
      heard.cv.notify_all();
    };
    h.on_setup = [&](fw::App& app) {
      app.state().manage(views);
      host = bl::make_view_host(app, views);
      app.state().manage<bw::ViewHost>(host);
      driver = std::thread([&, &app = app] {
        // The checks end early on a fatal failure; the run ends in any case.
        [&] {
        const fw::CommandTable& table = h.commands();
        auto call = [&](const std::string& command, Json payload) {
          return zt::call_command(table, app, command, std::move(payload)).line();
        };

        ASSERT_TRUE(zt::eventually([&] { return page_ready.load(); }, 60000)) << "the main page never reported ready";
        // The shell's window starts hidden until its page shows it.
        EXPECT_TRUE(bl::run_on_gtk(app, [&app] { return app.show_window("main"); }).ok());
        // The host: twice is once, and the main view stays where it was.
        EXPECT_TRUE(bl::install(app).ok());
        EXPECT_TRUE(bl::install(app).ok());
        // A GTK thread that is held up gives a bounded answer.
        app.post_to_main([] { std::this_thread::sleep_for(std::chrono::milliseconds(900)); });
        auto held = bl::run_on_gtk(app, [] { return zelvo::ok(); }, std::chrono::milliseconds(200));
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error(), bl::kUpdateTimedOut);

        // A granted loopback page, shown through the commands.
        const std::string site = granted_site.url("/page.html");
        EXPECT_EQ(call("browser_view_grant", {{"tabId", "loc"}, {"url", site}}), "null");
        const Json bounds = {{"x", 10.4}, {"y", 20.6}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
        ASSERT_EQ(call("browser_view_show", {{"tabId", "loc"}, {"url", site}, {"bounds", bounds}}), "null");
        const auto main_rect = host->main_view_rect();
        ASSERT_TRUE(main_rect.ok());
        const int want_x = static_cast<int>(std::lround(main_rect->x + 10.4));
        const int want_y = static_cast<int>(std::lround(main_rect->y + 20.6));
        EXPECT_TRUE(zt::eventually([&] {
          auto p = placement_of(app, "zelvo-browser-loc");
          return p.x == want_x && p.y == want_y && p.width == 300 && p.height == 200;
        }, 10000)) << describe(placement_of(app, "zelvo-browser-loc")) << " want " << want_x << "," << want_y;
        EXPECT_TRUE(zt::eventually([&] {
          auto title = bl::eval_json(app, "zelvo-browser-loc", "JSON.stringify(document.title)");
          return title && title.value() == "granted page";
        }, 60000));
        for (bool loading : {true, false})
          EXPECT_TRUE(heard.wait_for([&](const nlohmann::json& e) {
            return e["kind"] == "load" && e["tabId"] == "loc" && e["loading"] == loading && e["url"] == site;
          })) << loading;
        std::filesystem::path folder;
        {
          auto guard = views->lock();
          ASSERT_EQ(guard->local_pages.count("loc"), 1u);
          folder = guard->local_pages.at("loc").profile();
        }
        EXPECT_TRUE(std::filesystem::is_directory(folder));

        // No bridge: no page global, no message handler, no ipc scheme.
        auto bridge = bl::eval_json(app, "zelvo-browser-loc",
                                    "JSON.stringify({global: typeof window.__ZELVO__,"
                                    " channel: typeof (window.webkit && window.webkit.messageHandlers &&"
                                    " window.webkit.messageHandlers.zelvo)})");
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        EXPECT_EQ(bridge.value().dump(), R"({"global":"undefined","channel":"undefined"})");
        auto ipc = outcome_of(app, "zelvo-browser-loc",
                              "fetch('ipc://localhost/browser_view_supported', {method: 'POST', body: '{}'}).then(r => r.status)");
        EXPECT_TRUE(ipc.contains("err")) << ipc.dump();

        // A local page reaches only its own origin, through its own proxy.
        const std::string other_url = "http://127.0.0.1:" + std::to_string(other.port()) + "/";
        auto own = outcome_of(app, "zelvo-browser-loc", "fetch('/page.html').then(r => r.status)");
        EXPECT_EQ(own, (nlohmann::json{{"ok", 200}}));
        // The proxy answers 403 and connects nowhere (whatever the page
        // makes of the answer).
        auto from_local = outcome_of(app, "zelvo-browser-loc", "fetch('" + other_url + "').then(r => r.status)");
        EXPECT_FALSE(from_local.is_null());

        // A public page (a data: page on the shared profile and the global
        // proxy): loopback subresources go through the proxy and are refused.
        auto data_page = zelvo::web_url::Url::parse("data:text/html,<title>public</title>");
        ASSERT_TRUE(bw::create_view(app, *views, *host, "pub", *data_page, bw::ViewBounds{0, 0, 200, 100, 0}).ok());
        EXPECT_TRUE(zt::eventually([&] {
          auto title = bl::eval_json(app, "zelvo-browser-pub", "JSON.stringify(document.title)");
          return title && title.value() == "public";
        }, 60000));
        auto from_public = outcome_of(app, "zelvo-browser-pub", "fetch('" + other_url + "').then(r => r.status)");
        EXPECT_FALSE(from_public.is_null());
        EXPECT_EQ(other.accepted(), 0);

        // A window the page opens becomes a tab request, never a window.
        // (Scripts here run without a user's click, so the test lets the
        // page open windows the way a click would.)
        EXPECT_TRUE(bl::run_on_gtk(app, [&app]() -> zelvo::Status {
          WebKitSettings* settings = webkit_web_view_get_settings(fw::native_webview(app, "zelvo-browser-pub"));
          webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
          return zelvo::ok();
        }).ok());
        auto opened = bl::eval_json(app, "zelvo-browser-pub",
                                    "JSON.stringify(window.open('http://example.test/') === null)");
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_TRUE(heard.wait_for([](const nlohmann::json& e) {
          return e["kind"] == "newTab" && e["tabId"] == "pub" && e["url"] == "http://example.test/";
        })) << [&] {
          std::lock_guard lock(heard.mutex);
          return nlohmann::json(heard.events).dump();
        }();

        // Fullscreen covers the overlay; leaving returns to the rectangle.
        auto fullscreen = [&](const char* signal) {
          EXPECT_TRUE(bl::run_on_gtk(app, [&app, signal]() -> zelvo::Status {
            gboolean handled = FALSE;
            g_signal_emit_by_name(fw::native_webview(app, "zelvo-browser-loc"), signal, &handled);
            return zelvo::ok();
          }).ok());
        };
        fullscreen("enter-fullscreen");
        EXPECT_TRUE(zt::eventually([&] {
          auto p = placement_of(app, "zelvo-browser-loc");
          return p.x == 0 && p.y == 0 && p.width == p.overlay_width && p.height == p.overlay_height;
        }, 10000));
        fullscreen("leave-fullscreen");
        EXPECT_TRUE(zt::eventually([&] {
          auto p = placement_of(app, "zelvo-browser-loc");
          return p.x == want_x && p.y == want_y && p.width == 300 && p.height == 200;
        }, 10000));

        // Closing the tab takes its local page and its folder with it.
        EXPECT_EQ(call("browser_view_close", {{"tabId", "loc"}, {"forgetLocal", false}}), "null");
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_EQ(views->lock()->granted.count("loc"), 1u);
        EXPECT_EQ(bw::browser_views(*host), std::vector<std::string>{"zelvo-browser-pub"});
        }();
        app.exit(0);
      });
    };
    EXPECT_EQ(h.run(std::chrono::seconds(150)), 0);
    if (driver.joinable()) driver.join();
  });
}

}  // namespace
