// The backend lifecycle end to end on the backend's real ports 8888 to
// 8908, in a private network namespace: from a fresh home to a signed-in
// managed backend and back, attaching to a backend started from a
// terminal, and adopting the backend an earlier shell process left behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "lifecycle/health_watchdog.hpp"
#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "lifecycle_env.hpp"
#include "net_namespace.hpp"
#include "preflight/run.hpp"
#include "spawn/child.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using log::Level;

namespace {

std::string bin_of(const lc::LifecycleHome& home) {
  return (home.quarno_root() / "zelvo_quarno" / "bin" / "zelvo").string();
}

std::string read_secret(const lc::LifecycleHome& home) {
  std::string text = zt::read_file(home.auth_dir() / ".desktop_secret");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs `body` with the real port range to itself, or skips.
#define WITH_FREE_BACKEND_PORTS(body)                                      \
  do {                                                                     \
    std::string why;                                                       \
    const auto status = zt::run_with_free_ports(8888, 8908, body, &why);   \
    if (!status) GTEST_SKIP() << why;                                      \
    EXPECT_EQ(*status, 0);                                                 \
  } while (0)

}  // namespace

TEST(LifecycleOnRealPorts, FromAFreshHomeToASignedInBackendAndBack) {
  lc::LifecycleHome home;
  const std::string bin = bin_of(home);
  const auto body = [&] {
    home.enter();
    lc::Shell shell({}, {});

    // Nothing installed.
    auto fresh = shell.invoke("desktop_preflight");
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fresh.value.dump(),
              R"({"disposition":"not_installed","reason":null,"port":null,"can_auto_repair":false,"managed_bin":null})");
    bool logged = false;
    for (const auto& r : shell.capture.records())
      logged |= r.level == Level::Info && r.target == "zelvo_desktop::commands" &&
                std::regex_match(r.message, std::regex(R"(desktop_preflight completed disposition=NotInstalled port=None in \d+ms)"));
    EXPECT_TRUE(logged);
    auto summary = shell.diagnostics->copy().preflight;
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->disposition, "not_installed");
    EXPECT_GT(summary->recorded_at_ms, 0u);

    // Installed, not running.
    home.install();
    home.set_control({{"login", {{"token_prefix", ""}}}});
    auto installed = shell.invoke("desktop_preflight");
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(installed.value.dump(),
              R"({"disposition":"managed_ready","reason":null,"port":null,"can_auto_repair":false,"managed_bin":")" + bin +
                  R"("})");

    // Started: the reply comes at once, the port later.
    auto start = shell.invoke("start_managed_server", {{"port", 8888}});
    ASSERT_TRUE(start.ok) << start.error;
    EXPECT_TRUE(start.value.is_null());
    ASSERT_TRUE(shell.app.wait_for("server-port", 1, 30s));
    EXPECT_EQ(shell.app.events_named("server-port").front().payload, json(8888));
    const auto logs = shell.invoke("get_server_logs").value;
    EXPECT_NE(std::find(logs.begin(), logs.end(), "TAURI_PORT=8888"), logs.end()) << logs.dump();
    EXPECT_EQ(shell.invoke("native_path_leases_usable").value, true);
    EXPECT_EQ(shell.invoke("check_health", {{"port", 8888}}).value, true);
    auto owned = shell.invoke("desktop_preflight");
    ASSERT_TRUE(owned.ok) << owned.error;
    EXPECT_EQ(owned.value.dump(),
              R"({"disposition":"owned_ready","reason":null,"port":8888,"can_auto_repair":false,"managed_bin":")" + bin +
                  R"("})");

    // Signed in: the secret is provisioned once, on the first sign-in only.
    EXPECT_FALSE(fs::exists(home.auth_dir() / ".desktop_secret"));
    auto first = shell.invoke("desktop_auth");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value.dump(), R"({"access_token":"at-1","refresh_token":"rt-1"})");
    EXPECT_EQ(home.provisioning_calls(), 1u);
    const std::string secret = read_secret(home);
    ASSERT_FALSE(secret.empty());
    auto second = shell.invoke("desktop_auth");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value.dump(), R"({"access_token":"at-2","refresh_token":"rt-2"})");
    EXPECT_EQ(home.provisioning_calls(), 1u);

    // Signed out: no token, no backend contact, until the marker is cleared.
    const fs::path marker = home.auth_dir() / ".desktop_signed_out";
    const auto logins = home.count_fake_events("login valid") + home.count_fake_events("login invalid");
    auto mark = shell.invoke("desktop_mark_signed_out");
    ASSERT_TRUE(mark.ok) << mark.error;
    EXPECT_TRUE(mark.value.is_null());
    EXPECT_EQ(zt::read_file(marker), "1");
    auto signed_out = shell.invoke("desktop_auth");
    ASSERT_TRUE(signed_out.ok) << signed_out.error;
    EXPECT_EQ(signed_out.value.dump(), R"({"signed_out":true})");
    EXPECT_EQ(home.count_fake_events("login valid") + home.count_fake_events("login invalid"), logins);
    for (int i = 0; i < 2; ++i) {
      auto clear = shell.invoke("desktop_clear_signed_out");
      ASSERT_TRUE(clear.ok) << clear.error;
      EXPECT_TRUE(clear.value.is_null());
      EXPECT_FALSE(fs::exists(marker));
    }

    // Stopped.
    const pid_t pid = shell.spawned_pid().value_or(0);
    ASSERT_GT(pid, 1);
    auto stop = shell.invoke("stop_server");
    ASSERT_TRUE(stop.ok) << stop.error;
    EXPECT_TRUE(stop.value.is_null());
    EXPECT_TRUE(lc::process_ended(pid));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(shell.invoke("check_backend_is_gone", {{"port", 8888}}).value, true);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "no more than the connect limit and two lock holds";
    EXPECT_EQ(shell.invoke("check_backend_present", {{"port", 8888}}).value, false);
    EXPECT_EQ(shell.invoke("check_backend_is_gone", {{"port", 0}}).value, false);

    // Neither the secret nor a token went anywhere a user or a log could see it.
    std::string texts;
    for (const auto& r : shell.capture.records()) texts += r.message + "\n";
    for (const auto& e : shell.app.events()) texts += e.name + " " + e.payload.dump() + "\n";
    for (const auto& e : shell.errors) texts += e + "\n";
    texts += lc::history_text(shell.diagnostics->copy()) + home.phase_logs();
    EXPECT_EQ(texts.find(secret), std::string::npos) << "the desktop secret leaked";
    for (const char* token : {"at-1", "rt-1", "at-2", "rt-2"}) EXPECT_FALSE(lc::contains_token(texts, token)) << token;
  };
  WITH_FREE_BACKEND_PORTS(body);
}

TEST(LifecycleOnRealPorts, AttachesToABackendStartedFromATerminal) {
  lc::LifecycleHome home;
  const auto body = [&] {
    home.enter();
    home.install();
    zt::FakeBackendOptions o;
    o.home = home.home();  // the same install, so the same root id; no owner
    o.port = 8889;
    o.control = {{"port_mode", "requested"}, {"login", {{"token_prefix", "terminal-"}}}};
    zt::FakeBackend terminal(o);
    ASSERT_EQ(terminal.port(), 8889);
    lc::Shell shell({}, {});

    auto attached = shell.invoke("desktop_preflight");
    ASSERT_TRUE(attached.ok) << attached.error;
    EXPECT_EQ(attached.value["disposition"], "attached_ready");
    EXPECT_EQ(attached.value["port"], 8889);
    auto current = shell.diagnostics->copy().backend;
    ASSERT_TRUE(current);
    EXPECT_EQ(current->backend_kind, "attached_external");
    EXPECT_EQ(current->reported_port, std::optional<std::uint16_t>(8889));

    auto signed_in = shell.invoke("desktop_auth");
    ASSERT_TRUE(signed_in.ok) << signed_in.error;
    EXPECT_EQ(signed_in.value.dump(), R"({"access_token":"terminal-at-1","refresh_token":"terminal-rt-1"})");
    EXPECT_EQ(shell.backend->lock()->reported_port, std::optional<std::uint16_t>(8889));
    EXPECT_FALSE(shell.backend->lock()->handle) << "an attached backend is never held";
  };
  WITH_FREE_BACKEND_PORTS(body);
}

TEST(LifecycleOnRealPorts, AdoptsTheBackendAnEarlierShellProcessLeftRunning) {
  lc::LifecycleHome home;
  const auto body = [&] {
    home.enter();
    home.install();
    home.set_control({{"login", {{"token_prefix", "earlier-"}}}});

    // An earlier shell process starts the backend, signs in once and exits.
    spawn::ChildCommand harness(LIFECYCLE_HARNESS);
    harness.arg("start-backend").arg("8888");
    harness.remove_env("FAKE_QUARNO_EXIT_WITH_PARENT");  // its backend must outlive it
    auto spawned = spawn::spawn(harness);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // Reaped before going on: a zombie would still read as a running shell.
    auto exited = spawned->wait_timeout(120s);
    ASSERT_TRUE(exited.ok() && exited->has_value());
    ASSERT_TRUE((*exited)->success()) << (*exited)->text();
    auto record = desktop_backend_owner::read_metadata(home.metadata_path());
    ASSERT_TRUE(record.ok() && record->has_value());
    const pid_t backend_pid = static_cast<pid_t>((*record)->backend_pid);
    EXPECT_EQ((*record)->port, std::optional<std::uint16_t>(8888));
    ASSERT_TRUE(fs::exists(home.auth_dir() / ".desktop_secret"));

    lc::Shell shell({}, {});
    shell.shutdown->swap(true);
    int watchdogs = 0;
    lifecycle::WatchdogSettings watch;
    watch.interval = 200ms;
    preflight::PreflightHooks hooks;
    hooks.start_watchdog = [&](std::uint64_t generation) {
      ++watchdogs;
      lifecycle::spawn_health_watchdog(shell.app, shell.backend, shell.shutdown, shell.diagnostics, generation, true, watch);
    };

    auto adopted = preflight::desktop_preflight(*shell.backend, *shell.shutdown, *shell.diagnostics, hooks);
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_EQ(adopted->disposition, preflight::DesktopPreflightDisposition::OwnedReady);
    EXPECT_EQ(adopted->port, std::optional<std::uint16_t>(8888));
    const auto generation = shell.backend->lock()->generation;
    EXPECT_EQ(generation, 1u);
    {
      auto held = shell.backend->lock();
      EXPECT_TRUE(held->handle && held->handle->adopted());
    }
    EXPECT_EQ(watchdogs, 1);
    EXPECT_EQ(shell.backend->lock()->watchdog_generation, std::optional<std::uint64_t>(generation));
    EXPECT_FALSE(shell.shutdown->is_set());
    auto session = shell.diagnostics->copy().backend;
    ASSERT_TRUE(session);
    EXPECT_EQ(session->backend_kind, "adopted");
    EXPECT_EQ(session->session_id.value_or("").rfind("adopted-backend-", 0), 0u);
    EXPECT_EQ(session->reported_port, std::optional<std::uint16_t>(8888));

    auto again = preflight::desktop_preflight(*shell.backend, *shell.shutdown, *shell.diagnostics, hooks);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->disposition, preflight::DesktopPreflightDisposition::OwnedReady);
    EXPECT_EQ(watchdogs, 1) << "one watchdog per adopted generation";
    EXPECT_EQ(shell.diagnostics->copy().backend->session_id, session->session_id);
    EXPECT_EQ(shell.invoke("native_path_leases_usable").value, false);

    // The adopted backend's watchdog probes it and finds nothing wrong.
    const auto probed = home.count_fake_events("request GET /api/liveness auth=none");
    ASSERT_TRUE(zt::eventually(
        [&] { return home.count_fake_events("request GET /api/liveness auth=none") >= probed + 4; }, 20000));
    EXPECT_EQ(shell.app.count("server-crashed"), 0u);
    EXPECT_EQ(shell.diagnostics->copy().backend->terminal_reason, std::nullopt);

    // Stopped over its own port, never by signal.
    auto stop = shell.invoke("stop_server");
    ASSERT_TRUE(stop.ok) << stop.error;
    EXPECT_TRUE(zt::eventually([&] { return lc::process_ended(backend_pid); }, 10000));
    EXPECT_EQ(home.count_fake_events("signal SIGTERM"), 0u);
    // The watchdog ends with the backend, by whichever it sees first: the
    // flag the stop raised; when it read the flag just before the stop
    // began, the record the stop let go; or, when the stop came while its
    // probe was under way (the probe then fails), the stop it finds after
    // the probe. The bound covers a cycle whose probe was under way (up to
    // its probe limit) on a busy machine.
    const auto watchdog_ended = [&] {
      for (const char* line :
           {"Health watchdog: shutdown flag set, exiting", "Health watchdog: backend stopped, exiting",
            "Health watchdog: backend changed while the health probe was in flight, exiting without declaring it dead"})
        if (shell.logged(Level::Info, line)) return true;
      return false;
    };
    const auto watchdog_lines = [&] {
      std::string lines;
      for (const auto& r : shell.capture.records())
        if (r.message.rfind("Health watchdog:", 0) == 0) lines += "\n  " + r.message;
      return lines;
    };
    EXPECT_TRUE(zt::eventually(watchdog_ended, 60000))
        << "the watchdog ended with the backend; it logged:" << watchdog_lines();
    EXPECT_EQ(shell.app.count("server-crashed"), 0u) << "a stop is never a crash";
    if (!lc::process_ended(backend_pid)) ::kill(backend_pid, SIGKILL);
  };
  WITH_FREE_BACKEND_PORTS(body);
}
