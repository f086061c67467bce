// Launching the fake backend as the backend's tool: the process group, the
// command line and environment it gets, the ownership record, the events
// and phase-log lines of a start, and every way a launch can fail.

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "diagnostics/support_command.hpp"
#include "native_intents/intake_state.hpp"
#include "process/backend_launch.hpp"
#include "process/diagnostics_hooks.hpp"
#include "process/managed_cli.hpp"
#include "quarno_home/quarno_home.hpp"
#include "supervision_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Folds a failed read and an absent record into the same empty result, so a caller that needs the
// record asserts on it before looking inside.
std::optional<dbo::DesktopBackendMetadata> metadata_at(const fs::path& path) {
  auto read = dbo::read_metadata(path);
  return read.ok() ? *read : std::nullopt;
}

// The multiline flag lets ^ and $ match at each line of the log. Without it they would match only
// at the ends of the whole text.
bool has_line_matching(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

TEST(BackendLaunch, OwnProcessGroupExactCommandEnvironmentAndAnnouncedPort) {
  st::LaunchHome home(json{{"pre_lines", {"first", "second"}}, {"stderr_lines", {"warn one", "warn two"}}});
  const std::uint16_t port = home.port();
  const int status = home.run([&](st::Supervisor& s) {
    // Everything the launch must not pass on.
    for (const char* name : {"ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE", "QUARNO_LOCAL_REPO",
                             "_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF"})
      ::setenv(name, "/not/for/the/backend", 1);
    // With this state managed, the launch passes on the path lease secret that is checked below.
    // WithoutIntakeStateNoPathLeaseKeyIsPassed covers the opposite case.
    s.app.state().manage(native_intents::NativeIntakeState::create());
    install_diagnostics_hooks(s.record);

    auto generation = s.start(port);
    ASSERT_TRUE(generation.ok()) << generation.error();
    EXPECT_EQ(*generation, 1u);
    const pid_t pid = s.backend_pid().value_or(0);
    ASSERT_GT(pid, 1);

    // The ownership record is in place when the launch returns.
    auto record = metadata_at(home.metadata_path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->backend_pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(record->generation, 1u);
    EXPECT_EQ(record->requested_port, port);
    // At this point only the requested port is known. The actual one stays empty until the backend
    // has announced it and the shell has validated it; the second read of the file below finds it
    // filled in.
    EXPECT_EQ(record->port, std::nullopt);
    const std::string token = record->token;

    // The port, once validated: one event, in the record, the file and the session.
    ASSERT_TRUE(s.app.wait_for("server-port", 1, 30s));
    const auto ports = s.app.events_named("server-port");
    // wait_for returns once there is one event, so the count is checked separately to rule out a
    // second announcement.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_TRUE(ports[0].payload.is_number_unsigned());
    EXPECT_EQ(ports[0].payload, json(port));
    EXPECT_EQ(s.record->lock()->reported_port, std::optional<std::uint16_t>(port));
    auto updated = metadata_at(home.metadata_path());
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->port, std::optional<std::uint16_t>(port));
    EXPECT_GE(updated->updated_at_ms, updated->started_at_ms);
    EXPECT_EQ(s.diagnostics->copy().backend->reported_port, std::optional<std::uint16_t>(port));
    EXPECT_EQ(diagnostics::registered_support_deps().reported_port(), std::optional<std::uint16_t>(port));
    EXPECT_TRUE(s.capture.contains(log::Level::Info, "Validated backend port: " + std::to_string(port)));

    // Every line, in order within each stream.
    ASSERT_TRUE(zt::eventually([&] { return s.server_logs().size() >= 5; }));
    std::vector<std::string> out, err;
    // The two streams are read independently and may interleave in any way, so the lines are
    // sorted by their prefix and the order is checked within each stream.
    for (const auto& line : s.server_logs()) (line.rfind("[stderr] ", 0) == 0 ? err : out).push_back(line);
    ASSERT_GE(out.size(), 3u);
    // Standard output may go on after the marker, so only its first three lines are compared.
    // Standard error has to match completely.
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string>{"first", "second", "TAURI_PORT=" + std::to_string(port)}));
    EXPECT_EQ(err, (std::vector<std::string>{"[stderr] warn one", "[stderr] warn two"}));

    const std::string start_text = "Starting backend: \"" + home.tool().string() +
                                   "\" quarno --api-only -H 127.0.0.1 -p " + std::to_string(port);
    EXPECT_TRUE(s.capture.contains(log::Level::Info, start_text));
    const std::string phase = home.phase_logs();
    // The command line is escaped because the tool's path and the address contain dots. The
    // trailing $ makes sure that nothing follows the port.
    EXPECT_TRUE(has_line_matching(phase, R"(^\[\d+\]\[meta\] )" + regex_escape(start_text) + "$")) << phase;
    EXPECT_TRUE(has_line_matching(phase, R"(^\[\d+\]\[stdout\] TAURI_PORT=)" + std::to_string(port) + "$")) << phase;
    EXPECT_TRUE(has_line_matching(phase, R"(^\[\d+\]\[stderr\] warn one$)")) << phase;

    // The owner token went to the child and the ownership file, nowhere else.
    for (const auto& r : s.capture.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
    for (const auto& e : s.app.events()) EXPECT_EQ(e.payload.dump().find(token), std::string::npos);
    EXPECT_EQ(phase.find(token), std::string::npos);

    const json launch = home.launch_record(pid);
    ASSERT_FALSE(launch.is_null());
    EXPECT_EQ(launch.at("argv"), (json{home.tool().string(), "quarno", "--api-only", "-H", "127.0.0.1", "-p",
                                       std::to_string(port)}));
    // Its own process group, in the shell's session.
    EXPECT_EQ(launch.at("pgid"), json(pid));
    // The group is new but the session is the shell's own, so the child must be started with a new
    // process group and not with a new session.
    EXPECT_EQ(launch.at("sid"), json(::getsid(0)));
    // An empty signal mask: a signal blocked in the shell's launching thread must not stay blocked
    // in the backend, or a stop by signal would never reach it.
    EXPECT_EQ(launch.at("sigblk"), json("0000000000000000"));
    // The mask is hexadecimal with signal n at bit n - 1. SIGTERM is 15, so bit 14 (0x4000) has to
    // be clear.
    const auto ignored = std::stoull(launch.at("sigign").get<std::string>(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << "SIGTERM must reach the backend";
    // Just the three standard streams may be open in the child. An inherited lock or socket
    // descriptor would stay held for as long as the backend runs.
    EXPECT_EQ(launch.at("open_fds"), (json{0, 1, 2}));

    const json env = launch.at("env");
    EXPECT_EQ(env.value("ZELVO_DESKTOP_MANAGED", ""), "1");
    EXPECT_EQ(env.value("_ZELVO_QUARNO_RUNTIME_GATE_ACQUIRE", ""), "1");
    EXPECT_EQ(env.value("ZELVO_QUARNO_DESKTOP_OWNER_KIND", ""), "tauri");
    // The launch record holds a hash in place of the token, which proves that the child got the
    // same token as the ownership file without writing it down again.
    EXPECT_EQ(env.at("ZELVO_QUARNO_DESKTOP_OWNER_TOKEN"), (json{{"present", true}, {"sha256", util::sha256_hex(token)}}));
    EXPECT_EQ(env.at("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET"), (json{{"present", true}, {"length", 43}}));
    EXPECT_EQ(env.value("ZELVO_QUARNO_DESKTOP_OWNER_PID", ""), std::to_string(::getpid()));
    for (const char* absent : {"ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE", "QUARNO_LOCAL_REPO",
                               "_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF"})
      EXPECT_FALSE(env.contains(absent)) << absent;
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(zt::read_file(home.record_dir() / ("launch-" + std::to_string(pid) + ".json")).find(token),
              std::string::npos);
  });
  EXPECT_EQ(status, 0);
}

TEST(BackendLaunch, WithoutIntakeStateNoPathLeaseKeyIsPassed) {
  st::LaunchHome home;
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    ASSERT_TRUE(s.start(home.port()).ok());
    const json launch = home.launch_record(s.backend_pid().value_or(0));
    ASSERT_FALSE(launch.is_null());
    EXPECT_FALSE(launch.at("env").contains("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET"));
    EXPECT_EQ(launch.at("env").value("ZELVO_DESKTOP_MANAGED", ""), "1");
  }),
            0);
}

// The steps share one supervisor and build on each other. The generation goes 0, 0, 1 for the
// first launch that works, stays 1 for the refused second one, then 2, 3 and 4, so adding or
// moving a step changes the numbers expected later.
TEST(BackendLaunch, FailuresAndWhatTheyLeaveBehind) {
  st::LaunchHome home;
  const std::uint16_t port = home.port();
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    auto backend = [&] { return s.diagnostics->copy().backend; };
    auto generation = [&] { return s.record->lock()->generation; };

    // No tool.
    const fs::path parked = home.tool().string() + ".parked";
    fs::rename(home.tool(), parked);
    auto missing = s.start(port);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Zelvo binary not found. Please install Zelvo first.");
    ASSERT_TRUE(backend());
    EXPECT_EQ(backend()->terminal_reason, std::optional<std::string>("resolve_backend_binary"));
    EXPECT_EQ(backend()->last_error, std::optional<std::string>(missing.error()));
    // The launch failed before it took a generation, so diagnostics has none and the record's
    // counter is still 0. Failures from the spawn onwards do use one up.
    EXPECT_EQ(backend()->generation, std::nullopt);
    EXPECT_EQ(generation(), 0u);
    fs::rename(parked, home.tool());

    // Another process is changing the managed environment.
    {
      const fs::path lock_path = quarno_home::quarno_dir() / ".quarno-runtime.lock";
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // flock belongs to the open file description, so this lock conflicts with the launch's own
      // attempt even within one process.
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      const auto before = backend();
      auto busy = s.start(port);
      ::close(fd);
      // The descriptor is closed before the first assertion, so a failure here cannot leave the
      // lock held.
      ASSERT_FALSE(busy.ok());
      EXPECT_EQ(busy.error(), kRuntimeLockBusy);
      // The reason left by the missing tool must survive: a busy lock is a refusal and does not
      // overwrite the last real failure.
      EXPECT_EQ(backend()->terminal_reason, before->terminal_reason) << "nothing recorded";
      EXPECT_EQ(generation(), 0u);
    }

    // A second launch while one is held.
    ASSERT_TRUE(s.start(port).ok());
    auto second = s.start(port);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Backend is already running.");
    EXPECT_EQ(generation(), 1u);
    // The running backend has to go first, or the next launch would be refused as already running
    // and never get to the spawn.
    ASSERT_TRUE(s.stop().ok());

    // A tool that cannot be executed.
    ::chmod(home.tool().c_str(), 0644);
    auto denied = s.start(port);
    ASSERT_FALSE(denied.ok());
    // The file exists, so the tool is found this time. Without any execute bit the exec itself
    // fails, for root as well.
    EXPECT_EQ(denied.error(), "Failed to spawn backend: Permission denied (os error 13)");
    EXPECT_EQ(backend()->terminal_reason, std::optional<std::string>("spawn_backend"));
    EXPECT_EQ(backend()->generation, std::optional<std::uint64_t>(2));
    EXPECT_FALSE(s.record->lock()->handle);
    ::chmod(home.tool().c_str(), 0755);

    // The ownership record cannot be written: the child is stopped and reaped.
    fs::remove_all(home.quarno_root() / "run");
    zt::write_file(home.quarno_root() / "run", "a file where the folder belongs");
    // Drops the messages of the earlier stop, so the search below can only find the pid of this
    // launch.
    s.capture.clear();
    auto unowned = s.start(port);
    ASSERT_FALSE(unowned.ok());
    const std::string prefix = "Failed to claim ownership of the backend, so it was stopped: could not write the desktop "
                               "backend ownership metadata at " +
                               home.metadata_path().string() + ": ";
    // Only the prefix is compared, since the rest of the message is the cause of the failed write.
    EXPECT_EQ(unowned.error().rfind(prefix, 0), 0u) << unowned.error();
    EXPECT_EQ(backend()->terminal_reason, std::optional<std::string>("activate_backend_ownership"));
    EXPECT_EQ(backend()->generation, std::optional<std::uint64_t>(3));
    EXPECT_FALSE(s.record->lock()->handle);
    // The failed start returns no generation and leaves no handle, so the log message is the one
    // place to learn the child's pid.
    std::optional<pid_t> stopped;
    for (const auto& r : s.capture.records()) {
      std::smatch m;
      if (std::regex_match(r.message, m, std::regex(R"(Stopping spawned backend process group \(pid (\d+)\))")))
        stopped = std::stoi(m[1]);
    }
    ASSERT_TRUE(stopped);
    // A child that has ended but was not waited for keeps its /proc entry, so a missing entry
    // proves both that it stopped and that it was reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*stopped))) << "stopped and reaped";

    // Mended, the next launch goes on with the next generation.
    fs::remove(home.quarno_root() / "run");
    auto again = s.start(port);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, 4u);
  }),
            0);
}

TEST(BackendLaunch, PoisonedRecordRefusesTheLaunch) {
  st::LaunchHome home;
  ASSERT_EQ(home.run([&](st::Supervisor& s) {
    s.record->poison_for_tests();
    auto refused = s.start(home.port());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    // No ownership file may appear, which shows that the launch was refused before it claimed a
    // backend.
    EXPECT_FALSE(fs::exists(home.metadata_path()));
  }),
            0);
}
