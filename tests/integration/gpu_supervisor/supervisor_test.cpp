// The GPU crash supervisor with a real child process: the one CPU relaunch,
// the crash marker, signals passed on, how it ends, its log, and a restart
// in place of its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "gpu_rendering/gpu_rendering.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"

using namespace zelvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kDriver = ZELVO_GPU_SUPERVISOR_DRIVER;

// How long a driver gets to end and a child to report ready. The fake app is
// a large sanitizer build that takes about a second to start on an idle
// machine; an overloaded one made that tens of seconds.
constexpr auto kFinishWait = 180s;
constexpr int kReadyWaitMs = 120000;

std::string field(const std::string& run, const std::string& key) {
  const auto at = run.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return run.substr(start, run.find(' ', start) - start);
}

class SupervisorWorld {
 public:
  SupervisorWorld() { fs::create_directories(tmp / "logs"); }
  // A test that stopped early leaves neither a driver nor its paused child
  // behind to hold the test's output open.
  ~SupervisorWorld() {
    for (const pid_t group : driver_groups) (void)::kill(-group, SIGKILL);
    for (const auto& run : runs()) {
      const pid_t group = static_cast<pid_t>(std::atoi(field(run, "pgid").c_str()));
      if (group > 1) (void)::kill(-group, SIGKILL);
    }
  }

  // Starts the driver in a process group of its own, as a terminal would.
  spawn::Child start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    spawn::ChildCommand command(kDriver);
    command.arg(tmp.path().string()).args(args);
    command.set_env("ZT_GPU_LOG", log_path().string()).set_env("ZT_GPU_CONFIG", config().string());
    for (const auto& [k, v] : env) command.set_env(k, v);
    command.new_process_group();
    auto child = spawn::spawn(command);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    driver_groups.push_back(child->pid());
    return std::move(child).value();
  }

  // The driver's raw wait status.
  int finish(spawn::Child& driver) {
    auto status = driver.wait_timeout(kFinishWait);
    if (!status.ok() || !*status) {
      (void)driver.signal_group(SIGKILL);
      ADD_FAILURE() << "the supervisor did not end";
      return -1;
    }
    std::erase(driver_groups, driver.pid());
    return (*status)->raw();
  }

  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    if (!fs::exists(tmp / "record")) return lines;
    std::istringstream in(zt::read_file(tmp / "record"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string record_text() const {
    std::string text = "record:\n";
    for (const auto& l : record()) text += l + "\n";
    return text;
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& l : record())
      if (l.rfind("run ", 0) == 0) out.push_back(l);
    return out;
  }
  bool recorded(const std::string& line) const {
    for (const auto& l : record())
      if (l == line) return true;
    return false;
  }
  bool wait_for_ready(std::size_t count = 1) const {
    return zt::eventually(
        [&] {
          std::size_t n = 0;
          for (const auto& l : record()) n += l == "ready" ? 1 : 0;
          return n >= count;
        },
        kReadyWaitMs);
  }
  std::string log() const { return fs::exists(log_path()) ? zt::read_file(log_path()) : ""; }
  fs::path log_path() const { return tmp / "logs" / "tauri.log"; }
  fs::path config() const { return tmp / "config"; }
  fs::path marker() const { return config() / gpu_rendering::kUnsafeMarkerFile; }

  zt::TempDir tmp;
  std::vector<pid_t> driver_groups;
};

bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool killed_by(int status, int signal) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal; }

constexpr const char* kMarker = "webkit=2.56.0\nnvidia=none\nsession=wayland\nreason=error71\n";

}  // namespace

TEST(GpuSupervisorRun, RelaunchesOnceWithCpuRenderingAfterAnEarlyProtocolError) {
  struct Case {
    const char* name;
    std::string first, second;
    bool hidden;
    int exit_code;
    bool relaunched;
    const char* relaunch_hidden;
  };
  const Case cases[] = {
      {"error before the window: relaunch keeps --hidden", "E,exit=1", "exit=0", true, 0, true, "yes"},
      {"error after the window was shown: relaunch without --hidden", "S,E,exit=1", "exit=0", true, 0, true, "no"},
      {"exit 1 without the error: no relaunch", "S,exit=1", "exit=0", false, 1, false, ""},
      {"error after ready: no relaunch", "S,R,E,exit=1", "exit=0", true, 1, false, ""},
      {"ready after the error: no relaunch", "E,R,exit=1", "exit=0", true, 1, false, ""},
      {"another exit code: no relaunch", "E,exit=2", "exit=0", true, 2, false, ""},
      {"the relaunch crashes too: never a third run", "E,exit=1", "E,exit=1", false, 1, true, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorWorld w;
    std::vector<std::string> args = {c.first, c.second};
    if (c.hidden) args.push_back("--hidden");
    auto driver = w.start(args);
    EXPECT_TRUE(exited_with(w.finish(driver), c.exit_code));

    const auto runs = w.runs();
    ASSERT_EQ(runs.size(), c.relaunched ? 2u : 1u);
    EXPECT_EQ(field(runs[0], "fallback"), "none");
    EXPECT_EQ(field(runs[0], "supervised"), "yes");
    EXPECT_EQ(field(runs[0], "hidden"), c.hidden ? "yes" : "no");
    const std::string log = w.log();
    if (c.relaunched) {
      EXPECT_EQ(field(runs[1], "fallback"), "error71");
      EXPECT_EQ(field(runs[1], "attempt"), "2");
      EXPECT_EQ(field(runs[1], "hidden"), c.relaunch_hidden);
      EXPECT_EQ(zt::read_file(w.marker()), kMarker);
      EXPECT_NE(log.find("[gpu-supervisor] GPU supervisor: the app exited with Wayland Error 71 before its window "
                         "was ready\n[gpu-supervisor] GPU supervisor: GPU rendering marked unsafe on this host; "
                         "relaunching with CPU rendering\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("[gpu-supervisor] GPU supervisor: CPU relaunch exited with code " +
                         std::to_string(c.exit_code) + "\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_FALSE(fs::exists(w.marker()));
      EXPECT_EQ(log.find("relaunch"), std::string::npos) << log;
    }
    // The plan's notices come first, every line under the prefix.
    EXPECT_EQ(log.rfind("[gpu-supervisor] GPU rendering fallback flag cleared: session=x11 -> session=wayland\n", 0), 0u)
        << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[gpu-supervisor] ", 0), 0u) << line;
  }
}

TEST(GpuSupervisorRun, MarkerThatCannotBeWrittenStillRelaunches) {
  SupervisorWorld w;
  zt::write_file(w.config(), "a file where the folder goes");
  auto driver = w.start({"E,exit=1", "exit=0"});
  EXPECT_TRUE(exited_with(w.finish(driver), 0));
  EXPECT_EQ(w.runs().size(), 2u);
  EXPECT_NE(w.log().find("[gpu-supervisor] Could not save the GPU rendering fallback flag: "), std::string::npos)
      << w.log();
}

TEST(GpuSupervisorRun, FirstTermAsksTheChildToStopInOrder) {
  SupervisorWorld w;
  auto driver = w.start({"reader,ready,pause", "exit=0"});
  ASSERT_TRUE(w.wait_for_ready());
  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(w.finish(driver), 143));
  EXPECT_TRUE(w.recorded("stop")) << "the child heard \"T\" and ended itself with 143";
  EXPECT_EQ(w.runs().size(), 1u);
}

TEST(GpuSupervisorRun, TermAfterAnotherSignalGoesToTheChildDirectly) {
  SupervisorWorld w;
  auto driver = w.start({"trap-sigint,reader,ready,pause", "exit=0"});
  ASSERT_TRUE(w.wait_for_ready());
  ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
  ASSERT_TRUE(zt::eventually([&] { return w.recorded("sigint"); }, kReadyWaitMs));
  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  // The child died of the SIGTERM itself; the supervisor raises it again.
  EXPECT_TRUE(killed_by(w.finish(driver), SIGTERM));
  EXPECT_FALSE(w.recorded("stop"));
}

TEST(GpuSupervisorRun, SignalBeforeTheChildStarts) {
  SupervisorWorld w;
  auto driver = w.start({"exit=0", "exit=0"}, {{"ZT_GPU_STOP_FIRST", "1"}});
  EXPECT_TRUE(exited_with(w.finish(driver), 143));
  EXPECT_TRUE(w.runs().empty());
  EXPECT_NE(w.log().find("[gpu-supervisor] GPU supervisor: asked to stop before the app started\n"), std::string::npos);
}

TEST(GpuSupervisorRun, ChildKilledBySegvEndsTheSupervisorTheSameWay) {
  SupervisorWorld w;
  auto driver = w.start({"segv", "exit=0"});
  EXPECT_TRUE(killed_by(w.finish(driver), SIGSEGV));
  EXPECT_EQ(w.runs().size(), 1u);
}

TEST(GpuSupervisorRun, CtrlCToTheGroupReachesTheChildOnce) {
  struct Case {
    const char* name;
    const char* actions;
    bool held;
  };
  // The second row makes the child test its count before the signal comes
  // and wait only after it is pending: a wait that could lose the signal
  // would hang there every time, not once in many loaded runs.
  const Case cases[] = {
      {"the child waits at once", "count-sigint", false},
      {"the signal lands between the child's test and its wait", "hold-sigint,count-sigint", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorWorld w;
    auto driver = w.start({c.actions, "exit=0"});
    ASSERT_TRUE(w.wait_for_ready());
    const auto runs = w.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(field(runs[0], "pgid"), std::to_string(driver.pid())) << "the child has a process group of its own";
    // What a terminal does on Ctrl-C: the foreground group gets SIGINT.
    ASSERT_TRUE(driver.signal_group(SIGINT).ok());
    // "sigint" without "sigints=1" in the record is a wait in the child that
    // lost the signal; no "sigint" at all is the supervisor's forwarding.
    EXPECT_TRUE(exited_with(w.finish(driver), 130)) << w.record_text();
    EXPECT_TRUE(w.recorded("sigints=1")) << w.record_text();
    EXPECT_EQ(w.recorded("held"), c.held) << w.record_text();
  }
}

TEST(GpuSupervisorRun, ChildThatCannotStartLeavesAnUnsupervisedStart) {
  SupervisorWorld w;
  auto driver = w.start({"exit=0", "exit=0"}, {{"ZT_GPU_CHILD", (w.tmp / "missing").string()}});
  EXPECT_TRUE(exited_with(w.finish(driver), 42));
  EXPECT_NE(w.log().find("[gpu-supervisor] GPU rendering supervisor could not start the app (No such file or "
                         "directory (os error 2)); running unsupervised\n"),
            std::string::npos)
      << w.log();
}

TEST(GpuSupervisorRun, RestartInPlaceStaysTheSameSupervisorsChild) {
  // The app restarts itself in place (same pid) to apply a new GPU setting:
  // the new image must still be this supervisor's child, on the same
  // channel, and must not supervise a child of its own.
  SupervisorWorld w;
  auto driver = w.start({"restart-once,reader,ready,pause", "exit=0"});
  ASSERT_TRUE(w.wait_for_ready());
  const auto runs = w.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(field(runs[0], "pid"), field(runs[1], "pid"));
  EXPECT_EQ(field(runs[1], "supervised"), "yes");
  EXPECT_EQ(field(runs[1], "attempt"), "1");
  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(w.finish(driver), 143));
  EXPECT_TRUE(w.recorded("stop")) << "the supervisor's \"T\" reached the new image";
}
