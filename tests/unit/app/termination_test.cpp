// Termination signals in a forked child each (their handlers and flags are
// process-wide): the exit codes, the ordered shutdown, the shared
// termination flag with the GPU supervisor's request, and the bounds.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>

#include "linux_gpu_supervisor/channel.hpp"
#include "logging/log.hpp"
#include "main/setup_steps.hpp"
#include "main/termination_signals.hpp"
#include "quit_world.hpp"

using namespace zelvo;
using namespace zelvo::startup;
using namespace std::chrono_literals;

namespace {
// Long enough that the test body always finishes first.
const TerminationSettings kPatient{60'000ms};

// Waits for some exit code first and compares afterwards, so a wrong code fails as soon as it
// arrives instead of using up the ten seconds.
bool exited_with(zt::FakeApp& app, int code) {
  return zt::eventually([&] { return app.exit_code().has_value(); }, 10000) && app.exit_code() == code;
}
}  // namespace

// The expected codes are 129 for SIGHUP, 130 for SIGINT, 131 for SIGQUIT and 143 for SIGTERM.
TEST(TerminationSignals, EachSignalHidesStopsOnceAndExitsWith128PlusItsNumber) {
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(zt::run_in_child([sig] {
                zt::QuitWorld w;
                // Running downloads would make an ordinary quit ask, so the empty question list
                // below shows that a signal skips the confirmations.
                startup::set_renderer_activity(*w.activity, "downloads", true);
                log::Capture logs;
                // Must succeed before the raise, as the default action of these signals would end
                // the child at once.
                ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
                ::raise(sig);
                EXPECT_TRUE(exited_with(w.app, 128 + sig)) << w.app.exit_code().value_or(-1);
                EXPECT_EQ(w.shell->calls(), (std::vector<std::string>{"hide"}));
                EXPECT_TRUE(w.app.dialogs().asked().empty()) << "a signal asked the user";
                EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
                const std::string line = "Received Unix termination signal " +
                                         std::string(*termination_signal_name(sig)) + " (" + std::to_string(sig) + ")";
                EXPECT_TRUE(logs.contains(log::Level::Info, line)) << line;
              }),
              0);
  }
}

TEST(TerminationSignals, SignalDuringAQuitCleanUpWaitsForItAndStopsNothingTwice) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              // Leaves about 600 ms of clean-up after the first stop is recorded, enough for the
              // signal to arrive in the middle of it.
              w.stops->each = 300ms;
              ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
              std::thread quit([&] { cleanup_child_processes(w.app); });
              ASSERT_TRUE(zt::eventually([&] { return !w.stops->seen().empty(); }, 10000));
              ::raise(SIGTERM);
              EXPECT_TRUE(exited_with(w.app, 143));
              quit.join();
              EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
            }),
            0);
}

TEST(TerminationSignals, FaultingCleanUpStillExitsWithTheSignalsCode) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              // The install stop throws, so the clean-up does not complete. Unlike a quit, a
              // signal must still end the process, with 129 for SIGHUP.
              w.stops->faults_left = 1;
              log::Capture logs;
              ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
              ::raise(SIGHUP);
              EXPECT_TRUE(exited_with(w.app, 129));
              EXPECT_TRUE(logs.contains(log::Level::Warn, "Termination cleanup panicked, exiting anyway"));
            }),
            0);
}

TEST(TerminationSignals, AnApplicationThatNeverExitsCannotKeepTheProcessAlive) {
  // The fake application only records the exit request, like a UI thread
  // that no longer turns.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              // Failures here use exit statuses of their own, 1 for the set-up and 2 for a process
              // that outlived the sleep, so neither can pass for the expected 143.
              if (!setup_unix_termination_signals(w.app, TerminationSettings{300ms}).ok()) _exit(1);
              ::raise(SIGTERM);
              std::this_thread::sleep_for(30s);
              _exit(2);
            }),
            143);
  // Below the child's 30 second sleep, so the process was ended by the 300 ms bound and did not
  // simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The supervisor's request ends with 143, the same code as SIGTERM, but leaves the window alone.
// The first signal after it is only logged, because the shutdown already has an owner; the one
// after that ends the process without further waiting.
TEST(TerminationSignals, SupervisorRequestOwnsTheShutdownAndLaterSignalsOnlyLogThenEndAtOnce) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              log::Capture logs;
              ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
              supervisor_exit_callback(w.app, kPatient);
              supervisor_exit_callback(w.app, kPatient);  // a second request changes nothing
              EXPECT_TRUE(exited_with(w.app, 143));
              EXPECT_EQ(logs.count(log::Level::Info, "GPU rendering supervisor asked the app to exit"), 1u);
              EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
              EXPECT_TRUE(w.shell->calls().empty()) << "the supervisor's shutdown touched the window";

              ::raise(SIGTERM);
              EXPECT_TRUE(zt::eventually([&] {
                return logs.contains(log::Level::Info, "Received SIGTERM (15) during the supervisor's shutdown");
              }));
              EXPECT_EQ(w.stops->seen().size(), 3u);
              EXPECT_EQ(w.app.exit_code(), 143);
              // The next signal ends the process with 130, which would hide failures recorded so
              // far. They are turned into status 1 while that is still possible.
              if (::testing::Test::HasFailure()) _exit(1);
              // The next one is a second signal: the process ends at once.
              ::raise(SIGINT);
              // Reached only if the signal did not end the process; status 3 then fails the
              // comparison with 130.
              std::this_thread::sleep_for(30s);
              _exit(3);
            }),
            130);
}

// The reverse order of the test above: whoever asks first owns the shutdown, so the late request
// neither logs nor stops anything.
TEST(TerminationSignals, SupervisorRequestAfterASignalDoesNothing) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              log::Capture logs;
              ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
              ::raise(SIGTERM);
              EXPECT_TRUE(exited_with(w.app, 143));
              supervisor_exit_callback(w.app, kPatient);
              EXPECT_FALSE(logs.any_contains("GPU rendering supervisor asked the app to exit"));
              EXPECT_EQ(w.stops->seen().size(), 3u);
            }),
            0);
}

TEST(TerminationSignals, SignalDuringAConfirmedQuitOwnsTheExitCode) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              w.stops->each = 300ms;
              ASSERT_TRUE(setup_unix_termination_signals(w.app, kPatient).ok());
              request_quit(w.app);  // nothing to ask: straight to the clean-up
              // The signal must arrive while the quit's clean-up is under way, which the first
              // recorded stop shows.
              ASSERT_TRUE(zt::eventually([&] { return !w.stops->seen().empty(); }, 10000));
              ::raise(SIGTERM);
              ASSERT_TRUE(w.quit_released());
              EXPECT_TRUE(exited_with(w.app, 143));
              // The quit's own completion must not ask for another exit.
              std::this_thread::sleep_for(500ms);
              // Looks at the full list, since a second request with code 0 would not necessarily
              // show in a single exit code. The pause before it gives a late completion time to
              // appear.
              EXPECT_EQ(w.app.exits(), std::vector<int>{143});
              EXPECT_EQ(w.stops->seen().size(), 3u);
            }),
            0);
}

// A socket pair plays the control channel: the application reads fds[0] and the test holds the
// supervisor's end, fds[1]. Closing that end gives an end of file, which must count as a request
// to stop, just like the byte T.
TEST(TerminationSignals, SupervisorStopOrDepartureEndsTheAppWith143) {
  for (const bool departs : {false, true}) {
    SCOPED_TRACE(departs ? "the supervisor goes away" : "the supervisor sends T");
    EXPECT_EQ(zt::run_in_child([departs] {
                int fds[2];
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
                linux_gpu_supervisor::set_channel(fds[0]);
                zt::QuitWorld w;
                log::Capture logs;
                start_supervisor_control_reader(w.app);
                // An open but silent channel must not end the application, so the reader gets some
                // time to go wrong before anything is sent.
                std::this_thread::sleep_for(100ms);
                EXPECT_FALSE(w.app.exit_code()) << "nothing asked yet";
                if (departs)
                  ::close(fds[1]);
                else
                  ASSERT_EQ(::write(fds[1], "T", 1), 1);
                EXPECT_TRUE(exited_with(w.app, 143));
                EXPECT_EQ(w.stops->seen(), (std::vector<std::string>{"install", "update", "backend"}));
                EXPECT_EQ(logs.count(log::Level::Info, "GPU rendering supervisor asked the app to exit"), 1u);
              }),
              0);
  }
  // Without a supervisor there is nothing to read.
  EXPECT_EQ(zt::run_in_child([] {
              zt::QuitWorld w;
              start_supervisor_control_reader(w.app);
              std::this_thread::sleep_for(100ms);
              EXPECT_FALSE(w.app.exit_code());
            }),
            0);
}
