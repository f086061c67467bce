// The web interface in the real shell under a private X server: the shell
// assembled as the executable does (zelvo-web-host), serving the built
// interface, driven only through what a user has (the tray, the window
// manager) and read through the page itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "managed_install.hpp"
#include "net_namespace.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = ZELVO_WEB_HOST;
const std::string kDragSource = ZELVO_DRAG_SOURCE;
// Building WebKit's processes and the first page under the sanitizers on a
// busy machine takes a while; a hang takes forever.
constexpr auto kPageLimit = 90s;

// The shell as a child process with its own home; stopped as the desktop
// stops it (SIGTERM), killed if it does not go.
class Host {
 public:
  Host(const fs::path& home, const std::vector<std::string>& args,
       const std::vector<std::pair<std::string, std::string>>& env = {})
      : report_(home / "report.jsonl") {
    pid_ = ::fork();
    if (pid_ == 0) {
      zt::clear_backend_env();
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all{kHost, report_.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kHost.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Host() { (void)stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // SIGTERM, then the exit status (or none after the limit, then SIGKILL).
  std::optional<int> stop(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs a line of script in the page, as the user's action would.
  void act(const std::string& script) const {
    std::ofstream(report_.string() + ".actions", std::ios::app) << script << "\n";
  }

  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(report_);
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  Json last(const char* key) const {
    Json found;
    for (auto& line : lines())
      if (line.contains(key)) found = line[key];
    return found;
  }

  std::string page(const char* field) const {
    const Json p = last("page");
    return p.is_object() && p[field].is_string() ? p[field].get<std::string>() : std::string();
  }

  std::vector<Json> renderer_ready() const {
    std::vector<Json> out;
    for (auto& line : lines())
      if (line.contains("renderer_ready")) out.push_back(line);
    return out;
  }

  bool was_ever_visible() const {
    for (auto& line : lines())
      if (line.contains("window") && line["window"].is_object() && line["window"].value("visible", false)) return true;
    return false;
  }

  std::string dump() const {
    std::ostringstream out;
    for (auto& line : lines()) out << line.dump() << "\n";
    return out.str();
  }

 private:
  fs::path report_;
  pid_t pid_ = -1;
};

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

std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A small window manager inside the test's X server, for focus.
struct WindowManager {
  pid_t pid = -1;
  WindowManager() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    zt::eventually(
        [] { return capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; },
        15000);
  }
  ~WindowManager() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(WebInterface, EmptyHomeShowsTheInstallPromptInTheSetupWindowAndTheTrayCannotStartTheServer) {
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

TEST(WebInterface, HiddenLaunchStaysHiddenThroughItsLayoutUntilTheWindowFirstGainsFocus) {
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
    zt::TempDir home;
    const fs::path quarno = home.path() / ".zelvo-ai" / "quarno";
    zt::make_managed_install(quarno, std::string(64, '7'));
    const fs::path records = home.path() / "records";
    fs::create_directories(records);
    zt::write_file(records / "control.json", R"({"models": ["fake-model-7b"]})");
    fs::create_directories(home.path() / "Documents");
    const fs::path pdf = home.path() / "Documents" / "notes.pdf";
    zt::write_file(pdf, "%PDF-1.4\n%%EOF\n");

    Host host(home.path(), {"zelvo://open_from_hf?model=a/b&file=m.gguf"},
              {{"FAKE_QUARNO_CONTROL", (records / "control.json").string()},
               {"FAKE_QUARNO_RECORD_DIR", records.string()}});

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
    const std::string drag = "xdotool mousemove --sync " + at(sx, sy) + " mousedown 1 sleep 0.2 mousemove --sync " +
                             at(sx + 25, sy - 25) + " sleep 0.3 mousemove --sync " + at(tx, ty) +
                             " sleep 0.5 mousemove --sync " + at(tx + 15, ty + 10) + " sleep 0.5 mouseup 1";
    ASSERT_EQ(std::system(drag.c_str()), 0);

    // The shell knew of the drop, so the page could register the path.
    ASSERT_TRUE(wait_until([&] { return host.last("page")["attachments"] == Json::array({"notes.pdf"}); }, 20s))
        << host.dump();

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
