/*
 * Checks how a recorded pid is matched to a running process, and what counts as alive. The table
 * test gives classify() scripted answers and compares both its result and the order in which it
 * asked its questions. The liveness test uses real processes instead: the test itself, then a
 * forked child before and after it is reaped. Its last part needs root, to act as a user who may
 * not signal the test process, and is skipped otherwise, after the earlier checks have run.
 */
#include "preflight/pid_records.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_env.hpp"

using namespace zelvo::preflight;
using zelvo::process_identity::ProcessOrigin;
using zelvo::process_identity::RecordedProcessStart;

namespace {

// Answers of a made-up process, and which questions were asked.
struct ScriptedProcess {
  bool alive = true;
  // An empty start or identity stands for a value that could not be read from the live process.
  std::optional<double> start;
  std::optional<std::string> identity;
  ProcessOrigin origin = ProcessOrigin::InsideTree;
  std::vector<std::string> asked;

  // The lambdas hold a pointer to this object, so it must outlive the probe set and stay where it
  // is. Their entries in asked give the order of the calls.
  pid_records::ProbeSet probes() {
    return {
        [this](std::uint32_t) { asked.push_back("alive"); return alive; },
        [this](std::uint32_t) { asked.push_back("origin"); return origin; },
        [this](std::uint32_t) { asked.push_back("start"); return start; },
        [this](std::uint32_t) { asked.push_back("identity"); return identity; },
    };
  }
};

char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter follows the command name, which is in parentheses and may contain some
  // itself. Searching from the end finds the real close: in "12 (a) b) Z 1" it is the one before "
  // Z", and two places on is 'Z'. A missing file reads as empty and gives '?'.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

TEST(PidRecordClassification, LiveMatchingProcessesGiveTheirOrigin) {
  const std::string id = "linux:1b2c:4242";
  struct Case {
    const char* why;
    RecordedProcessStart recorded;
    ScriptedProcess process;
    std::optional<ProcessOrigin> expected;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all = {"alive", "start", "identity", "origin"};
  const std::vector<std::string> no_origin = {"alive", "start", "identity"};
  // A start 0.9 s off passes and one 1.2 s off does not. Only a known mismatch rejects: a missing
  // value on either side lets the process through. The origin is asked last, once the pid has not
  // been ruled out as reused.
  const Case cases[] = {
      {"no such process: nothing else is asked", RecordedProcessStart::from_seconds(100), {.alive = false},
       std::nullopt, {"alive"}},
      {"same start within a second", RecordedProcessStart::from_seconds(100.0), {.start = 100.9},
       ProcessOrigin::InsideTree, all},
      {"start more than a second off: a reused pid", RecordedProcessStart::from_seconds(100.0), {.start = 101.2},
       std::nullopt, no_origin},
      {"start unknown on the live side", RecordedProcessStart::from_seconds(100.0), {.start = std::nullopt},
       ProcessOrigin::InsideTree, all},
      {"same identity", RecordedProcessStart::from_identity(id), {.identity = id, .origin = ProcessOrigin::Outside},
       ProcessOrigin::Outside, all},
      {"another identity: a reused pid", RecordedProcessStart::from_identity(id), {.identity = "linux:1b2c:4243"},
       std::nullopt, no_origin},
      {"no record of the start takes any live process", RecordedProcessStart::unknown(),
       {.start = 5, .identity = "linux:x:1", .origin = ProcessOrigin::TreeInterpreter}, ProcessOrigin::TreeInterpreter,
       all},
      {"an unreadable executable", RecordedProcessStart::unknown(), {.origin = ProcessOrigin::Unknown},
       ProcessOrigin::Unknown, all},
  };
  // Copied because the probes write to asked while the table is const.
  for (auto c : cases) {
    EXPECT_EQ(pid_records::classify(321, c.recorded, c.process.probes()), c.expected) << c.why;
    EXPECT_EQ(c.process.asked, c.asked) << c.why;
  }
}

TEST(PidRecordClassification, LivenessOfRealProcesses) {
  EXPECT_TRUE(pid_records::pid_is_alive(static_cast<std::uint32_t>(::getpid())));
  // Beyond the signed range nothing can be signalled, and nothing proves it gone.
  EXPECT_TRUE(pid_records::pid_is_alive(0xFFFFFFFFu));

  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
  // otherwise run or be flushed twice.
  if (dead == 0) ::_exit(0);
  // Unreaped, it is a zombie: not alive.
  ASSERT_TRUE(zt::eventually([&] { return proc_state(dead) == 'Z'; }));
  // Signal 0 can still be sent to a zombie, so a check by kill() alone would answer true here.
  EXPECT_FALSE(pid_records::pid_is_alive(static_cast<std::uint32_t>(dead)));
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  // Reaped, the pid names nothing.
  EXPECT_FALSE(pid_records::pid_is_alive(static_cast<std::uint32_t>(dead)));

  // A process another user may not signal is still alive for that user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Read before the fork, since getpid() inside the child would name the child itself.
  const pid_t mine = ::getpid();
  EXPECT_EQ(zt::run_in_child([&] {
              // The group goes first: once the user id is dropped, the process may no longer
              // change its groups.
              ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
              ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
              ASSERT_NE(::kill(mine, 0), 0) << "the signal must be refused for this check to mean anything";
              EXPECT_TRUE(pid_records::pid_is_alive(static_cast<std::uint32_t>(mine)));
            }),
            0);
}
