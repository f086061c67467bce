// The desktop preflight command on ephemeral ports: the answer while the
// managed install is being changed, the shell's own backend while it
// starts and after it died, and an adopted backend that stops proving to
// be ours.

#include <gtest/gtest.h>
#include <signal.h>

#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "lifecycle_env.hpp"
#include "util/clock.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
using nlohmann::json;
using log::Level;

namespace {

std::string bin_of(const lc::LifecycleHome& home) {
  return (home.quarno_root() / "zelvo_quarno" / "bin" / "zelvo").string();
}

zt::FakeBackendOptions fake_of(const lc::LifecycleHome& home, const json& control = json::object(),
                               const std::string& owner_token = "") {
  zt::FakeBackendOptions o;
  o.home = home.home();
  o.control = control;
  if (!owner_token.empty())
    o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", owner_token}, {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"}};
  return o;
}

}  // namespace

TEST(DesktopPreflight, WhileTheInstallChangesManagedAnswersWaitAndRunningBackendsStay) {
  lc::LifecycleHome home;
  home.install();
  zt::FakeBackend terminal(fake_of(home));  // a backend of this install started from a terminal
  const std::uint16_t idle_port = lc::free_port();
  struct Case {
    const char* why;
    std::vector<std::uint16_t> ports;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing listens", {idle_port},
       R"({"disposition":"managed_stale","reason":"managed_environment_updating","port":null,"can_auto_repair":false,"managed_bin":")" +
           bin_of(home) + R"("})"},
      {"a terminal backend", {terminal.port()},
       R"({"disposition":"attached_ready","reason":null,"port":)" + std::to_string(terminal.port()) +
           R"(,"can_auto_repair":false,"managed_bin":")" + bin_of(home) + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home.run(
                  [&](lc::Shell& shell) {
                    // The install starts while the probes run: only the second question says yes.
                    auto asked = std::make_shared<int>(0);
                    auto activity = std::make_shared<commands::MutationActivity>();
                    activity->install_running = [asked] { return ++*asked > 1; };
                    shell.app.state().manage(activity);

                    const auto reply = shell.invoke("desktop_preflight");
                    ASSERT_TRUE(reply.ok) << reply.error;
                    EXPECT_EQ(reply.value.dump(), c.expected);
                    EXPECT_EQ(*asked, 2);
                    const auto history = shell.diagnostics->copy();
                    ASSERT_TRUE(history.preflight);
                    const auto& reason = history.preflight->reason;
                    EXPECT_EQ(reason ? json(*reason) : json(nullptr), json::parse(c.expected)["reason"]);
                    if (c.ports.front() == terminal.port()) {
                      ASSERT_TRUE(history.backend);
                      EXPECT_EQ(history.backend->backend_kind, "attached_external");
                      EXPECT_EQ(history.backend->reported_port, std::optional<std::uint16_t>(terminal.port()));
                    }
                  },
                  lc::run_settings_on(c.ports)),
              0)
        << c.why;
  }
}

TEST(DesktopPreflight, TheShellsOwnBackendBeforeItListensIsStartingAndCannotSignIn) {
  lc::LifecycleHome home;
  home.install();
  home.set_control({{"start_delay_s", 20}});
  const std::uint16_t port = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto start = shell.invoke("start_managed_server", {{"port", port}});
                  ASSERT_TRUE(start.ok) << start.error;
                  EXPECT_TRUE(start.value.is_null());

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  EXPECT_EQ(reply.value.dump(),
                            R"({"disposition":"external_conflict","reason":"desktop_owned_backend_starting","port":null,"can_auto_repair":false,"managed_bin":")" +
                                bin_of(home) + R"("})");

                  shell.capture.clear();
                  const auto auth = shell.invoke("desktop_auth");
                  ASSERT_FALSE(auth.ok);
                  EXPECT_EQ(auth.error, "Backend is not ready");
                  EXPECT_FALSE(shell.any_log_contains("Desktop preflight: health probe on port"))
                      << "no discovery while the shell's own backend starts";
                  EXPECT_EQ(home.provisioning_calls(), 0u);
                },
                lc::run_settings_on({port})),
            0);
}

TEST(DesktopPreflight, ASpawnedBackendThatDiedIsForgottenWithWhatItLeftInItsGroup) {
  lc::LifecycleHome home;
  home.install();
  // The leader crashes while a grandchild keeps its output open, so only the
  // preflight can notice.
  home.set_control({{"grandchildren", 1}, {"grandchild_keeps_stdout", true}, {"exit_after_s", 1}});
  const std::uint16_t port = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto start = shell.invoke("start_server", {{"port", port}});
                  ASSERT_TRUE(start.ok) << start.error;
                  const pid_t leader = shell.spawned_pid().value_or(0);
                  ASSERT_GT(leader, 1);
                  ASSERT_TRUE(zt::eventually([&] { return lc::process_ended(leader); }, 20000));
                  pid_t grandchild = 0;
                  for (const auto& line : home.fake_events())
                    if (line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(line.substr(11));
                  ASSERT_GT(grandchild, 1);
                  ASSERT_FALSE(lc::process_ended(grandchild));

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  EXPECT_EQ(reply.value["disposition"], "managed_ready");
                  EXPECT_TRUE(shell.logged(Level::Warn,
                                           "Clearing spawned backend state after state owner probe no longer verifies; "
                                           "the child had exited: exit status: 1"));
                  EXPECT_FALSE(std::filesystem::exists(home.metadata_path()));
                  EXPECT_FALSE(shell.backend->lock()->handle);
                  EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
                  EXPECT_TRUE(zt::eventually([&] { return lc::process_ended(grandchild); }, 10000))
                      << "nothing of the dead backend's group is left running";
                  EXPECT_TRUE(lc::process_ended(leader));
                },
                lc::run_settings_on({port})),
            0);
}

TEST(DesktopPreflight, AnAdoptedBackendThatStopsProvingItIsOursIsForgotten) {
  lc::LifecycleHome home;
  home.install();
  const std::string token = dbo::new_owner_token();
  zt::write_file(home.auth_dir() / ".desktop_secret", "adoption-check-secret\n");
  zt::FakeBackend earlier(fake_of(home, json::object(), token));
  // The ownership record an earlier, exited shell left for it.
  auto metadata = dbo::build_metadata(token, home.root_id(), earlier.port(), 4, static_cast<std::uint32_t>(earlier.pid()),
                                      static_cast<std::uint32_t>(zt::dead_pid()), util::unix_ms());
  metadata.port = earlier.port();
  ASSERT_TRUE((dbo::BackendOwnerState{home.metadata_path(), metadata}.write().ok()));

  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  shell.shutdown->swap(true);
                  auto first = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(first.ok) << first.error;
                  EXPECT_EQ(first.value["disposition"], "owned_ready");
                  EXPECT_EQ(first.value["port"], earlier.port());
                  EXPECT_FALSE(shell.shutdown->is_set()) << "the adopted backend's watchdog runs";
                  const auto generation = shell.backend->lock()->generation;
                  EXPECT_EQ(shell.backend->lock()->watchdog_generation, std::optional<std::uint64_t>(generation));
                  const auto session = shell.diagnostics->copy().backend;
                  ASSERT_TRUE(session);
                  EXPECT_EQ(session->backend_kind, "adopted");
                  EXPECT_EQ(session->generation, std::optional<std::uint64_t>(generation));
                  EXPECT_EQ(session->session_id.value_or("").rfind("adopted-backend-", 0), 0u);

                  auto second = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(second.ok) << second.error;
                  EXPECT_EQ(second.value, first.value);
                  EXPECT_EQ(shell.backend->lock()->generation, generation) << "the same adoption, no new one";
                  EXPECT_EQ(shell.diagnostics->copy().backend->session_id, session->session_id);
                  auto leases = shell.invoke("native_path_leases_usable");
                  ASSERT_TRUE(leases.ok);
                  EXPECT_EQ(leases.value, false) << "an earlier run's backend holds that run's lease key";

                  // It now answers for another owner.
                  earlier.set_control({{"liveness", {{"token_sha256", std::string(64, '0')}}},
                                       {"health_unauth", {{"token_sha256", std::string(64, '0')}}}});
                  auto third = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(third.ok) << third.error;
                  EXPECT_TRUE(shell.logged(Level::Warn,
                                           "Clearing adopted backend state after state owner probe no longer verifies"));
                  EXPECT_FALSE(shell.backend->lock()->handle);
                  EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
                  EXPECT_EQ(third.value["disposition"], "external_conflict");
                  EXPECT_EQ(third.value["reason"], "desktop_owned_backend_active");
                  EXPECT_EQ(third.value["port"], earlier.port());
                },
                lc::run_settings_on({earlier.port()})),
            0);
  EXPECT_EQ(earlier.count_events("shutdown"), 0u) << "forgetting a backend never stops it";
}
