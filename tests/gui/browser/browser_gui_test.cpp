// Browser tabs under a real X server (WebKit is the slowest part of the
// suite): the overlay host, bounded waits on the GTK thread, views made
// through the tab commands with their profile and proxy, placement and
// fullscreen, the page handlers, and that no browser page reaches the
// command bridge or a loopback port it was not granted; tabs closed and
// moved between a local page and the public web, the question for a local
// page's navigation away, drags out of a tab, and a page's answer sizes
// (of the history, and of the page scripts whose JSON the page replaced).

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
#include <fstream>
#include <mutex>
#include <thread>

#include "browser_linux/host.hpp"
#include "browser_linux/page_host.hpp"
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

// One application with browser views whose scenario runs on a driver
// thread once the main page listens to the browser events (an event sent
// before that is lost), and ends the run. Tabs still open at exit are closed
// as the shell closes them.
struct BrowserWorld {
  zt::Harness h{zt::browser_events_page()};
  std::shared_ptr<bw::BrowserViews> views = std::make_shared<bw::BrowserViews>();
  std::shared_ptr<bw::ViewHost> host;
  Heard heard;
  std::atomic<bool> page_ready{false};
  std::thread driver;
  // Reports of the main page other than the browser events.
  std::function<void(const zt::Report&)> other_report;

  int run(std::function<void(fw::App&)> scenario, std::chrono::seconds limit = std::chrono::seconds(150)) {
    h.on_report = [this](fw::App&, const zt::Report& r) {
      if (r.name == "ready") page_ready = true;
      if (r.name != "browser") {
        if (other_report) other_report(r);
        return;
      }
      std::lock_guard lock(heard.mutex);
      heard.events.push_back(nlohmann::json(r.value));
      heard.cv.notify_all();
    };
    h.on_run_event = [](fw::App& app, fw::RunEvent event) {
      if (event == fw::RunEvent::ExitRequested) bw::close_all_at_exit(app);
    };
    h.on_setup = [this, scenario = std::move(scenario)](fw::App& app) {
      app.state().manage(views);
      host = bl::make_view_host(app, views);
      app.state().manage<bw::ViewHost>(host);
      // The page commands wait for pages as long as a busy machine needs.
      bw::PageCommandWaits waits;
      waits.page_answer = std::chrono::seconds(30);
      app.state().manage<bw::PageHost>(std::make_shared<bl::GtkPageHost>(app, waits));
      driver = std::thread([this, scenario, &app] {
        [&] {
          ASSERT_TRUE(zt::eventually([&] { return page_ready.load(); }, 60000)) << "the main page never reported ready";
          ASSERT_TRUE(bl::run_on_gtk(app, [&app] { return app.show_window("main"); }).ok());
          ASSERT_TRUE(bl::install(app).ok());
          scenario(app);
        }();
        app.exit(0);
      });
    };
    const int code = h.run(limit);
    if (driver.joinable()) driver.join();
    return code;
  }

  std::string call(fw::App& app, const std::string& command, Json payload) {
    return zt::call_command(h.commands(), app, command, std::move(payload)).line();
  }
  std::string heard_text() {
    std::lock_guard lock(heard.mutex);
    return nlohmann::json(heard.events).dump();
  }
  std::size_t count(const std::function<bool(const nlohmann::json&)>& match) {
    std::lock_guard lock(heard.mutex);
    return static_cast<std::size_t>(std::count_if(heard.events.begin(), heard.events.end(), match));
  }
};

// What GTK says of a view: where it hangs, whether it is shown, and the
// address its engine is at.
struct ViewFacts {
  bool exists = false;
  bool in_overlay = false;
  bool visible = false;
  std::string uri;
};

ViewFacts facts_of(fw::App& app, const std::string& label) {
  auto r = bl::run_on_gtk<ViewFacts>(app, [&app, label]() -> zelvo::Result<ViewFacts> {
    ViewFacts f;
    WebKitWebView* view = fw::native_webview(app, label);
    if (!view) return f;
    f.exists = true;
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    f.in_overlay = parent && GTK_IS_OVERLAY(parent);
    f.visible = gtk_widget_get_visible(GTK_WIDGET(view));
    const char* uri = webkit_web_view_get_uri(view);
    f.uri = uri ? uri : "";
    return f;
  });
  return r ? r.value() : ViewFacts{};
}

TEST(BrowserGui, TabsOfBothKindsCloseAndATabMovesBetweenALocalPageAndThePublicWeb) {
  // Every view is destroyed once: a view destroyed after its last reference
  // went makes GLib and GTK complain, which fails the test.
  zt::in_child([] {
    zt::LoopbackServer site({{"/page.html", zt::html("<!doctype html><title>granted page</title><p>local")}},
                            zt::PortRange::Fixed);
    BrowserWorld world;
    const int code = world.run([&](fw::App& app) {
      const std::string local = site.url("/page.html");
      const std::string public_page = "http://example.test/";
      const Json bounds = {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
      auto title_is = [&](const std::string& label, const std::string& title) {
        return zt::eventually([&] {
          auto t = bl::eval_json(app, label, "JSON.stringify(document.title)");
          return t && t.value() == title;
        }, 60000);
      };
      auto loading = [&](const std::string& tab, const std::string& url) {
        return world.heard.wait_for([&](const nlohmann::json& e) {
          return e["kind"] == "load" && e["tabId"] == tab && e["url"] == url && e["loading"] == true;
        });
      };

      // A local page, then the public web in the same tab, then the local
      // page again: each move makes a new view, attached, shown and
      // loading the address.
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "mv"}, {"url", local}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_show", {{"tabId", "mv"}, {"url", local}, {"bounds", bounds}}), "null");
      ASSERT_TRUE(title_is("zelvo-browser-mv", "granted page"));
      std::filesystem::path folder = world.views->lock()->local_pages.at("mv").profile();
      ASSERT_EQ(world.call(app, "browser_view_navigate", {{"tabId", "mv"}, {"url", public_page}}), "null");
      EXPECT_TRUE(loading("mv", public_page)) << world.heard_text();
      auto moved = facts_of(app, "zelvo-browser-mv");
      EXPECT_TRUE(moved.exists && moved.in_overlay && moved.visible) << moved.exists << moved.in_overlay << moved.visible;
      EXPECT_EQ(moved.uri, public_page);
      EXPECT_FALSE(std::filesystem::exists(folder)) << "the local page's folder went with its view";
      EXPECT_EQ(world.views->lock()->local_pages.count("mv"), 0u);
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "mv"}, {"url", local}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_navigate", {{"tabId", "mv"}, {"url", local}}), "null");
      EXPECT_TRUE(title_is("zelvo-browser-mv", "granted page"));
      moved = facts_of(app, "zelvo-browser-mv");
      EXPECT_TRUE(moved.in_overlay && moved.visible);
      EXPECT_EQ(moved.uri, local);

      // A public tab closes as a local one does; the moved tab is still
      // open at exit and closes then.
      auto blank = zelvo::web_url::Url::parse("data:text/html,<title>public</title>");
      ASSERT_TRUE(bw::create_view(app, *world.views, *world.host, "pub", *blank, bw::ViewBounds{0, 0, 200, 100, 0}).ok());
      EXPECT_TRUE(title_is("zelvo-browser-pub", "public"));
      EXPECT_EQ(world.call(app, "browser_view_close", {{"tabId", "pub"}}), "null");
      EXPECT_FALSE(facts_of(app, "zelvo-browser-pub").exists);
      EXPECT_EQ(bw::browser_views(*world.host), std::vector<std::string>{"zelvo-browser-mv"});
    });
    EXPECT_EQ(code, 0);
  });
}

TEST(BrowserGui, OnlyTheTopFramesNavigationAwayFromALocalPageAsksTheUser) {
  zt::in_child([] {
    CountingPort other;
    const std::string other_url = "http://127.0.0.1:" + std::to_string(other.port());
    zt::LoopbackServer site(
        {{"/page.html", zt::html("<!doctype html><title>with a frame</title><iframe src=\"" + other_url +
                                 "/frame\"></iframe>")}},
        zt::PortRange::Fixed);
    BrowserWorld world;
    const int code = world.run([&](fw::App& app) {
      const std::string local = site.url("/page.html");
      const Json bounds = {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "fr"}, {"url", local}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_show", {{"tabId", "fr"}, {"url", local}, {"bounds", bounds}}), "null");
      ASSERT_TRUE(world.heard.wait_for([&](const nlohmann::json& e) {
        return e["kind"] == "load" && e["tabId"] == "fr" && e["url"] == local && e["loading"] == false;
      })) << world.heard_text();
      // The page itself goes elsewhere: refused, and the user is asked.
      ASSERT_TRUE(bl::eval_json(app, "zelvo-browser-fr",
                                "location.href = " + Json(other_url + "/top").dump() + "; JSON.stringify(true)")
                      .ok());
      EXPECT_TRUE(world.heard.wait_for([&](const nlohmann::json& e) {
        return e["kind"] == "refused" && e["url"] == other_url + "/top";
      })) << world.heard_text();
      // The frame's load was refused (it reached nothing) without a word:
      // its check ran before the top frame's, whose answer is in.
      EXPECT_EQ(world.count([](const nlohmann::json& e) { return e["kind"] == "refused"; }), 1u) << world.heard_text();
      EXPECT_EQ(other.accepted(), 0);
    });
    EXPECT_EQ(code, 0);
  });
}

TEST(BrowserGui, ADragFromATabOntoTheMainViewIsNoDropOfTheUsers) {
  // A page in a tab offers a file of the user's as its drag; dragged onto
  // the chat, it is WebKit's own drag between two views, never the user
  // handing the shell a file.
  zt::in_child([] {
    zt::LoopbackServer site(
        {{"/page.html", zt::html(R"(<!doctype html><title>drag me</title>
<body style="margin:0"><div id="d" draggable="true" style="width:300px;height:200px;background:#00f"></div>
<script>
document.getElementById("d").addEventListener("dragstart", (e) => {
  e.dataTransfer.setData("text/uri-list", "file:///etc/hostname");
  e.dataTransfer.setData("text/plain", "file:///etc/hostname");
});
</script>)")}},
        zt::PortRange::Fixed);
    BrowserWorld world;
    std::mutex mutex;
    std::vector<std::string> shell_drops;
    world.h.on_webview_event = [&](fw::App&, const fw::WebviewEvent& e) {
      std::lock_guard lock(mutex);
      shell_drops.push_back(e.webview_label + " " + std::to_string(static_cast<int>(e.kind)));
    };
    std::atomic<bool> page_dropped{false};
    world.other_report = [&](const zt::Report& r) {
      if (r.name == "page-drop") page_dropped = true;
    };
    const int code = world.run([&](fw::App& app) {
      const std::string local = site.url("/page.html");
      const Json bounds = {{"x", 400}, {"y", 40}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "dr"}, {"url", local}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_show", {{"tabId", "dr"}, {"url", local}, {"bounds", bounds}}), "null");
      ASSERT_TRUE(world.heard.wait_for([&](const nlohmann::json& e) {
        return e["kind"] == "load" && e["tabId"] == "dr" && e["loading"] == false;
      })) << world.heard_text();
      struct Origins {
        int window_x = 0, window_y = 0, tab_x = 0, tab_y = 0;
      };
      auto where = bl::run_on_gtk<Origins>(app, [&app]() -> zelvo::Result<Origins> {
        Origins o;
        GtkWidget* window = GTK_WIDGET(fw::native_window(app, "main"));
        gdk_window_get_origin(gtk_widget_get_window(window), &o.window_x, &o.window_y);
        GtkWidget* tab = GTK_WIDGET(fw::native_webview(app, "zelvo-browser-dr"));
        gtk_widget_translate_coordinates(tab, window, 0, 0, &o.tab_x, &o.tab_y);
        return o;
      });
      ASSERT_TRUE(where.ok());
      const int sx = where->window_x + where->tab_x + 150, sy = where->window_y + where->tab_y + 100;
      const int tx = where->window_x + 150, ty = where->window_y + 400;
      // The page takes the press once it is laid out under the pointer.
      ASSERT_TRUE(zt::eventually([&] {
        auto hit = bl::eval_json(app, "zelvo-browser-dr", "JSON.stringify(document.elementFromPoint(150, 100)?.id ?? null)");
        return hit && hit.value() == "d";
      }, 60000));
      auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
      const std::string drag = "xdotool mousemove --sync " + at(sx, sy) + " mousedown 1 sleep 0.5 mousemove --sync " +
                               at(sx - 10, sy + 10) + " sleep 0.3 mousemove --sync " + at(sx - 30, sy + 30) +
                               " sleep 0.5 mousemove --sync " + at(tx, ty) + " sleep 1 mousemove --sync " +
                               at(tx + 10, ty + 10) + " sleep 1 mouseup 1";
      // WebKit hands the drop to the page under the pointer; the shell
      // records none. A busy machine may miss a drag's start: it is made
      // again until one arrives.
      for (int attempt = 0; attempt < 5 && !page_dropped; ++attempt) {
        ASSERT_EQ(zt::sh(drag), 0);
        zt::eventually([&] { return page_dropped.load(); }, 10000);
      }
      EXPECT_TRUE(page_dropped) << "the drag never reached the main view";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::lock_guard lock(mutex);
      EXPECT_TRUE(shell_drops.empty()) << testing::PrintToString(shell_drops);
    });
    EXPECT_EQ(code, 0);
  });
}

// The peak of this process's resident memory, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(BrowserGui, APageCannotMakeTheShellTakeAHugeHistoryAnswer) {
  // The page's icon link is 16 MiB long and its title changes ten times a
  // second: each change asks for the tab's history, whose answer carries
  // the icon's address. None of it may reach the shell.
  zt::in_child([] {
    zt::LoopbackServer site(
        {{"/small.html", zt::html("<!doctype html><title>small</title>")},
         // Outside the head the engine takes no icon from the link (its own
        // handling of a huge icon address is not the shell's to bound); the
        // history script finds it anywhere.
        {"/huge.html", zt::html(R"(<!doctype html><title>huge</title><body><script>
const icon = document.createElement("link");
icon.rel = "icon";
icon.href = "data:image/png;base64," + "A".repeat(16 * 1024 * 1024);
document.body.append(icon);
let n = 0;
setInterval(() => { document.title = "huge " + ++n; }, 100);
</script>)")}},
        zt::PortRange::Fixed);
    BrowserWorld world;
    const int code = world.run([&](fw::App& app) {
      const Json bounds = {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
      const std::string small = site.url("/small.html");
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "h"}, {"url", small}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_show", {{"tabId", "h"}, {"url", small}, {"bounds", bounds}}), "null");
      ASSERT_TRUE(world.heard.wait_for([&](const nlohmann::json& e) {
        return e["kind"] == "history" && e["tabId"] == "h";
      })) << world.heard_text();
      const long before = peak_resident_kib();
      ASSERT_GT(before, 0);

      ASSERT_EQ(world.call(app, "browser_view_navigate", {{"tabId", "h"}, {"url", site.url("/huge.html")}}), "null");
      auto titles = [&] {
        return world.count([](const nlohmann::json& e) {
          return e["kind"] == "title" && e["title"].get<std::string>().rfind("huge ", 0) == 0;
        });
      };
      ASSERT_TRUE(zt::eventually([&] { return titles() >= 30; }, 60000)) << world.heard_text();
      // The tab's history is still reported (its icon is no address of a
      // page), and the shell spent next to nothing on the answers: one of
      // them, taken and converted, costs more than 64 MiB.
      EXPECT_TRUE(world.heard.wait_for([&](const nlohmann::json& e) {
        return e["kind"] == "history" && e["tabId"] == "h" && e["canGoBack"] == true && e["icon"].is_null();
      })) << world.heard_text();
      const long grown = peak_resident_kib() - before;
      EXPECT_LT(grown, 32 * 1024) << "the shell's peak memory grew by " << grown / 1024 << " MiB";
    });
    EXPECT_EQ(code, 0);
  });
}

TEST(BrowserGui, APageThatReplacesJsonStringifyCannotMakeTheShellTakeAHugeAnswer) {
  // Evaluation, the agent and annotation act in the page's own script
  // world, where the page's JSON.stringify is the one they call. This one
  // answers a 64 MiB text, or an object that claims to be one character
  // long and holds the 64 MiB: neither may reach the shell.
  zt::in_child([] {
    zt::LoopbackServer site({{"/hostile.html", zt::html(R"(<!doctype html><title>hostile</title><script>
window.shape = "object";
JSON.stringify = () => {
  const pad = "x".repeat(64 * 1024 * 1024);
  return window.shape === "object" ? { length: 1, pad } : pad;
};
</script>)")}},
                            zt::PortRange::Fixed);
    BrowserWorld world;
    const int code = world.run([&](fw::App& app) {
      const Json bounds = {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"viewportWidth", 0}};
      const std::string page = site.url("/hostile.html");
      ASSERT_EQ(world.call(app, "browser_view_grant", {{"tabId", "h"}, {"url", page}}), "null");
      ASSERT_EQ(world.call(app, "browser_view_show", {{"tabId", "h"}, {"url", page}, {"bounds", bounds}}), "null");
      ASSERT_TRUE(world.heard.wait_for([](const nlohmann::json& e) {
        return e["kind"] == "title" && e["tabId"] == "h" && e["title"] == "hostile";
      })) << world.heard_text();
      const long before = peak_resident_kib();
      ASSERT_GT(before, 0);

      const Json agent = {{"op", Json::object()},
                          {"code", "window[Symbol.for('zelvo.agent')] = { owns: () => true, evaluate: () => 1, run: () => 1 };"}};
      for (const char* shape : {"object", "text"}) {
        SCOPED_TRACE(shape);
        std::atomic<int> set{0};
        app.evaluate("zelvo-browser-h", std::string("window.shape = '") + shape + "'; 0",
                     [&](zelvo::Result<std::string> r) { set = r ? 1 : 2; });
        ASSERT_TRUE(zt::eventually([&] { return set.load() != 0; }, 30000));
        ASSERT_EQ(set.load(), 1);
        EXPECT_EQ(world.call(app, "browser_view_agent", {{"tabId", "h"}, {"command", agent}}),
                  "error: the page's answer is too large");
        EXPECT_EQ(world.call(app, "browser_view_eval", {{"tabId", "h"}, {"id", "e1"}, {"doc", "r1"}, {"code", "return 1;"}}),
                  "error: the page's answer is too large");
        EXPECT_EQ(world.call(app, "browser_view_annotate", {{"tabId", "h"}, {"command", {{"command", "poll"}}}}),
                  "error: the page's answer is too large");
      }
      // One such answer taken by the shell costs it far more than 64 MiB.
      const long grown = peak_resident_kib() - before;
      EXPECT_LT(grown, 32 * 1024) << "the shell's peak memory grew by " << grown / 1024 << " MiB";
    });
    EXPECT_EQ(code, 0);
  });
}

TEST(BrowserGui, TabsLiveInTheOverlayWithTheirOwnProfilesProxiesAndNoBridge) {
  zt::in_child([] {
    zt::LoopbackServer granted_site(
        {{"/page.html", zt::html("<!doctype html><title>granted page</title><p>local")}}, zt::PortRange::Fixed);
    CountingPort other;
    Heard heard;
    zt::Harness h(zt::browser_events_page());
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
        // Private mode: the engine keeps nothing of the page there, so
        // nothing of it can be left behind once the folder is deleted.
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;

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
