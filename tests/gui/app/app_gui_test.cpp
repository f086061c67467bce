// The shell's own window behaviour under a private X server: the real
// executable's termination signals, the layout reset on the window as a
// window manager sees it, and one quit warning answered with the keyboard.

// Xlib defines None as a macro: GoogleTest's headers come first.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell_host.hpp"
#include "gui_log_guard.hpp"
#include "test_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kExe = ZELVO_BINARY_DIR "/zelvo-desktop";

// A process started by the test; killed and reaped when the test lets go.
struct Process {
  pid_t pid = -1;
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status (128 + signal for a signal), or none within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool running() {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// The first window whose name is exactly `name`.
std::optional<unsigned long> find_window(const std::string& name) {
  const std::string out = capture("xdotool search --name '^" + name + "$' 2>/dev/null");
  if (out.empty()) return std::nullopt;
  return std::stoul(out.substr(0, out.find('\n')));
}

std::optional<unsigned long> wait_window(const std::string& name, std::chrono::milliseconds limit = 30s) {
  std::optional<unsigned long> found;
  zt::eventually([&] { return (found = find_window(name)).has_value(); }, static_cast<int>(limit.count()));
  return found;
}

bool window_viewable(unsigned long id) {
  return capture("xwininfo -id " + std::to_string(id) + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

// Asks the window to close the way a window manager's close button does.
void send_close(unsigned long id) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, id, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// A small window manager in the test's display, for focus and maximize.
struct WindowManager {
  Process process;
  bool up = false;
  WindowManager() {
    process.pid = ::fork();
    if (process.pid == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up once it announces itself on the root window; a busy machine can
    // take many seconds to start it (the bound is against one that never
    // comes up).
    up = zt::eventually([] { return capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                                     std::string::npos; },
                        60000);
  }
  ~WindowManager() {
    if (process.pid > 0) ::kill(process.pid, SIGTERM);
    process.wait_exit(5s);
  }
};

// The signal mask of a process's caught signals, from /proc.
unsigned long long caught_signals(pid_t pid) {
  const std::string status = zt::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16);
}

struct ExeRun {
  zt::TempDir tmp;
  // What the shell logs; its own warnings and criticals fail the test.
  zt::gui_log::ChildStderr log_output;
  pid_t started = -1;
  Process process;
  fs::path home() const { return tmp / "home"; }
  fs::path config() const { return tmp / "config" / "ai.zelvo.desktop"; }
  fs::path log() const { return home() / ".zelvo-ai" / "quarno" / "tauri.log"; }

  void start() {
    fs::create_directories(home());
    fs::create_directories(config());
    process.pid = ::fork();
    started = process.pid;
    if (process.pid == 0) {
      log_output.redirect();
      ::setenv("HOME", home().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
      ::execl(kExe.c_str(), kExe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
};

constexpr unsigned long long kSigtermBit = 0x4000;

}  // namespace

TEST(AppGui, TerminationSignalsEndTheRealShellWith128PlusTheirNumber) {
  struct Case {
    int signal;
    int code;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGHUP, 129}, Case{SIGQUIT, 131}}) {
    SCOPED_TRACE(c.signal);
    ExeRun run;
    if (c.signal == SIGTERM) zt::write_file(run.config() / "close-to-tray-v1", "TRUE");
    run.start();
    ASSERT_TRUE(zt::eventually([&] { return (caught_signals(run.process.pid) & kSigtermBit) != 0; }, 60000))
        << "the shell never took over its termination signals";
    ASSERT_EQ(::kill(run.process.pid, c.signal), 0);
    EXPECT_EQ(run.process.wait_exit(60s), c.code);
    run.log_output.check(run.started, "zelvo-desktop");
    if (c.signal == SIGTERM) {
      const std::string log = zt::read_file(run.log());
      EXPECT_NE(log.find("Received Unix termination signal SIGTERM (15)"), std::string::npos) << log;
      EXPECT_NE(log.find("Ignoring invalid close-to-tray preference " + (run.config() / "close-to-tray-v1").string()),
                std::string::npos)
          << log;
    }
  }
}

TEST(AppGui, ResetLayoutLeavesTheWindowAtTheDefaultSizeResizableAndCentred) {
  WindowManager wm;
  ASSERT_TRUE(wm.up) << "the window manager did not start";
  zt::TempDir tmp;
  const fs::path reports = tmp / "reports";
  EXPECT_EQ(zt::run_in_child([&] {
              zt::ShellHost host;
              host.report_file = reports;
              host.main_js = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
await z.invoke("plugin:window|show");
await z.invoke("plugin:window|set_resizable", { value: true });
const maximized = await z.invoke("test_maximize");
const before = await z.invoke("test_window_state");
let reply;
try { reply = await z.invoke("reset_app_window_layout_initialized"); } catch (e) { reply = "error: " + e; }
const settled = (s) => !s.maximized && s.width === 760 && s.height === 560 &&
  Math.abs(s.x - (s.wx + (s.ww - 760) / 2)) <= 2 && Math.abs(s.y - (s.wy + (s.wh - 560) / 2)) <= 2;
let after = await z.invoke("test_window_state");
for (let i = 0; i < 100 && !settled(after); i++) { await sleep(50); after = await z.invoke("test_window_state"); }
const restored = await z.invoke("take_native_layout_restored");
await z.invoke("test_report", { name: "result", value: { maximized, before, reply, after, restored } });
await z.invoke("test_quit");
)JS";
              // Nothing runs: the quit asks nothing and exits with 0.
              EXPECT_EQ(host.run(), 0);
            }),
            0);
  const auto r = zt::read_reports(reports);
  ASSERT_FALSE(r.empty()) << "the page reported nothing";
  const auto result = nlohmann::json::parse(r.back().second);
  EXPECT_EQ(result["maximized"], true) << "the window manager did not maximize the window: " << result.dump();
  EXPECT_EQ(result["before"]["maximized"], true) << result.dump();
  EXPECT_EQ(result["reply"], nullptr) << result.dump();
  const auto& after = result["after"];
  EXPECT_EQ(after["maximized"], false) << result.dump();
  EXPECT_EQ(after["resizable"], true) << result.dump();
  EXPECT_EQ(after["width"], 760) << result.dump();
  EXPECT_EQ(after["height"], 560) << result.dump();
  EXPECT_LE(std::abs(after["x"].get<int>() - (after["wx"].get<int>() + (after["ww"].get<int>() - 760) / 2)), 2)
      << result.dump();
  EXPECT_LE(std::abs(after["y"].get<int>() - (after["wy"].get<int>() + (after["wh"].get<int>() - 560) / 2)), 2)
      << result.dump();
  EXPECT_EQ(result["restored"], false);
}

// A save chunk over its limit is refused with the command's own text before
// the shell copies it. Sent without its token: had the body run, it would
// have answered that the token is missing, as the chunk at the limit does.
TEST(AppGui, ASaveChunkOverItsLimitIsRefusedWithItsOwnTextBeforeTheBodyRuns) {
  zt::TempDir tmp;
  const fs::path reports = tmp / "reports";
  EXPECT_EQ(zt::run_in_child([&] {
              zt::ShellHost host;
              host.report_file = reports;
              host.main_js = R"JS(
const settle = (p) => p.then((ok) => ({ ok }), (e) => ({ err: typeof e === "string" ? e : "not a text: " + e }));
const over = await settle(z.invoke("append_native_file_save_chunk", new Uint8Array(8388609)));
const atLimit = await settle(z.invoke("append_native_file_save_chunk", new Uint8Array(8388608)));
await z.invoke("test_report", { name: "result", value: { over, atLimit } });
await z.invoke("test_quit");
)JS";
              EXPECT_EQ(host.run(), 0);
            }),
            0);
  const auto r = zt::read_reports(reports);
  ASSERT_FALSE(r.empty()) << "the page reported nothing";
  const auto result = nlohmann::json::parse(r.back().second);
  EXPECT_EQ(result["over"], nlohmann::json({{"err", "Native export chunk is too large."}})) << result.dump();
  EXPECT_EQ(result["atLimit"], nlohmann::json({{"err", "Native export token is missing."}})) << result.dump();
}

TEST(AppGui, QuitWhileDownloadsRunAsksFirstEscapeKeepsTheShellAcceptingQuits) {
  WindowManager wm;
  zt::TempDir tmp;
  const fs::path reports = tmp / "reports";
  Process host;
  std::fflush(nullptr);
  host.pid = ::fork();
  if (host.pid == 0) {
    zt::ShellHost shell;
    shell.report_file = reports;
    shell.main_js = R"JS(
await z.invoke("set_renderer_activity", { kind: "downloads", active: true });
await z.invoke("plugin:window|show");
await z.invoke("test_report", { name: "ready" });
)JS";
    const int code = shell.run();
    std::fflush(nullptr);
    // A warning or critical in the shell fails the test like any other fault.
    _exit(::testing::Test::HasFailure() ? 99 : code);
  }
  ASSERT_TRUE(zt::eventually([&] { return !zt::read_reports(reports).empty(); }, 60000)) << "the page never got ready";
  const auto main = wait_window("Zelvo test");
  ASSERT_TRUE(main);

  // The window's close button while downloads run: the warning, and Escape
  // keeps everything as it was.
  send_close(*main);
  auto dialog = wait_window("Downloads in progress");
  ASSERT_TRUE(dialog) << "no warning appeared";
  zt::sh("xdotool windowactivate --sync " + std::to_string(*dialog) + " key --clearmodifiers Escape");
  EXPECT_TRUE(zt::eventually([&] { return !find_window("Downloads in progress"); }, 15000)) << "Escape did not close it";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(host.running()) << "the shell quit although the user kept it";
  EXPECT_TRUE(window_viewable(*main)) << "a kept quit hid the window";

  // Asked again from the start; this time the user goes ahead.
  send_close(*main);
  dialog = wait_window("Downloads in progress");
  ASSERT_TRUE(dialog) << "the second quit asked nothing";
  zt::sh("xdotool windowactivate --sync " + std::to_string(*dialog) + " key --clearmodifiers Tab Return");
  EXPECT_EQ(host.wait_exit(60s), 0);
}
