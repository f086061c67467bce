// The GPU-rendering commands as the page calls them, start-up's GPU steps
// and lines, and the notices a supervised app sends its supervisor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "fake_renderer_host.hpp"
#include "gpu_rendering/commands.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "main/command_registry.hpp"
#include "main/gpu_startup.hpp"
#include "main/preferences.hpp"

using namespace zelvo;
using gpu_rendering::GpuRendering;
using gpu_rendering::LaunchState;
namespace fs = std::filesystem;

namespace {
// Keeps the text and drops level and target, so whole launches can be compared as one ordered
// list.
std::vector<std::string> messages(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) out.push_back(r.message);
  return out;
}

// Built on the first call and then shared by the tests here. It is const; what differs between
// tests, such as the LaunchState, is managed in each fixture's own app state.
const framework::CommandTable& table() {
  static const framework::CommandTable t = startup::build_command_table();
  return t;
}

// Builds the reply expected from both GPU commands. Without old_webkit the warning is a bare JSON
// null, otherwise a quoted string; envOverride and oldDriverWarning are fixed at null, so a case
// that needs them has to spell out its own text.
std::string status_text(const char* setting, bool restart, bool fallback_active,
                        const char* old_webkit = nullptr) {
  // Doubled braces are fmt's escape for a literal brace, and the bools print as true and false,
  // which is also their JSON form.
  return fmt::format(
      R"({{"setting":"{}","configurable":true,"restartRequired":{},"fallbackActive":{},"envOverride":null,)"
      R"("oldWebkitWarning":{},"oldDriverWarning":null}})",
      setting, restart, fallback_active, old_webkit ? fmt::format("\"{}\"", old_webkit) : "null");
}

// This process's end of a supervisor channel, and the supervisor's end.
struct Supervised {
  // Stays -1 if the socket pair cannot be made; drain then reads nothing, and a test that expects
  // a byte fails on the empty string.
  int supervisor = -1;
  // Must be constructed before the code under test sends anything. It sets the channel for the
  // whole process, which is why the tests using it run inside zt::run_in_child.
  Supervised() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    linux_gpu_supervisor::set_channel(fds[0]);
    supervisor = fds[1];
  }
  // Returns what has arrived so far without waiting: MSG_DONTWAIT makes recv return -1 once the
  // socket is empty, which ends the loop. Bytes returned once are gone, so a later call shows just
  // what was sent in between.
  std::string drain() const {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(supervisor, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};
}  // namespace

// Follows the setting from no file at all, through off, and back to auto. The launch state stays
// at its defaults, so restartRequired turns true when the saved value departs from the launched
// one and false again when it returns.
TEST(GpuRenderingCommands, RepliesAndTheSavedFile) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<LaunchState>());
  EXPECT_EQ(f.call(table(), "get_gpu_rendering").text, status_text("auto", false, false));

  log::Capture logs;
  const auto off = f.call(table(), "set_gpu_rendering", {{"value", "off"}});
  ASSERT_TRUE(off.ok) << off.text;
  // Spelled out rather than made with status_text, so the exact reply is pinned once without
  // relying on the helper.
  EXPECT_EQ(off.text,
            R"({"setting":"off","configurable":true,"restartRequired":true,"fallbackActive":false,)"
            R"("envOverride":null,"oldWebkitWarning":null,"oldDriverWarning":null})");
  EXPECT_EQ(zt::read_file(f.config() / "gpu-rendering-v1"), "off\n");
  EXPECT_TRUE(logs.contains(log::Level::Info, "GPU rendering setting saved: off"));
  EXPECT_FALSE(logs.any_contains("fallback flag cleared")) << "there was no marker to delete";
  EXPECT_EQ(f.call(table(), "get_gpu_rendering").text, status_text("off", true, false));
  EXPECT_EQ(f.call(table(), "set_gpu_rendering", {{"value", "auto"}}).text, status_text("auto", false, false));
}

// Saving the value that is already saved still has an effect after a crash fallback: the marker
// file goes, fallbackActive turns false and restartRequired turns true, although the setting is on
// before and after.
TEST(GpuRenderingCommands, SavingClearsTheCrashFallback) {
  zt::AppFixture f;
  // The test keeps its own pointer to the managed object, so that it can see the command's change
  // to fallback_cleared at the end.
  auto launch = std::make_shared<LaunchState>();
  launch->fallback = true;
  launch->launched_setting = GpuRendering::On;
  launch->old_webkit_warning = "2.54.1";
  f.app.state().manage(launch);
  zt::write_file(f.config() / "gpu-rendering-v1", "on\n");
  zt::write_file(f.config() / "gpu-rendering-unsafe-v1", "webkit=2.54.1\nnvidia=none\nsession=wayland\nreason=error71\n");
  // The running process is already on the fallback with its launched setting unchanged, so no
  // restart is asked for yet.
  EXPECT_EQ(f.call(table(), "get_gpu_rendering").text, status_text("on", false, true, "2.54.1"));

  log::Capture logs;
  EXPECT_EQ(f.call(table(), "set_gpu_rendering", {{"value", "on"}}).text, status_text("on", true, false, "2.54.1"));
  EXPECT_FALSE(fs::exists(f.config() / "gpu-rendering-unsafe-v1"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "GPU rendering fallback flag cleared: setting set to on"));
  EXPECT_TRUE(launch->fallback_cleared);
}

// Goes from bad arguments (unknown word, wrong type, missing key) to failures of the disk and of
// the folder lookup. The argument cases come first, while the configuration path is still free.
TEST(GpuRenderingCommands, Failures) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<LaunchState>());
  EXPECT_EQ(f.call(table(), "set_gpu_rendering", {{"value", "maybe"}}).text,
            "invalid args `value` for command `set_gpu_rendering`: unknown variant `maybe`, expected one of `auto`, "
            "`on`, `off`");
  EXPECT_EQ(f.call(table(), "set_gpu_rendering", {{"value", true}}).text,
            "invalid args `value` for command `set_gpu_rendering`: invalid type: boolean `true`, expected one of "
            "`auto`, `on`, `off`");
  EXPECT_EQ(f.call(table(), "set_gpu_rendering").text,
            "invalid args `value` for command `set_gpu_rendering`: command set_gpu_rendering missing required key value");

  // A file where the folder should be: nothing is saved.
  fs::create_directories(f.config().parent_path());
  zt::write_file(f.config(), "");
  const auto failed = f.call(table(), "set_gpu_rendering", {{"value", "on"}});
  EXPECT_FALSE(failed.ok);
  // rfind with position 0 tests for a prefix. The system's own reason follows the colon and is
  // left open.
  EXPECT_EQ(failed.text.rfind("Failed to save GPU rendering setting " + (f.config() / "gpu-rendering-v1").string() + ": ", 0),
            0u)
      << failed.text;
  // A failed save must not count as clearing the fallback, or the page would be told to restart
  // for a setting that was never stored.
  EXPECT_FALSE(f.app.state().get<LaunchState>()->fallback_cleared);

  f.shell->dir.reset();
  const auto unknown = f.call(table(), "get_gpu_rendering");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text.rfind("Could not determine app configuration directory: ", 0), 0u) << unknown.text;
}

// Compares the whole list of messages, so a missing, extra or reordered line fails. The first half
// shows that a start with nothing to report logs just the summary line.
TEST(GpuRenderingStartup, LogLinesOfTheLaunch) {
  startup::GpuStart start;
  start.report.webkit_version = {2, 50, 0};
  log::Capture logs;
  startup::log_gpu_rendering_start(start);
  EXPECT_EQ(messages(logs), (std::vector<std::string>{"GPU rendering: setting=auto path=default-or-cpu reason=WebKit "
                                                       "defaults webkit=2.50.0 env_override=none flag=false "
                                                       "supervised=false"}));

  // NVIDIA, X11, WebKit 2.50, driver 550, auto.
  zt::FakeRendererHost host;
  host.nvidia = zt::kNvidia550;
  host.vars = {{"DISPLAY", ":0"}};
  host.path_sockets = {"/tmp/.X11-unix/X0"};
  start = startup::start_gpu_rendering({}, std::nullopt, host, {"zelvo-desktop"});
  // The notice and the fallback reason are put in by hand after planning, to show where they land:
  // after the driver line and before the summary, which comes last.
  start.notices.push_back("a notice of the plan");
  start.fallback = "error71";
  // Drops the summary line of the first half, which would otherwise lead the next comparison.
  logs.clear();
  startup::log_gpu_rendering_start(start);
  EXPECT_EQ(messages(logs),
            (std::vector<std::string>{
                "NVIDIA driver loaded (no Wayland session); set WEBKIT_DMABUF_RENDERER_FORCE_SHM=1 "
                "WEBKIT_FORCE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 for WebKitGTK compatibility",
                "a notice of the plan", "GPU rendering fell back to the CPU path after a launch crash (error71)",
                "GPU rendering: setting=auto path=default-or-cpu reason=NVIDIA driver loaded (no Wayland session) "
                "webkit=2.50.0 env_override=none flag=false supervised=false"}));
  EXPECT_EQ(startup::launch_state(start)->old_driver_warning, std::optional<std::string>("550"));
}

TEST(GpuRenderingStartup, SupervisedChildReadsTheSettingAndNeverSupervises) {
  // The child reports through its exit code: 7 when the checks passed, 1 when one failed. 0 cannot
  // stand for success here, since that is the code a process that wrongly went on to supervise
  // would end with.
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir dir;
              zt::write_file(dir / "gpu-rendering-v1", "on\n");
              int fds[2];
              ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
              // NVIDIA on Wayland with the setting on: the plan keeps the GPU
              // path, which would make an unsupervised process supervise.
              zt::FakeRendererHost host;
              host.nvidia = zt::kNvidia550;
              host.vars = {{"XDG_RUNTIME_DIR", "/run/user/1"}};
              host.path_sockets = {"/run/user/1/wayland-0"};
              // Were it to supervise, its child (this test program, running
              // no test) would end it with 0.
              const auto start = startup::start_gpu_rendering({fds[0], std::nullopt}, dir.path(), host,
                                                              {"zelvo-desktop", "--gtest_filter=None"});
              EXPECT_TRUE(start.supervised);
              EXPECT_EQ(start.setting, GpuRendering::On);
              EXPECT_TRUE(start.report.gpu_reason);
              EXPECT_TRUE(start.report.wayland_session);
              // Passing the descriptor in is enough: start_gpu_rendering itself makes it the
              // process's channel, without a set_channel call by the test.
              EXPECT_EQ(linux_gpu_supervisor::channel(), std::optional<int>(fds[0]));
              EXPECT_EQ(startup::launch_state(start)->launched_setting, GpuRendering::On);
              // _Exit need not flush stdio buffers, so without this the messages of failed checks
              // could be lost.
              std::fflush(nullptr);
              std::_Exit(::testing::Test::HasFailure() ? 1 : 7);
            }),
            7);
}

// "S" goes out at the first renderer_ready, although show_main_window has not been called by the
// test. The second show and the second renderer_ready must add nothing at once.
TEST(GpuSupervisedApp, RendererReadySendsShownThenReadyOnce) {
  EXPECT_EQ(zt::run_in_child([] {
              Supervised s;
              zt::AppFixture f;
              EXPECT_EQ(f.call(table(), "renderer_ready").text, "null");
              EXPECT_EQ(s.drain(), "S");
              startup::show_main_window(f.app);
              EXPECT_EQ(f.call(table(), "renderer_ready").text, "null");
              // The first "S" is already drained, so a second one sent by the two calls above
              // would turn up here and break the comparison with "R".
              std::string later;
              // Polls until something arrives, for up to 10 seconds, which leaves ample room for a
              // notice that is due after 2.
              EXPECT_TRUE(zt::eventually(
                  [&] {
                    later += s.drain();
                    return !later.empty();
                  },
                  10000));
              EXPECT_EQ(later, "R") << "2 s after the first show, and only once";
            }),
            0);
}

TEST(GpuSupervisedApp, ShowMainWindowSendsShown) {
  EXPECT_EQ(zt::run_in_child([] {
              Supervised s;
              zt::AppFixture f;
              startup::show_main_window(f.app);
              EXPECT_EQ(f.shell->calls(), std::vector<std::string>{"show"});
              EXPECT_EQ(s.drain(), "S");
            }),
            0);
}

// The notice is tied to the decision itself: with the marker present, decide_launched_hidden sends
// "S" as it turns a hidden start into a visible one. The two calls before the marker is written
// cover a start that stays hidden and one that was never hidden.
TEST(GpuSupervisedApp, RelaunchMarkerThatShowsAHiddenLaunchSendsShown) {
  EXPECT_EQ(zt::run_in_child([] {
              Supervised s;
              zt::TempDir dir;
              const std::vector<std::string> hidden = {"zelvo-desktop", "--hidden"};
              EXPECT_TRUE(startup::decide_launched_hidden(dir.path(), hidden));
              EXPECT_FALSE(startup::decide_launched_hidden(dir.path(), {"zelvo-desktop"}));
              EXPECT_EQ(s.drain(), "") << "no relaunch marker, or not a hidden start";
              ASSERT_TRUE(startup::mark_in_app_relaunch_at(dir.path(), hidden).ok());
              EXPECT_FALSE(startup::decide_launched_hidden(dir.path(), hidden));
              EXPECT_EQ(s.drain(), "S");
            }),
            0);
}
