// The web interface in the real shell under a private X server: the shell
// assembled as the executable does (zelvo-web-host), serving the built
// interface, driven only through what a user has (the tray, the window
// manager) and read through the page itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tray/status_notifier.hpp"
#include "host_process.hpp"
#include "fake_backend.hpp"
#include "https_server.hpp"
#include "managed_install.hpp"
#include "minisign_keys.hpp"
#include "net_namespace.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zt::web_host::Host;
using zt::web_host::ManagedHome;
using zt::web_host::WindowManager;

const std::string kDragSource = ZELVO_DRAG_SOURCE;

// Building WebKit's processes and the first page under the sanitizers on a
// busy machine takes a while; a hang takes forever.
constexpr auto kPageLimit = 90s;

// Polls while the calling thread's main context keeps turning (the fake
// status area answers from it).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The window as the probe last saw it, once it matches: the probe samples
// every 100 ms, so a state may show a moment after the event that led to it.
Json settled_window(const Host& host, bool resizable, int width, int height) {
  Json window;
  wait_until(
      [&] {
        window = host.last("window");
        return window.is_object() && window["visible"] == true && window["resizable"] == resizable &&
               window["width"] == width && window["height"] == height;
      },
      5s);
  return window;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return zt::loop_until(
      [&] {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
        return false;
      },
      limit);
}

std::optional<zt::MenuEntry> tray_entry(zt::StatusNotifier& watcher, const std::string& label) {
  if (watcher.items().empty()) return std::nullopt;
  const auto item = watcher.items().front();
  return zt::off_loop<std::optional<zt::MenuEntry>>([&]() -> std::optional<zt::MenuEntry> {
    auto menu = watcher.menu_path(item);
    if (!menu) return std::nullopt;
    auto entries = watcher.top_level_menu(item, *menu);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries)
      if (e.label == label) return e;
    return std::nullopt;
  });
}

// A home with a managed install of the fake backend, which signs the page
// in and serves one model; the shell is started on it inside
// run_with_free_ports, so the backend's ports are free.
bool signed_in_at_chat(const Json& page) {
  return page.is_object() && page["heading"] == "Chat" && page["models"] == Json::array({"fake-model-7b"});
}

// The self-update's releases, served over HTTPS by the test with its own
// authority and signed with a key made for this run; the shell is pointed
// at them through its update settings (see zelvo-web-host).
constexpr const char* kRunningVersion = "2026.10.11-yarv.2";
constexpr const char* kNewerVersion = "2026.10.12";

struct UpdateSource {
  zt::HttpsServer server;
  zt::MinisignKeys keys;

  std::vector<std::string> args() const {
    return {"--update-source", server.origin(), server.ca_file().string(), keys.public_key()};
  }
  // The in-app feed offers `version` with `package` as its bundle.
  void offer_in_app(const std::string& version, const std::string& package) {
    const std::string url = server.origin() + "/pkg/" + version;
    const std::string platform = R"({"url":")" + url + R"(","signature":")" + keys.sign(package) + R"("})";
    server.route("/in-app/latest.json",
                 zt::HttpsReply::json(R"({"version":")" + version + R"(","notes":"Fixes",)" +
                                      R"("platforms":{"linux-x86_64":)" + platform + R"(,"linux-x86_64-deb":)" +
                                      platform + "}}"));
    server.route("/pkg/" + version, zt::HttpsReply::bytes(package));
  }
  // The manual-package feed names `version`, its package in the release folder.
  void offer_manual(const std::string& version) {
    const std::string url = server.origin() + "/yarv/desktop/v" + version + "/zelvo.deb";
    server.route("/yarv/desktop/latest.json",
                 zt::HttpsReply::json(R"({"version":")" + version + R"(","platforms":{"linux-x86_64-deb":{"url":")" +
                                      url + R"(","signature":")" + keys.sign("deb") + R"("}}})"));
  }
};

// The names of the noted calls, in order, `done` lines as "name:ok" or
// "name:failed".
std::vector<std::string> call_trail(const Host& host) {
  std::vector<std::string> out;
  for (const auto& line : host.calls()) {
    if (line.contains("command")) continue;
    out.push_back(line["done"].get<std::string>() + (line["ok"] == true ? ":ok" : ":failed"));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + " ";
  return out;
}

TEST(WebInterfaceWithoutBackend, EmptyHomeShowsTheInstallPromptInTheSetupWindowAndTheTrayCannotStartTheServer) {
  zt::TempDir home;
  zt::StatusNotifier watcher;
  std::string error;
  ASSERT_TRUE(watcher.start(error)) << error;
  Host host(home.path(), {});

  ASSERT_TRUE(wait_until([&] { return host.page("screen") == "install-prompt"; }, kPageLimit)) << host.dump();
  ASSERT_TRUE(wait_until([&] { return host.renderer_ready().size() == 1; }, 20s)) << host.dump();

  // The setup window: 760 x 560, centred on the 1280 x 800 screen, fixed.
  const Json window = settled_window(host, false, 760, 560);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["resizable"], false) << host.dump();
  EXPECT_EQ(window["width"], 760);
  EXPECT_EQ(window["height"], 560);
  EXPECT_NEAR(window["x"].get<int>(), (1280 - 760) / 2, 1);
  EXPECT_NEAR(window["y"].get<int>(), (800 - 560) / 2, 1);
  // Readiness comes after the window shows.
  EXPECT_EQ(host.renderer_ready().front()["visible"], true) << host.dump();

  // The page told the tray: nothing to start before an install.
  std::optional<zt::MenuEntry> start;
  EXPECT_TRUE(wait_until(
      [&] {
        start = tray_entry(watcher, "Start Server");
        return start.has_value() && !start->enabled;
      },
      20s))
      << "the tray's item never read \"Start Server\", disabled";
  EXPECT_TRUE(host.running());
}

TEST(WebInterfaceWithoutBackend, HiddenLaunchStaysHiddenThroughItsLayoutUntilTheWindowFirstGainsFocus) {
  WindowManager wm;
  zt::TempDir home;
  zt::StatusNotifier watcher;
  std::string error;
  ASSERT_TRUE(watcher.start(error)) << error;
  Host host(home.path(), {"--hidden"});

  ASSERT_TRUE(wait_until([&] { return host.page("screen") == "install-prompt"; }, kPageLimit)) << host.dump();
  ASSERT_TRUE(wait_until([&] { return tray_entry(watcher, "Open Yarv Bot").has_value(); }, 20s));
  // The setup layout has run by now; give the page time to do anything else.
  wait_until([] { return false; }, 2s);
  EXPECT_FALSE(host.was_ever_visible()) << host.dump();
  EXPECT_TRUE(host.renderer_ready().empty());

  // The user brings the window up from the tray; it gains focus, and the
  // page takes over: the setup layout again, shown, then readiness.
  const auto open = tray_entry(watcher, "Open Yarv Bot");
  ASSERT_TRUE(open.has_value());
  const auto item = watcher.items().front();
  ASSERT_TRUE(zt::off_loop<bool>([&] {
    auto menu = watcher.menu_path(item);
    return menu && watcher.click(item, *menu, open->id);
  }));
  ASSERT_TRUE(wait_until([&] { return !host.renderer_ready().empty(); }, 30s)) << host.dump();
  EXPECT_EQ(host.renderer_ready().front()["visible"], true);
  const Json window = settled_window(host, false, 760, 560);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["resizable"], false) << host.dump();
  EXPECT_EQ(window["width"], 760);
  EXPECT_EQ(window["height"], 560);
}

TEST(WebInterface, ManagedBackendStartsAndThePageSignsInAndTalksToIt) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    zt::TempDir home;
    const fs::path quarno = home.path() / ".zelvo-ai" / "quarno";
    // The install id is 64 lowercase hex characters, as the installer writes it.
    zt::make_managed_install(quarno, std::string(64, '7'));
    const fs::path records = home.path() / "records";
    fs::create_directories(records);
    zt::write_file(records / "control.json", R"({"models": ["fake-model-7b"]})");

    Host host(home.path(), {},
              {{"FAKE_QUARNO_CONTROL", (records / "control.json").string()},
               {"FAKE_QUARNO_RECORD_DIR", records.string()}});
    ASSERT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return page.is_object() && page["heading"] == "Chat" && page["models"] == Json::array({"fake-model-7b"});
        },
        kPageLimit))
        << host.dump();
    // The application window: resizable, sized to the 1280 x 800 screen the
    // shell reports (three quarters of its width, by the golden ratio at
    // least 600 high) and centred on it.
    const Json window = settled_window(host, true, 960, 600);
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["resizable"], true);
    EXPECT_EQ(window["width"], 960);
    EXPECT_EQ(window["height"], 600);
    EXPECT_NEAR(window["x"].get<int>(), (1280 - 960) / 2, 1);
    EXPECT_NEAR(window["y"].get<int>(), (800 - 600) / 2, 1);

    // The settings reach the shell's own GPU-rendering setting.
    host.act("history.pushState(null, '', '/settings'); dispatchEvent(new PopStateEvent('popstate'))");
    ASSERT_TRUE(wait_until([&] { return host.page("dialog") == "Settings"; }, 20s)) << host.dump();
    host.act("[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Appearance').click()");
    EXPECT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return page["gpu"] == "auto" && page["gpuEnabled"] == true;
        },
        20s))
        << host.dump();

    // The desktop ends the session: the backend goes with the shell.
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
    std::string events;
    for (const auto& entry : fs::directory_iterator(records))
      if (entry.path().filename().string().rfind("events-", 0) == 0) events += zt::read_file(entry.path());
    EXPECT_NE(events.find("request GET /v1/models auth=bearer"), std::string::npos) << events;
    EXPECT_NE(events.find("signal SIGTERM"), std::string::npos) << events;
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// Whether `wanted` appear in `trail` in this order (other calls between).
bool in_order(const std::vector<std::string>& trail, const std::vector<std::string>& wanted) {
  auto at = trail.begin();
  for (const auto& step : wanted) {
    at = std::find(at, trail.end(), step);
    if (at == trail.end()) return false;
    ++at;
  }
  return true;
}

bool toast_seen(const Host& host, const std::string& title, const std::string& body) {
  for (const auto& page : host.pages())
    for (const auto& toast : page.value("toasts", Json::array()))
      if (toast == Json::array({title, body})) return true;
  return false;
}

// An AppImage run (APPIMAGE set: the in-app policy) of a build that cannot
// replace its own program. The page finds the release and offers it; the
// user takes it: the backend is updated, the bundle downloaded and checked,
// and the shell's install fails. The page re-arms the crash clean-up, starts
// the updated backend again and says so.
TEST(WebInterfaceUpdate, AReleaseShowsTheBannerAndAFailedShellInstallStartsTheUpdatedBackendAgain) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    ManagedHome home;
    UpdateSource source;
    source.offer_in_app(kNewerVersion, std::string(200'000, 'z'));
    auto env = home.env();
    env.emplace_back("APPIMAGE", (home.home.path() / "Zelvo.AppImage").string());
    Host host(home.home.path(), source.args(), env);

    // The first check follows the sign-in by a few seconds.
    ASSERT_TRUE(wait_until([&] { return host.page("updateBanner") == "Zelvo 2026.10.12 is available"; }, kPageLimit))
        << host.dump();
    EXPECT_EQ(source.server.requests("/yarv/desktop/latest.json"), 0u) << "an in-app run reads only the in-app feed";
    host.act("document.querySelector('.update-banner button').click()");

    ASSERT_TRUE(wait_until(
        [&] {
          return toast_seen(host, "App update failed",
                            "Backend was updated. Copy diagnostics from the update banner if you need support.");
        },
        60s))
        << host.dump();
    const auto trail = call_trail(host);
    EXPECT_TRUE(in_order(trail, {"check_desktop_update:ok", "desktop_update_cleanup_armed:ok",
                                 "confirm_backend_update:ok", "start_backend_update:ok", "download_desktop_update:ok",
                                 "install_desktop_update:failed", "resume_desktop_update_cleanup:ok",
                                 "start_server:ok"}))
        << joined(trail);
    EXPECT_EQ(source.server.requests("/pkg/2026.10.12"), 1u);
    const auto install = host.done("install_desktop_update");
    ASSERT_EQ(install.size(), 1u);
    EXPECT_EQ(install[0]["error"],
              "This installation cannot install updates itself. Install the update from the release page.");
    for (const auto& line : host.calls()) {
      if (line.value("command", "") == "start_server") {
        EXPECT_EQ(line["args"], Json({{"port", 8888}}));
      }
    }
    EXPECT_EQ(zt::count_fake_cli_calls(home.quarno, {"quarno", "update"}), 1u);

    // The backend is back: the page stays on its chat, no update screen over it.
    EXPECT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return signed_in_at_chat(page) && page["updateScreen"].is_null() && page["status"].is_null();
        },
        20s))
        << host.dump();
    // Two backends ran: the one before the update and the updated one (whose
    // record may come a moment after the start was answered).
    const auto servers = [&] {
      std::size_t count = 0;
      for (const auto& entry : fs::directory_iterator(home.records)) {
        if (entry.path().filename().string().rfind("launch-", 0) != 0) continue;
        const Json launch = Json::parse(zt::read_file(entry.path()), nullptr, false);
        const Json argv = launch.is_object() ? launch.value("argv", Json::array()) : Json::array();
        if (std::find(argv.begin(), argv.end(), "--api-only") != argv.end()) ++count;
      }
      return count;
    };
    EXPECT_TRUE(wait_until([&] { return servers() == 2; }, 20s))
        << servers() << " backends ran; the updated one was not started";
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// This unpackaged build outside an AppImage is a manual-package run: its
// check reads the release feed and, with nothing newer there, stops; the
// in-app feed, which offers a newer release, is never asked.
TEST(WebInterfaceUpdate, UnderTheManualPackagePolicyTheInAppFeedIsNeverAsked) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    ManagedHome home;
    UpdateSource source;
    source.offer_manual(kRunningVersion);
    source.offer_in_app(kNewerVersion, "package");
    Host host(home.home.path(), source.args(), home.env());

    ASSERT_TRUE(wait_until([&] { return !host.done("check_desktop_manual_update").empty(); }, kPageLimit))
        << host.dump();
    const auto manual = host.done("check_desktop_manual_update");
    EXPECT_EQ(manual[0]["ok"], true) << host.dump();
    EXPECT_TRUE(manual[0]["reply"].is_null()) << host.dump();
    ASSERT_FALSE(host.done("desktop_update_policy").empty());
    EXPECT_EQ(host.done("desktop_update_policy")[0]["reply"]["mode"], "manual_linux_package");
    // The in-app check would follow at once; give it ample time.
    wait_until([] { return false; }, 2s);
    EXPECT_TRUE(host.done("check_desktop_update").empty()) << joined(call_trail(host));
    EXPECT_EQ(source.server.requests("/in-app/latest.json"), 0u);
    EXPECT_EQ(source.server.requests("/yarv/desktop/latest.json"), 1u);
    for (const auto& page : host.pages()) EXPECT_TRUE(page["updateBanner"].is_null()) << page.dump();
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

Json sorted(Json list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The page signs in as the owner while its local data belongs to another
// account: it clears that account's browsing through the shell, which closes
// every browser view and forgets the local pages granted to them. A plain
// reload does neither.
TEST(WebInterface, ASwitchOfAccountClosesTheBrowserViewsAndForgetsTheirGrants) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    ManagedHome home;
    Host host(home.home.path(), {}, home.env());
    ASSERT_TRUE(wait_until([&] { return signed_in_at_chat(host.last("page")); }, kPageLimit)) << host.dump();

    // Nothing needs to answer at the local page: the view exists either way.
    const std::string local = "http://127.0.0.1:" + std::to_string(zt::free_loopback_port(zt::PortRange::Fixed)) + "/";
    const std::string show_local = "window.__ZELVO__.invoke('browser_view_show', {tabId: 'local', url: '" + local +
                                   "', bounds: {x: 0, y: 40, width: 300, height: 200, viewportWidth: innerWidth}})";
    host.act("(async () => { await window.__ZELVO__.invoke('browser_view_grant', {tabId: 'local', url: '" + local +
             "'}); await " + show_local +
             "; await window.__ZELVO__.invoke('browser_view_open_background', {tabId: 'web', url: "
             "'https://example.com/', bounds: {x: 0, y: 40, width: 300, height: 200, viewportWidth: innerWidth}}); })()");
    const Json both = Json::array({"zelvo-browser-local", "zelvo-browser-web"});
    ASSERT_TRUE(wait_until([&] { return sorted(host.last("browser_views")) == both; }, 20s)) << host.dump();

    // The shell's views outlive a reload of the page.
    const Json first_load = host.last("page")["loaded"];
    host.act("location.reload()");
    ASSERT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return signed_in_at_chat(page) && page["loaded"] != first_load;
        },
        kPageLimit))
        << host.dump();
    wait_until([] { return false; }, 1s);
    EXPECT_EQ(sorted(host.last("browser_views")), both) << host.dump();
    EXPECT_TRUE(host.done("browser_view_clear_data").empty());

    // Another account's data in the page: the desktop sign-in moves it to the owner.
    host.act("localStorage.setItem('zelvo.browser-account.v1', 'alice'); location.reload()");
    ASSERT_TRUE(wait_until([&] { return !host.done("browser_view_clear_data").empty(); }, kPageLimit)) << host.dump();
    EXPECT_EQ(host.done("browser_view_clear_data")[0]["ok"], true) << host.dump();
    for (const auto& line : host.calls()) {
      if (line.value("command", "") == "browser_view_clear_data") {
        EXPECT_EQ(line["args"], Json({{"closeViews", true}}));
      }
    }
    EXPECT_TRUE(wait_until([&] { return host.last("browser_views") == Json::array(); }, 10s)) << host.dump();
    ASSERT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return signed_in_at_chat(page) && page["account"] == "zelvo-ai";
        },
        kPageLimit))
        << host.dump();

    // The grant went with them: the local page opens only when typed again.
    const std::size_t shows = host.done("browser_view_show").size();
    host.act(show_local);
    ASSERT_TRUE(wait_until([&] { return host.done("browser_view_show").size() == shows + 1; }, 10s)) << host.dump();
    EXPECT_EQ(host.done("browser_view_show").back()["error"], "local addresses open only when typed in the address bar");
    EXPECT_EQ(host.last("browser_views"), Json::array());
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// Another user's program answers on the backend's port as this install: the
// shell will not connect to it, and the page says why in the shell's words,
// not as a server left running in a terminal.
TEST(WebInterface, AnotherUsersListenerOnTheBackendPortShowsItsOwnText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    ManagedHome home;
    zt::TempDir other_home;
    fs::permissions(other_home.path(), fs::perms(0755));
    zt::FakeBackendOptions squatter_options;
    squatter_options.home = other_home.path();
    squatter_options.port = 8888;
    squatter_options.run_as_uid = 65534;
    squatter_options.control = {{"health_unauth", {{"merge", {{"quarno_root_id", std::string(64, '7')}}}}}};
    zt::FakeBackend squatter(squatter_options);
    Host host(home.home.path(), {}, home.env());

    ASSERT_TRUE(wait_until([&] { return host.page("status") == "error"; }, kPageLimit)) << host.dump();
    EXPECT_EQ(host.page("error"), "Another user's program is listening on port 8888. Zelvo will not connect to it.")
        << host.dump();
    const auto preflight = host.done("desktop_preflight");
    ASSERT_FALSE(preflight.empty());
    EXPECT_EQ(preflight.back()["reply"]["disposition"], "external_conflict") << host.dump();
    EXPECT_EQ(preflight.back()["reply"]["reason"], "backend_port_other_user");
    EXPECT_EQ(preflight.back()["reply"]["port"], 8888);
    EXPECT_TRUE(host.done("start_managed_server").empty());
    EXPECT_EQ(squatter.count_events("request POST /api/auth/desktop-login auth=none"), 0u);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// Another program's window that drags files, at the screen's bottom-left
// corner, clear of the main window; stopped at the end.
class DragSource {
 public:
  DragSource(int x, int y, const fs::path& ready, const std::vector<fs::path>& files) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> all{kDragSource, std::to_string(x), std::to_string(y), ready.string()};
      for (const auto& f : files) all.push_back(f.string());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kDragSource.c_str(), argv.data());
      _exit(127);
    }
  }
  ~DragSource() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string recorded_events(const fs::path& records) {
  std::string events;
  for (const auto& entry : fs::directory_iterator(records))
    if (entry.path().filename().string().rfind("events-", 0) == 0) events += zt::read_file(entry.path());
  return events;
}

TEST(WebInterface, AHubLinkAtLaunchOpensTheHubAndAPdfDraggedOntoTheChatGoesOutByAnAttachLease) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    ManagedHome managed;
    const zt::TempDir& home = managed.home;
    const fs::path& records = managed.records;
    fs::create_directories(home.path() / "Documents");
    const fs::path pdf = home.path() / "Documents" / "notes.pdf";
    zt::write_file(pdf, "%PDF-1.4\n%%EOF\n");

    Host host(home.path(), {"zelvo://open_from_hf?model=a/b&file=m.gguf"}, managed.env());

    // The launch's link opens the model hub on that model and file, and the
    // sign-in that follows leaves it there.
    ASSERT_TRUE(wait_until([&] { return host.page("heading") == "Model hub"; }, kPageLimit)) << host.dump();
    EXPECT_EQ(host.page("path"), "/hub");
    EXPECT_EQ(host.page("search"), "?tab=discover&kind=models&model=a%2Fb&file=m.gguf&intent=1");

    host.act("history.pushState(null, '', '/chat'); dispatchEvent(new PopStateEvent('popstate'))");
    ASSERT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          return page["heading"] == "Chat" && page["models"] == Json::array({"fake-model-7b"});
        },
        30s))
        << host.dump();
    const Json window = host.last("window");
    ASSERT_TRUE(window.is_object() && window["visible"] == true) << host.dump();

    // A real drag from another program's window onto the middle of the chat.
    const fs::path ready = home.path() / "drag-source-ready";
    DragSource source(0, 640, ready, {pdf});
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 20s)) << "the drag source did not show";
    const int sx = 75, sy = 715;
    const int tx = window["x"].get<int>() + window["width"].get<int>() / 2;
    const int ty = window["y"].get<int>() + window["height"].get<int>() / 2;
    const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    const std::string drag = "xdotool mousemove --sync " + at(sx, sy) + " mousedown 1 sleep 0.5 mousemove --sync " +
                             at(sx + 25, sy - 25) + " sleep 0.5 mousemove --sync " + at(tx, ty) +
                             " sleep 0.8 mousemove --sync " + at(tx + 15, ty + 10) + " sleep 0.8 mouseup 1";
    // The shell knew of the drop, so the page could register the path. A
    // busy machine may miss a drag's start in the source program: drag
    // again, but only once the previous drag has had ample time to land, so
    // that a late drop is never counted twice.
    const auto attached = [&] { return host.last("page")["attachments"] == Json::array({"notes.pdf"}); };
    bool dropped = false;
    for (int attempt = 0; attempt < 4 && !dropped; ++attempt) {
      ASSERT_EQ(std::system(drag.c_str()), 0);
      dropped = wait_until(attached, 15s);
    }
    ASSERT_TRUE(dropped) << host.dump();

    // Sending the message takes the lease, for "attach", and the backend
    // gets it in place of the file's bytes.
    host.act(
        "const box = document.querySelector('textarea[aria-label=Message]');"
        "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Summarise the notes');"
        "box.dispatchEvent(new Event('input', { bubbles: true }));");
    wait_until([] { return false; }, 500ms);
    host.act("[...document.querySelectorAll('.composer button')].find((b) => b.textContent === 'Send').click()");
    const std::string expected = "attachment operation=attach path=" + fs::canonical(pdf).string() + " name=notes.pdf";
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string events = recorded_events(records);
          return events.find(expected) != std::string::npos &&
                 events.find("completion attachments=att-1") != std::string::npos;
        },
        20s))
        << recorded_events(records) << host.dump();
    // The chip went with the message.
    EXPECT_TRUE(wait_until([&] { return host.last("page")["attachments"] == Json::array(); }, 5s)) << host.dump();
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

}  // namespace
