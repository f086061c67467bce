// The supervised child's side: the protocol-error rule, the GDK log hook,
// the window-shown notices, the control reader and what a restart in place
// carries over; and the supervisor's pure pieces.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/exec_self.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "linux_gpu_supervisor/supervisor.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::linux_gpu_supervisor;

namespace {

// A connected pair: `child` becomes this process's channel, `supervisor`
// is read by the test.
struct ChannelPair {
  // Stays -1 if the pair cannot be made, which the GDK test checks before use. The struct closes
  // neither end, because set_channel may close the child end itself and a second close could hit a
  // reused number.
  int child = -1;
  int supervisor = -1;
  ChannelPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      child = fds[0];
      supervisor = fds[1];
    }
  }
  // What arrived so far, without waiting.
  std::string drain() const {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(supervisor, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // recv ends the loop with -1 when nothing is waiting and with 0 when the other side has
    // closed, so both give what was read so far.
    return out;
  }
};

}  // namespace

TEST(GpuSupervisorChild, ProtocolErrorMessages) {
  // In the dispatching form the number 71 decides and not the words in brackets, which are
  // translated. In the other two forms the message must start with the known text, and what
  // follows the colon must be "Protocol error" once trimmed, so ", retrying" or words in front
  // rule it out.
  const std::pair<const char*, bool> cases[] = {
      {"Error 71 (Protocol error) dispatching to Wayland display.", true},
      {"Error 71 (Protokollfehler) dispatching to Wayland display.", true},
      {"Error 71 (Protocol error) dispatching", false},
      {"Error 32 (Broken pipe) dispatching to Wayland display.", false},
      {"Error flushing display: Protocol error", true},
      {"Error reading events from display:  Protocol error \n", true},
      {"Error reading events from display: Broken pipe", false},
      {"Error flushing display: Protocol error, retrying", false},
      {"Lost connection: Error flushing display: Protocol error", false},
      {"", false},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(is_wayland_protocol_error(message), expected) << message;
}

TEST(GpuSupervisorChild, GdkHookReportsProtocolErrorsOfGdkOnly) {
  // The channel and the hook belong to the whole process, so each such test runs in a child
  // process and leaves the others untouched.
  EXPECT_EQ(zt::run_in_child([] {
              ChannelPair pair;
              ASSERT_GE(pair.child, 0);
              set_channel(pair.child);
              install_gdk_hook();
              install_gdk_hook();  // once per process; a second call changes nothing

              // Each of these two lines meets one half of the rule: the right text from the wrong
              // domain, then the right domain with a harmless text.
              g_log("Gtk", G_LOG_LEVEL_MESSAGE, "Error 71 (Protocol error) dispatching to Wayland display.");
              g_log("Gdk", G_LOG_LEVEL_MESSAGE, "Window shown");
              EXPECT_EQ(pair.drain(), "") << "another domain, or another message";

              g_log("Gdk", G_LOG_LEVEL_MESSAGE, "Error 71 (Protocol error) dispatching to Wayland display.");
              // Asks for at least one E, while the structured record below must give exactly one.
              EXPECT_NE(pair.drain().find('E'), std::string::npos) << "a Gdk message";

              // g_log_structured goes to GLib's writer function without passing the g_log
              // handlers, so this way in needs its own check.
              g_log_structured("Gdk", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", "Error flushing display: Protocol error");
              EXPECT_EQ(pair.drain(), "E") << "a structured Gdk record";
              g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", "Error flushing display: Protocol error");
              EXPECT_EQ(pair.drain(), "");
            }),
            0);
}

TEST(GpuSupervisorChild, WindowShownOnceThenReady) {
  EXPECT_EQ(zt::run_in_child([] {
              ChannelPair pair;
              // Called before there is a channel, this must not use up the single notice: the call
              // after set_channel still has to send S.
              note_window_shown({.ready_delay = std::chrono::milliseconds(50)});
              EXPECT_EQ(pair.drain(), "") << "no channel, nobody to tell";

              set_channel(pair.child);
              note_window_shown({.ready_delay = std::chrono::milliseconds(300)});
              // With no delay, a second notice would show up almost at once, either next to the S
              // or as an extra R below.
              note_window_shown({.ready_delay = std::chrono::milliseconds(0)});
              EXPECT_EQ(pair.drain(), "S") << "ready only after the delay, and once";
              std::string seen;
              EXPECT_TRUE(zt::eventually([&] {
                seen += pair.drain();
                return seen == "R";
              }));
              // Leaves time for a late second R to arrive before the channel is read again.
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              EXPECT_EQ(pair.drain(), "");
            }),
            0);
}

TEST(GpuSupervisorChild, ControlReaderStopsOnceOnStopOrEnd) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    // Calls expected before the test closes its own end; rows that keep it open are checked again
    // after that.
    int expected_calls;
  };
  const Case cases[] = {
      {"stop request among other bytes", "xxTxT", false, 1},
      {"stop request, then the supervisor goes", "T", true, 1},
      {"the supervisor goes without a word", "", true, 1},
      {"other bytes only", "SRE", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The reader calls back from another thread and may still do so after this row has ended, so
    // the count is atomic and the callback holds its own share of it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(start_control_reader(fds[0], [calls] { ++*calls; }));
    ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close_after) ::close(fds[1]);
    if (c.expected_calls) {
      EXPECT_TRUE(zt::eventually([&] { return *calls == c.expected_calls; }));
    }
    // "xxTxT" holds two stop requests, so a second call would show up in this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*calls, c.expected_calls);
    if (!c.close_after) {
      ::close(fds[1]);
      // The end of the stream after a stop request runs nothing more.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // For "SRE" nothing has run so far, and the end of the stream is then the stop itself, which
      // makes one call.
      EXPECT_EQ(*calls, c.expected_calls ? c.expected_calls : 1);
    }
  }
}

TEST(GpuSupervisorChild, RestartCarriesTheChannel) {
  EXPECT_EQ(zt::run_in_child([] {
              EXPECT_TRUE(restart_carry().fds.empty());
              EXPECT_TRUE(restart_carry().env.empty());
              ChannelPair pair;
              set_channel(pair.child);
              // A second channel is refused and closed.
              ChannelPair other;
              set_channel(other.child);
              EXPECT_EQ(channel(), std::optional<int>(pair.child));
              // F_GETFD fails on a closed descriptor, which shows that the refused one was really
              // closed.
              EXPECT_EQ(::fcntl(other.child, F_GETFD), -1);

              const auto carry = restart_carry();
              // The sockets are made close-on-exec, so the descriptor has to be listed to survive
              // a restart in place, and the variable tells the new program its number.
              EXPECT_EQ(carry.fds, std::vector<int>{pair.child});
              ASSERT_EQ(carry.env.size(), 1u);
              EXPECT_EQ(carry.env[0].first, "ZELVO_GPU_SUPERVISOR_FD");
              EXPECT_EQ(carry.env[0].second, std::to_string(pair.child));
            }),
            0);

  std::string a = "A=1", b = "ZELVO_GPU_SUPERVISOR_FD=9", c = "B==x";
  char* env[] = {a.data(), b.data(), c.data(), nullptr};
  // The carried value replaces the inherited one: the entry with 9 is dropped and the one with 5
  // goes to the end. "B==x" must come through whole, as only its first equals sign ends the name.
  EXPECT_EQ(framework::exec_environment(env, {{}, {{"ZELVO_GPU_SUPERVISOR_FD", "5"}}}),
            (std::vector<std::string>{"A=1", "B==x", "ZELVO_GPU_SUPERVISOR_FD=5"}));
  EXPECT_EQ(framework::exec_environment(env, {}), (std::vector<std::string>{"A=1", "ZELVO_GPU_SUPERVISOR_FD=9", "B==x"}));
}

TEST(GpuSupervisor, WhoSupervises) {
  // Only an unsupervised process on the GPU path of a Wayland session with
  // a known configuration folder.
  EXPECT_TRUE(should_supervise(false, true, true, true));
  // Each of these lines changes one argument of the accepted call above, so each condition is
  // shown to be needed by itself.
  EXPECT_FALSE(should_supervise(true, true, true, true)) << "a supervised child never supervises";
  EXPECT_FALSE(should_supervise(false, false, true, true));
  EXPECT_FALSE(should_supervise(false, true, false, true));
  EXPECT_FALSE(should_supervise(false, true, true, false));
}

TEST(GpuSupervisor, ChildCommandAndStatusTexts) {
  const std::vector<std::string> argv = {"zelvo", "--hidden", "zelvo://run?x", "--hidden"};
  auto first = app_command("/usr/bin/zelvo-desktop", argv, false, false);
  // The path says what to run, while the first argument keeps the name the user's call had.
  EXPECT_EQ(first.argument0(), std::optional<std::string>("zelvo"));
  EXPECT_EQ(first.arguments(), (std::vector<std::string>{"--hidden", "zelvo://run?x", "--hidden"}));
  EXPECT_EQ(first.child_env_value("ZELVO_GPU_FALLBACK"), std::nullopt);
  auto relaunch = app_command("/usr/bin/zelvo-desktop", argv, true, true);
  // With both flags set, each --hidden is dropped and not just the first, while the link stays.
  EXPECT_EQ(relaunch.arguments(), (std::vector<std::string>{"zelvo://run?x"}));
  EXPECT_EQ(relaunch.child_env_value("ZELVO_GPU_FALLBACK"), std::optional<std::string>("error71"));
  // With no arguments at all the name falls back to a fixed one; it does not come from the path,
  // which is "/x" here.
  EXPECT_EQ(app_command("/x", {}, false, false).argument0(), std::optional<std::string>("zelvo-desktop"));

  std::error_code ec;
  EXPECT_EQ(running_executable(), std::filesystem::read_symlink("/proc/self/exe", ec));

  EXPECT_EQ(describe(0), "code 0");
  // A wait status keeps the exit code in its second byte, so 143 shifted by 8 is a normal exit
  // with code 143, even though shells use that number for a process ended by a signal.
  EXPECT_EQ(describe(143 << 8), "code 143");
  // An ending signal sits in the low bits, so the bare signal number is already a full status.
  EXPECT_EQ(describe(SIGSEGV), "signal 11");
  // A low byte of 0x7f marks a stopped process, which has neither exited nor been killed.
  EXPECT_EQ(describe(0x137f), "an unknown status") << "stopped";
}
