// The backend run commands on ephemeral ports: starting and refusing a
// second start, the health check, the presence and gone checks against the
// held backend's liveness, the output ring and the lease question.

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "lifecycle_env.hpp"
#include "spawn/child.hpp"
#include "util/clock.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
using nlohmann::json;
using log::Level;

namespace {

// Calls the run commands through shell.invoke and compares their replies, log lines and the shared
// backend record. The first test lets the shell start a backend; the others put a handle into the
// record directly, backed by a sleeping process that can be ended at a chosen moment. Process life
// and port behaviour are thus set separately: the sleeping process stands for the backend's life,
// while a fake backend, a silent listener or an unused port decides what a connection meets. The
// helpers fill the record under its lock, and a killed process must be seen to have exited before
// the next command is judged.
std::shared_ptr<spawn::Child> spawn_sleeping_group() {
  spawn::ChildCommand command("sleep");
  // The process group of its own lets end_and_wait signal the whole group without hitting the test
  // process.
  command.arg("600").new_process_group().stdin_to(spawn::Stdio::Null).stdout_to(spawn::Stdio::Null);
  auto child = spawn::spawn(command);
  EXPECT_TRUE(child.ok());
  return std::make_shared<spawn::Child>(std::move(child).value());
}

// Ends a stand-in process and waits until it has exited (left unreaped, as
// the record's handle would see it).
void end_and_wait(spawn::Child& child) {
  (void)child.signal_group(SIGKILL);
  // SIGKILL takes effect some time after the call, so the exit is polled for, and a failed poll
  // counts as not ended yet. The ASSERT leaves only this helper; the test that called it goes on,
  // though it is marked as failed.
  ASSERT_TRUE(zt::eventually([&] {
    auto polled = child.try_wait(spawn::Reap::No);
    return polled.ok() && polled->has_value();
  }));
}

// The second token fills the place where the root id belongs, so this state matches no real home.
// The path is one at which no ownership record is expected.
dbo::BackendOwnerState some_owner(std::uint16_t port) {
  auto metadata = dbo::build_metadata(dbo::new_owner_token(), dbo::new_owner_token(), port, 1, 4242, 4243, util::unix_ms());
  return {"/nonexistent/desktop_backend.json", metadata};
}

// The generation is begun first, because the handle has to carry the new number. Without a port,
// both the handle's port and reported_port stay empty, and 8888 appears only in the ownership
// metadata. The lock is held throughout, so no command sees a half-filled record.
void hold_spawned(lc::Shell& shell, std::shared_ptr<spawn::Child> child, std::optional<std::uint16_t> port) {
  auto g = shell.backend->lock();
  g->begin_generation();
  // Read before the child is moved into the handle; afterwards this pointer is empty.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  g->handle.emplace(process::SpawnedBackend{some_owner(port.value_or(8888)), std::move(child), g->generation, port, pid});
  g->reported_port = port;
}

// Unlike a spawned backend, this one has no child object in its handle, only a pid. The caller
// therefore keeps the process and has to end and reap it.
void hold_adopted(lc::Shell& shell, std::uint16_t port, std::uint32_t pid) {
  auto g = shell.backend->lock();
  g->begin_generation();
  g->handle.emplace(process::AdoptedBackend{some_owner(port), 1, pid, port});
  g->reported_port = port;
}

// A failed command or a reply that is no boolean gives false but also records a test failure, so a
// check for false cannot pass by accident. The type is tested before get, which would throw on
// another type.
bool reply_bool(lc::Shell& shell, const std::string& command, std::uint16_t port) {
  const auto reply = shell.invoke(command, {{"port", port}});
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_boolean()) << reply.value.dump();
  return reply.value.is_boolean() && reply.value.get<bool>();
}

// A socket that accepts connections and never answers.
class SilentListener {
 public:
  // accept is never called. The kernel completes connections into the listen queue by itself, so a
  // client can connect but then waits in vain for an answer.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to choose a free one.
    // getsockname below reads back which one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    // Tells getsockname how much room the address has; the call overwrites it with the real size.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(RunCommands, StartsOnceRefusesASecondStartAndChecksHealth) {
  lc::LifecycleHome home;
  home.install();
  const std::uint16_t port = lc::free_port();
  // A port on which nothing is started. It serves as the target of the refused starts and as the
  // failing health check.
  const std::uint16_t idle = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  // The missing argument is reported before anything is started, so the first real
                  // start below still gets generation 1.
                  auto missing = shell.invoke("start_server");
                  ASSERT_FALSE(missing.ok);
                  EXPECT_EQ(missing.error,
                            "invalid args `port` for command `start_server`: command start_server missing required key port");

                  auto start = shell.invoke("start_managed_server", {{"port", port}});
                  ASSERT_TRUE(start.ok) << start.error;
                  EXPECT_TRUE(start.value.is_null());
                  EXPECT_TRUE(shell.logged(Level::Info, "start_managed_server command called with port " + std::to_string(port)));
                  EXPECT_TRUE(shell.any_log_contains("start_managed_server spawned generation=1 in "));
                  // The start command returns before the backend listens. Without this wait the
                  // health check below could fail on a backend that is merely slow.
                  ASSERT_TRUE(shell.app.wait_for("server-port", 1, 30s));

                  // Both start commands must refuse, and they are given a different port. So it is
                  // the held backend that blocks a start, not a port already in use.
                  for (const char* command : {"start_server", "start_managed_server"}) {
                    auto again = shell.invoke(command, {{"port", idle}});
                    ASSERT_FALSE(again.ok) << command;
                    EXPECT_EQ(again.error, "Backend is already running.") << command;
                  }
                  // A refused start leaves the record alone. Had it begun a generation before
                  // refusing, the number would be 2 or 3 here.
                  EXPECT_EQ(shell.backend->lock()->generation, 1u);

                  EXPECT_TRUE(reply_bool(shell, "check_health", port));
                  EXPECT_FALSE(reply_bool(shell, "check_health", idle));
                  EXPECT_TRUE(shell.any_log_contains("Health check on port " + std::to_string(idle) + " failed: "));

                  auto leases = shell.invoke("native_path_leases_usable");
                  ASSERT_TRUE(leases.ok);
                  EXPECT_EQ(leases.value, true) << "a backend this run spawned got this run's lease key";

                  auto logs = shell.invoke("get_server_logs");
                  ASSERT_TRUE(logs.ok);
                  ASSERT_TRUE(logs.value.is_array());
                  // The fake's output reaches the ring as separate lines, so the whole line is
                  // looked for as one array element.
                  EXPECT_NE(std::find(logs.value.begin(), logs.value.end(), "TAURI_PORT=" + std::to_string(port)),
                            logs.value.end());

                  auto stop = shell.invoke("stop_server");
                  ASSERT_TRUE(stop.ok) << stop.error;
                  EXPECT_TRUE(stop.value.is_null());
                  EXPECT_TRUE(shell.logged(Level::Info, "stop_server command called"));
                  EXPECT_FALSE(shell.backend->lock()->handle);
                  // The first stop has emptied the handle, and the second call meets that empty
                  // record.
                  auto none = shell.invoke("stop_server");
                  EXPECT_TRUE(none.ok) << "stopping with nothing held is no error";
                },
                lc::run_settings_on({port})),
            0);
}

TEST(RunCommands, PresenceAndGoneFollowTheHeldSpawnedBackend) {
  lc::LifecycleHome home;
  zt::FakeBackendOptions o;
  o.home = home.home();
  // The fake answers the liveness request with status 500. That separates "something answers on
  // the port" from "a healthy backend answers".
  o.control = {{"liveness", {{"status", 500}}}};
  zt::FakeBackend failing(o);  // answers, but not healthy
  const std::uint16_t port = failing.port();
  const std::uint16_t refusing = lc::free_port();
  EXPECT_EQ(home.run([&](lc::Shell& shell) {
              // This process has nothing to do with the fake that owns the port. The child can
              // thus die later while the port goes on answering.
              auto child = spawn_sleeping_group();
              hold_spawned(shell, child, port);
              EXPECT_TRUE(reply_bool(shell, "check_backend_present", port)) << "an answer while our child holds the port";
              EXPECT_FALSE(reply_bool(shell, "check_backend_present", refusing));
              EXPECT_TRUE(shell.any_log_contains("Backend presence check on port " + std::to_string(refusing) + " failed: "));
              EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", port));
              // The record says that the child uses the other port, and nothing accepts
              // connections on this one. Together that is enough to call it gone although the
              // child still runs.
              EXPECT_TRUE(reply_bool(shell, "check_backend_is_gone", refusing)) << "our backend is provably elsewhere";
              // Port 0 is a valid argument and gets a plain false, not an error and not a claim
              // that the backend is gone.
              EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", 0));

              end_and_wait(*child);
              // The port gives the same answer as in the first check of this test. Only the
              // child's death has turned the result from true to false.
              EXPECT_FALSE(reply_bool(shell, "check_backend_present", port)) << "an unhealthy answer from nobody we hold";
              EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", port)) << "something still accepts connections";
            }),
            0);
}

TEST(RunCommands, ASpawnedBackendWithoutPortIsNeverGoneWhileItRuns) {
  lc::LifecycleHome home;
  const std::uint16_t refusing = lc::free_port();
  EXPECT_EQ(home.run([&](lc::Shell& shell) {
              auto child = spawn_sleeping_group();
              // With no port in the record, a running child might be listening anywhere or be
              // about to listen. A refused connection is then no proof that it is gone.
              hold_spawned(shell, child, std::nullopt);
              EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", refusing));
              end_and_wait(*child);
              // Taken after the child has ended, so that the time for killing it is not counted.
              const auto started = std::chrono::steady_clock::now();
              EXPECT_TRUE(reply_bool(shell, "check_backend_is_gone", refusing));
              // Wrong would be a health request with its 10 s limit.
              EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "no HTTP wait, only a short connect";
              (void)child->try_wait(spawn::Reap::Yes);
            }),
            0);
}

TEST(RunCommands, AnAdoptedBackendIsPresentWhileItsProcessLivesEvenWhenTooBusyToAnswer) {
  lc::LifecycleHome home;
  zt::FakeBackendOptions o;
  o.home = home.home();
  o.control = {{"liveness", {{"hang", true}}}};
  zt::FakeBackend busy(o);
  SilentListener silent;
  auto settings = lc::run_settings_on({});
  // The fake never answers the liveness request, so a check has to run into its limit. The short
  // limit keeps those waits from adding up.
  settings.health_check_limit = 300ms;
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto stand_in = spawn_sleeping_group();
                  // The record gets the pid of the sleeping process and not the fake's own. Ending
                  // that process later leaves the port as busy as before.
                  hold_adopted(shell, busy.port(), static_cast<std::uint32_t>(stand_in->pid()));
                  EXPECT_TRUE(reply_bool(shell, "check_backend_present", busy.port()));
                  EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", busy.port()));
                  end_and_wait(*stand_in);
                  (void)stand_in->try_wait(spawn::Reap::Yes);
                  // The child was reaped just before. An exited child keeps its pid until then,
                  // and a pid is all that the handle of an adopted backend offers.
                  EXPECT_FALSE(reply_bool(shell, "check_backend_present", busy.port())) << "its process is gone";

                  // Nothing held, but something accepts connections.
                  shell.backend->lock()->handle.reset();
                  // An accepted connection alone is enough to deny that the port is free; no HTTP
                  // answer is needed for that.
                  EXPECT_FALSE(reply_bool(shell, "check_backend_is_gone", silent.port()));
                },
                settings),
            0);
}

TEST(RunCommands, LogsAndLeasesFollowTheRecordAndItsPoison) {
  lc::LifecycleHome home;
  EXPECT_EQ(home.run([&](lc::Shell& shell) {
              ASSERT_NE(shell.table.find("get_server_logs"), nullptr);
              EXPECT_EQ(shell.table.find("get_server_logs")->mode, framework::CommandMode::Sync);
              // With nothing held, the logs are an empty array rather than null, and the lease
              // question gets a false rather than an error.
              EXPECT_EQ(shell.invoke("get_server_logs").value, json::array());
              EXPECT_EQ(shell.invoke("native_path_leases_usable").value, false);

              // Lines pushed into the record come back oldest first.
              shell.backend->lock()->push_output_line("first");
              shell.backend->lock()->push_output_line("second");
              EXPECT_EQ(shell.invoke("get_server_logs").value, json::array({"first", "second"}));

              auto stand_in = spawn_sleeping_group();
              hold_adopted(shell, lc::free_port(), static_cast<std::uint32_t>(stand_in->pid()));
              // Holding a backend is not enough for usable leases. The spawned one in the first
              // test gives true, this adopted one false.
              EXPECT_EQ(shell.invoke("native_path_leases_usable").value, false);

              // From here on the commands part ways: the logs fall back to an empty array and
              // write an error to the log, while the lease question and the preflight pass the
              // lock's error on to the caller.
              shell.backend->poison_for_tests();
              EXPECT_EQ(shell.invoke("get_server_logs").value, json::array());
              EXPECT_TRUE(shell.logged(Level::Error,
                                       "Failed to lock state for logs: poisoned lock: another task failed inside"));
              auto leases = shell.invoke("native_path_leases_usable");
              ASSERT_FALSE(leases.ok);
              EXPECT_EQ(leases.error, "poisoned lock: another task failed inside");
              auto preflight = shell.invoke("desktop_preflight");
              ASSERT_FALSE(preflight.ok);
              EXPECT_EQ(preflight.error, "poisoned lock: another task failed inside");
              EXPECT_FALSE(shell.diagnostics->copy().preflight) << "a failed preflight writes no summary";

              // The test can still reach the record through lock() after the poisoning. The handle
              // is dropped before its process is ended, so the record never names a pid that has
              // been given up.
              shell.backend->lock()->handle.reset();
              end_and_wait(*stand_in);
              (void)stand_in->try_wait(spawn::Reap::Yes);
            }),
            0);
}
