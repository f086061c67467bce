#include "desktop_backend_owner/owned_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "foreign_listener.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "owned_backend_env.hpp"
#include "scripted_server.hpp"

using namespace zelvo::desktop_backend_owner;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Unless a check says otherwise, every request may take as long as a busy
// fake backend needs: one cut off by the product's 2 s would make a running
// backend look absent.
OwnedBackendProbe probe(const BackendOwnerState& owner, std::vector<std::uint16_t> ports, bool verify,
                        std::chrono::nanoseconds timeout = 30s) {
  OwnedProbeSettings settings;
  settings.credential_timeout = timeout;
  return probe_owned_backend_state_on_ports(owner, std::move(ports), timeout, verify, settings).get();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

void ports_are_probed_concurrently();

TEST(OwnedProbe, VerifiesItsOwnBackendWithoutCredentials) {
  zt::OwnedBackendEnv env;  // no secret anywhere: verifying it would fail
  zt::FakeBackend fake(env.fake_options());
  const auto owner = env.owner(5, 4321);
  const int status = env.in_home([&] {
    const auto outcome = probe(owner, {fake.port()}, false);
    const auto* v = outcome.get_if<VerifiedOwnedBackend>();
    ASSERT_NE(v, nullptr) << outcome.describe();
    EXPECT_EQ(v->port, fake.port());
    EXPECT_TRUE(v->readiness.ready());
    EXPECT_EQ(v->generation, 5u);
    EXPECT_EQ(v->backend_pid, 4321u);
    EXPECT_EQ(v->owner, owner);
  });
  EXPECT_EQ(status, 0);
  // One liveness request and one sign-in with a secret that cannot be valid.
  const std::vector<std::string> expected = {"request GET /api/liveness auth=none",
                                             "request POST /api/auth/desktop-login auth=none", "login invalid"};
  EXPECT_EQ(fake.events(), expected);
}

TEST(OwnedProbe, OutcomeForEachBackendMode) {
  zt::OwnedBackendEnv env;
  zt::FakeBackend fake(env.fake_options());
  zt::FakeBackend twin(env.fake_options());  // the same owner on a second port
  const std::uint16_t p = fake.port();
  const auto owner = env.owner();

  struct Case {
    const char* name;
    json control;
    std::optional<std::string> shell_secret, fake_secret;
    std::string expected;  // describe() of the outcome, with P for the port
    bool verify = true;
  };
  const std::string ok_secret = "correct horse";
  const Case cases[] = {
      {"all well", json::object(), ok_secret, ok_secret, "Verified(port P, Ready, generation 3, backend pid 4243)"},
      {"foreign owner hash", {{"liveness", {{"token_sha256", std::string(64, '0')}}}}, ok_secret, ok_secret,
       "NotAdoptable(owned_backend_owner_mismatch)"},
      {"no owner at all", {{"liveness", {{"merge", {{"desktop_owner", nullptr}}}}}}, ok_secret, ok_secret,
       "NotAdoptable(owned_backend_owner_mismatch)"},
      {"login route missing", {{"login", {{"invalid_status", 404}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_login_probe_failed, port P)"},
      {"no secret file", json::object(), std::nullopt, ok_secret, "Unmanageable(desktop_auth_secret_missing, port P)"},
      {"wrong secret", json::object(), "stale secret", ok_secret, "Unmanageable(desktop_auth_secret_rejected, port P)"},
      {"sign-in unavailable", {{"login", {{"valid_status", 503}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_secret_probe_http_503 Service Unavailable, port P)"},
      {"sign-in answer of no known shape", {{"login", {{"mode", "raw"}, {"body", R"({"foo":1})"}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_token_response_invalid, port P)"},
      {"token refused by health", {{"health_auth", {{"status", 401}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_token_rejected, port P)"},
      {"health failing", {{"health_auth", {{"status", 500}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_health_unverified, port P)"},
      {"empty version", {{"health_auth", {{"version", ""}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_health_unverified, port P)"},
      {"no version", {{"health_auth", {{"version", nullptr}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_auth_health_unverified, port P)"},
      {"dev version", {{"health_auth", {{"version", "dev"}}}}, ok_secret, ok_secret,
       "Unmanageable(desktop_backend_version_invalid, port P)"},
      {"old version", {{"health_auth", {{"version", "2026.1.0"}}}}, ok_secret, ok_secret,
       "Verified(port P, NotReady(desktop_backend_version_too_old), generation 3, backend pid 4243)"},
      {"no path leases", {{"health_auth", {{"native_path_leases_supported", false}}}}, ok_secret, ok_secret,
       "Unmanageable(native_path_leases_unsupported, port P)"},
      {"path leases unknown", {{"health_auth", {{"native_path_leases_supported", nullptr}}}}, ok_secret, ok_secret,
       "Unmanageable(native_path_leases_unsupported, port P)"},
      {"multi-user backend", {{"login", {{"mode", "multi"}}}}, ok_secret, ok_secret,
       "Verified(port P, Ready, generation 3, backend pid 4243)"},
      {"credentials not asked for", {{"health_auth", {{"status", 401}}}}, std::nullopt, std::nullopt,
       "Verified(port P, Ready, generation 3, backend pid 4243)", false},
  };
  const int status = env.in_home([&] {
    for (const auto& c : cases) {
      fake.set_control(c.control);
      env.set_shell_secret(c.shell_secret);
      env.set_fake_secret(c.fake_secret);
      std::string expected = c.expected;
      if (auto at = expected.find("port P"); at != std::string::npos) expected.replace(at + 5, 1, std::to_string(p));
      EXPECT_EQ(probe(owner, {p}, c.verify).describe(), expected) << c.name;
    }
  });
  EXPECT_EQ(status, 0);
  // The credential travels as the backend asked for it.
  EXPECT_EQ(fake.count_events("request GET /api/health auth=secret"), 1u);
  EXPECT_EQ(fake.count_events("request GET /api/health auth=bearer"), 9u);

  // Several ports.
  env.set_both_secrets(ok_secret);
  fake.set_control(json::object());
  const int several = env.in_home([&] {
    EXPECT_EQ(probe(owner, {p, twin.port()}, true).describe(), "NotAdoptable(owned_backend_ambiguous)");

    // A port that ends the probe keeps the ports after it from being examined.
    fake.set_control({{"liveness", {{"merge", {{"desktop_protocol_version", 2}}}}}});
    const auto posts_before = twin.count_events("request POST /api/auth/desktop-login auth=none");
    EXPECT_EQ(probe(owner, {p, twin.port()}, true).describe(),
              "Unmanageable(desktop_protocol_incompatible, port " + std::to_string(p) + ")");
    EXPECT_EQ(twin.count_events("request POST /api/auth/desktop-login auth=none"), posts_before);

    // Nothing listening anywhere: every port is logged as skipped.
    zt::RefusingPort a, b;
    zelvo::log::Capture capture;
    EXPECT_EQ(probe(owner, {a.port(), b.port()}, true).describe(), "NotAdoptable(owned_backend_not_found)");
    for (auto port : {a.port(), b.port()})
      EXPECT_TRUE(capture.contains(zelvo::log::Level::Warn,
                                   "Desktop-owned backend probe skipped port " + std::to_string(port) +
                                       " after liveness error: connect to 127.0.0.1:" + std::to_string(port) +
                                       ": Connection refused (os error 111)"));
  });
  EXPECT_EQ(several, 0);
}

TEST(OwnedProbe, AnotherUsersListenerIsNeverOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  zt::OwnedBackendEnv env;
  env.set_both_secrets("s");
  std::filesystem::permissions(env.home(), std::filesystem::perms(0755));
  // The other user's backend replays exactly what ours would say.
  auto options = env.fake_options({{"liveness", {{"merge", {{"quarno_root_id", env.root_id()}}}}}});
  options.run_as_uid = 65534;
  zt::FakeBackend foreign(options);
  ASSERT_EQ(foreign.launch_record().at("pid"), foreign.pid());
  const int status = env.in_home([&] {
    EXPECT_EQ(probe(env.owner(), {foreign.port()}, true).describe(), "NotAdoptable(owned_backend_owner_mismatch)");
  });
  EXPECT_EQ(status, 0);
  // Neither the real secret nor even the route check went its way.
  EXPECT_EQ(foreign.events(), std::vector<std::string>{"request GET /api/liveness auth=none"});
}

// Our backend passes every look, then leaves its port; another user's
// program takes it just before the sign-in connects.
TEST(OwnedProbe, APortThatChangedHandsBeforeTheSignInGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  constexpr const char* kSecret = "sentinel-secret-0a7d55e1c3";
  zt::OwnedBackendEnv env;
  env.set_both_secrets(kSecret);
  zt::FakeBackend fake(env.fake_options());
  const std::uint16_t port = fake.port();
  const int status = env.in_home([&] {
    zelvo::log::Capture capture;
    std::unique_ptr<zt::ForeignListener> foreign;
    const zelvo::loopback_http::ScopedConnectHookForTesting hand_over(
        [&](const zelvo::loopback_http::OutgoingRequest& request) {
          if (request.body.find(kSecret) == std::string_view::npos || foreign) return;
          fake.signal_group(SIGKILL);
          foreign = std::make_unique<zt::ForeignListener>(port);
        });
    EXPECT_EQ(probe(env.owner(), {port}, true).describe(), "NotAdoptable(owned_backend_owner_mismatch)");
    ASSERT_TRUE(foreign && foreign->port() == port) << "the port was not handed over";
    const auto seen = foreign->finish();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->bytes, "") << "the other user's listener received the sign-in";
    EXPECT_TRUE(capture.contains(zelvo::log::Level::Warn, "Desktop-owned backend probe ignored port " +
                                                              std::to_string(port) +
                                                              ": its listener belongs to another user"));
  });
  EXPECT_EQ(status, 0);
}

// Tests that use the runtime run it in a forked child: a runtime started in
// this process would not survive into the children other tests fork.
TEST(OwnedProbe, DroppingTheProbeStopsItsRequests) {
  zt::OwnedBackendEnv env;
  // The answer comes 12 s after the request; the probe's own limit is 60 s.
  zt::FakeBackend fake(env.fake_options({{"liveness", {{"delay_s", 12}}}}));
  const int status = zt::run_in_child([&] {
    auto& runtime = zelvo::framework::Runtime::instance();
    Clock::time_point asked;
    {
      auto task = probe_owned_backend_state_on_ports(env.owner(), {fake.port()}, 60s, false);
      ASSERT_TRUE(fake.wait_for_event("request GET /api/liveness auth=none", 30s));
      asked = Clock::now();
      std::this_thread::sleep_for(100ms);
    }
    // Wrong would be tasks that wait for the answer.
    EXPECT_TRUE(zt::eventually([&] { return runtime.pending_tasks() == 0; }, 6000)) << runtime.pending_tasks();
    // Past the moment the backend answers: a probe still running would now sign in.
    std::this_thread::sleep_until(asked + 13s);
    EXPECT_EQ(fake.events(), std::vector<std::string>{"request GET /api/liveness auth=none"});
  });
  EXPECT_EQ(status, 0);
}

TEST(OwnedProbe, PortsAreProbedConcurrently) {
  const int status = zt::run_in_child([] { ports_are_probed_concurrently(); });
  EXPECT_EQ(status, 0);
}

void ports_are_probed_concurrently() {
  const zt::OwnedBackendEnv env;
  const auto owner = env.owner();
  std::vector<std::unique_ptr<zt::RefusingPort>> refusing;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 21; ++i) {
    refusing.push_back(std::make_unique<zt::RefusingPort>());
    ports.push_back(refusing.back()->port());
  }
  probe(owner, {ports.front()}, false);  // the client and the task threads exist from here on
  auto started = Clock::now();
  EXPECT_EQ(probe(owner, ports, false, 10s).describe(), "NotAdoptable(owned_backend_not_found)");
  EXPECT_LT(seconds_since(started), 5.0) << "refused connections waited for the 10 s limit";

  std::vector<std::unique_ptr<zt::SilentPort>> silent;
  ports.clear();
  for (int i = 0; i < 21; ++i) {
    silent.push_back(std::make_unique<zt::SilentPort>());
    ports.push_back(silent.back()->port());
  }
  started = Clock::now();
  EXPECT_EQ(probe(owner, ports, false, 2s).describe(), "NotAdoptable(owned_backend_not_found)");
  const double took = seconds_since(started);
  EXPECT_GE(took, 1.95);
  // One after another they would take 42 s.
  EXPECT_LT(took, 20.0) << "the hung ports must be waited for side by side";

  // A port that ends the probe early cancels the fetches still waiting.
  zt::FakeBackend incompatible(env.fake_options({{"liveness", {{"merge", {{"desktop_protocol_version", 2}}}}}}));
  auto& runtime = zelvo::framework::Runtime::instance();
  started = Clock::now();
  EXPECT_EQ(probe(owner, {incompatible.port(), ports.front()}, false, 60s).describe(),
            "Unmanageable(desktop_protocol_incompatible, port " + std::to_string(incompatible.port()) + ")");
  // Wrong would be the silent port's fetch running to its 60 s limit.
  EXPECT_TRUE(zt::eventually([&] { return runtime.pending_tasks() == 0; }, 20000)) << runtime.pending_tasks();
  EXPECT_LT(seconds_since(started), 30.0);
}
