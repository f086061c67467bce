// The pieces of a launch that need no backend: the command line, the start
// text, the child's environment, the port validation schedule and the start
// timeout's text.

#include <gtest/gtest.h>

#include <deque>

#include "process/backend_launch.hpp"
#include "process/port_validation.hpp"
#include "process/start_watchdog.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace zelvo::spawn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(BackendLaunchCommand, ArgumentsAndStartText) {
  EXPECT_EQ(backend_server_args(8888), (std::vector<std::string>{"quarno", "--api-only", "-H", "127.0.0.1", "-p", "8888"}));
  EXPECT_EQ(backend_server_args(80).back(), "80");

  const ManagedCliInvocation invocation{"/home/a b/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo", backend_server_args(8890)};
  EXPECT_EQ(backend_start_text(invocation),
            "Starting backend: \"/home/a b/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo\" quarno --api-only -H 127.0.0.1 -p 8890");

  const std::pair<std::string, std::string> paths[] = {
      {"/opt/zelvo", "\"/opt/zelvo\""},
      {"/odd\"name\\x", "\"/odd\\\"name\\\\x\""},
      {"/line\nbreak\ttab", "\"/line\\nbreak\\ttab\""},
      {"/esc\x1b", "\"/esc\\u{1b}\""},
      {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
      {"/bad\xff", "\"/bad\\xff\""},
  };
  for (const auto& [path, quoted] : paths) EXPECT_EQ(quoted_path(path), quoted) << path;
}

// The child's environment, variable by variable, over a shell environment
// that holds everything the launch must take away.
TEST(BackendLaunchCommand, ChildEnvironment) {
  zt::TempDir home;
  const fs::path chosen = home / "elsewhere";
  const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
    return k;
  }();
  const std::string token(64, 'a');

  auto build = [&](std::optional<std::span<const std::uint8_t, 32>> lease) {
    const ManagedCliInvocation inv{home / "zelvo", backend_server_args(8888)};
    auto command = build_backend_command(inv, home.path(), token, lease);
    EXPECT_TRUE(command.ok()) << command.error();
    return std::move(command).value();
  };

  const int status = zt::run_in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE", "QUARNO_LOCAL_REPO"})
      ::setenv(name, "/somewhere/else", 1);
    ::setenv("_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF", "7", 1);
    ::setenv("_ZELVO_QUARNO_RUNTIME_GATE_ACQUIRE", "0", 1);

    ChildCommand without_choice = build(std::nullopt);
    EXPECT_EQ(without_choice.arguments(), backend_server_args(8888));
    EXPECT_EQ(without_choice.stdout_mode(), Stdio::Pipe);
    EXPECT_EQ(without_choice.stderr_mode(), Stdio::Pipe);
    EXPECT_EQ(without_choice.stdin_mode(), Stdio::Inherit);
    EXPECT_TRUE(without_choice.makes_process_group());
    EXPECT_FALSE(without_choice.makes_session());
    const std::pair<const char*, std::optional<std::string>> expected[] = {
        {"ZELVO_DESKTOP_MANAGED", "1"},
        {"_ZELVO_QUARNO_RUNTIME_GATE_ACQUIRE", "1"},
        {"_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF", std::nullopt},
        {"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", token},
        {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"},
        {"ZELVO_QUARNO_DESKTOP_OWNER_PID", std::to_string(::getpid())},
        {"ZELVO_HOME", std::nullopt},
        {"ZELVO_QUARNO_HOME", std::nullopt},
        {"QUARNO_HOME", std::nullopt},
        {"ZELVO_PORTABLE", std::nullopt},
        {"QUARNO_LOCAL_REPO", std::nullopt},
        {"ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET", std::nullopt},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(without_choice.child_env_value(name), value) << name;

    // The path-lease key, when the intake state is there: URL-safe Base64 without padding.
    ChildCommand with_key = build(std::span<const std::uint8_t, 32>(key));
    const auto secret = with_key.child_env_value("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto decoded = util::base64url_decode_nopad(*secret);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key.begin(), key.end()));

    // A chosen quarno home is the only home the child is told about.
    fs::create_directories(chosen);
    zt::write_file(home / ".zelvo-ai" / "desktop_quarno_home", chosen.string());
    ChildCommand with_choice = build(std::nullopt);
    EXPECT_EQ(with_choice.child_env_value("ZELVO_QUARNO_HOME"), chosen.string());
    EXPECT_EQ(with_choice.child_env_value("ZELVO_HOME"), std::nullopt);
  });
  EXPECT_EQ(status, 0);
}

// Attempts against a candidate that never answers while the deadline is far:
// 250 ms, doubled after every failure, at most 5 s.
TEST(PortValidationSchedule, AttemptTimesOnAFakeClock) {
  SupervisionTimings timings;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  std::vector<double> attempts_at;
  std::vector<std::chrono::milliseconds> limits;
  ValidationAttemptHooks hooks;
  hooks.now = [&] { return now; };
  hooks.sleep = [&](std::chrono::milliseconds d) { now += d; };
  hooks.still_wanted = [] { return true; };
  // Serves from 20 s on; a failed probe returns at once.
  hooks.probe = [&](std::chrono::milliseconds limit) {
    attempts_at.push_back(std::chrono::duration<double>(now - t0).count());
    limits.push_back(limit);
    return now - t0 >= 20s;
  };
  auto outcome = run_validation_attempts(t0 + 300s, timings, hooks);
  EXPECT_EQ(outcome.outcome, ValidationAttempts::Outcome::Verified);
  EXPECT_EQ(outcome.attempts, 9u);
  EXPECT_EQ(attempts_at, (std::vector<double>{0, 0.25, 0.75, 1.75, 3.75, 7.75, 12.75, 17.75, 22.75}));
  EXPECT_EQ(limits.front(), 10s) << "a probe never takes more than 10 s";

  // Near the deadline: the probe limit and the last pause shrink to the time
  // left, and no attempt starts after it.
  now = t0;
  attempts_at.clear();
  limits.clear();
  hooks.probe = [&](std::chrono::milliseconds limit) {
    attempts_at.push_back(std::chrono::duration<double>(now - t0).count());
    limits.push_back(limit);
    return false;
  };
  outcome = run_validation_attempts(t0 + 3s, timings, hooks);
  EXPECT_EQ(outcome.outcome, ValidationAttempts::Outcome::DeadlinePassed);
  EXPECT_EQ(attempts_at, (std::vector<double>{0, 0.25, 0.75, 1.75}));
  EXPECT_EQ(limits.back(), 1250ms);
  EXPECT_EQ(now - t0, 3s);

  // A deadline already gone: no attempt at all.
  outcome = run_validation_attempts(now, timings, hooks);
  EXPECT_EQ(outcome.outcome, ValidationAttempts::Outcome::DeadlinePassed);
  EXPECT_EQ(outcome.attempts, 0u);

  // Someone else settled the port: the loop ends after its pause.
  now = t0;
  hooks.still_wanted = [] { return false; };
  outcome = run_validation_attempts(t0 + 300s, timings, hooks);
  EXPECT_EQ(outcome.outcome, ValidationAttempts::Outcome::Abandoned);
  EXPECT_EQ(outcome.attempts, 1u);
}

TEST(StartWatchdogText, Messages) {
  const std::string silent =
      "The Zelvo backend did not start within 300 seconds and produced no output at all. It is still running but is "
      "not responding.";
  EXPECT_EQ(start_timeout_message(300, ""), silent);
  EXPECT_EQ(start_timeout_message(300, "\n \n\t"), silent);
  EXPECT_EQ(start_timeout_message(2, "a\n[stderr] b"),
            "The Zelvo backend did not start within 2 seconds. Its last output was:\na\n[stderr] b");
}
